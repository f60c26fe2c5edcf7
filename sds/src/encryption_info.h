#pragma once
// The encryption-information record of a security document: salts, the
// parameters of an iterated, salted password hash, and the encrypted verifier
// and content key. Record layout (little-endian; "LP" = 32-bit length + bytes):
//   u16 4, u16 4, u32 0x40, LP key-data salt, LP password salt, u32 hash size,
//   u32 hash algorithm (4096 SHA-1, 8192 SHA-512), u32 spin count,
//   u32 key-size kind, u32, u32 key bits, u32 block size,
//   LP encrypted verifier input, LP encrypted verifier hash, LP encrypted key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor {
class IStream;
}

namespace sds {

constexpr uint32_t kHashSha1 = 4096;
constexpr uint32_t kHashSha512 = 8192;
constexpr uint32_t kDefaultSpinCount = 100000;
// Records from files asking for more iterations than this are refused rather
// than letting a crafted file stall the caller.
constexpr uint32_t kMaxSpinCount = 10000000;

// Derived key length for a key-size kind: 1 -> 16, 2 -> 24, 4 -> 32, else 16.
size_t DerivedKeyLength(uint32_t kind);
// The first DerivedKeyLength(kind) bytes of the input, padded with 0x36.
std::string FitDerivedKey(std::string_view bytes, uint32_t kind);

// H0 = hash(salt || password); Hn+1 = hash(LE32(n) || Hn) for n < spinCount.
std::string HashPasswordSha1(std::string_view salt, std::string_view password, uint32_t spinCount);
std::string HashPasswordSha512(std::string_view salt, std::string_view password, uint32_t spinCount);

// AES-CBC without a padding scheme. Encryption zero-extends the input to a
// multiple of 16; decryption needs a multiple of 16 and returns as many bytes.
// The key is 16, 24 or 32 bytes, the IV at least 16 (its first 16 are used).
// Return false on a key, IV or length they cannot take.
bool AesCbcEncryptPadded(std::string_view key, std::string_view iv, std::string_view in, std::string* out);
bool AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view in, std::string* out);

// The UTF-16LE code units of a password text, no terminator.
std::string PasswordBytes(std::u16string_view password);

class KEncryptionInfo {
public:
    // Fresh salts, verifier and content key for the password (SHA-1, 100000
    // rounds, key-size kind 1). False only when a cipher step fails.
    bool InitKeysForPassword(std::string_view passwordBytes);

    // Checks the password against the record and, on success, decrypts the
    // content key. The verifier hash must cover at least the full digest, so a
    // record with a short or empty verifier accepts no password.
    bool VerifyPassword(std::string_view passwordBytes);
    bool CheckPassword(std::u16string_view password);

    // The record as bytes, and its inverse. Parse refuses a wrong version
    // block, truncated fields, fields too long for what remains, a spin count
    // above kMaxSpinCount and field lengths no cipher step could use.
    std::string Serialize() const;
    bool Parse(std::string_view record);

    // Stream forms of the above: write at the current position; read from the
    // current position to the end of the stream.
    bool WriteEncryptionInfo(qor::IStream* stream) const;
    bool ReadEncryptionInfo(qor::IStream* stream);

    // IV of content segment i: the cipher's block of fit(hash(key-data salt ||
    // LE32(i)), kind), that is the hash's first 16 bytes.
    std::array<uint8_t, 16> SegmentIv(uint32_t index) const;

    const std::string& contentKey() const { return contentKey_; }

private:
    uint32_t hashSize_ = 20;
    uint32_t hashAlgorithm_ = kHashSha1;
    uint32_t spinCount_ = kDefaultSpinCount;
    uint32_t keySizeKind_ = 1;
    uint32_t kindValue2_ = 2;
    uint32_t keyBits_ = 128;
    uint32_t blockSize_ = 16;
    std::string keyDataSalt_;
    std::string passwordSalt_;
    std::string encryptedVerifierInput_;
    std::string encryptedVerifierHash_;
    std::string encryptedKey_;
    std::string contentKey_;
};

}  // namespace sds
