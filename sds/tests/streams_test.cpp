/*
 * Checks the paged memory stream, the file stream and the URL stream through the calls their users
 * make. The paged-stream tests write known bytes, move or resize, then compare content and
 * position. The fixture tests open streams by path, where the mode flags decide whether a path
 * that is not a file may be tried as a URL; a small HTTP server in the same process answers for
 * that side.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "sds/src/streams.h"

namespace sds {
namespace {

using namespace qor;

ComPtr<IStream> fastStream() {
    ComPtr<IStream> s;
    EXPECT_EQ(CreateFastStream(s.put()), S_OK);
    return s;
}

std::string readAll(IStream* s) {
    std::string out;
    EXPECT_EQ(ReadWholeStream(s, &out), S_OK);
    return out;
}

uint64_t position(IStream* s) {
    uint64_t at = 0;
    EXPECT_EQ(s->Seek(0, STREAM_SEEK_CUR, &at), S_OK);
    return at;
}

TEST(SdsFastStreamTest, WritesAcrossPagesReadBack) {
    ComPtr<IStream> s = fastStream();
    // One byte beyond a page makes the write and the read cross a page border. The values i * 13,
    // cut to a char, differ between neighbours, so bytes shifted by one would show.
    std::string data(kFastStreamPageSize + 1, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
    ASSERT_EQ(WriteExact(s.get(), data.data(), static_cast<uint32_t>(data.size())), S_OK);
    EXPECT_EQ(readAll(s.get()), data);
    // Reading at the end gives 0 bytes and success.
    char c;
    // Starts at a value the call must replace, so a count left unwritten shows.
    uint32_t got = 7;
    EXPECT_EQ(s->Read(&c, 1, &got), S_OK);
    EXPECT_EQ(got, 0u);
}

TEST(SdsFastStreamTest, SeekBounds) {
    ComPtr<IStream> s = fastStream();
    ASSERT_EQ(WriteExact(s.get(), "abcd", 4), S_OK);
    // -5 from the end would be 4 - 5 = -1, 1 << 32 does not fit 32 bits and 7 is no origin; these
    // are refused and the position stays at 4. A seek to 10 lies beyond the 4 bytes and is
    // allowed, but does not grow the stream: the last case still counts from 4 and lands on 2.
    struct Case { int64_t move; uint32_t origin; HRESULT hr; uint64_t at; } cases[] = {
        {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 4},
        {-5, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 4},
        {int64_t(1) << 32, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 4},
        {0, 7, STG_E_INVALIDFUNCTION, 4},
        {10, STREAM_SEEK_SET, S_OK, 10},
        {-2, STREAM_SEEK_END, S_OK, 2},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(s->Seek(4, STREAM_SEEK_SET, nullptr), S_OK);
        EXPECT_EQ(s->Seek(c.move, c.origin, nullptr), c.hr) << c.move;
        EXPECT_EQ(position(s.get()), c.at) << c.move;
    }
    EXPECT_EQ(s->SetSize(uint64_t(1) << 32), STG_E_INVALIDFUNCTION);
}

TEST(SdsFastStreamTest, GapsAndRegrownBytesReadAsZeros) {
    ComPtr<IStream> s = fastStream();
    ASSERT_EQ(WriteExact(s.get(), "abcdef", 6), S_OK);
    // Cutting to 2 and growing to 4 must not bring back "cd". The later write at 6 skips 4 and 5,
    // where "ef" once stood, so the result is "ab", four zeros and "z", 7 bytes.
    ASSERT_EQ(s->SetSize(2), S_OK);
    ASSERT_EQ(s->SetSize(4), S_OK);
    ASSERT_EQ(s->Seek(6, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(WriteExact(s.get(), "z", 1), S_OK);
    EXPECT_EQ(readAll(s.get()), std::string("ab\0\0\0\0z", 7));
}

TEST(SdsFastStreamTest, SpansStayWithinOnePageAndTheSize) {
    ComPtr<IStream> s = fastStream();
    PagedStream* paged = AsPagedStream(s.get());
    ASSERT_NE(paged, nullptr);
    const uint32_t page = kFastStreamPageSize;
    // A write span past the end leaves a gap of zeros, as Write does.
    ASSERT_EQ(s->Seek(2, STREAM_SEEK_SET, nullptr), S_OK);
    // WriteSpan hands out the stream's own bytes and moves the position itself, here from 2 to 5;
    // the caller fills them in place.
    char* span = paged->WriteSpan(3);
    ASSERT_NE(span, nullptr);
    std::memcpy(span, "xyz", 3);
    EXPECT_EQ(position(s.get()), 5u);
    EXPECT_EQ(readAll(s.get()), std::string("\0\0xyz", 5));
    // The cases share one stream, so their order matters: the size goes from 5 to page, then to 2
    // * page, and a refused span changes neither size nor position. The first case would end at
    // page - 4 + 5 = page + 1, one byte over the border.
    struct Case { uint32_t at; uint32_t n; bool write; bool given; uint64_t size; } cases[] = {
        {page - 4, 5, true, false, 5},      // crosses into the next page
        {page - 4, 4, true, true, page},    // ends the page
        {page, page, true, true, 2 * page}, // a whole page
        {3 * page, 0, true, false, 2 * page},  // zero bytes
        {0, 5, false, true, 2 * page},
        {2 * page - 2, 3, false, false, 2 * page},  // past the size
        {page - 1, 2, false, false, 2 * page},      // crosses a page
    };
    for (const auto& c : cases) {
        ASSERT_EQ(s->Seek(c.at, STREAM_SEEK_SET, nullptr), S_OK);
        const bool given = c.write ? paged->WriteSpan(c.n) != nullptr : paged->ReadSpan(c.n) != nullptr;
        EXPECT_EQ(given, c.given) << c.at << "+" << c.n;
        EXPECT_EQ(position(s.get()), c.given ? c.at + c.n : c.at) << c.at << "+" << c.n;
        STATSTG stat;
        ASSERT_EQ(s->Stat(&stat, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(stat.cbSize, c.size) << c.at << "+" << c.n;
    }
    ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    // The first span's bytes must have survived the growth to two pages.
    EXPECT_EQ(std::string(paged->ReadSpan(5), 5), std::string("\0\0xyz", 5));
    ComPtr<IStream> memory;
    ASSERT_EQ(createMemoryStream(memory.put()), S_OK);
    EXPECT_EQ(AsPagedStream(memory.get()), nullptr);
}

TEST(SdsFastStreamTest, CloneSharesDataWithOwnPosition) {
    ComPtr<IStream> s = fastStream();
    ASSERT_EQ(WriteExact(s.get(), "ab", 2), S_OK);
    ComPtr<IStream> clone;
    ASSERT_EQ(s->Clone(clone.put()), S_OK);
    EXPECT_EQ(position(clone.get()), 2u);
    ASSERT_EQ(WriteExact(s.get(), "cd", 2), S_OK);
    EXPECT_EQ(readAll(clone.get()), "abcd");
    EXPECT_EQ(position(s.get()), 4u);
}

TEST(SdsFastStreamTest, CopyToCopiesFromPosition) {
    ComPtr<IStream> s = fastStream();
    ComPtr<IStream> target = fastStream();
    std::string data(40000, 'x');
    data[20000] = 'y';
    ASSERT_EQ(WriteExact(s.get(), data.data(), static_cast<uint32_t>(data.size())), S_OK);
    ASSERT_EQ(s->Seek(10, STREAM_SEEK_SET, nullptr), S_OK);
    uint64_t read = 0, written = 0;
    // The largest count means up to the end: 40000 - 10 = 39990 bytes, with the lone 'y' landing
    // at 19990.
    ASSERT_EQ(s->CopyTo(target.get(), ~uint64_t(0), &read, &written), S_OK);
    EXPECT_EQ(read, data.size() - 10);
    EXPECT_EQ(written, read);
    EXPECT_TRUE(readAll(target.get()) == data.substr(10));
    EXPECT_EQ(s->Commit(16), E_INVALIDARG);
    // A whole-stream copy starts at the source's start and appends at the target's position.
    ASSERT_EQ(target->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
    ASSERT_EQ(CopyWholeStream(s.get(), target.get()), S_OK);
    EXPECT_TRUE(readAll(target.get()) == data.substr(10) + data);
}

class SdsFileStreamTest : public ::testing::Test {
protected:
    qor::testing::ScopedTestEnv env_;
    std::u16string path(const char* name) { return qor::u16(env_.tmp() + "/" + name); }
};

TEST_F(SdsFileStreamTest, CreateWriteReadBack) {
    ComPtr<IStream> out;
    ASSERT_EQ(OpenStreamOnPath(path("f.bin"), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, out.put()), S_OK);
    ASSERT_EQ(WriteExact(out.get(), "hello world", 11), S_OK);
    ASSERT_EQ(out->SetSize(5), S_OK);
    // The writer was opened share-exclusive, so it is released before the file is opened again.
    out.reset();
    ComPtr<IStream> in;
    ASSERT_EQ(OpenStreamOnPath(path("f.bin"), STGM_READ, in.put()), S_OK);
    EXPECT_EQ(readAll(in.get()), "hello");
    EXPECT_EQ(in->Clone(nullptr), E_NOTIMPL);
}

TEST_F(SdsFileStreamTest, MissingLocalFileIsNotTriedAsUrl) {
    ComPtr<IStream> in;
    EXPECT_EQ(OpenStreamOnPath(path("missing"), STGM_READ, in.put()), STG_E_FILENOTFOUND);
    EXPECT_EQ(OpenStreamOnPath(path("nodir/x"), STGM_CREATE | STGM_WRITE, in.put()), STG_E_FILENOTFOUND);
    // A write target never falls back to the URL stream.
    EXPECT_EQ(OpenStreamOnPath(u"http://127.0.0.1:1/x", STGM_CREATE | STGM_WRITE, in.put()), STG_E_FILENOTFOUND);
    EXPECT_FALSE(in);
}

TEST_F(SdsFileStreamTest, UnreachableUrlGivesObjectNotFound) {
    ComPtr<IStream> in;
    // The same address as in the test above, now opened for reading, reaches the URL stream, so
    // the error changes from file to object not found. This needs port 1 to have no listener.
    EXPECT_EQ(OpenStreamOnPath(u"http://127.0.0.1:1/x", STGM_READ, in.put()), INET_E_OBJECT_NOT_FOUND);
}

// A loopback HTTP server; the socket listens before the constructor returns,
// so requests queue until the accept loop runs.
class LoopbackServer {
public:
    LoopbackServer() {
        server_.Get("/doc a.bin", [](const httplib::Request&, httplib::Response& res) {
            // The length is given because the body holds a NUL: 6 + 1 + 5 = 12 bytes.
            res.set_content(std::string("remote\0bytes", 12), "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LoopbackServer() {
        // Stopping makes the listen call return; join would otherwise wait for ever, and a thread
        // destroyed while joinable ends the program.
        server_.stop();
        thread_.join();
    }
    std::u16string url(const char* path) const { return qor::u16("http://127.0.0.1:" + std::to_string(port_) + path); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(SdsFileStreamTest, HttpPathsOpenAsUrlStreams) {
    LoopbackServer server;
    ComPtr<IStream> in;
    ASSERT_EQ(OpenStreamOnPath(server.url("/doc a.bin"), STGM_READ, in.put()), S_OK);
    EXPECT_EQ(readAll(in.get()), std::string("remote\0bytes", 12));
    // A path the server does not have is reported like an unreachable host, and the read-write
    // mode below keeps even a valid URL away from the URL stream.
    EXPECT_EQ(OpenStreamOnPath(server.url("/missing"), STGM_READ, in.put()), INET_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(OpenStreamOnPath(server.url("/doc a.bin"), STGM_READWRITE, in.put()), STG_E_FILENOTFOUND);
}

}  // namespace
}  // namespace sds
