/*
 * Moves data between memory, local files and http(s) downloads behind one stream interface. The
 * in-memory stream keeps its bytes in fixed pages that its clones share, while each stream object
 * has its own position; bulk code can work on the pages directly. Opening a path tries the local
 * file first and downloads only as a fallback, with curl writing into a fresh memory stream that
 * is rewound before it is handed out. The helpers at the end turn short transfers into errors and
 * read, copy or hash a stream from its start.
 */
#include "sds/src/streams.h"

#include <curl/curl.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/curl/secure_transfer.h"
#include "platform/storage/large_buffer.h"
#include "platform/text/text.h"
#include "sds/src/com_object.h"
#include "sds/src/files.h"
#include "sds/src/helpers.h"

namespace sds {

using namespace qor;

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;

// ---- Paged memory stream -------------------------------------------------

// Pages of a stream up to this many come one by one from the heap; beyond, they
// are cut from large blocks, which fault in far fewer times as they are filled.
constexpr size_t kPagesPerBlock = kLargeBlock / kFastStreamPageSize;

// The contents a stream shares with its clones. The large blocks are unmapped by hand in the
// destructor, hence no copying: a second owner would unmap them again.
struct PagedData {
    PagedData() = default;
    PagedData(const PagedData&) = delete;
    PagedData& operator=(const PagedData&) = delete;
    ~PagedData() {
        for (char* block : blocks) unmapLargeBlock(block, kLargeBlock);
    }

    // Bytes in use. The pages may hold more, since shrinking keeps them, and what lies past the
    // size can be stale.
    uint32_t size = 0;
    // Page i starts at pages[i]; the memory belongs to heapPages or blocks. When this list grows
    // just the pointers move, so addresses given out by ReadSpan and WriteSpan stay good.
    std::vector<char*> pages;
    std::vector<std::unique_ptr<char[]>> heapPages;
    std::vector<char*> blocks;

    // Grows to newSize. Bytes between the old size and zeroEnd read as zeros;
    // the caller overwrites the rest at once.
    bool grow(uint32_t newSize, uint32_t zeroEnd) {
        if (newSize <= size) return true;
        // Rounded up in 64 bits, because adding 16383 to a size near the 32-bit limit would wrap.
        // A size of 16385 needs 2 pages.
        size_t needed = (uint64_t(newSize) + kFastStreamPageSize - 1) / kFastStreamPageSize;
        while (pages.size() < needed) {
            // Pages added before a failure are kept for a later attempt. The size is still the old
            // one, so the contents read as before.
            if (!addPages()) return false;
        }
        zeroEnd = std::min(zeroEnd, newSize);
        // Added pages are not cleared when allocated and reused ones hold old bytes, so the gap is
        // zeroed page by page. From size 16380 to zeroEnd 16390 it clears 4 bytes in page 0, then
        // 6 in page 1.
        for (uint32_t at = size; at < zeroEnd;) {
            uint32_t offset = at % kFastStreamPageSize;
            uint32_t n = std::min<uint32_t>(kFastStreamPageSize - offset, zeroEnd - at);
            std::memset(pages[at / kFastStreamPageSize] + offset, 0, n);
            at += n;
        }
        size = newSize;
        return true;
    }

private:
    bool addPages() {
        if (pages.size() < kPagesPerBlock) {
            heapPages.emplace_back(new (std::nothrow) char[kFastStreamPageSize]);
            if (!heapPages.back()) {
                heapPages.pop_back();
                return false;
            }
            pages.push_back(heapPages.back().get());
            return true;
        }
        // Reserves at least double the present count; asking for just one more block each time
        // would copy the whole list for every block.
        if (pages.capacity() < pages.size() + kPagesPerBlock) pages.reserve(2 * pages.size() + kPagesPerBlock);
        blocks.push_back(static_cast<char*>(mapLargeBlock(kLargeBlock)));
        char* block = blocks.back();
        if (!block) {
            blocks.pop_back();
            return false;
        }
        // A block adds kPagesPerBlock pages at once, so grow may end with more pages than it asked
        // for.
        for (size_t i = 0; i < kPagesPerBlock; ++i) pages.push_back(block + i * kFastStreamPageSize);
        return true;
    }
};

// The position may lie past the size, after a seek or after a clone has shrunk the data. Reading
// code therefore compares the two before it subtracts them.
class KFastStreamSpecial : public KCountObject<IStream>, public PagedStream {
public:
    explicit KFastStreamSpecial(std::shared_ptr<PagedData> data, uint32_t pos = 0)
        : data_(std::move(data)), pos_(pos) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return answer(iid, out, {IID_IStream, IID_ISequentialStream});
    }

    HRESULT Read(void* pv, uint32_t cb, uint32_t* pcbRead) override {
        // At or past the end this reads 0 bytes and still answers S_OK. With size 100, position 90
        // and cb 20, it reads 10.
        uint32_t n = pos_ >= data_->size ? 0 : std::min(cb, data_->size - pos_);
        transfer(static_cast<char*>(pv), n, false);
        if (pcbRead) *pcbRead = n;
        return S_OK;
    }

    HRESULT Write(const void* pv, uint32_t cb, uint32_t* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (uint64_t(pos_) + cb > kMax32) return STG_E_MEDIUMFULL;
        // Passing the old position as zeroEnd clears a gap but not the range about to be written.
        // With size 10 and position 100, writing 5 bytes zeroes 10 to 99 and makes the size 105.
        if (!data_->grow(pos_ + cb, pos_)) return STG_E_INSUFFICIENTMEMORY;
        transfer(const_cast<char*>(static_cast<const char*>(pv)), cb, true);
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPosition) override {
        int64_t base = 0;
        switch (origin) {
            case STREAM_SEEK_SET: base = 0; break;
            case STREAM_SEEK_CUR: base = pos_; break;
            case STREAM_SEEK_END: base = data_->size; break;
            default: return STG_E_INVALIDFUNCTION;
        }
        // A forward move is compared with the room left instead of being added first, as the sum
        // could overflow. Seeking past the size is allowed and does not grow the stream; a refused
        // move leaves the position alone.
        if ((move < 0 && base + move < 0) || (move > 0 && uint64_t(move) > kMax32 - uint64_t(base))) {
            return STG_E_INVALIDFUNCTION;
        }
        pos_ = static_cast<uint32_t>(base + move);
        if (newPosition) *newPosition = pos_;
        return S_OK;
    }

    HRESULT SetSize(uint64_t newSize) override {
        if (newSize > kMax32) return STG_E_INVALIDFUNCTION;
        // Shrinking lowers just the size: the pages stay for later growth, and no position is
        // pulled back.
        if (newSize < data_->size) {
            data_->size = static_cast<uint32_t>(newSize);
            return S_OK;
        }
        uint32_t size = static_cast<uint32_t>(newSize);
        // With the new size as zeroEnd too, all added bytes read as zeros, including those an
        // earlier shrink left behind.
        return data_->grow(size, size) ? S_OK : STG_E_INSUFFICIENTMEMORY;
    }

    HRESULT CopyTo(IStream* target, uint64_t cb, uint64_t* pcbRead, uint64_t* pcbWritten) override {
        if (pcbRead) *pcbRead = 0;
        if (pcbWritten) *pcbWritten = 0;
        if (!target) return STG_E_INVALIDPOINTER;
        uint32_t available = pos_ >= data_->size ? 0 : data_->size - pos_;
        uint32_t count = cb > available ? available : static_cast<uint32_t>(cb);
        // Source and target share one position here, so no bytes are copied: the position moves on
        // and the count is reported as read and written.
        if (target == this) {
            pos_ += count;
            if (pcbRead) *pcbRead = count;
            if (pcbWritten) *pcbWritten = count;
            return S_OK;
        }
        uint64_t targetPos = 0;
        STATSTG targetStat;
        HRESULT hr = target->Seek(0, STREAM_SEEK_CUR, &targetPos);
        if (SUCCEEDED(hr)) hr = target->Stat(&targetStat, STATFLAG_NONAME);
        // The target gets its final size before the first byte is copied, so a target that refuses
        // to grow ends the call with this stream's position unchanged.
        if (SUCCEEDED(hr) && targetPos + count > targetStat.cbSize) hr = target->SetSize(targetPos + count);
        if (FAILED(hr)) return hr;
        uint64_t written = 0;
        while (written < count) {
            uint32_t at = pos_ + static_cast<uint32_t>(written);
            uint32_t offset = at % kFastStreamPageSize;
            // Pages are not adjacent in memory, so each write stays within one. From position
            // 16000, 1000 bytes go out as 384 and then 616.
            uint32_t n = std::min<uint32_t>(kFastStreamPageSize - offset, count - static_cast<uint32_t>(written));
            uint32_t done = 0;
            if (FAILED(target->Write(data_->pages[at / kFastStreamPageSize] + offset, n, &done)) || done != n) {
                written += done;
                break;
            }
            written += n;
        }
        pos_ += count;
        if (pcbRead) *pcbRead = count;
        if (pcbWritten) *pcbWritten = written;
        if (written < count) {
            // The target is put back as far as it lets itself; the short copy is what is answered.
            (void)target->Seek(static_cast<int64_t>(targetPos), STREAM_SEEK_SET, nullptr);
            (void)target->SetSize(targetStat.cbSize);
            return STG_E_INVALIDFUNCTION;
        }
        return S_OK;
    }

    // Writes land in the pages at once, so there is nothing to flush; just the range of the flags
    // is checked.
    HRESULT Commit(uint32_t flags) override { return flags < 16 ? S_OK : E_INVALIDARG; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return S_OK; }
    HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return S_OK; }

    HRESULT Stat(STATSTG* stat, uint32_t) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        *stat = STATSTG();
        stat->type = STGTY_STREAM;
        stat->cbSize = data_->size;
        return S_OK;
    }

    HRESULT Clone(IStream** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = new (std::nothrow) KFastStreamSpecial(data_, pos_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    const char* ReadSpan(uint32_t n) override {
        if (pos_ > data_->size || n > data_->size - pos_) return nullptr;
        return takeSpan(n);
    }

    char* WriteSpan(uint32_t n) override {
        // The span itself is not cleared: until the caller fills it, it holds whatever the page
        // held before.
        if (!withinPage(n) || uint64_t(pos_) + n > kMax32 || !data_->grow(pos_ + n, pos_)) return nullptr;
        return takeSpan(n);
    }

private:
    // At position 16380 a span of 4 bytes ends exactly at the page's end and fits; one of 5 does
    // not. An empty span is refused.
    bool withinPage(uint32_t n) const { return n > 0 && pos_ % kFastStreamPageSize + n <= kFastStreamPageSize; }

    // The n bytes at the position, within the size, when they lie in one page;
    // the position moves past them.
    char* takeSpan(uint32_t n) {
        if (!withinPage(n)) return nullptr;
        char* span = data_->pages[pos_ / kFastStreamPageSize] + pos_ % kFastStreamPageSize;
        pos_ += n;
        return span;
    }

    // Copies n bytes between the buffer and the pages at the position and
    // advances it; the range is within the size.
    void transfer(char* buffer, uint32_t n, bool toPages) {
        for (uint32_t done = 0; done < n;) {
            uint32_t offset = pos_ % kFastStreamPageSize;
            uint32_t chunk = std::min<uint32_t>(kFastStreamPageSize - offset, n - done);
            char* page = data_->pages[pos_ / kFastStreamPageSize] + offset;
            if (toPages) std::memcpy(page, buffer + done, chunk);
            else std::memcpy(buffer + done, page, chunk);
            done += chunk;
            pos_ += chunk;
        }
    }

    std::shared_ptr<PagedData> data_;
    uint32_t pos_;
};

// ---- URL stream ----------------------------------------------------------

size_t appendToStream(char* data, size_t size, size_t count, void* user) {
    uint32_t written = 0;
    size_t n = size * count;
    if (n > kMax32) return 0;
    // Fewer bytes than given end the transfer.
    const HRESULT hr = static_cast<IStream*>(user)->Write(data, static_cast<uint32_t>(n), &written);
    return SUCCEEDED(hr) ? written : 0;
}

}  // namespace

// A null stream gives null. No reference is added, so the caller keeps the stream alive while
// using the result.
PagedStream* AsPagedStream(IStream* stream) { return dynamic_cast<KFastStreamSpecial*>(stream); }

HRESULT CreateFastStream(IStream** out) {
    if (!out) return E_INVALIDARG;
    *out = new (std::nothrow) KFastStreamSpecial(std::make_shared<PagedData>());
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT OpenStreamOnPath(const std::u16string& path, uint32_t mode, IStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    uint32_t access = mode & 3;
    std::string resolved;
    std::unique_ptr<File> file;
    uint32_t rc = ResolveLinks(path, &resolved);
    if (!rc) {
        rc = fileSystem().openFile(resolved,
                                   access == STGM_WRITE       ? Access::Write
                                   : access == STGM_READWRITE ? Access::ReadWrite
                                                              : Access::Read,
                                   (mode & STGM_CREATE) ? Disposition::CreateAlways : Disposition::OpenExisting,
                                   &file);
    }
    if (!rc) return CreateFileStream(std::move(file), out);
    // The URL is tried only after the local open has failed, and only for plain reading. In the
    // other cases the caller gets the local error.
    if (access != STGM_READ || (mode & STGM_CREATE) || !IsHttpUrl(path)) return HresultFromWin32(rc);
    return OpenUrlStream(path, out);
}

HRESULT OpenUrlStream(const std::u16string& url, IStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    ComPtr<IStream> stream;
    HRESULT hr = CreateFastStream(stream.put());
    if (FAILED(hr)) return hr;
    std::string target = WideToUtf8String(UrlEscape(url));
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl || target.empty() || qor::setSecureTransferOptions(curl.get()) != CURLE_OK) return E_FAIL;
    curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // Redirects are followed, but only to http and https, so a server cannot send the download on
    // to a local file address.
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Stops a download whose announced length is too large. One without a length is stopped by the
    // stream's own 32-bit limit, through appendToStream.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMax32));
    // Keeps libcurl from using signals, which would disturb a host program with several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendToStream);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, stream.get());
    CURLcode rc = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // The status is tested by hand, since curl counts an HTTP error page as a finished transfer
    // unless told otherwise. It stays 0 when no response came, which the range test below turns
    // into E_FAIL.
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT || status == 404) {
        return INET_E_OBJECT_NOT_FOUND;
    }
    if (rc != CURLE_OK || status < 200 || status >= 300) return E_FAIL;
    // The writes left the position at the end, where a reader would get nothing.
    const HRESULT rewound = stream->Seek(0, STREAM_SEEK_SET, nullptr);
    if (FAILED(rewound)) return rewound;
    *out = stream.detach();
    return S_OK;
}

HRESULT ReadWholeStream(IStream* stream, std::string* out) {
    STATSTG stat;
    if (!stream || !out) return E_INVALIDARG;
    // STATFLAG_NONAME asks for no name, which the caller of Stat would otherwise have to free.
    HRESULT hr = stream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    if (stat.cbSize > kMax32) return STG_E_DOCFILETOOLARGE;
    hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    std::string data;
    try {
        data.resize(static_cast<size_t>(stat.cbSize));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The bytes go into a local string first, so *out keeps its old value when the read falls
    // short.
    hr = ReadExact(stream, data.data(), static_cast<uint32_t>(data.size()));
    if (FAILED(hr)) return hr;
    *out = std::move(data);
    return S_OK;
}

HRESULT ReadExact(IStream* stream, void* buffer, uint32_t n) {
    uint32_t got = 0;
    HRESULT hr = stream->Read(buffer, n, &got);
    // A stream may answer success with fewer bytes, as the paged one does at its end, so the count
    // decides. After a failure the buffer may be partly filled.
    if (FAILED(hr)) return hr;
    return got == n ? S_OK : STG_E_READFAULT;
}

HRESULT WriteExact(IStream* stream, const void* data, uint32_t n) {
    uint32_t put = 0;
    HRESULT hr = stream->Write(data, n, &put);
    if (FAILED(hr)) return hr;
    return put == n ? S_OK : STG_E_WRITEFAULT;
}

HRESULT CopyWholeStream(IStream* from, IStream* to) {
    if (!from || !to) return E_INVALIDARG;
    STATSTG stat;
    HRESULT hr = from->Stat(&stat, STATFLAG_NONAME);
    if (SUCCEEDED(hr)) hr = from->Seek(0, STREAM_SEEK_SET, nullptr);
    uint64_t written = 0;
    if (SUCCEEDED(hr)) hr = from->CopyTo(to, stat.cbSize, nullptr, &written);
    // Checked before the commit, so a short copy is not committed even if CopyTo reported success.
    if (SUCCEEDED(hr) && written != stat.cbSize) hr = STG_E_WRITEFAULT;
    if (SUCCEEDED(hr)) hr = to->Commit(STGC_DEFAULT);
    return hr;
}

}  // namespace sds

namespace sds {

qor::HRESULT StreamMd5Hex(qor::IStream* stream, std::string* hex) {
    std::string bytes;
    qor::HRESULT hr = ReadWholeStream(stream, &bytes);
    if (FAILED(hr)) return hr;
    // ParseExtData makes its digest with the same pair of calls, so changing one of them alone
    // would give different digests for the same bytes.
    if (bytes.empty()) return qor::E_FAIL;
    *hex = HexEncodeString(Md5HexString(bytes));
    return qor::S_OK;
}

}  // namespace sds
