#pragma once
// Shared helpers of the SD API tests: a private folder per test, the template
// folder beside the library, plain files and compound-file inspection.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/storage/storage.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "sds/include/sds/sds.h"

namespace sds_test {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string patternBytes(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + i / 4096) % 253);
    return out;
}

// Reads one stream of a compound file by its path of element names.
inline std::string readElement(const std::string& file, std::initializer_list<const char16_t*> names) {
    qor::ComPtr<qor::IStorage> storage;
    if (FAILED(qor::StgOpenStorage(qor::u16(file).c_str(), nullptr, qor::STGM_READ | qor::STGM_SHARE_DENY_WRITE,
                                   nullptr, 0, storage.put()))) {
        return "<no file>";
    }
    // Elements stop working once their root is released: keep every level open.
    std::vector<qor::ComPtr<qor::IStorage>> levels{storage};
    auto it = names.begin();
    for (size_t i = 0; i + 1 < names.size(); ++i, ++it) {
        qor::ComPtr<qor::IStorage> sub;
        if (FAILED(levels.back()->OpenStorage(*it, nullptr, qor::STGM_READ | qor::STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                              sub.put()))) {
            return "<no storage>";
        }
        levels.push_back(sub);
    }
    qor::ComPtr<qor::IStream> stream;
    if (FAILED(levels.back()->OpenStream(*it, nullptr, qor::STGM_READ | qor::STGM_SHARE_EXCLUSIVE, 0, stream.put()))) {
        return "<no stream>";
    }
    std::string out(1 << 20, '\0');
    uint32_t got = 0;
    if (FAILED(stream->Read(out.data(), static_cast<uint32_t>(out.size()), &got))) return "<unreadable stream>";
    out.resize(got);
    return out;
}

// A text as the container stores it: byte length, UTF-16LE, padded to 4 bytes.
inline std::string lpp4(const std::u16string& s) {
    std::string out;
    uint32_t n = static_cast<uint32_t>(s.size() * 2);
    out.append(reinterpret_cast<const char*>(&n), 4);
    for (char16_t c : s) out += std::string{static_cast<char>(c & 0xff), static_cast<char>(c >> 8)};
    if (n % 4 == 2) out.append(2, '\0');
    return out;
}

class SdsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("QOR_TEST_BIN");
        ASSERT_TRUE(bin);
        ASSERT_EQ(SDSetTemplateDiretory(qor::u16(bin).c_str()), SD_OK);
    }

    std::string path(const std::string& name) const { return env_.tmp() + "/" + name; }
    std::u16string wpath(const std::string& name) const { return qor::u16(path(name)); }

    // A document created from a plain file of the given bytes.
    ISDSecurityDocument* create(const std::string& name, const std::string& bytes) {
        writeFile(path(name), bytes);
        ISDSecurityDocument* doc = nullptr;
        EXPECT_EQ(SDCreateDocumentOfFile(wpath(name).c_str(), &doc), SD_OK);
        return doc;
    }

    // Gives the document what registration would: a GUID and an online ticket.
    static void registerLocally(ISDSecurityDocument* doc) {
        ASSERT_EQ(doc->SetDocGuid(u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"), SD_OK);
        ASSERT_EQ(doc->SetTicket(u"OnlineTicket", u"b25saW5lLXRpY2tldA=="), SD_OK);
    }

    qor::testing::ScopedTestEnv env_;
};

}  // namespace sds_test
