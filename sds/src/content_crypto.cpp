#include "sds/src/content_crypto.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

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

bool encryptStream(KEncryptionInfo& info, IStream* plain, IStream* content) {
    STATSTG stat;
    if (FAILED(plain->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize > 0xFFFFFFFFu) return false;
    std::string header;
    PutU64(header, stat.cbSize);
    if (FAILED(WriteExact(content, header.data(), 8))) return false;
    const std::string& key = info.contentKey();
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher;
    cipher.SetKeyWithIV(bytesOf(key), key.size(), bytesOf(info.SegmentIv(0)));
    char buffer[kSegmentSize];
    CryptoPP::byte encrypted[kSegmentSize];
    uint64_t total = 0;
    for (uint32_t index = 0;; ++index) {
        uint32_t got = 0;
        if (FAILED(readFull(plain, buffer, kSegmentSize, &got))) return false;
        if (got == 0) break;
        uint32_t padded = (got + 15) / 16 * 16;
        std::fill(buffer + got, buffer + padded, '\0');
        if (index > 0) cipher.Resynchronize(bytesOf(info.SegmentIv(index)));
        cipher.ProcessData(encrypted, reinterpret_cast<const CryptoPP::byte*>(buffer), padded);
        if (FAILED(WriteExact(content, encrypted, padded))) return false;
        total += got;
    }
    // The header promised the Stat size; a stream that delivered another count
    // would leave a record that cannot be decrypted.
    return total == stat.cbSize;
}

int decryptToStream(KEncryptionInfo& info, IStream* content, IStream* target) {
    char header[8];
    if (FAILED(ReadExact(content, header, 8))) return kDecryptStreamError;
    uint64_t plainSize = 0;
    ByteReader(std::string_view(header, 8)).u64(&plainSize);
    if (plainSize > 0xFFFFFFFFu) return kDecryptStreamError;
    const std::string& key = info.contentKey();
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher;
    cipher.SetKeyWithIV(bytesOf(key), key.size(), bytesOf(info.SegmentIv(0)));
    char encrypted[kSegmentSize];
    CryptoPP::byte plain[kSegmentSize];
    uint64_t delivered = 0;
    for (uint32_t index = 0; delivered < plainSize; ++index) {
        uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(kSegmentSize, plainSize - delivered));
        uint32_t cipherLength = (wanted + 15) / 16 * 16;
        if (FAILED(ReadExact(content, encrypted, cipherLength))) return kDecryptStreamError;
        if (index > 0) cipher.Resynchronize(bytesOf(info.SegmentIv(index)));
        cipher.ProcessData(plain, reinterpret_cast<const CryptoPP::byte*>(encrypted), cipherLength);
        if (FAILED(WriteExact(target, plain, wanted))) return kDecryptStreamError;
        delivered += wanted;
    }
    return kDecryptOk;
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
