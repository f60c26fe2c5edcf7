// Connections and the service exports' argument handling. The service itself is
// not involved: calls that need it fail before any request.

#include <gtest/gtest.h>

#include "sds/tests/sds_test_util.h"

namespace {

using namespace sds_test;
using qor::ComPtr;

// A caller's own connection: no server object; tells when it is deleted.
class ForeignConnection : public ISDServerConnect {
public:
    // The pointed-to flag belongs to the test and must outlive the connection, whose destructor
    // sets it.
    explicit ForeignConnection(bool* deleted) : deleted_(deleted) {}
    ~ForeignConnection() override { *deleted_ = true; }
    int GetFlags() override { return 0; }
    int BindSession(const char16_t*) override { return SD_OK; }
    int Close() override { return SD_E_NotImplemented; }

private:
    bool* deleted_;
};

TEST(SdsConnectionTest, CreateBindAndRelease) {
    ISDServerConnect* conn = nullptr;
    EXPECT_EQ(SDCreateOnlineServerConnection(nullptr, nullptr, nullptr, nullptr, 7, &conn), SD_E_InvalidParameter);
    // The flags go in unsigned and come back as int with their bits unchanged: 0xFFFFFFFE is
    // 4294967294, and less 4294967296 that is -2.
    ASSERT_EQ(SDCreateOnlineServerConnection(u"https://docs.example", nullptr, nullptr, nullptr, 0xFFFFFFFEu, &conn),
              SD_OK);
    EXPECT_EQ(conn->GetFlags(), -2);
    EXPECT_EQ(conn->BindSession(nullptr), SD_E_InvalidParameter);
    EXPECT_EQ(SDBindOnlinServerSession(conn, u"sid"), SD_OK);
    EXPECT_EQ(SDBindOnlinServerSession(nullptr, u"sid"), SD_E_InvalidParameter);
    EXPECT_EQ(conn->Close(), SD_E_NotImplemented);
    // Release also sets the variable to null, so it can be used again for the next connection.
    SDReleasePointer(conn);
    EXPECT_EQ(conn, nullptr);

    // The configuration text cannot make creation fail: an empty object, a server entry that is no
    // text, text that is not JSON and an array at the top each still give a usable connection with
    // its flags.
    for (const char16_t* json : {u"{}", u"{\"securitydoc_server\": 5}", u"not json", u"[1]"}) {
        ASSERT_EQ(SDCreateOnlineServerConnectionEx(json, nullptr, nullptr, nullptr, 3, &conn), SD_OK);
        EXPECT_EQ(conn->GetFlags(), 3);
        SDReleasePointer(conn);
    }
}

TEST(SdsConnectionTest, CallsNeedASessionAndAConnection) {
    ISDServerConnect* conn = nullptr;
    ASSERT_EQ(SDCreateOnlineServerConnectionEx(u"{}", nullptr, nullptr, nullptr, 0, &conn), SD_OK);
    char16_t* key = nullptr;
    int id = 0;
    // The connection is valid but no session was bound to it, which is reported before anything is
    // sent.
    EXPECT_EQ(SDExchange(conn, u"g", u"e", u"s", &key, &id), SD_E_Session_Invalid);
    // A null connection is SD_E_UnknowError for the exchange, save and register calls, but
    // SD_E_InvalidParameter for the permission call below.
    EXPECT_EQ(SDExchange(nullptr, u"g", u"e", u"s", &key, &id), SD_E_UnknowError);
    EXPECT_EQ(SDSaveDoc(nullptr, u"", u"", u"", u"", u"", u"", u"", u"", false, u"", &key, &key, &key, &key, &id),
              SD_E_UnknowError);
    EXPECT_EQ(SDRegOnlineSecurityDocument(nullptr, u"", u"", u"", u"", &key, &key, &key, &key, &id), SD_E_UnknowError);
    tagSDDocumentPermission mine{};
    ISDDocumentPermissions* perms = nullptr;
    EXPECT_EQ(SDFetchDocumentPermissions(nullptr, nullptr, &perms), SD_E_InvalidParameter);
    EXPECT_EQ(SDFethcMyPermissions(conn, nullptr, &mine), SD_E_InvalidParameter);
    // The failed calls have handed out no text, so there is nothing to free.
    EXPECT_EQ(key, nullptr);
    SDReleasePointer(conn);

    bool deleted = false;
    ISDServerConnect* foreign = new ForeignConnection(&deleted);
    // Implementing the interface is not enough for these calls: a connection the library did not
    // create is refused as an invalid parameter. Releasing it still works and deletes it.
    EXPECT_EQ(SDExchange(foreign, u"g", u"e", u"s", &key, &id), SD_E_InvalidParameter);
    EXPECT_EQ(SDSigninOnlineServer(foreign, u"a", u"p"), SD_E_InvalidParameter);
    SDReleasePointer(foreign);
    EXPECT_TRUE(deleted);
}

using SdsUpdateTest = SdsFixture;

TEST_F(SdsUpdateTest, UpdateConsumesTheConnection) {
    writeFile(path("plain.docx"), "not a security document");
    ComPtr<qor::IStream> plain;
    ASSERT_EQ(qor::createMemoryStream(plain.put()), qor::S_OK);

    bool deleted = false;
    // The connection is created in the argument because the call takes ownership and deletes it,
    // even when the target turns out not to be a security document.
    EXPECT_EQ(SDUpdateDocumentFromStream(new ForeignConnection(&deleted), wpath("plain.docx").c_str(), plain.get()),
              SD_E_FileNotSecuritydoc);
    EXPECT_TRUE(deleted);

    // Null arguments leave the connection with the caller, as does an unreadable plain file.
    deleted = false;
    auto* conn = new ForeignConnection(&deleted);
    EXPECT_EQ(SDUpdateDocumentFromStream(conn, nullptr, plain.get()), SD_E_InvalidParameter);
    // Captured to keep the message about the missing file out of the test output; its text is not
    // compared.
    testing::internal::CaptureStdout();
    EXPECT_EQ(SDUpdateDocument(conn, wpath("plain.docx").c_str(), wpath("missing").c_str()), SD_E_IOError);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(deleted);

    // A registered document whose save cannot reach the service keeps its file.
    ISDSecurityDocument* doc = create("u.docx", "v1");
    registerLocally(doc);
    ASSERT_EQ(SDExportDocumentToFile(doc, wpath("u.doc").c_str()), SD_OK);
    SDCloseDocument(doc);
    const std::string before = readFile(path("u.doc"));
    // The same connection has survived the two calls above and is consumed by this one. The
    // refusal comes from its being a caller's own type, after the file has been recognized as a
    // security document.
    EXPECT_EQ(SDUpdateDocument(conn, wpath("u.doc").c_str(), wpath("plain.docx").c_str()), SD_E_InvalidParameter);
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(readFile(path("u.doc")) == before);
}

TEST_F(SdsUpdateTest, OnlineCreateWithoutServiceHandsOutNothing) {
    writeFile(path("n.docx"), "new");
    ISDServerConnect* conn = nullptr;
    ASSERT_EQ(SDCreateOnlineServerConnection(u"https://docs.example", nullptr, nullptr, nullptr, 0, &conn), SD_OK);
    ISDSecurityDocument* doc = nullptr;
    // No session was bound, so creation stops before any request and the output stays null.
    EXPECT_EQ(SDCreateDocumentOfFile(conn, wpath("n.docx").c_str(), nullptr, &doc), SD_E_Session_Invalid);
    EXPECT_EQ(doc, nullptr);
    // The cast gives the null the connection type, so that the overload taking a connection is the
    // one called.
    EXPECT_EQ(SDCreateDocumentOfFile(static_cast<ISDServerConnect*>(nullptr), wpath("n.docx").c_str(), nullptr, &doc),
              SD_E_InvalidParameter);
    // Unlike the update calls, a failed creation leaves the connection with the caller, who has to
    // release it.
    SDReleasePointer(conn);
}

}  // namespace
