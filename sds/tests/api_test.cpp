// The SD API through libsds.so, as the client uses it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "sds/tests/sds_test_util.h"

namespace {

using namespace sds_test;
using qor::ComPtr;

// Drives the exported SD functions end to end and checks their result codes, their output pointers
// and the bytes they leave behind. The main path creates a document from plain bytes, gives it a
// GUID and an online ticket through registerLocally, exports it as a container, opens that
// container and exports the plain bytes again for comparison. The secret key travels outside the
// container, so a test must copy it from the created document and set it on the opened one before
// a plain export. Fixture tests work on files named through path() and wpath(), and give documents
// back with SDCloseDocument.
TEST(SdsApiTest, DocTypeFromSuffix) {
    // The text after the last dot decides, in either case: "b.tar.xls" gives 1 from "xls". Type 0
    // is for text documents, 1 for spreadsheets and 2 for presentations. A trailing dot, no dot at
    // all, an unknown suffix, or a dot that belongs to a folder, as in "dir.doc/f", gives -1.
    struct Case { const char16_t* name; int type; } cases[] = {
        {u"a.DOCX", 0}, {u"a.docm", 0}, {u"x.qor", 0}, {u"b.tar.xls", 1}, {u"c.XLSM", 1}, {u"c.qcs", 1},
        {u"d.qpx", 2},  {u"d.PPT", 2},  {u"e.", -1},   {u"noext", -1},    {u"f.txt", -1}, {u"dir.doc/f", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(SDDocTypeFromSuffix(c.name), c.type) << qor::u8(c.name);
    EXPECT_EQ(SDDocTypeFromSuffix(nullptr), -1);
}

TEST(SdsApiTest, NullArgumentsAndNotImplemented) {
    ISDSecurityDocument* doc = nullptr;
    EXPECT_EQ(SDSetTemplateDiretory(nullptr), SD_E_InvalidParameter);
    EXPECT_EQ(SDCreateDocumentOfFile(nullptr, &doc), SD_E_InvalidParameter);
    EXPECT_EQ(SDCreateDocumentOfFile(u"/x", nullptr), SD_E_InvalidParameter);
    EXPECT_EQ(SDOpenDocumentOfFile(u"/x", nullptr), SD_E_InvalidParameter);
    EXPECT_EQ(SDExportDocumentToFile(nullptr, u"/x"), SD_E_InvalidParameter);
    EXPECT_EQ(SDExportPlainDocumentToFile(nullptr, u"/x"), SD_E_InvalidParameter);
    EXPECT_EQ(SDCloseDocument(nullptr), SD_E_InvalidParameter);
    EXPECT_EQ(SDAddRsaPrivateKey(nullptr), SD_E_InvalidParameter);
    EXPECT_EQ(SDGetMacAddress(nullptr), SD_E_InvalidParameter);
    // Releasing a pointer that is already null must do nothing and leave it null.
    ISDServerConnect* conn = nullptr;
    SDReleasePointer(conn);
    EXPECT_EQ(conn, nullptr);
    // A typed variable instead of a literal 0, which would convert equally well to a null pointer
    // and so be ambiguous with the overload that takes two texts.
    unsigned int a = 0;
    EXPECT_EQ(SDCreateOfflineServerConnection(u"a", u"b", &conn), SD_E_NotImplemented);
    EXPECT_EQ(SDCreateOutwardServerConnection(u"a", &conn), SD_E_NotImplemented);
    EXPECT_EQ(SDSigninOfflineServer(nullptr, u"a", u"b"), SD_E_NotImplemented);
    EXPECT_EQ(SDSigninOnlineServer(nullptr, a, a), SD_E_NotImplemented);
    // The overload with a third argument reports SD_E_NotImplemented even for a null document,
    // while the two-argument one above answers SD_E_InvalidParameter.
    EXPECT_EQ(SDExportDocumentToFile(nullptr, u"a", &doc), SD_E_NotImplemented);
    EXPECT_EQ(doc, nullptr);
}

// A caller's own document that throws where the library calls it.
struct ThrowingDocument : ISDSecurityDocument {
    // The flag must outlive the object, because the destructor writes through this pointer.
    explicit ThrowingDocument(bool* deleted) : deleted_(deleted) {}
    ~ThrowingDocument() override { *deleted_ = true; }
    const char16_t* GetDocGuid() override { return u""; }
    int GetDocId() override { return 0; }
    const char16_t* GetTicket(const char16_t*) override { return nullptr; }
    const char16_t* GetDocSign() override { return nullptr; }
    const char16_t* GetSecretKey() override { return nullptr; }
    const char16_t* GetFileName() override { return nullptr; }
    int GetDocType() override { return 0; }
    int SetDocGuid(const char16_t*) override { return 0; }
    int SetDocId(int) override { return 0; }
    int SetTicket(const char16_t*, const char16_t*) override { return 0; }
    int SetSecretKey(const char16_t*) override { return 0; }
    int SetFileName(const char16_t*) override { return 0; }
    int SetDocType(int) override { return 0; }
    // The exception has to be stopped inside SDCloseDocument, which must still delete the object
    // afterwards.
    int Close() override { throw std::runtime_error("close"); }
    const char16_t* GetExtDataSign() override { return nullptr; }
    bool* deleted_;
};

TEST(SdsApiTest, ExportsWithoutResultCodesThrowNothing) {
    bool deleted = false;
    // The document comes from new because SDCloseDocument takes ownership and deletes it. The
    // throwing Close does not change the result, which stays SD_OK.
    EXPECT_EQ(SDCloseDocument(new ThrowingDocument(&deleted)), SD_OK);
    EXPECT_TRUE(deleted);
    SDClearAllRsaPrivateKey();
    SDFreeWchar(nullptr);
    EXPECT_EQ(SDDocTypeFromSuffix(u"a.doc"), 0);
}

TEST(SdsApiTest, MacAddressText) {
    // Room for eight two-digit groups, seven separators and the terminator: 16 + 7 + 1 = 24.
    char16_t buffer[24];
    ASSERT_EQ(SDGetMacAddress(buffer), SD_OK);
    std::string mac = qor::u8(buffer);
    // A lone "-" and an empty text are also accepted, and skip the format check.
    if (mac != "-" && !mac.empty()) {
        // n groups of two digits joined by n - 1 dashes take 3n - 1 characters, so the length
        // leaves 2 when divided by 3. Six groups give 17, and 17 % 3 is 2.
        EXPECT_EQ(mac.size() % 3, 2u) << mac;
        EXPECT_EQ(mac.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << mac;
    }
}

using SdsDocumentTest = SdsFixture;

TEST_F(SdsDocumentTest, SecuredFileNameAndType) {
    // The secured name gets the older suffix of its type, whatever the source used: "sheet.qcs"
    // becomes "sheet.xls". A file of unknown type loses its suffix and gets none in return, so
    // "notes.txt" becomes "notes" with type -1.
    struct Case { const char* file; const char16_t* name; int type; } cases[] = {
        {"report.docx", u"report.doc", 0}, {"sheet.qcs", u"sheet.xls", 1}, {"notes.txt", u"notes", -1},
        {"slides.PPTX", u"slides.ppt", 2},
    };
    for (const auto& c : cases) {
        ISDSecurityDocument* doc = create(c.file, "x");
        ASSERT_TRUE(doc);
        EXPECT_EQ(std::u16string(doc->GetFileName()), c.name);
        EXPECT_EQ(doc->GetDocType(), c.type);
        // Before registration the id is 0 and the GUID is an empty text, not null. The key, in
        // contrast, exists as soon as the document is created.
        EXPECT_EQ(doc->GetDocId(), 0);
        EXPECT_EQ(std::u16string(doc->GetDocGuid()), u"");
        EXPECT_EQ(qor::u8(doc->GetSecretKey()).size(), 32u);
        SDCloseDocument(doc);
    }
}

// The parameter is the length of the plain content in bytes.
class SdsRoundTripTest : public SdsFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(SdsRoundTripTest, CreateExportOpenPlainExportGivesTheSameBytes) {
    const std::string plain = patternBytes(GetParam());
    ISDSecurityDocument* doc = create("in.docx", plain);
    ASSERT_TRUE(doc);
    // Must come before the export: a container written without a GUID carries no ticket and cannot
    // be opened again.
    registerLocally(doc);
    // Key and sign are copied into strings because the document that returned the pointers is
    // closed before they are used.
    const std::u16string key = doc->GetSecretKey();
    const std::u16string sign = doc->GetDocSign();
    ASSERT_EQ(SDExportDocumentToFile(doc, wpath("out.doc").c_str()), SD_OK);
    SDCloseDocument(doc);

    ISDSecurityDocument* opened = nullptr;
    ASSERT_EQ(SDOpenDocumentOfFile(wpath("out.doc").c_str(), &opened), SD_OK);
    EXPECT_EQ(std::u16string(opened->GetDocGuid()), u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    // The container holds the decoded ticket, so this text has been encoded anew on reading and
    // must match the one that was set.
    EXPECT_EQ(std::u16string(opened->GetTicket(u"OnlineTicket")), u"b25saW5lLXRpY2tldA==");
    EXPECT_EQ(std::u16string(opened->GetDocSign()), sign);
    // The container does not give the key away: an opened document has none until the caller sets
    // it.
    EXPECT_EQ(opened->GetSecretKey(), nullptr);
    ASSERT_EQ(opened->SetSecretKey(key.c_str()), SD_OK);
    ASSERT_EQ(SDExportPlainDocumentToFile(opened, wpath("plain.docx").c_str()), SD_OK);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(readFile(path("plain.docx")) == plain);
    SDCloseDocument(opened);
}

// The sizes cover empty content, a single byte, both sides of 4096 and the value itself, and a
// length of several megabytes that is no multiple of 4096 (3145728 + 77 = 3145805).
INSTANTIATE_TEST_SUITE_P(Sizes, SdsRoundTripTest,
                         ::testing::Values(0, 1, 4095, 4096, 4097, 3 * 1024 * 1024 + 77));

// A document holds its bytes once made or opened: encrypting a file into itself,
// and a document file rewritten in place while it is open, change neither, and
// an opened document exports whole to another file.
TEST_F(SdsDocumentTest, ADocumentKeepsItsBytesWhenItsFilesChange) {
    const std::string plain = patternBytes(3 * 1024 * 1024 + 77);
    ISDSecurityDocument* doc = create("in.doc", plain);
    ASSERT_TRUE(doc);
    registerLocally(doc);
    const std::u16string key = doc->GetSecretKey();
    // The target is the file the document was made from, so its plain content is replaced by the
    // container while the document is still in use.
    ASSERT_EQ(SDExportDocumentToFile(doc, wpath("in.doc").c_str()), SD_OK);
    SDCloseDocument(doc);

    ISDSecurityDocument* opened = nullptr;
    ASSERT_EQ(SDOpenDocumentOfFile(wpath("in.doc").c_str(), &opened), SD_OK);
    writeFile(path("in.doc"), std::string(plain.size(), 'x'));  // same file, new bytes
    // Without this the export would fail, since type -1 has no template to build the container
    // from.
    ASSERT_EQ(opened->SetDocType(0), SD_OK);  // an opened document has no type of its own
    // No key has been set yet: an opened document can be exported again as a container without
    // one.
    ASSERT_EQ(SDExportDocumentToFile(opened, wpath("again.doc").c_str()), SD_OK);
    ASSERT_EQ(opened->SetSecretKey(key.c_str()), SD_OK);
    ASSERT_EQ(SDExportPlainDocumentToFile(opened, wpath("plain.doc").c_str()), SD_OK);
    EXPECT_TRUE(readFile(path("plain.doc")) == plain);
    SDCloseDocument(opened);

    // The second-generation container is opened with the key of the first document, which shows
    // that exporting again does not change the key.
    ASSERT_EQ(SDOpenDocumentOfFile(wpath("again.doc").c_str(), &opened), SD_OK);
    ASSERT_EQ(opened->SetSecretKey(key.c_str()), SD_OK);
    ASSERT_EQ(SDExportPlainDocumentToFile(opened, wpath("plain2.doc").c_str()), SD_OK);
    EXPECT_TRUE(readFile(path("plain2.doc")) == plain);
    SDCloseDocument(opened);
}

// Compares the stored elements with records built by hand. Integers are little-endian, and a text
// is a four-byte length followed by UTF-16 padded to a multiple of four. In the ticket stream the
// lengths count bytes: 0x26 is 38 for the braced GUID and 0x0d is 13 for the ticket.
TEST_F(SdsDocumentTest, ContainerRecordsAreByteExact) {
    ISDSecurityDocument* doc = create("a.xlsx", "abc");
    registerLocally(doc);
    ASSERT_EQ(SDExportDocumentToFile(doc, wpath("a.xls").c_str()), SD_OK);
    // Two 16-bit version numbers, 1 and 0, then the name. The explicit length keeps the zero
    // bytes, which would otherwise end the literal. The name has 18 characters, so the record
    // takes 4 + 4 + 36 = 44 bytes.
    const std::string version = std::string("\x01\x00\x00\x00", 4) + lpp4(u"Qor.Transform.Data");
    EXPECT_EQ(version.size(), 44u);
    EXPECT_TRUE(readElement(path("a.xls"), {u"QorTransform", u"Version"}) == version);
    const std::string map = std::string("\x08\0\0\0\x01\0\0\0\xc8\0\0\0\x01\0\0\0\x01\0\0\0", 20) +
                            lpp4(u"{64419DEF-FF3A-40CB-A659-B9CD7E922CBD}") + lpp4(u"Qor Security Document") +
                            lpp4(u"QorContent") + std::string("\x01\0\0\0", 4) + lpp4(u"QorSecurityInfo");
    // The parts add up as 20 + 80 + 48 + 24 + 4 + 36. Padding shows in two of them: the
    // 21-character name needs 4 + 42 = 46 bytes and takes 48, and the 15-character one needs 34
    // and takes 36.
    EXPECT_EQ(map.size(), 212u);
    EXPECT_TRUE(readElement(path("a.xls"), {u"QorTransform", u"TransformMap"}) == map);
    // The originSuffix attribute is empty although the source was "a.xlsx". This exact text,
    // without line breaks, is also what the MD5 in the last test depends on, so a change here
    // changes that digest too.
    const std::string ext = readElement(path("a.xls"), {u"QorExtData"});
    EXPECT_EQ(ext,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><extData "
              "xmlns=\"http://schemas.marbrook.com/officeDocument/2016/securityDocument\"><meta originSuffix=\"\" "
              "/></extData>");
    EXPECT_EQ(readElement(path("a.xls"), {u"QorTransform", u"TransformInfo", u"QorSecurityInfo", u"QorEncryptionInfo"})
                  .size(),
              152u);
    // Ticket stream: GUID length, UTF-8 GUID, ticket length, decoded ticket.
    EXPECT_EQ(readElement(path("a.xls"), {u"QorTransform", u"TransformInfo", u"QorSecurityInfo", u"QorSecurityTicket"}),
              std::string("\x26\0\0\0", 4) + "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}" + std::string("\x0d\0\0\0", 4) +
                  "online-ticket");
    // The spreadsheet template's own elements come first.
    EXPECT_NE(readElement(path("a.xls"), {u"Workbook"}), "<no stream>");
    SDCloseDocument(doc);
}

// SetTicket keeps a ticket under whatever non-empty name it is given, but the export decides what
// gets into the container. The same document is exported twice, first without and then with a
// GUID, to show that this is what makes the difference.
TEST_F(SdsDocumentTest, TicketsAreWrittenOnceTheDocumentHasAGuid) {
    ISDSecurityDocument* doc = create("t.docx", "hello");
    ASSERT_EQ(doc->SetTicket(u"OfflineTicket", u"b2ZmbGluZQ=="), SD_OK);
    ASSERT_EQ(doc->SetTicket(u"OutwardTicket", u"b3V0d2FyZA=="), SD_OK);
    ASSERT_EQ(doc->SetTicket(u"Custom", u"Y3VzdG9t"), SD_OK);
    EXPECT_EQ(std::u16string(doc->GetTicket(u"Custom")), u"Y3VzdG9t");
    // A ticket that was never set, or a null name, gives null and not an empty text.
    EXPECT_EQ(doc->GetTicket(u"GoldenKeyTicket"), nullptr);
    EXPECT_EQ(doc->GetTicket(nullptr), nullptr);
    EXPECT_EQ(doc->SetTicket(u"", u"x"), SD_E_InvalidParameter);
    EXPECT_EQ(doc->SetTicket(u"x", nullptr), SD_E_InvalidParameter);
    // The refused call leaves the document without a GUID, which the next export relies on.
    EXPECT_EQ(doc->SetDocGuid(u""), SD_E_InvalidParameter);
    // Without a GUID no ticket reaches the container: the export cannot be opened.
    ASSERT_EQ(SDExportDocumentToFile(doc, wpath("no-guid.doc").c_str()), SD_OK);
    ISDSecurityDocument* opened = nullptr;
    EXPECT_EQ(SDOpenDocumentOfFile(wpath("no-guid.doc").c_str(), &opened), SD_E_UnknowError);
    EXPECT_EQ(opened, nullptr);

    // The tickets set earlier are still held by the document, so after registration they need not
    // be set again.
    registerLocally(doc);
    ASSERT_EQ(SDExportDocumentToFile(doc, wpath("t.doc").c_str()), SD_OK);
    ASSERT_EQ(SDOpenDocumentOfFile(wpath("t.doc").c_str(), &opened), SD_OK);
    EXPECT_EQ(std::u16string(opened->GetTicket(u"OfflineTicket")), u"b2ZmbGluZQ==");
    // These two names were accepted by SetTicket, yet they do not come back from the container as
    // the offline ticket does.
    EXPECT_EQ(opened->GetTicket(u"OutwardTicket"), nullptr);
    EXPECT_EQ(opened->GetTicket(u"Custom"), nullptr);
    SDCloseDocument(opened);
    SDCloseDocument(doc);
}

TEST_F(SdsDocumentTest, CreateRefusesSecurityDocumentsAndUnreadableFiles) {
    ISDSecurityDocument* doc = create("s.docx", "plain");
    registerLocally(doc);
    ASSERT_EQ(SDExportDocumentToFile(doc, wpath("s.doc").c_str()), SD_OK);
    SDCloseDocument(doc);
    ISDSecurityDocument* again = nullptr;
    EXPECT_EQ(SDCreateDocumentOfFile(wpath("s.doc").c_str(), &again), SD_E_FileIsSecurityDoc);
    EXPECT_EQ(again, nullptr);
    // Whatever is not a regular file cannot be opened as one; a FIFO is not
    // waited on.
    ASSERT_EQ(::mkdir(path("folder.doc").c_str(), 0700), 0);
    // Nothing opens the other end, so a blocking open for reading would hang the test here.
    ASSERT_EQ(::mkfifo(path("fifo.doc").c_str(), 0600), 0);
    for (const char* name : {"missing.doc", "folder.doc", "fifo.doc"}) {
        // The library reports the failed open on standard output. The message is compared in full,
        // path and newline included, so its wording is part of what is tested.
        testing::internal::CaptureStdout();
        EXPECT_EQ(SDCreateDocumentOfFile(wpath(name).c_str(), &again), SD_E_IOError) << name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "open file fiald: " + path(name) + "\n");
        EXPECT_EQ(again, nullptr);
    }
}

TEST_F(SdsDocumentTest, StreamCreationTakesTypeAndName) {
    ComPtr<qor::IStream> plain;
    ASSERT_EQ(qor::createMemoryStream(plain.put()), qor::S_OK);
    ISDSecurityDocument* doc = nullptr;
    // The given type wins over the suffix: "name.doc" alone would mean 0, but the document reports
    // 1. The name is also kept as it is, unlike the one derived from a file.
    ASSERT_EQ(SDCreateDocumentOfStream(plain.get(), u"name.doc", 1, &doc), SD_OK);
    EXPECT_EQ(doc->GetDocType(), 1);
    EXPECT_EQ(std::u16string(doc->GetFileName()), u"name.doc");
    SDCloseDocument(doc);
    // Type -1 is accepted on creation and fails only at the export, where a template is needed.
    // The ".doc" suffix of the target does not make up for it.
    ASSERT_EQ(SDCreateDocumentOfStream(plain.get(), u"name.bin", -1, &doc), SD_OK);
    EXPECT_EQ(doc->GetDocType(), -1);
    registerLocally(doc);
    EXPECT_EQ(SDExportDocumentToFile(doc, wpath("x.doc").c_str()), SD_E_UnknowError);
    SDCloseDocument(doc);
}

TEST_F(SdsDocumentTest, OpenFromStreamAndExportToStorage) {
    ISDSecurityDocument* doc = create("m.pptx", patternBytes(9000));
    registerLocally(doc);
    ComPtr<qor::ILockBytes> bytes;
    ComPtr<qor::IStorage> storage;
    // An empty byte array in memory, kept by the test so that the raw compound file can be read
    // back from beneath the storage.
    ASSERT_EQ(qor::createMemoryLockBytes(nullptr, 0, bytes.put()), qor::S_OK);
    ASSERT_EQ(qor::StgCreateDocfileOnILockBytes(bytes.get(), qor::STGM_CREATE | qor::STGM_READWRITE |
                                                                  qor::STGM_SHARE_EXCLUSIVE, 0, storage.put()),
              qor::S_OK);
    // The test neither commits nor releases the storage afterwards, so its bytes must be complete
    // when this call returns.
    ASSERT_EQ(SDExportDocumentToStorage(doc, storage.get()), SD_OK);
    const std::u16string key = doc->GetSecretKey();
    SDCloseDocument(doc);

    // Copy the compound file's bytes into a stream and open that.
    qor::STATSTG stat;
    // Only the size is needed, and STATFLAG_NONAME avoids a name that the caller would have to
    // free.
    ASSERT_EQ(bytes->Stat(&stat, qor::STATFLAG_NONAME), qor::S_OK);
    std::string whole(stat.cbSize, '\0');
    uint32_t got = 0;
    ASSERT_EQ(bytes->ReadAt(0, whole.data(), static_cast<uint32_t>(whole.size()), &got), qor::S_OK);
    ComPtr<qor::IStream> stream;
    ASSERT_EQ(qor::createMemoryStream(stream.put()), qor::S_OK);
    // Writing leaves the stream positioned at its end and it is not rewound, so opening must find
    // the start by itself.
    ASSERT_EQ(stream->Write(whole.data(), got, nullptr), qor::S_OK);
    ISDSecurityDocument* opened = nullptr;
    ASSERT_EQ(SDOpenDocumentOfStream(stream.get(), &opened), SD_OK);
    ASSERT_EQ(opened->SetSecretKey(key.c_str()), SD_OK);
    ASSERT_EQ(SDExportPlainDocumentToFile(opened, wpath("m.pptx.out").c_str()), SD_OK);
    EXPECT_TRUE(readFile(path("m.pptx.out")) == patternBytes(9000));
    SDCloseDocument(opened);
}

TEST_F(SdsDocumentTest, FailedExportsLeaveExistingTargetsAlone) {
    ISDSecurityDocument* doc = create("w.docx", "secret bytes");
    registerLocally(doc);
    writeFile(path("keep.docx"), "precious");
    // SetSecretKey does not check the key against the content. A wrong one shows only when the
    // plain export fails, and that must happen before the existing target is touched.
    ASSERT_EQ(doc->SetSecretKey(u"00000000000000000000000000000000"), SD_OK);
    EXPECT_EQ(SDExportPlainDocumentToFile(doc, wpath("keep.docx").c_str()), SD_E_UnknowError);
    // Null is a valid argument that removes the key, and a plain export without a key fails as
    // well.
    ASSERT_EQ(doc->SetSecretKey(nullptr), SD_OK);
    EXPECT_EQ(SDExportPlainDocumentToFile(doc, wpath("keep.docx").c_str()), SD_E_UnknowError);
    EXPECT_EQ(readFile(path("keep.docx")), "precious");

    // No template at the configured folder: the write fails before the target.
    writeFile(path("keep.doc"), "precious");
    // The folder is not checked when it is set, so the call succeeds and the exports fail. The
    // setting belongs to no document and stays in force for later exports.
    ASSERT_EQ(SDSetTemplateDiretory(qor::u16(path("nowhere")).c_str()), SD_OK);
    EXPECT_EQ(SDExportDocumentToFile(doc, wpath("keep.doc").c_str()), SD_E_UnknowError);
    EXPECT_EQ(readFile(path("keep.doc")), "precious");
    EXPECT_EQ(SDExportDocumentToFile(doc, wpath("new.doc").c_str()), SD_E_UnknowError);
    struct stat st;
    // A failed export must not leave a new, partly written target either.
    EXPECT_NE(::stat(path("new.doc").c_str(), &st), 0);
    // A target folder that does not exist.
    SetUp();
    EXPECT_EQ(SDExportDocumentToFile(doc, wpath("no/such.doc").c_str()), SD_E_UnknowError);
    EXPECT_EQ(SDExportPlainDocumentToFile(doc, wpath("no/such.docx").c_str()), SD_E_UnknowError);
    SDCloseDocument(doc);
}

TEST_F(SdsDocumentTest, ReplacedTargetsKeepTheirPermissions) {
    ISDSecurityDocument* doc = create("p.docx", "private bytes");
    registerLocally(doc);
    using Exporter = int (*)(ISDSecurityDocument*, const char16_t*);
    // A read-only target is refused, as opening it for writing would be.
    struct Case { const char* target; Exporter exporter; mode_t mode; int result; } cases[] = {
        {"private.docx", SDExportPlainDocumentToFile, 0600, SD_OK},
        {"private.doc", SDExportDocumentToFile, 0600, SD_OK},
        {"readonly.docx", SDExportPlainDocumentToFile, 0444, SD_E_UnknowError},
        {"readonly.doc", SDExportDocumentToFile, 0444, SD_E_UnknowError},
    };
    for (const auto& c : cases) {
        writeFile(path(c.target), "old");
        // The mode is set after writing because a read-only file could not be filled, and because
        // chmod is not subject to the umask.
        ASSERT_EQ(::chmod(path(c.target).c_str(), c.mode), 0);
        EXPECT_EQ(c.exporter(doc, wpath(c.target).c_str()), c.result) << c.target;
        struct stat st;
        ASSERT_EQ(::stat(path(c.target).c_str(), &st), 0);
        // The mask drops the file type bits, which st_mode also holds, and leaves the permission
        // bits.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.target;
        // Checks both directions: a refused export must leave "old" in place, and a successful one
        // must have replaced it.
        EXPECT_EQ(readFile(path(c.target)) == "old", c.result != SD_OK) << c.target;
    }
    // Refused replacements take their temporaries with them.
    for (const auto& entry : std::filesystem::directory_iterator(path(""))) {
        // The folder holds the results of successful and refused exports alike, so a temporary
        // left by either would be found.
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    SDCloseDocument(doc);
}

TEST_F(SdsDocumentTest, ExportsTakeTheLongestNames) {
    ISDSecurityDocument* doc = create("l.docx", "long name");
    registerLocally(doc);
    // 255 bytes, the most a file name may hold.
    const std::string name = std::string(251, 'n') + ".doc";
    // The name is 251 + 4 = 255 bytes long, so a temporary name made by appending to it would be
    // too long. Exporters have to form theirs in another way.
    ASSERT_EQ(SDExportDocumentToFile(doc, wpath(name).c_str()), SD_OK);
    ISDSecurityDocument* opened = nullptr;
    ASSERT_EQ(SDOpenDocumentOfFile(wpath(name).c_str(), &opened), SD_OK);
    SDCloseDocument(opened);
    // Replaces the container just written under the same long name, so the case of an existing
    // target is covered too.
    ASSERT_EQ(SDExportPlainDocumentToFile(doc, wpath(name).c_str()), SD_OK);
    EXPECT_EQ(readFile(path(name)), "long name");
    SDCloseDocument(doc);
}

TEST_F(SdsDocumentTest, TemplateFolderGetsATrailingSeparator) {
    // The environment must supply QOR_TEST_BIN, naming the folder that holds the templates.
    const std::string bin = std::getenv("QOR_TEST_BIN");
    ISDSecurityDocument* doc = create("f.docx", "x");
    registerLocally(doc);
    // Both spellings must reach the same templates. The second round also replaces the f.doc of
    // the first.
    for (const std::string& dir : {bin, bin + "/"}) {
        ASSERT_EQ(SDSetTemplateDiretory(qor::u16(dir).c_str()), SD_OK);
        EXPECT_EQ(SDExportDocumentToFile(doc, wpath("f.doc").c_str()), SD_OK) << dir;
    }
    SDCloseDocument(doc);
}

// Both signs are MD5 digests as text, 32 lower-case hexadecimal digits. The one for the ext data
// can be a constant because that XML holds nothing that differs between these documents, whereas
// the content sign is checked for its form alone.
TEST_F(SdsDocumentTest, SignsAreMd5OfContentAndExtData) {
    ISDSecurityDocument* doc = create("g.docx", "content");
    registerLocally(doc);
    const std::string sign = qor::u8(doc->GetDocSign());
    EXPECT_EQ(sign.size(), 32u);
    EXPECT_EQ(sign.find_first_not_of("0123456789abcdef"), std::string::npos);
    // MD5 of the ext-data XML above, computed independently.
    EXPECT_EQ(qor::u8(doc->GetExtDataSign()), "815f2245b3bc59c9eecc17c2be48e151");
    SDCloseDocument(doc);
}

}  // namespace
