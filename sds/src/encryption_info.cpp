#include "sds/src/encryption_info.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

#include <cstring>

#include "sds/src/byte_io.h"
#include "sds/src/helpers.h"
#include "sds/src/streams.h"

namespace sds {

namespace {

// Block constants appended to the password hash to derive one key per purpose:
// verifier input, verifier hash and content key. They are part of the file
// format: documents open only where the same values are used.
constexpr char kBlockVerifierInput[8] = {'\x5c', '\x1e', '\x93', '\x4a', '\xd7', '\x28', '\x6b', '\xf1'};
constexpr char kBlockVerifierHash[8] = {'\x8e', '\x37', '\xc2', '\x05', '\x61', '\xba', '\x4f', '\x9d'};
constexpr char kBlockContentKey[8] = {'\x2b', '\xe8', '\x74', '\x16', '\xa9', '\x53', '\xcd', '\x30'};

constexpr uint16_t kVersionMajor = 4;
constexpr uint16_t kVersionMinor = 4;
constexpr uint32_t kFlags = 0x40;
constexpr size_t kSaltLength = 16;
// Salts and encrypted values in a record are a few dozen bytes; anything above
// this bound is a damaged or crafted record.
constexpr uint32_t kMaxFieldLength = 1024;
// A record holds five such fields and eleven numbers.
constexpr uint64_t kMaxRecordSize = 5 * (4 + kMaxFieldLength) + 64;

template <class Hash>
std::string hashPassword(std::string_view salt, std::string_view password, uint32_t spinCount) {
    Hash hash;
    // The counter and the previous digest side by side: one update per round.
    CryptoPP::byte round[4 + Hash::DIGESTSIZE];
    CryptoPP::byte* h = round + 4;
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(salt.data()), salt.size());
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(password.data()), password.size());
    hash.Final(h);
    for (uint32_t i = 0; i < spinCount; ++i) {
        round[0] = CryptoPP::byte(i);
        round[1] = CryptoPP::byte(i >> 8);
        round[2] = CryptoPP::byte(i >> 16);
        round[3] = CryptoPP::byte(i >> 24);
        hash.Update(round, sizeof round);
        hash.Final(h);
    }
    return std::string(reinterpret_cast<const char*>(h), Hash::DIGESTSIZE);
}

CryptoPP::byte* putLe32(CryptoPP::byte* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = CryptoPP::byte(v >> (8 * i));
    return out + 4;
}

// SHA-1 of a message this short fits one block with its padding: that block's
// message words, for the compression function.
constexpr size_t kSha1OneBlockMessage = 55;
void sha1OneBlock(const CryptoPP::byte* message, size_t n, CryptoPP::word32* words) {
    CryptoPP::byte block[CryptoPP::SHA1::BLOCKSIZE] = {};
    std::memcpy(block, message, n);
    block[n] = 0x80;
    block[sizeof block - 2] = CryptoPP::byte((n * 8) >> 8);
    block[sizeof block - 1] = CryptoPP::byte(n * 8);
    for (size_t k = 0; k < 16; ++k) words[k] = CryptoPP::GetWord<CryptoPP::word32>(false, CryptoPP::BIG_ENDIAN_ORDER, block + 4 * k);
}

// The first n bytes of hash(prefix || LE32(counter)), without allocating.
template <class Hash>
void truncatedDigest(std::string_view prefix, uint32_t counter, CryptoPP::byte* out, size_t n) {
    CryptoPP::byte le[4];
    putLe32(le, counter);
    Hash hash;
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(prefix.data()), prefix.size());
    hash.Update(le, sizeof le);
    hash.TruncatedFinal(out, n);
}

std::string hashFor(uint32_t algorithm, std::string_view bytes) {
    return algorithm == kHashSha512 ? Sha512String(bytes) : Sha1HexString(bytes);
}

bool aesUsable(std::string_view key, std::string_view iv) {
    return (key.size() == 16 || key.size() == 24 || key.size() == 32) && iv.size() >= CryptoPP::AES::BLOCKSIZE;
}

}  // namespace

size_t DerivedKeyLength(uint32_t kind) {
    switch (kind) {
        case 2: return 24;
        case 4: return 32;
        default: return 16;
    }
}

std::string FitDerivedKey(std::string_view bytes, uint32_t kind) {
    std::string out(bytes.substr(0, DerivedKeyLength(kind)));
    out.resize(DerivedKeyLength(kind), '\x36');
    return out;
}

// Every round hashes LE32(n) || Hn, 24 bytes: one block that padding completes
// the same way each time. The rounds build that block once and run the
// compression function on it, without a hash object's buffering.
std::string HashPasswordSha1(std::string_view salt, std::string_view password, uint32_t spinCount) {
    using CryptoPP::word32;
    constexpr size_t kWords = CryptoPP::SHA1::DIGESTSIZE / 4;
    alignas(16) word32 block[16];
    alignas(16) word32 state[kWords];
    CryptoPP::byte round[4 + CryptoPP::SHA1::DIGESTSIZE] = {};
    CryptoPP::byte* h = round + 4;
    CryptoPP::SHA1 hash;
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(salt.data()), salt.size());
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(password.data()), password.size());
    hash.Final(h);
    sha1OneBlock(round, sizeof round, block);
    for (uint32_t i = 0; i < spinCount; ++i) {
        block[0] = CryptoPP::ByteReverse(i);
        CryptoPP::SHA1::InitState(state);
        CryptoPP::SHA1::Transform(state, block);
        std::copy(state, state + kWords, block + 1);
    }
    for (size_t k = 0; k < kWords; ++k) CryptoPP::PutWord(false, CryptoPP::BIG_ENDIAN_ORDER, h + 4 * k, block[1 + k]);
    return std::string(reinterpret_cast<const char*>(h), CryptoPP::SHA1::DIGESTSIZE);
}

std::string HashPasswordSha512(std::string_view salt, std::string_view password, uint32_t spinCount) {
    return hashPassword<CryptoPP::SHA512>(salt, password, spinCount);
}

bool AesCbcEncryptPadded(std::string_view key, std::string_view iv, std::string_view in, std::string* out) {
    if (!aesUsable(key, iv)) return false;
    std::string padded(in);
    padded.resize((in.size() + 15) / 16 * 16, '\0');
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(reinterpret_cast<const CryptoPP::byte*>(key.data()),
                                                         key.size(),
                                                         reinterpret_cast<const CryptoPP::byte*>(iv.data()));
    out->resize(padded.size());
    cipher.ProcessData(reinterpret_cast<CryptoPP::byte*>(out->data()),
                       reinterpret_cast<const CryptoPP::byte*>(padded.data()), padded.size());
    return true;
}

bool AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view in, std::string* out) {
    if (!aesUsable(key, iv) || in.size() % 16 != 0) return false;
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(reinterpret_cast<const CryptoPP::byte*>(key.data()),
                                                         key.size(),
                                                         reinterpret_cast<const CryptoPP::byte*>(iv.data()));
    out->resize(in.size());
    cipher.ProcessData(reinterpret_cast<CryptoPP::byte*>(out->data()),
                       reinterpret_cast<const CryptoPP::byte*>(in.data()), in.size());
    return true;
}

std::string PasswordBytes(std::u16string_view password) {
    std::string out;
    out.reserve(password.size() * 2);
    for (char16_t c : password) PutU16(out, c);
    return out;
}

bool KEncryptionInfo::InitKeysForPassword(std::string_view passwordBytes) {
    *this = KEncryptionInfo();
    keyDataSalt_ = RandomBytes(kSaltLength);
    passwordSalt_ = RandomBytes(kSaltLength);
    const std::string verifierInput = RandomBytes(16);
    const std::string h = HashPasswordSha1(passwordSalt_, passwordBytes, spinCount_);
    const std::string iv = FitDerivedKey(passwordSalt_, keySizeKind_);
    auto blockKey = [&](const char* block) {
        return FitDerivedKey(Sha1HexString(h + std::string(block, 8)), keySizeKind_);
    };
    std::string verifierHash = Sha1HexString(verifierInput);
    verifierHash.resize(32, '\0');
    const std::string contentKey = RandomBytes(16);
    const std::string k3 = blockKey(kBlockContentKey);
    return AesCbcEncryptPadded(blockKey(kBlockVerifierInput), iv, verifierInput, &encryptedVerifierInput_) &&
           AesCbcEncryptPadded(blockKey(kBlockVerifierHash), iv, verifierHash, &encryptedVerifierHash_) &&
           AesCbcEncryptPadded(k3, iv, contentKey, &encryptedKey_) &&
           AesCbcDecrypt(k3, iv, encryptedKey_, &contentKey_);
}

bool KEncryptionInfo::VerifyPassword(std::string_view passwordBytes) {
    contentKey_.clear();
    if (hashAlgorithm_ != kHashSha1 && hashAlgorithm_ != kHashSha512) return false;
    const std::string h = hashAlgorithm_ == kHashSha1 ? HashPasswordSha1(passwordSalt_, passwordBytes, spinCount_)
                                                      : HashPasswordSha512(passwordSalt_, passwordBytes, spinCount_);
    const std::string iv = FitDerivedKey(passwordSalt_, keySizeKind_);
    auto blockKey = [&](const char* block) {
        return FitDerivedKey(hashFor(hashAlgorithm_, h + std::string(block, 8)), keySizeKind_);
    };
    std::string verifierInput;
    std::string verifierHash;
    if (!AesCbcDecrypt(blockKey(kBlockVerifierInput), iv, encryptedVerifierInput_, &verifierInput) ||
        !AesCbcDecrypt(blockKey(kBlockVerifierHash), iv, encryptedVerifierHash_, &verifierHash)) {
        return false;
    }
    const std::string expected = hashFor(hashAlgorithm_, verifierInput);
    if (verifierHash.size() < expected.size() ||
        !CryptoPP::VerifyBufsEqual(reinterpret_cast<const CryptoPP::byte*>(expected.data()),
                                   reinterpret_cast<const CryptoPP::byte*>(verifierHash.data()), expected.size())) {
        return false;
    }
    std::string key;
    if (!AesCbcDecrypt(blockKey(kBlockContentKey), iv, encryptedKey_, &key)) return false;
    contentKey_ = std::move(key);
    return true;
}

bool KEncryptionInfo::CheckPassword(std::u16string_view password) {
    return VerifyPassword(PasswordBytes(password));
}

std::array<uint8_t, 16> KEncryptionInfo::SegmentIv(uint32_t index) const {
    std::array<uint8_t, 16> iv;
    if (hashAlgorithm_ == kHashSha512) {
        truncatedDigest<CryptoPP::SHA512>(keyDataSalt_, index, iv.data(), iv.size());
    } else if (keyDataSalt_.size() + 4 <= kSha1OneBlockMessage) {
        // The usual short salt: one compression, once per content segment.
        CryptoPP::byte message[kSha1OneBlockMessage];
        std::memcpy(message, keyDataSalt_.data(), keyDataSalt_.size());
        putLe32(message + keyDataSalt_.size(), index);
        alignas(16) CryptoPP::word32 block[16];
        alignas(16) CryptoPP::word32 state[CryptoPP::SHA1::DIGESTSIZE / 4];
        sha1OneBlock(message, keyDataSalt_.size() + 4, block);
        CryptoPP::SHA1::InitState(state);
        CryptoPP::SHA1::Transform(state, block);
        for (size_t k = 0; k < iv.size() / 4; ++k) {
            CryptoPP::PutWord(false, CryptoPP::BIG_ENDIAN_ORDER, iv.data() + 4 * k, state[k]);
        }
    } else {
        truncatedDigest<CryptoPP::SHA1>(keyDataSalt_, index, iv.data(), iv.size());
    }
    return iv;
}

std::string KEncryptionInfo::Serialize() const {
    std::string out;
    PutU16(out, kVersionMajor);
    PutU16(out, kVersionMinor);
    PutU32(out, kFlags);
    PutLpBytes(out, keyDataSalt_);
    PutLpBytes(out, passwordSalt_);
    for (uint32_t v : {hashSize_, hashAlgorithm_, spinCount_, keySizeKind_, kindValue2_, keyBits_, blockSize_}) {
        PutU32(out, v);
    }
    PutLpBytes(out, encryptedVerifierInput_);
    PutLpBytes(out, encryptedVerifierHash_);
    PutLpBytes(out, encryptedKey_);
    return out;
}

bool KEncryptionInfo::Parse(std::string_view record) {
    KEncryptionInfo info;
    ByteReader in(record);
    uint16_t major = 0;
    uint16_t minor = 0;
    uint32_t flags = 0;
    if (!in.u16(&major) || !in.u16(&minor) || !in.u32(&flags) || major != kVersionMajor ||
        minor != kVersionMinor || flags != kFlags) {
        return false;
    }
    if (!in.lpBytes(&info.keyDataSalt_, kMaxFieldLength) || !in.lpBytes(&info.passwordSalt_, kMaxFieldLength)) {
        return false;
    }
    for (uint32_t* v : {&info.hashSize_, &info.hashAlgorithm_, &info.spinCount_, &info.keySizeKind_,
                        &info.kindValue2_, &info.keyBits_, &info.blockSize_}) {
        if (!in.u32(v)) return false;
    }
    if (!in.lpBytes(&info.encryptedVerifierInput_, kMaxFieldLength) ||
        !in.lpBytes(&info.encryptedVerifierHash_, kMaxFieldLength) ||
        !in.lpBytes(&info.encryptedKey_, kMaxFieldLength)) {
        return false;
    }
    // The content key must be an AES key once decrypted.
    if (info.spinCount_ > kMaxSpinCount || (info.encryptedKey_.size() != 16 && info.encryptedKey_.size() != 32)) {
        return false;
    }
    *this = std::move(info);
    return true;
}

bool KEncryptionInfo::WriteEncryptionInfo(qor::IStream* stream) const {
    const std::string record = Serialize();
    return stream && SUCCEEDED(WriteExact(stream, record.data(), static_cast<uint32_t>(record.size())));
}

bool KEncryptionInfo::ReadEncryptionInfo(qor::IStream* stream) {
    uint64_t position = 0;
    qor::STATSTG stat;
    if (!stream || FAILED(stream->Seek(0, qor::STREAM_SEEK_CUR, &position)) ||
        FAILED(stream->Stat(&stat, qor::STATFLAG_NONAME)) || position > stat.cbSize ||
        stat.cbSize - position > kMaxRecordSize) {
        return false;
    }
    std::string record(static_cast<size_t>(stat.cbSize - position), '\0');
    return SUCCEEDED(ReadExact(stream, record.data(), static_cast<uint32_t>(record.size()))) && Parse(record);
}

}  // namespace sds
