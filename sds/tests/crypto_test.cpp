// Helpers, the encryption record and content encryption, checked against values
// computed independently (Python hashlib and an AES implementation of its own).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/comtypes.h"
#include "platform/text/text.h"
#include "sds/src/byte_io.h"
#include "sds/src/content_crypto.h"
#include "sds/src/encryption_info.h"
#include "sds/src/helpers.h"
#include "sds/src/streams.h"
#include "sds/tests/stream_util.h"

namespace sds {
namespace {

using qor::ComPtr;
using qor::IStream;

// Checks the codecs, hashes and key derivation first, then the encryption record, then whole
// documents encrypted and decrypted through streams. Two fixed records, one per hash, feed the
// later tests: a record is parsed, a password check unlocks its content key, and that key with an
// IV per segment opens the content. Parse must come before CheckPassword, and CheckPassword before
// contentKey() is read, while the segment IVs need only the parsed record. Tests of damage alter a
// copy of a fixed record or of freshly encrypted content and state which stage has to refuse it.
std::string unhex(std::string_view hex) {
    std::string out;
    // Two digits make one byte, so "0a" becomes 10. An odd digit at the end is dropped, and a pair
    // that does not start with a hex digit makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Salts 0x10.., 0x20.., verifier input 0x30.., content key 0x40..0x4f.
const char kPassword[] = "0123456789abcdef0123456789abcdef";
const char kRecordSha1[] =
    "040004004000000010000000101112131415161718191a1b1c1d1e1f10000000202122232425262728292a2b2c2d2e2f"
    "1400000000100000a086010001000000020000008000000010000000100000006a6825b3c27300e5b2c395f2431d449b"
    "20000000cb39cca7f7445c04413ca381c79b8967e3a9743fe8d8bb921b4ad1830a4cfd53100000002af679c4e12a9729"
    "7c6d7cb4532c83ee";
// The same values with SHA-512, spin count 1000 and key-size kind 4.
const char kRecordSha512[] =
    "040004004000000010000000101112131415161718191a1b1c1d1e1f10000000202122232425262728292a2b2c2d2e2f"
    "4000000000200000e80300000400000002000000800000001000000010000000ac0e8e4e6353c9e2bb9c0b8f7708275a"
    "40000000ded2f91b58882657d66bcb5ff02df2dcd8ad5b27b4d1f03fcdb5c297d0f81bafc634e85e1585411280c16284"
    "4dd04f217112851cc3a63d00191c8f10c605d7f710000000f6b253f1002ac438955b19d37de08ac5";

// Both fixed records must give up these same 16 bytes once the password is accepted.
std::string contentKeyBytes() {
    std::string k;
    for (int i = 0x40; i < 0x50; ++i) k.push_back(static_cast<char>(i));
    return k;
}

// The IV of a content segment as a byte text.
std::string ivOf(const KEncryptionInfo& info, uint32_t index) {
    // The IV is kept in a local so that begin() and end() belong to one object.
    const auto iv = info.SegmentIv(index);
    return std::string(iv.begin(), iv.end());
}

std::string patternBytes(size_t n) {
    std::string out(n, '\0');
    // The pattern repeats every 251 bytes, which does not divide the 4096-byte segment. Byte 0 is
    // 0 but byte 4096 is 28672 % 251 = 58, so segments that are swapped or repeated show up in a
    // comparison.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7) % 251);
    return out;
}

TEST(SdsHelpersTest, CodecsAndTexts) {
    EXPECT_EQ(HexEncodeString(std::string("\x00\xab", 2)), "00ab");
    EXPECT_EQ(Base64EncodeString("abc"), "YWJj");
    // The decoder skips characters outside the Base64 alphabet, here a line break and a star, and
    // does not fail on them.
    EXPECT_EQ(Base64DecodeString("YW\nJj*"), "abc");
    // Despite their names, the MD5 and SHA-1 helpers return raw bytes, 16 and 20 of them, so the
    // text form needs HexEncodeString.
    EXPECT_EQ(HexEncodeString(Md5HexString("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(HexEncodeString(Sha1HexString("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(WideToUtf8(nullptr), "");
    // A lone surrogate empties the whole result; the valid "a" before it is not kept. Invalid
    // UTF-8 is treated the same way in the other direction.
    EXPECT_EQ(WideToUtf8String(u"a\xD800"), "");
    EXPECT_EQ(Utf8ToWide("\xff"), u"");
    EXPECT_EQ(Utf8ToWide("\xC3\xA9"), u"\u00e9");
}

TEST(SdsHelpersTest, UrlTests) {
    // The scheme is matched without regard to case and only at the start of the text. The colon
    // alone is not enough, but a single slash after it is.
    struct Case { const char16_t* text; bool http; } cases[] = {
        {u"HTTPS://x", true}, {u"http://a", true}, {u"httpsx", false}, {u"http:", false}, {u"https:", false},
        {u"http:/", true}, {u"/tmp/http:x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsHttpUrl(c.text), c.http) << qor::u8(c.text);
    // Characters are escaped as UTF-8 bytes, so the accented letter becomes two escapes, while the
    // separators of the URL stay as they are.
    EXPECT_EQ(UrlEscape(u"http://h/a b\u00e9?x=1"), u"http://h/a%20b%C3%A9?x=1");
}

TEST(SdsHelpersTest, RandomHexAndMac) {
    std::string key = RandomHexString();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two draws of 32 hex digits could in theory be equal, but for random values the chance is
    // negligible.
    EXPECT_NE(key, RandomHexString());
    std::string mac = GetMacAddressString();
    // An empty text or a lone dash is also a permitted answer, so the format is checked only for a
    // real address.
    if (!mac.empty() && mac != "-") {
        // Each byte takes two digits and a dash, except that the last has no dash: n bytes give 3n
        // - 1 characters. Six bytes make 17, and 17 % 3 is 2.
        EXPECT_EQ(mac.size() % 3, 2u) << mac;
        EXPECT_EQ(mac.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << mac;
    }
}

// The second argument is a size kind, not a length: 1 gives 16 bytes, 2 gives 24 and 4 gives 32,
// and the unlisted 3 falls back to 16. A longer digest is cut; a shorter one is filled with 0x36,
// so 20 SHA-1 bytes get 12 more for kind 4.
TEST(SdsKeyDerivationTest, FitDerivedKey) {
    std::string sha1(20, 'a');
    EXPECT_EQ(FitDerivedKey(sha1, 1), std::string(16, 'a'));
    EXPECT_EQ(FitDerivedKey(sha1, 4), sha1 + std::string(12, '\x36'));
    EXPECT_EQ(FitDerivedKey(std::string(64, 'b'), 2), std::string(24, 'b'));
    EXPECT_EQ(FitDerivedKey(sha1, 3).size(), 16u);
}

TEST(SdsKeyDerivationTest, PasswordHashKnownAnswers) {
    std::string salt;
    // The salt runs from 0x00 to 0x0f, so it starts with a zero byte and has to be handled by
    // length, not as a C string.
    for (int i = 0; i < 16; ++i) salt.push_back(static_cast<char>(i));
    EXPECT_EQ(HexEncodeString(HashPasswordSha1(salt, PasswordBytes(u"password"), 100000)),
              "a00f731ada9b2c4d4cd299b0eade38ac7ea3287d");
    EXPECT_EQ(HexEncodeString(HashPasswordSha512(salt, PasswordBytes(u"password"), 1000)),
              "1676eb55e5d4afce0525fa02c4537baa4558e70f6699e737e0630a95b1a091c0"
              "8d727c59f05288e27f48a36dd99308eb890bb3d1e0735d4f7c7a3def371ba88b");
}

TEST(SdsEncryptionInfoTest, KnownRecordParsesVerifiesAndSerialisesByteExact) {
    const std::string record = unhex(kRecordSha1);
    ASSERT_EQ(record.size(), 152u);
    KEncryptionInfo info;
    ASSERT_TRUE(info.Parse(record));
    EXPECT_EQ(info.Serialize(), record);
    // Only the case of the last letter differs. The right password follows on the same object, so
    // a failed check must not spoil the parsed record.
    EXPECT_FALSE(info.CheckPassword(u"0123456789abcdef0123456789abcdeF"));
    ASSERT_TRUE(info.CheckPassword(qor::u16(kPassword)));
    EXPECT_EQ(info.contentKey(), contentKeyBytes());
    // Expected IVs for the first two segments under the same salt; only the counter differs
    // between them.
    EXPECT_EQ(HexEncodeString(ivOf(info, 0)), "5f580598ab3184a921c523964049743e");
    EXPECT_EQ(HexEncodeString(ivOf(info, 1)), "de84ca55d7b43da2b9e122db974b0a2e");
}

TEST(SdsEncryptionInfoTest, SegmentIvIsTheDigestOfSaltAndCounter) {
    // Salt lengths around the largest whose digest input fits one hash block.
    for (const char* recordHex : {kRecordSha1, kRecordSha512}) {
        const std::string record = unhex(recordHex);
        // This compares addresses, which works because the loop takes its pointers from these two
        // arrays.
        const bool sha512 = recordHex == kRecordSha512;
        // SHA-1 works on 64-byte blocks and needs at least 9 bytes for its padding. With the
        // 4-byte counter, a salt of 51 gives 55 + 9 = 64 and just fits; 52 spills into a second
        // block. At 200 the input is longer than one block for SHA-512 too.
        for (size_t saltLength : {0, 16, 51, 52, 200}) {
            const std::string salt = patternBytes(saltLength);
            // The new record keeps the 8 bytes before the first salt, puts in the salt under test
            // with its length, and goes on after the old field of 4 + 16 bytes.
            std::string withSalt = record.substr(0, 8);
            PutLpBytes(withSalt, salt);
            withSalt += record.substr(8 + 4 + 16);
            KEncryptionInfo info;
            ASSERT_TRUE(info.Parse(withSalt)) << saltLength;
            // The third value has four different bytes, so a counter written in the wrong byte
            // order changes the digest; the last is the largest counter.
            for (uint32_t index : {0u, 1u, 0x01020304u, 0xffffffffu}) {
                std::string input = salt;
                PutU32(input, index);
                const std::string digest = sha512 ? Sha512String(input) : Sha1HexString(input);
                // The IV is the first 16 bytes of the digest. No password is checked here, as salt
                // and counter are the only input.
                EXPECT_EQ(HexEncodeString(ivOf(info, index)), HexEncodeString(digest.substr(0, 16)))
                    << (sha512 ? "SHA-512 " : "SHA-1 ") << saltLength << " " << index;
            }
        }
    }
}

TEST(SdsEncryptionInfoTest, Sha512RecordIsCheckedWithSha512Throughout) {
    KEncryptionInfo info;
    ASSERT_TRUE(info.Parse(unhex(kRecordSha512)));
    // The check passes only if password hash and verifier both follow the algorithm named in the
    // record; SHA-1 in either place would refuse the right password.
    ASSERT_TRUE(info.CheckPassword(qor::u16(kPassword)));
    EXPECT_EQ(info.contentKey(), contentKeyBytes());
}

TEST(SdsEncryptionInfoTest, WrittenRecordHasFixedLayout) {
    KEncryptionInfo info;
    ASSERT_TRUE(info.InitKeysForPassword(PasswordBytes(u"pw")));
    std::string record = info.Serialize();
    ASSERT_EQ(record.size(), 152u);
    ByteReader in(record);
    uint16_t major, minor;
    uint32_t flags, v;
    std::string salt1, salt2;
    ASSERT_TRUE(in.u16(&major) && in.u16(&minor) && in.u32(&flags));
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 4);
    EXPECT_EQ(flags, 0x40u);
    ASSERT_TRUE(in.lpBytes(&salt1, 100) && in.lpBytes(&salt2, 100));
    EXPECT_EQ(salt1.size(), 16u);
    // The salts are made anew for each record, so they can be compared only with each other and
    // not with fixed bytes.
    EXPECT_NE(salt1, salt2);
    // The seven numbers follow the salts in this order; the first three are the hash size, the
    // hash algorithm and the spin count.
    for (uint32_t expected : {20u, 4096u, 100000u, 1u, 2u, 128u, 16u}) {
        ASSERT_TRUE(in.u32(&v));
        EXPECT_EQ(v, expected);
    }
    // A second object gets nothing but the bytes and the password, so the record alone must be
    // enough to recover the content key.
    KEncryptionInfo reread;
    ASSERT_TRUE(reread.Parse(record));
    ASSERT_TRUE(reread.CheckPassword(u"pw"));
    EXPECT_EQ(reread.contentKey(), info.contentKey());
}

// Byte offsets inside the known record.
constexpr size_t kMinorOffset = 2, kFlagsOffset = 4, kHashSizeOffset = 48, kAlgorithmOffset = 52,
                 kSpinOffset = 56, kVerifierHashLengthOffset = 96;

std::string patched(size_t offset, uint32_t value, size_t width = 4) {
    std::string record = unhex(kRecordSha1);
    // The value is written low byte first, as the record stores it. A value of 2 at offset 2 with
    // width 2 writes 02 00 and turns version 4.4 into 4.2.
    for (size_t i = 0; i < width; ++i) record[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return record;
}

TEST(SdsEncryptionInfoTest, DamagedRecords) {
    // Some damage is refused by Parse and some only later. An unknown hash algorithm still parses
    // but then matches no password, while a wrong hash size has no effect at all.
    struct Case { const char* what; std::string record; bool parses; } cases[] = {
        {"version 4.2", patched(kMinorOffset, 2, 2), false},
        {"flags", patched(kFlagsOffset, 0x24), false},
        {"truncated", unhex(kRecordSha1).substr(0, 151), false},
        {"length past end", patched(kVerifierHashLengthOffset, 0x7fffffff), false},
        {"spin count above cap", patched(kSpinOffset, kMaxSpinCount + 1), false},
        {"hash algorithm 1", patched(kAlgorithmOffset, 1), true},
        {"hash size ignored", patched(kHashSizeOffset, 77), true},
    };
    for (const auto& c : cases) {
        KEncryptionInfo info;
        ASSERT_EQ(info.Parse(c.record), c.parses) << c.what;
        if (c.parses) {
            // Only the low byte of the algorithm is looked at. It is 0 in the intact record, since
            // 4096 is stored as 00 10 00 00, so it equals 1 just in the case that patched it.
            EXPECT_EQ(info.CheckPassword(qor::u16(kPassword)), c.record[kAlgorithmOffset] != 1) << c.what;
        }
    }
}

TEST(SdsEncryptionInfoTest, ShortVerifierHashAcceptsNoPassword) {
    // Verifier-hash field cut to one block (16 bytes < the 20-byte digest).
    std::string record = unhex(kRecordSha1);
    std::string shortened = record.substr(0, kVerifierHashLengthOffset);
    PutLpBytes(shortened, record.substr(kVerifierHashLengthOffset + 4, 16));
    // The copy resumes behind the old field, 4 length bytes and 32 data bytes further on, so the
    // encrypted content key stays intact.
    shortened += record.substr(kVerifierHashLengthOffset + 4 + 32);
    KEncryptionInfo info;
    ASSERT_TRUE(info.Parse(shortened));
    // The password is the right one, so the refusal is due to the short field. A comparison over
    // just the stored 16 bytes would have accepted it.
    EXPECT_FALSE(info.CheckPassword(qor::u16(kPassword)));

    std::string empty = record.substr(0, kVerifierHashLengthOffset);
    PutLpBytes(empty, "");
    empty += record.substr(kVerifierHashLengthOffset + 4 + 32);
    ASSERT_TRUE(info.Parse(empty));
    // With no stored bytes, a comparison limited to their length would match every password.
    EXPECT_FALSE(info.CheckPassword(qor::u16(kPassword)));
}

TEST(SdsContentCryptoTest, DecryptsIndependentlyEncryptedContent) {
    struct Case { const char* record; size_t size; const char* check; } cases[] = {
        // 4097 bytes: MD5 of the content stream computed independently.
        {kRecordSha1, 4097, "48ec0ebd697bb4e2e45d396392ca2b5b"},
        {kRecordSha512, 10, nullptr},
    };
    // Ready-made content for the second case: the 8-byte size, then one block of 16 bytes that
    // holds the 10 plain bytes.
    const std::string sha512Content = unhex("0a00000000000000711eda2c99b9b48bfb9f010f68248ed6");
    for (const auto& c : cases) {
        std::string plain = patternBytes(c.size);
        // Content built from the reference values above.
        std::string content;
        if (c.check) {
            // Re-create the reference content by encrypting with the known key and IVs.
            KEncryptionInfo info;
            ASSERT_TRUE(info.Parse(unhex(c.record)));
            ASSERT_TRUE(info.CheckPassword(qor::u16(kPassword)));
            PutU64(content, c.size);
            // Each segment covers 4096 plain bytes and is encrypted on its own; for 4097 bytes the
            // second one holds a single byte.
            for (uint32_t i = 0; i * 4096 < c.size; ++i) {
                std::string segment;
                ASSERT_TRUE(AesCbcEncryptPadded(info.contentKey(), ivOf(info, i), plain.substr(i * 4096, 4096), &segment));
                content += segment;
            }
            // A full segment gets no extra padding block, while the single byte left over grows to
            // 16.
            EXPECT_EQ(content.size(), 8u + 4096 + 16);
            // The digest ties the rebuilt content to the outside reference, so an error shared by
            // encryption and decryption cannot cancel out unseen.
            EXPECT_EQ(HexEncodeString(Md5HexString(content)), c.check);
        } else {
            content = sha512Content;
        }
        ComPtr<IStream> out = streamOf("");
        ASSERT_EQ(DecryptDocumentToStream(streamOf(content).get(), streamOf(unhex(c.record)).get(), out.get(),
                                          qor::u16(kPassword)),
                  kDecryptOk);
        EXPECT_EQ(contentOf(out.get()), plain);
    }
}

// The parameter is the number of plain bytes.
class SdsRoundTripTest : public ::testing::TestWithParam<size_t> {};

TEST_P(SdsRoundTripTest, EncryptThenDecryptGivesTheSameBytes) {
    const std::string plain = patternBytes(GetParam());
    ComPtr<IStream> content = streamOf("");
    ComPtr<IStream> info = streamOf("");
    ASSERT_EQ(EncryptDocumentWithPassword(streamOf(plain).get(), content.get(), info.get(), u"secret"), kEncryptOk);
    const std::string stored = contentOf(content.get());
    const size_t segments = (plain.size() + 4095) / 4096;
    // For 4097 bytes there are 2 segments and 1 byte in the last, so 8 + 4096 + 16 = 4120 bytes
    // are stored. Empty input has no segment and stores just the 8-byte size; the conditions keep
    // segments - 1 from wrapping around at zero.
    const size_t lastPlain = plain.size() - (segments ? (segments - 1) * 4096 : 0);
    EXPECT_EQ(stored.size(), 8 + (segments ? (segments - 1) * 4096 + (lastPlain + 15) / 16 * 16 : 0));
    // Each segment is one CBC chain under its own IV, whichever way the
    // encryptor schedules them.
    KEncryptionInfo record;
    ASSERT_TRUE(record.Parse(contentOf(info.get())));
    ASSERT_TRUE(record.CheckPassword(u"secret"));
    // The size field is copied from the output itself, so this comparison covers the segments
    // only; the decryption below depends on the size being right.
    std::string expected = stored.substr(0, 8);
    for (uint32_t i = 0; i < segments; ++i) {
        std::string segment;
        ASSERT_TRUE(AesCbcEncryptPadded(record.contentKey(), ivOf(record, i), plain.substr(i * 4096, 4096), &segment));
        expected += segment;
    }
    // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of a failure message.
    EXPECT_TRUE(stored == expected);
    ComPtr<IStream> out = streamOf("");
    ASSERT_EQ(DecryptDocumentToStream(content.get(), info.get(), out.get(), u"secret"), kDecryptOk);
    EXPECT_EQ(contentOf(out.get()), plain);
}

// The sizes lie on and beside the ends of a segment and of 32 segments. The largest is 768 full
// segments and 5 bytes, so 769 in all.
INSTANTIATE_TEST_SUITE_P(Sizes, SdsRoundTripTest,
                         ::testing::Values(0, 1, 10, 4095, 4096, 4097, 32 * 4096, 32 * 4096 + 1, 33 * 4096 - 1,
                                           70 * 4096 + 17, 3 * 1024 * 1024 + 5));

// A stream of another kind than the paged one, holding the bytes, at its end.
ComPtr<IStream> memoryStreamOf(const std::string& bytes) {
    ComPtr<IStream> s;
    EXPECT_EQ(qor::createMemoryStream(s.put()), qor::S_OK);
    if (!bytes.empty()) {
        EXPECT_EQ(WriteExact(s.get(), bytes.data(), static_cast<uint32_t>(bytes.size())), qor::S_OK);
    }
    // The position is left behind the last byte, so code that is handed this stream as input has
    // to go back to the start itself.
    return s;
}

// Paged streams are read and written in place, others through reads and
// writes; segments fall on page boundaries of the content (after its 8-byte
// size) and of a target written from an odd position.
TEST(SdsContentCryptoTest, RoundTripsThroughPagedAndOtherStreams) {
    const std::string plain = patternBytes(9 * kFastStreamPageSize + 2 * kSegmentSize + 17);
    struct Case { const char* what; bool pagedContent; bool pagedTarget; std::string before; } cases[] = {
        {"paged", true, true, ""},
        {"paged target at an odd position", true, true, "abcde"},
        {"other content and plain", false, true, ""},
        {"other target", true, false, "ab"},
    };
    for (const auto& c : cases) {
        ComPtr<IStream> content = c.pagedContent ? streamOf("") : memoryStreamOf("");
        ComPtr<IStream> plainStream = c.pagedContent ? streamOf(plain) : memoryStreamOf(plain);
        ComPtr<IStream> info = streamOf("");
        // The streams go on to decryption without a rewind in between, for both kinds of stream.
        ASSERT_EQ(EncryptDocumentWithPassword(plainStream.get(), content.get(), info.get(), u"pw"), kEncryptOk)
            << c.what;
        ComPtr<IStream> target = c.pagedTarget ? streamOf(c.before) : memoryStreamOf(c.before);
        // Decryption writes from the current position, so the target is moved behind the bytes it
        // already holds; they must survive in front of the plain text.
        ASSERT_EQ(target->Seek(0, qor::STREAM_SEEK_END, nullptr), qor::S_OK) << c.what;
        ASSERT_EQ(DecryptDocumentToStream(content.get(), info.get(), target.get(), u"pw"), kDecryptOk) << c.what;
        EXPECT_TRUE(contentOf(target.get()) == c.before + plain) << c.what;
    }
}

TEST(SdsContentCryptoTest, FailuresWriteNothingOrReportStreamErrors) {
    const std::string plain = patternBytes(5000);
    ComPtr<IStream> content = streamOf("");
    ComPtr<IStream> info = streamOf("");
    ASSERT_EQ(EncryptDocumentWithPassword(streamOf(plain).get(), content.get(), info.get(), u"secret"), kEncryptOk);
    const std::string stored = contentOf(content.get());
    const std::string record = contentOf(info.get());

    std::string hugeSize = stored;
    // The size is stored low byte first, so byte 4 counts units of 2^32 and the field now reads
    // 4294967296 + 5000.
    hugeSize[4] = 1;  // plain size 2^32 + ...
    // The last member tells whether output may appear before the error. In the content cut
    // mid-segment the first 4096 bytes are complete and get written; the second segment has 8 of
    // its 912 bytes and fails. The other cases stop before any segment.
    struct Case { const char* what; std::string content; std::string record; std::u16string password; int result; bool writes; } cases[] = {
        {"wrong password", stored, record, u"Secret", kDecryptBadPassword, false},
        {"empty password", stored, record, u"", kDecryptBadPassword, false},
        {"bad record", stored, record.substr(0, 20), u"secret", kDecryptBadInfo, false},
        {"cut mid-segment", stored.substr(0, 8 + 4096 + 8), record, u"secret", kDecryptStreamError, true},
        {"no size", stored.substr(0, 5), record, u"secret", kDecryptStreamError, false},
        {"size above 32 bits", hugeSize, record, u"secret", kDecryptStreamError, false},
    };
    for (const auto& c : cases) {
        ComPtr<IStream> out = streamOf("");
        EXPECT_EQ(DecryptDocumentToStream(streamOf(c.content).get(), streamOf(c.record).get(), out.get(), c.password),
                  c.result) << c.what;
        EXPECT_EQ(contentOf(out.get()).empty(), !c.writes) << c.what;
    }
}

TEST(SdsContentCryptoTest, EachEncryptionUsesNewKeys) {
    const std::string plain = patternBytes(100);
    std::string first, second;
    for (std::string* stored : {&first, &second}) {
        ComPtr<IStream> content = streamOf("");
        ComPtr<IStream> info = streamOf("");
        ASSERT_EQ(EncryptDocumentWithPassword(streamOf(plain).get(), content.get(), info.get(), u"k"), kEncryptOk);
        *stored = contentOf(content.get());
    }
    // The size field depends on the plain text alone and is equal, so the difference checked next
    // lies in the encrypted segments.
    EXPECT_EQ(first.substr(0, 8), second.substr(0, 8));
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace sds
