// The container objects and the container writer/reader below the SD API.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/text/text.h"
#include "sds/src/container.h"
#include "sds/src/helpers.h"
#include "sds/src/security_document.h"
#include "sds/src/streams.h"
#include "sds/tests/stream_util.h"

namespace sds {
namespace {

using namespace qor;

// Tests the container kept in memory, its transforms with their part slots, and the writer and
// reader that carry it through a compound storage. Tests take an opened container or a blank
// storage from the two helpers, change it and ask for the result. In the round trip the data goes
// from one container through the writer into a storage, then through the reader into a second
// container. The writer also depends on the template directory, which is set apart from its
// arguments and must be in place before the call.
ComPtr<KTxSecurityDocument> newContainer() {
    auto c = ComPtr<KTxSecurityDocument>::adopt(new KTxSecurityDocument());
    // A helper that returns a value cannot use ASSERT, which leaves through a bare return, so a
    // failed Open is recorded and the test runs on.
    EXPECT_EQ(c->Open(u""), S_OK);
    return c;
}

// The byte array under the storage is held here only by a local pointer, so the returned storage
// must keep it alive itself.
ComPtr<IStorage> memoryStorage() {
    ComPtr<ILockBytes> bytes;
    ComPtr<IStorage> storage;
    EXPECT_EQ(createMemoryLockBytes(nullptr, 0, bytes.put()), S_OK);
    EXPECT_EQ(StgCreateDocfileOnILockBytes(bytes.get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                                           storage.put()),
              S_OK);
    return storage;
}

TEST(SdsContainerTest, ObjectsAnswerTheirInterfaceIds) {
    GUID transformId{};
    GUID documentId{};
    ASSERT_TRUE(parseGuid(u"{E0EC6065-D37B-4C07-AAD0-1494CEF2D746}", &transformId));
    ASSERT_TRUE(parseGuid(u"{7C21781A-E850-475A-993F-991BD49C19FF}", &documentId));
    auto container = newContainer();
    KTransform* transform = container->GetTransform(GetDefaultTransformGuid());
    ComPtr<IUnknown> answer;
    EXPECT_EQ(transform->QueryInterface(transformId, reinterpret_cast<void**>(answer.put())), S_OK);
    EXPECT_EQ(container->QueryInterface(documentId, reinterpret_cast<void**>(answer.put())), S_OK);
    // The two ids are not interchangeable: a transform refuses the id its container answers.
    EXPECT_EQ(transform->QueryInterface(documentId, reinterpret_cast<void**>(answer.put())), E_NOINTERFACE);
}

// The encoded form is a 4-byte length, the text as UTF-16 and zero padding up to a multiple of
// four. "QorSecurityInfo" has 15 characters, so 4 + 30 = 34 bytes are padded to 36, while
// "QorContent" gives 4 + 20 = 24 and needs none.
TEST(SdsContainerTest, Lpp4Padding) {
    struct Case { const char16_t* text; size_t size; } cases[] = {
        {u"Qor Security Document", 48}, {u"QorSecurityInfo", 36}, {u"QorContent", 24},
        {u"Qor.Transform.Data", 40},   {u"{64419DEF-FF3A-40CB-A659-B9CD7E922CBD}", 80}, {u"", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeLpp4(c.text).size(), c.size) << qor::u8(c.text);
    // The prefix counts the 2 text bytes and not the 2 bytes of padding. The expected string is
    // given its size because it holds zero bytes.
    EXPECT_EQ(EncodeLpp4(u"a"), std::string("\x02\0\0\0a\0\0\0", 8));
}

TEST(SdsContainerTest, NewContainerHasTheDefaultTransform) {
    auto c = newContainer();
    EXPECT_EQ(c->version1(), 1);
    EXPECT_EQ(c->version2(), 0);
    ASSERT_EQ(c->transforms().size(), 1u);
    const TransformProperties& p = c->transforms()[0]->properties();
    EXPECT_EQ(p.id, u"{64419DEF-FF3A-40CB-A659-B9CD7E922CBD}");
    EXPECT_EQ(p.name, u"Qor Security Document");
    EXPECT_EQ(p.infoName, u"QorSecurityInfo");
    EXPECT_EQ(p.number1, 1);
    EXPECT_EQ(p.number2, 1);
    EXPECT_EQ(p.number3, 0);
    EXPECT_EQ(p.number4, 1);
    // Asking for an id that is already present returns the same object and adds no second
    // transform.
    EXPECT_EQ(c->GetTransform(p.id), c->transforms()[0].get());
    EXPECT_FALSE(c->HasOutwardInfo());
}

TEST(SdsContainerTest, PartsTakeOnlyTheirKind) {
    auto c = newContainer();
    const std::u16string& id = GetDefaultTransformGuid();
    ComPtr<IStream> stream = streamOf("x");
    // The outward slot takes a storage, so a stream is refused and the slot stays empty.
    EXPECT_EQ(c->SetPart(id, TransformPart::OutwardInfo, stream.get()), E_FAIL);
    EXPECT_FALSE(c->HasOutwardInfo());
    ComPtr<IStorage> storage = memoryStorage();
    EXPECT_EQ(c->SetPart(id, TransformPart::OutwardInfo, storage.get()), S_OK);
    EXPECT_TRUE(c->HasOutwardInfo());
    // The ticket slot is the other way round: it takes a stream and refuses both a storage and
    // null.
    EXPECT_EQ(c->SetPart(id, TransformPart::SecurityTicket, storage.get()), E_FAIL);
    EXPECT_EQ(c->SetPart(id, TransformPart::SecurityTicket, nullptr), E_FAIL);
    // The stream would fit this slot, so the unknown id alone causes the failure; SetPart does not
    // add a transform for it.
    EXPECT_EQ(c->SetPart(u"{unknown}", TransformPart::SecurityTicket, stream.get()), E_FAIL);
    ComPtr<IUnknown> got;
    // None of the refused calls left anything behind, and reading an empty slot is an error, not a
    // success with null.
    EXPECT_EQ(c->GetPart(id, TransformPart::SecurityTicket, got.put()), E_FAIL);
}

// A ticket named for the outward slot never replaces the outward storage a document
// carries: the storage is written back with the document.
TEST(SdsContainerTest, AnOutwardTicketKeepsTheOutwardStorage) {
    SDSecurityDocument* created = nullptr;
    ASSERT_EQ(CreateSecurityDocumentFromStream(&created, streamOf("plain").get()), SD_OK);
    std::unique_ptr<SDSecurityDocument> doc(created);
    // The container is borrowed from the document, so the pointer is good only while doc lives.
    KTxSecurityDocument* c = doc->GetTxDocument();
    ASSERT_EQ(c->SetPart(GetDefaultTransformGuid(), TransformPart::OutwardInfo, memoryStorage().get()), S_OK);
    ASSERT_EQ(doc->SetDocGuid(u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"), SD_OK);
    EXPECT_EQ(doc->SetTicket(u"OutwardTicket", u"b3V0d2FyZA=="), SD_OK);
    EXPECT_TRUE(c->HasOutwardInfo());
}

TEST(SdsContainerTest, ExtDataParsesAndPrintsAgain) {
    auto c = newContainer();
    EXPECT_EQ(c->ParseExtData(streamOf("").get()), E_FAIL);
    EXPECT_EQ(c->ParseExtData(streamOf("<a><b></a>").get()), E_FAIL);
    // Nesting deep enough to exhaust the parser's stack is refused, not parsed.
    std::string nested;
    for (int i = 0; i < 200000; ++i) nested += "<a>";
    EXPECT_EQ(c->ParseExtData(streamOf(nested).get()), E_FAIL);
    const std::string xml = "<?xml version=\"1.0\"?>\n<extData>\n  <meta originSuffix=\".docx\"/>\n</extData>\n";
    ASSERT_EQ(c->ParseExtData(streamOf(xml).get()), S_OK);
    // The digest covers the bytes as they came in, line breaks and indentation included, not the
    // form printed below. Md5HexString returns raw digest bytes, hence the hex encoding around it.
    EXPECT_EQ(c->extDataMd5(), HexEncodeString(Md5HexString(xml)));
    ComPtr<IStream> printed;
    ASSERT_EQ(c->GetExtDataStream(printed.put()), S_OK);
    // Printing goes through the parsed tree: white space between elements is gone and the
    // declaration and empty elements get a space before their end, so the output differs from the
    // input bytes.
    EXPECT_EQ(contentOf(printed.get()), "<?xml version=\"1.0\" ?><extData><meta originSuffix=\".docx\" /></extData>");
}

TEST(SdsContainerTest, SecondTransformIsWrittenAndReadBack) {
    const char* bin = std::getenv("QOR_TEST_BIN");
    ASSERT_TRUE(bin);
    SetTemplateDirectory(qor::u16(std::string(bin) + "/"));
    auto c = newContainer();
    const std::u16string second = u"{11111111-2222-3333-4444-555555555555}";
    // Unlike SetPart, GetTransform adds a transform when the id is new, which is why the container
    // then holds two.
    KTransform* t = c->GetTransform(second);
    t->properties().name = u"Second";
    t->properties().infoName = u"SecondInfo";
    t->properties().number1 = 7;
    ASSERT_EQ(c->transforms().size(), 2u);
    for (const std::u16string& id : {GetDefaultTransformGuid(), second}) {
        ASSERT_EQ(c->SetPart(id, TransformPart::EncryptionInfo, streamOf("info").get()), S_OK);
    }
    ASSERT_EQ(c->SetPart(second, TransformPart::OfflineTicket, streamOf("offline").get()), S_OK);
    ComPtr<IStorage> storage = memoryStorage();
    ASSERT_EQ(WriteSecurityStorage(c.get(), 0, KDocSource::ofStream(streamOf("content").get()),
                                   KDocSource::ofStorage(storage.get())),
              S_OK);
    // Zero is the result for a storage the check accepts.
    EXPECT_EQ(CheckSecurityStorage(storage.get()), 0);

    // This container is not opened first, so the two transforms found in it come from the storage
    // and not from a default set.
    auto read = ComPtr<KTxSecurityDocument>::adopt(new KTxSecurityDocument());
    KDocSource target;
    ASSERT_EQ(ReadSecurityStorage(read.get(), KDocSource::ofStorage(storage.get()), target), S_OK);
    ASSERT_EQ(read->transforms().size(), 2u);
    KTransform* back = read->FindTransform(second);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->properties().name, u"Second");
    EXPECT_EQ(back->properties().number1, 7);
    ComPtr<IUnknown> offline;
    ASSERT_EQ(back->GetPart(TransformPart::OfflineTicket, offline.put()), S_OK);
    // The slot hands out IUnknown; the cast holds because an offline ticket was stored as a
    // stream.
    EXPECT_EQ(contentOf(static_cast<IStream*>(offline.get())), "offline");
    EXPECT_EQ(contentOf(target.stream.get()), "content");

    // Without a template the writer fails.
    EXPECT_EQ(WriteSecurityStorage(c.get(), 3, KDocSource::ofStream(streamOf("c").get()),
                                   KDocSource::ofStorage(memoryStorage().get())),
              E_INVALIDARG);
    SetTemplateDirectory(u"");
    // Kind 0 was written above, so the replaced template directory makes the difference here. The
    // setting outlives this test.
    EXPECT_EQ(WriteSecurityStorage(c.get(), 0, KDocSource::ofStream(streamOf("c").get()),
                                   KDocSource::ofStorage(memoryStorage().get())),
              E_FAIL);
}

TEST(SdsSecurityDocumentTest, NewDocumentIsEmpty) {
    SDSecurityDocument doc;
    EXPECT_EQ(doc.GetDocType(), -1);
    EXPECT_EQ(doc.GetDocId(), 0);
    // The GUID getter returns a string even on a new document, whereas key, file name and sign
    // return null and must be checked before use.
    EXPECT_EQ(std::u16string(doc.GetDocGuid()), u"");
    EXPECT_EQ(doc.GetSecretKey(), nullptr);
    EXPECT_EQ(doc.GetFileName(), nullptr);
    EXPECT_EQ(doc.GetDocSign(), nullptr);
    EXPECT_EQ(doc.Close(), 3);
    EXPECT_EQ(doc.SetFileName(u"a.doc"), 0);
    // Null is a valid argument that clears the name set just before.
    EXPECT_EQ(doc.SetFileName(nullptr), 0);
    EXPECT_EQ(doc.GetFileName(), nullptr);
    // With a GUID, a ticket that is not Base64 cannot be written and says so.
    EXPECT_EQ(doc.SetTicket(u"OnlineTicket", u"!!!!"), 0);
    EXPECT_EQ(doc.SetDocGuid(u"{G}"), 1);
    EXPECT_EQ(doc.SetTicket(u"OnlineTicket", u"b2s="), 0);
}

}  // namespace
}  // namespace sds
