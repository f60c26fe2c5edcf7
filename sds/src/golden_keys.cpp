#include "sds/src/golden_keys.h"

#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <cstdint>
#include <vector>

#include "platform/fs/fs.h"
#include "sds/src/files.h"
#include "sds/src/helpers.h"

namespace sds {

namespace {

// Key files are a few kilobytes; anything far larger is not a key.
constexpr uint64_t kMaxPemFileSize = 1 << 20;

std::vector<CryptoPP::RSA::PrivateKey>& keyList() {
    static std::vector<CryptoPP::RSA::PrivateKey> keys;
    return keys;
}

bool readSmallFile(const std::string& path, std::string* out) {
    std::string resolved;
    return ResolveLinks(Utf8ToWide(path), &resolved) == 0 &&
           qor::fileSystem().readFile(resolved, out, kMaxPemFileSize) == 0;
}

// Finds the first PEM object and gives its label and DER body. Objects with
// RFC 1421 headers (Proc-Type, DEK-Info: encrypted keys) are refused.
bool parsePem(const std::string& text, std::string* label, std::string* der) {
    static const std::string kBegin = "-----BEGIN ";
    static const std::string kDashes = "-----";
    size_t begin = text.find(kBegin);
    if (begin == std::string::npos) return false;
    size_t labelStart = begin + kBegin.size();
    size_t labelEnd = text.find(kDashes, labelStart);
    if (labelEnd == std::string::npos) return false;
    *label = text.substr(labelStart, labelEnd - labelStart);
    size_t bodyStart = labelEnd + kDashes.size();
    size_t end = text.find("-----END " + *label + kDashes, bodyStart);
    if (end == std::string::npos) return false;
    std::string body = text.substr(bodyStart, end - bodyStart);
    if (body.find(':') != std::string::npos) return false;
    *der = Base64DecodeString(body);
    return !der->empty();
}

bool decodeKey(const std::string& label, const std::string& der, CryptoPP::RSA::PrivateKey* key) {
    CryptoPP::ByteQueue queue;
    queue.Put(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size());
    queue.MessageEnd();
    if (label == "RSA PRIVATE KEY") {
        key->BERDecodePrivateKey(queue, false, queue.MaxRetrievable());
    } else if (label == "PRIVATE KEY") {
        key->BERDecode(queue);
    } else {
        return false;
    }
    CryptoPP::AutoSeededRandomPool rng;
    return key->Validate(rng, 2);
}

bool rsaDecryptWithKey(const CryptoPP::RSA::PrivateKey& key, std::string_view ciphertext, std::string* plain) {
    CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(key);
    if (ciphertext.size() != decryptor.FixedCiphertextLength()) return false;
    CryptoPP::AutoSeededRandomPool rng;
    std::string out(decryptor.FixedMaxPlaintextLength(), '\0');
    CryptoPP::DecodingResult result =
        decryptor.Decrypt(rng, reinterpret_cast<const CryptoPP::byte*>(ciphertext.data()), ciphertext.size(),
                          reinterpret_cast<CryptoPP::byte*>(out.data()));
    if (!result.isValidCoding) return false;
    out.resize(result.messageLength);
    *plain = std::move(out);
    return true;
}

// Parses a decimal part length: 1 to 10 digits, no sign or blanks.
bool parseLength(std::string_view digits, size_t* value) {
    if (digits.empty() || digits.size() > 10) return false;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = static_cast<size_t>(v);
    return true;
}

}  // namespace

bool AddRsaPrivateKeyFromPem(const std::string& pathUtf8) {
    std::string text;
    std::string label;
    std::string der;
    CryptoPP::RSA::PrivateKey key;
    try {
        if (!readSmallFile(pathUtf8, &text) || !parsePem(text, &label, &der) || !decodeKey(label, der, &key)) {
            return false;
        }
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    auto& keys = keyList();
    auto it = keys.begin();
    for (; it != keys.end(); ++it) {
        int order = it->GetModulus().Compare(key.GetModulus());
        if (order == 0) return true;
        if (order > 0) break;
    }
    keys.insert(it, key);
    return true;
}

void ClearAllRsaPrivateKeys() { keyList().clear(); }

bool RecoverKeyFromGoldenkey(std::string_view ticketBytes, std::string* key) {
    const auto& keys = keyList();
    if (keys.empty()) return false;
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos < ticketBytes.size()) {
        size_t colon = ticketBytes.find(':', pos);
        if (colon == std::string_view::npos) break;
        size_t length = 0;
        if (!parseLength(ticketBytes.substr(pos, colon - pos), &length)) return false;
        parts.push_back(ticketBytes.substr(colon + 1, length));
        pos = colon + 1 + parts.back().size();
    }
    if (parts.size() != keys.size()) return false;
    std::string text;
    try {
        for (size_t i = 0; i < parts.size(); ++i) {
            std::string piece;
            if (!rsaDecryptWithKey(keys[i], Base64DecodeString(parts[i]), &piece)) return false;
            text += piece;
        }
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    *key = std::move(text);
    return true;
}

bool SignGoldenkeyLogData(std::string_view dataUtf8, std::string* signatureBase64) {
    const auto& keys = keyList();
    if (keys.empty()) return false;
    const std::string message = HexEncodeString(dataUtf8);
    try {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(keys.front());
        std::string signature(signer.MaxSignatureLength(), '\0');
        size_t n = signer.SignMessage(rng, reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
                                      reinterpret_cast<CryptoPP::byte*>(signature.data()));
        signature.resize(n);
        *signatureBase64 = Base64EncodeString(signature);
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    return true;
}

}  // namespace sds
