#include "sds/src/content_crypto.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "sds/src/byte_io.h"
#include "sds/src/encryption_info.h"
#include "sds/src/streams.h"

namespace sds {

using namespace qor;

namespace {

const CryptoPP::byte* bytesOf(const std::string& s) { return reinterpret_cast<const CryptoPP::byte*>(s.data()); }

// Reads until n bytes or the end of the stream; the count read.
HRESULT readFull(IStream* stream, char* buffer, uint32_t n, uint32_t* got) {
    *got = 0;
    while (*got < n) {
        uint32_t chunk = 0;
        HRESULT hr = stream->Read(buffer + *got, n - *got, &chunk);
        if (FAILED(hr)) return hr;
        if (chunk == 0) break;
        *got += chunk;
    }
    return S_OK;
}

// Segments move in chunks of this many bytes: one read and one write per
// chunk, each segment encrypted or decrypted in place inside it.
constexpr uint32_t kChunkSize = 32 * kSegmentSize;

uint32_t paddedLength(uint32_t n) { return (n + 15) / 16 * 16; }

// Chains encrypted side by side: enough independent blocks to keep the cipher
// busy, and few enough that the lanes' blocks, kSegmentSize apart and so in the
// same cache sets, stay in the first-level cache between steps.
constexpr uint32_t kLanes = 8;
constexpr uint32_t kBlock = CryptoPP::AES::BLOCKSIZE;

// One CBC step of `count` chains: chain_k := E(block k of segment k at `at` XOR
// chain_k), written back over that block. A constant count lets the copies
// unroll.
template <uint32_t Count>
inline void stepChains(const CryptoPP::AES::Encryption& aes, CryptoPP::byte* segments, uint32_t at, uint32_t count,
                       CryptoPP::byte* chain, CryptoPP::byte* in) {
    const uint32_t n = Count ? Count : count;
    for (uint32_t k = 0; k < n; ++k) std::memcpy(in + k * kBlock, segments + k * kSegmentSize + at, kBlock);
    aes.AdvancedProcessBlocks(in, chain, chain, n * kBlock,
                              CryptoPP::BlockTransformation::BT_XorInput | CryptoPP::BlockTransformation::BT_AllowParallel);
    for (uint32_t k = 0; k < n; ++k) std::memcpy(segments + k * kSegmentSize + at, chain + k * kBlock, kBlock);
}

// Encrypts `count` whole segments in place, segment k under IV_(first + k).
// Each segment is its own CBC chain, and a chain is serial; taking one block of
// each of kLanes chains per cipher call lets the cipher work on independent
// blocks side by side.
void encryptWholeSegments(const CryptoPP::AES::Encryption& aes, const KEncryptionInfo& info, uint32_t first,
                          CryptoPP::byte* segments, uint32_t count) {
    alignas(16) CryptoPP::byte chain[kLanes * kBlock];
    alignas(16) CryptoPP::byte in[kLanes * kBlock];
    for (uint32_t group = 0; group < count; group += kLanes) {
        const uint32_t lanes = std::min(kLanes, count - group);
        CryptoPP::byte* lane0 = segments + group * kSegmentSize;
        for (uint32_t k = 0; k < lanes; ++k) {
            std::memcpy(chain + k * kBlock, info.SegmentIv(first + group + k).data(), kBlock);
        }
        for (uint32_t at = 0; at < kSegmentSize; at += kBlock) {
            if (lanes == kLanes) stepChains<kLanes>(aes, lane0, at, lanes, chain, in);
            else stepChains<0>(aes, lane0, at, lanes, chain, in);
        }
    }
}

bool encryptStream(KEncryptionInfo& info, IStream* plain, IStream* content) {
    STATSTG stat;
    if (FAILED(plain->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize > 0xFFFFFFFFu) return false;
    std::string header;
    PutU64(header, stat.cbSize);
    if (FAILED(WriteExact(content, header.data(), 8))) return false;
    const std::string& key = info.contentKey();
    CryptoPP::AES::Encryption aes(bytesOf(key), key.size());
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher;
    std::unique_ptr<CryptoPP::byte[]> chunk(new CryptoPP::byte[kChunkSize]);
    uint64_t total = 0;
    for (uint32_t index = 0;;) {
        uint32_t got = 0;
        if (FAILED(readFull(plain, reinterpret_cast<char*>(chunk.get()), kChunkSize, &got))) return false;
        if (got == 0) break;
        // Only the stream's last segment can be short: zero-extend it to whole blocks.
        const uint32_t length = paddedLength(got);
        std::fill(chunk.get() + got, chunk.get() + length, CryptoPP::byte(0));
        const uint32_t whole = got / kSegmentSize;
        encryptWholeSegments(aes, info, index, chunk.get(), whole);
        index += whole;
        if (length > whole * kSegmentSize) {
            cipher.SetKeyWithIV(bytesOf(key), key.size(), info.SegmentIv(index).data());
            cipher.ProcessData(chunk.get() + whole * kSegmentSize, chunk.get() + whole * kSegmentSize,
                               length - whole * kSegmentSize);
            ++index;
        }
        if (FAILED(WriteExact(content, chunk.get(), length))) return false;
        total += got;
        if (got < kChunkSize) break;
    }
    // The header promised the Stat size; a stream that delivered another count
    // would leave a record that cannot be decrypted.
    return total == stat.cbSize;
}

// CBC decryption of one segment from `in` to `out`, which do not overlap. Each
// block's XOR input is the ciphertext block before it, so all blocks go to the
// cipher in one call, front to back, side by side.
void decryptSegment(const CryptoPP::AES::Decryption& aes, const CryptoPP::byte* iv, const CryptoPP::byte* in,
                    CryptoPP::byte* out, uint32_t length) {
    if (length > kBlock) {
        aes.AdvancedProcessBlocks(in + kBlock, in, out + kBlock, length - kBlock,
                                  CryptoPP::BlockTransformation::BT_AllowParallel);
    }
    aes.ProcessAndXorBlock(in, iv, out);
}

// Where decrypted segments go: straight into the target's pages when it is a
// paged stream and the segment fits in a page, else into a buffer written in
// one call once full. Bytes reach the target in order: the buffer is written
// before a page is handed out.
class SegmentSink {
public:
    explicit SegmentSink(IStream* target)
        : target_(target), paged_(AsPagedStream(target)), buffer_(new CryptoPP::byte[kChunkSize]) {}

    // Room for a segment of `length` bytes, of which the first `kept` belong
    // to the target; null when an earlier write failed.
    CryptoPP::byte* place(uint32_t length, uint32_t kept) {
        if (paged_ && length == kept) {
            if (FAILED(flush())) return nullptr;
            if (char* span = paged_->WriteSpan(length)) return reinterpret_cast<CryptoPP::byte*>(span);
        }
        if (pending_ + length > kChunkSize && FAILED(flush())) return nullptr;
        CryptoPP::byte* room = buffer_.get() + pending_;
        pending_ += kept;
        return room;
    }

    HRESULT flush() {
        const uint32_t n = pending_;
        pending_ = 0;
        return n ? WriteExact(target_, buffer_.get(), n) : S_OK;
    }

private:
    IStream* target_;
    PagedStream* paged_;
    std::unique_ptr<CryptoPP::byte[]> buffer_;
    uint32_t pending_ = 0;
};

int decryptToStream(KEncryptionInfo& info, IStream* content, IStream* target) {
    char header[8];
    if (FAILED(ReadExact(content, header, 8))) return kDecryptStreamError;
    uint64_t plainSize = 0;
    ByteReader(std::string_view(header, 8)).u64(&plainSize);
    if (plainSize > 0xFFFFFFFFu) return kDecryptStreamError;
    const std::string& key = info.contentKey();
    const CryptoPP::AES::Decryption aes(bytesOf(key), key.size());
    PagedStream* source = AsPagedStream(content);
    SegmentSink sink(target);
    // A segment that crosses a page of the content, or any segment of another
    // kind of stream, is read here.
    alignas(16) CryptoPP::byte copy[kSegmentSize];
    uint64_t delivered = 0;
    for (uint32_t index = 0; delivered < plainSize; ++index) {
        // Whole segments, and the last one extended to whole blocks.
        const uint32_t plainLength = static_cast<uint32_t>(std::min<uint64_t>(kSegmentSize, plainSize - delivered));
        const uint32_t length = paddedLength(plainLength);
        const CryptoPP::byte* in = source ? reinterpret_cast<const CryptoPP::byte*>(source->ReadSpan(length)) : nullptr;
        if (!in) {
            uint32_t got = 0;
            if (FAILED(readFull(content, reinterpret_cast<char*>(copy), length, &got)) || got != length) {
                // A content stream cut short still delivers the segments before the cut.
                sink.flush();
                return kDecryptStreamError;
            }
            in = copy;
        }
        CryptoPP::byte* out = sink.place(length, plainLength);
        if (!out) return kDecryptStreamError;
        decryptSegment(aes, info.SegmentIv(index).data(), in, out, length);
        delivered += plainLength;
    }
    return FAILED(sink.flush()) ? kDecryptStreamError : kDecryptOk;
}

}  // namespace

int EncryptDocumentWithPassword(IStream* plain, IStream* content, IStream* info, const std::u16string& password) {
    if (!plain || !content || !info) return kEncryptFailed;
    KEncryptionInfo record;
    if (!record.InitKeysForPassword(PasswordBytes(password))) return kEncryptFailed;
    if (FAILED(plain->Seek(0, STREAM_SEEK_SET, nullptr))) return kEncryptFailed;
    if (!encryptStream(record, plain, content)) return kEncryptFailed;
    return record.WriteEncryptionInfo(info) ? kEncryptOk : kEncryptFailed;
}

int DecryptDocumentToStream(IStream* content, IStream* info, IStream* target, const std::u16string& password) {
    if (!content || !info || !target) return kDecryptStreamError;
    if (FAILED(content->Seek(0, STREAM_SEEK_SET, nullptr)) || FAILED(info->Seek(0, STREAM_SEEK_SET, nullptr))) {
        return kDecryptStreamError;
    }
    KEncryptionInfo record;
    if (!record.ReadEncryptionInfo(info)) return kDecryptBadInfo;
    if (password.empty() || !record.CheckPassword(password)) return kDecryptBadPassword;
    return decryptToStream(record, content, target);
}

}  // namespace sds
