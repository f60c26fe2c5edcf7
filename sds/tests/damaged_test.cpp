// Opening damaged or foreign compound files through the SD API.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sds/tests/sds_test_util.h"

namespace {

using namespace sds_test;
using qor::ComPtr;
using qor::IStorage;
using qor::IStream;

// Exports a good document to a compound file, damages one element of it through the storage
// interfaces, and opens it again to compare the result code or what is left of the document. The
// small helpers open, delete or replace elements, and openAfter in the fixture runs the whole
// cycle around an edit passed in by the test. The edited storage has to be committed and released
// before the SD API opens the same path, because it is held with exclusive access.
constexpr uint32_t kOpenRW = qor::STGM_READWRITE | qor::STGM_SHARE_EXCLUSIVE;

ComPtr<IStorage> openSub(IStorage* parent, const char16_t* name) {
    ComPtr<IStorage> sub;
    EXPECT_EQ(parent->OpenStorage(name, nullptr, kOpenRW, nullptr, 0, sub.put()), qor::S_OK);
    return sub;
}

void destroy(IStorage* parent, const char16_t* name) {
    EXPECT_EQ(parent->DestroyElement(name), qor::S_OK);
}

// The create flag replaces an existing stream, so no tail of longer old bytes remains. A failed
// ASSERT leaves only this helper, not the test that called it.
void replaceStream(IStorage* parent, const char16_t* name, const std::string& bytes) {
    ComPtr<IStream> stream;
    ASSERT_EQ(parent->CreateStream(name, qor::STGM_CREATE | kOpenRW, 0, 0, stream.put()), qor::S_OK);
    ASSERT_EQ(stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr), qor::S_OK);
}

// Builds a map with one entry. The count is written as given and not checked against that entry,
// which lets a test claim more entries than there are. The length does match the body.
std::string transformMap(const std::u16string& id, const std::u16string& infoName, uint32_t count = 1) {
    std::string body = std::string("\x01\0\0\0\x01\0\0\0", 8) + lpp4(id) + lpp4(u"Qor Security Document") +
                       lpp4(u"QorContent") + std::string("\x01\0\0\0", 4) + lpp4(infoName);
    uint32_t length = static_cast<uint32_t>(body.size());
    // The two numbers are copied as they lie in memory, which gives the low-byte-first order of
    // the literals only on a little-endian machine.
    return std::string("\x08\0\0\0", 4) + std::string(reinterpret_cast<const char*>(&count), 4) +
           std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

const char16_t kDefaultId[] = u"{64419DEF-FF3A-40CB-A659-B9CD7E922CBD}";

class SdsDamagedTest : public SdsFixture {
protected:
    // Exports a registered document, lets the edit change the file, and opens it.
    int openAfter(const std::function<void(IStorage*)>& edit, ISDSecurityDocument** out = nullptr) {
        ISDSecurityDocument* doc = create("d.docx", "payload");
        registerLocally(doc);
        // This adds a second ticket, so tests can tell whether all tickets or just the online one
        // came through.
        EXPECT_EQ(doc->SetTicket(u"GoldenKeyTicket", u"Z29sZGVu"), SD_OK);
        EXPECT_EQ(SDExportDocumentToFile(doc, wpath("d.doc").c_str()), SD_OK);
        SDCloseDocument(doc);
        {
            // The inner scope releases the root storage before the file is opened below; the
            // exclusive mode would otherwise stand in the way.
            ComPtr<IStorage> root;
            EXPECT_EQ(qor::StgOpenStorage(wpath("d.doc").c_str(), nullptr, kOpenRW, nullptr, 0, root.put()),
                      qor::S_OK);
            edit(root.get());
            EXPECT_EQ(root->Commit(qor::STGC_DEFAULT), qor::S_OK);
        }
        ISDSecurityDocument* opened = nullptr;
        int result = SDOpenDocumentOfFile(wpath("d.doc").c_str(), &opened);
        // A document must be handed out exactly when the call succeeds.
        EXPECT_EQ(opened != nullptr, result == SD_OK);
        // With out given, the caller owns the document and must close it; otherwise it is closed
        // here.
        if (out) *out = opened;
        else if (opened) SDCloseDocument(opened);
        return result;
    }
};

TEST_F(SdsDamagedTest, NotACompoundFile) {
    writeFile(path("plain.doc"), "just bytes");
    ISDSecurityDocument* doc = nullptr;
    EXPECT_EQ(SDOpenDocumentOfFile(wpath("plain.doc").c_str(), &doc), SD_E_FileNotSecuritydoc);
    // A missing file gives the same code as a file of another format, and in both cases the output
    // pointer stays null.
    EXPECT_EQ(SDOpenDocumentOfFile(wpath("missing.doc").c_str(), &doc), SD_E_FileNotSecuritydoc);
    EXPECT_EQ(doc, nullptr);
}

TEST_F(SdsDamagedTest, DamagedContainers) {
    // The two parent storages are released when this returns, so the edits rely on an inner
    // storage staying usable without them.
    auto info = [](IStorage* root) { return openSub(openSub(openSub(root, u"QorTransform").get(),
                                                            u"TransformInfo").get(), u"QorSecurityInfo"); };
    struct Case {
        const char* what;
        std::function<void(IStorage*)> edit;
        int result;
    } cases[] = {
        {"no content", [](IStorage* r) { destroy(r, u"QorContent"); }, SD_E_FormatIncompatible},
        {"no transform storage", [](IStorage* r) { destroy(r, u"QorTransform"); }, SD_E_FormatIncompatible},
        {"no version", [](IStorage* r) { destroy(openSub(r, u"QorTransform").get(), u"Version"); },
         SD_E_FormatIncompatible},
        {"short version",
         [](IStorage* r) { replaceStream(openSub(r, u"QorTransform").get(), u"Version", std::string("\x01\0\x00", 3)); },
         SD_E_FormatIncompatible},
        {"other feature, any version numbers",
         [](IStorage* r) {
             // The version numbers are changed along with the feature name, yet the name alone is
             // enough for this result.
             replaceStream(openSub(r, u"QorTransform").get(), u"Version",
                           std::string("\x07\0\x09\0", 4) + lpp4(u"Qor.Transform.Other"));
         },
         SD_E_VersionIncompatible},
        {"no encryption record", [&](IStorage* r) { destroy(info(r).get(), u"QorEncryptionInfo"); }, SD_E_IOError},
        {"no ticket", [&](IStorage* r) { destroy(info(r).get(), u"QorSecurityTicket"); }, SD_E_UnknowError},
        {"no ext data", [](IStorage* r) { destroy(r, u"QorExtData"); }, SD_OK},
        {"entry count past the stream",
         [](IStorage* r) {
             // The map claims 0x10000000 entries but holds one, so reading has to stop at the end
             // of the stream.
             replaceStream(openSub(r, u"QorTransform").get(), u"TransformMap",
                           transformMap(kDefaultId, u"QorSecurityInfo", 0x10000000));
         },
         SD_E_IOError},
        {"info name with a separator",
         [](IStorage* r) {
             // The entry is well formed apart from the name, so the path separator is what gets it
             // refused.
             replaceStream(openSub(r, u"QorTransform").get(), u"TransformMap",
                           transformMap(kDefaultId, u"../QorSecurityInfo"));
         },
         SD_E_IOError},
        {"truncated map",
         [](IStorage* r) {
             // The 12 header bytes, the two numbers of 8 bytes and the id of 4 + 76 bytes make
             // exactly 100, so the map ends right after the id and the name is gone.
             replaceStream(openSub(r, u"QorTransform").get(), u"TransformMap",
                           transformMap(kDefaultId, u"QorSecurityInfo").substr(0, 100));
         },
         SD_E_IOError},
        {"ticket length past the stream",
         [&](IStorage* r) {
             // The length claims 0x7fffffff bytes and one follows. An unreadable ticket still lets
             // the document open, unlike the ticket stream that was deleted above.
             replaceStream(info(r).get(), u"QorSecurityTicket", std::string("\xff\xff\xff\x7f", 4) + "x");
         },
         SD_OK},
    };
    for (const auto& c : cases) {
        // Each case exports a new file, so damage does not carry over from one to the next.
        EXPECT_EQ(openAfter(c.edit), c.result) << c.what;
    }
}

TEST_F(SdsDamagedTest, UnreadableTicketLeavesDocumentWithoutTickets) {
    ISDSecurityDocument* doc = nullptr;
    ASSERT_EQ(openAfter(
                  [](IStorage* r) {
                      auto info = openSub(openSub(openSub(r, u"QorTransform").get(), u"TransformInfo").get(),
                                          u"QorSecurityInfo");
                      replaceStream(info.get(), u"QorSecurityTicket", std::string("\0\0\0\0", 4));
                  },
                  &doc),
              SD_OK);
    // The GUID is lost together with the tickets, so an opened document can have neither, and
    // callers must expect null from GetTicket.
    EXPECT_EQ(std::u16string(doc->GetDocGuid()), u"");
    EXPECT_EQ(doc->GetTicket(u"OnlineTicket"), nullptr);
    EXPECT_EQ(doc->GetTicket(u"GoldenKeyTicket"), nullptr);
    SDCloseDocument(doc);
}

TEST_F(SdsDamagedTest, TicketUnderTheAliasTransformIsRead) {
    ISDSecurityDocument* doc = nullptr;
    ASSERT_EQ(openAfter(
                  [](IStorage* r) {
                      // Only the id in the map changes. The entry still names the same info
                      // storage, so the ticket stream itself is untouched.
                      replaceStream(openSub(r, u"QorTransform").get(), u"TransformMap",
                                    transformMap(u"{ED1FA402-65C7-4B5E-99E4-41C5BC3FD077}", u"QorSecurityInfo"));
                  },
                  &doc),
              SD_OK);
    // All three values were set before the export, so they show that the ticket was found under
    // the other id as well.
    EXPECT_EQ(std::u16string(doc->GetDocGuid()), u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    EXPECT_EQ(std::u16string(doc->GetTicket(u"OnlineTicket")), u"b25saW5lLXRpY2tldA==");
    EXPECT_EQ(std::u16string(doc->GetTicket(u"GoldenKeyTicket")), u"Z29sZGVu");
    SDCloseDocument(doc);
}

TEST_F(SdsDamagedTest, ExtDataThatDoesNotParseIsCarriedOver) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"malformed", "<?xml version=\"1.0\"?><extData><meta originSuffix=\"x\"></extData"},
        {"too deep", std::string(300, '<')},
        {"not xml", std::string("\x00\x01binary", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ISDSecurityDocument* doc = nullptr;
        // The edit runs before openAfter returns, so capturing the loop variable by reference is
        // sound.
        ASSERT_EQ(openAfter([&](IStorage* r) { replaceStream(r, u"QorExtData", c.bytes); }, &doc), SD_OK);
        // The sign is that of the stored bytes, as for readable ext data.
        const char16_t* sign = doc->GetExtDataSign();
        ASSERT_NE(sign, nullptr);
        // The sign is hex text, two characters for each of 16 digest bytes.
        EXPECT_EQ(std::u16string(sign).size(), 32u);
        ASSERT_EQ(doc->SetDocType(0), SD_OK);
        ASSERT_EQ(SDExportDocumentToFile(doc, wpath("again.doc").c_str()), SD_OK);
        SDCloseDocument(doc);
        // The bytes must come back unchanged, since there is no parsed tree to print them from.
        // The third case holds a zero byte, so they have to be carried by length.
        EXPECT_TRUE(readElement(path("again.doc"), {u"QorExtData"}) == c.bytes);
    }
}

}  // namespace
