// Golden keys through the SD API: loading PEM keys, regaining a document's
// secret key from its golden-key ticket, and signing log data.

#include <gtest/gtest.h>

#include <cryptopp/base64.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sds/tests/sds_test_util.h"

namespace {

using namespace sds_test;

std::string base64(const std::string& bytes, bool lines) {
    std::string out;
    CryptoPP::StringSource(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), lines, 64));
    return out;
}

struct TestKey {
    CryptoPP::RSA::PrivateKey key;
    std::string file;
};

class SdsGoldenKeyTest : public SdsFixture {
protected:
    void SetUp() override {
        SdsFixture::SetUp();
        SDClearAllRsaPrivateKey();
    }
    void TearDown() override { SDClearAllRsaPrivateKey(); }

    // Writes a new 1024-bit key as PKCS#1 or PKCS#8 PEM.
    TestKey makeKey(const std::string& name, bool pkcs8) {
        TestKey k;
        k.key.GenerateRandomWithKeySize(rng_, 1024);
        CryptoPP::ByteQueue queue;
        if (pkcs8) k.key.DEREncode(queue);
        else k.key.DEREncodePrivateKey(queue);
        std::string der(queue.MaxRetrievable(), '\0');
        queue.Get(reinterpret_cast<CryptoPP::byte*>(der.data()), der.size());
        const std::string label = pkcs8 ? "PRIVATE KEY" : "RSA PRIVATE KEY";
        k.file = path(name);
        writeFile(k.file, "-----BEGIN " + label + "-----\n" + base64(der, true) + "-----END " + label + "-----\n");
        return k;
    }

    // Ticket text: pieces of the secret key, piece i encrypted for the i-th key in
    // ascending modulus order, as "<len>:<base64>" parts, all Base64-encoded.
    std::u16string ticketFor(const std::string& secret, std::vector<TestKey*> keys, size_t parts) {
        std::sort(keys.begin(), keys.end(),
                  [](TestKey* a, TestKey* b) { return a->key.GetModulus() < b->key.GetModulus(); });
        std::string bytes;
        size_t piece = (secret.size() + parts - 1) / parts;
        for (size_t i = 0; i < parts; ++i) {
            CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(CryptoPP::RSA::PublicKey(keys[i]->key));
            std::string cipher;
            CryptoPP::StringSource(secret.substr(i * piece, piece), true,
                                   new CryptoPP::PK_EncryptorFilter(rng_, encryptor, new CryptoPP::StringSink(cipher)));
            std::string part = base64(cipher, false);
            bytes += std::to_string(part.size()) + ":" + part;
        }
        return qor::u16(base64(bytes, false));
    }

    CryptoPP::AutoSeededRandomPool rng_;
};

TEST_F(SdsGoldenKeyTest, RegainsTheSecretKeyWithKeysInModulusOrder) {
    TestKey a = makeKey("a.pem", false);
    TestKey b = makeKey("b.pem", true);
    TestKey c = makeKey("c.pem", false);
    for (TestKey* k : {&c, &a, &b, &a}) ASSERT_EQ(SDAddRsaPrivateKey(qor::u16(k->file).c_str()), SD_OK);

    const std::string plain = patternBytes(10000);
    ISDSecurityDocument* doc = create("g.docx", plain);
    const std::string secret = qor::u8(doc->GetSecretKey());
    registerLocally(doc);
    ASSERT_EQ(doc->SetTicket(u"GoldenKeyTicket", ticketFor(secret, {&a, &b, &c}, 3).c_str()), SD_OK);
    ASSERT_EQ(doc->SetSecretKey(nullptr), SD_OK);
    ASSERT_EQ(SDExportPlainDocumentToFileFromGoldenkey(doc, wpath("g.out").c_str()), SD_OK);
    EXPECT_TRUE(readFile(path("g.out")) == plain);
    EXPECT_EQ(qor::u8(doc->GetSecretKey()), secret);

    // Two parts for three keys.
    ASSERT_EQ(doc->SetTicket(u"GoldenKeyTicket", ticketFor(secret, {&a, &b, &c}, 2).c_str()), SD_OK);
    EXPECT_EQ(SDExportPlainDocumentToFileFromGoldenkey(doc, wpath("g2.out").c_str()), SD_E_DecryptFailed);
    SDCloseDocument(doc);
}

TEST_F(SdsGoldenKeyTest, TicketEdgeCases) {
    TestKey a = makeKey("a.pem", true);
    ISDSecurityDocument* doc = create("e.docx", "data");
    const std::string secret = qor::u8(doc->GetSecretKey());
    registerLocally(doc);
    EXPECT_EQ(SDExportPlainDocumentToFileFromGoldenkey(doc, wpath("e.out").c_str()), SD_E_DocNoGoldenKey);
    ASSERT_EQ(doc->SetTicket(u"GoldenKeyTicket", ticketFor(secret, {&a}, 1).c_str()), SD_OK);
    EXPECT_EQ(SDExportPlainDocumentToFileFromGoldenkey(doc, wpath("e.out").c_str()), SD_E_DecryptFailed);

    ASSERT_EQ(SDAddRsaPrivateKey(qor::u16(a.file).c_str()), SD_OK);
    // A part length past the end takes the bytes that remain.
    std::string bytes;
    CryptoPP::StringSource(qor::u8(ticketFor(secret, {&a}, 1)), true,
                           new CryptoPP::Base64Decoder(new CryptoPP::StringSink(bytes)));
    std::string longer = "99999" + bytes.substr(bytes.find(':'));
    struct Case { const char* what; std::string ticketBytes; int result; } cases[] = {
        {"length past the end", longer, SD_OK},
        {"length not decimal", "x1:" + bytes.substr(bytes.find(':') + 1), SD_E_DecryptFailed},
        {"overlong length", "123456789012:" + bytes.substr(bytes.find(':') + 1), SD_E_DecryptFailed},
        {"no parts", "nothing", SD_E_DecryptFailed},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(doc->SetTicket(u"GoldenKeyTicket", qor::u16(base64(c.ticketBytes, false)).c_str()), SD_OK);
        EXPECT_EQ(SDExportPlainDocumentToFileFromGoldenkey(doc, wpath("e.out").c_str()), c.result) << c.what;
    }
    EXPECT_EQ(readFile(path("e.out")), "data");
    SDCloseDocument(doc);
}

TEST_F(SdsGoldenKeyTest, RefusedKeyFiles) {
    TestKey a = makeKey("a.pem", false);
    std::string pem = readFile(a.file);
    std::string encrypted = pem;
    encrypted.insert(encrypted.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
    writeFile(path("enc.pem"), encrypted);
    writeFile(path("enc8.pem"), "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIBAA==\n-----END ENCRYPTED PRIVATE KEY-----\n");
    writeFile(path("cert.pem"), "-----BEGIN CERTIFICATE-----\nMIIBAA==\n-----END CERTIFICATE-----\n");
    writeFile(path("garbage.pem"), "-----BEGIN RSA PRIVATE KEY-----\nAAAAAAAA\n-----END RSA PRIVATE KEY-----\n");
    writeFile(path("text.pem"), "no pem here");
    for (const char* name : {"enc.pem", "enc8.pem", "cert.pem", "garbage.pem", "text.pem", "missing.pem"}) {
        EXPECT_EQ(SDAddRsaPrivateKey(wpath(name).c_str()), SD_E_Rsa_PrivateKeyLoadError) << name;
    }
}

TEST_F(SdsGoldenKeyTest, SignsLogDataWithTheSmallestModulus) {
    char16_t* signature = nullptr;
    EXPECT_EQ(SDSignerGoldenkeyLogData(u"log", &signature), SD_E_Rsa_SignerError);
    EXPECT_EQ(SDSignerGoldenkeyLogData(nullptr, &signature), SD_E_InvalidParameter);
    TestKey a = makeKey("a.pem", false);
    TestKey b = makeKey("b.pem", true);
    ASSERT_EQ(SDAddRsaPrivateKey(qor::u16(a.file).c_str()), SD_OK);
    ASSERT_EQ(SDAddRsaPrivateKey(qor::u16(b.file).c_str()), SD_OK);
    TestKey& first = a.key.GetModulus() < b.key.GetModulus() ? a : b;

    ASSERT_EQ(SDSignerGoldenkeyLogData(u"log \u00e9", &signature), SD_OK);
    std::string raw;
    CryptoPP::StringSource(qor::u8(signature), true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(raw)));
    SDFreeWchar(signature);
    // The signed message is the lower-case hex of the UTF-8 data.
    const std::string message = "6c6f6720c3a9";
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(CryptoPP::RSA::PublicKey(first.key));
    EXPECT_TRUE(verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
                                       reinterpret_cast<const CryptoPP::byte*>(raw.data()), raw.size()));
}

}  // namespace
