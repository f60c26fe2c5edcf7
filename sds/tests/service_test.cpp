// The service calls against devcloud's security-document service: one table
// per call (success, refusals with each service code, missing members, status
// edges, transport faults, and calls that must not reach the service). The
// exports are linked in statically so that file-layer faults reach them.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/fs/fault_fs.h"
#include "sds/tests/sds_service_fixture.h"

namespace {

using namespace sds_test;

// Library strings freed at the end of a test.
struct Out {
    // Owned by this object and null until a call fills it. A copy of Out would free the same
    // string a second time, so pass Out and Registered by pointer or reference.
    char16_t* text = nullptr;
    ~Out() { SDFreeWchar(text); }
    // Hands the library an empty slot. The previous string is freed first, so one Out can serve
    // several calls in a row, and the reset to null lets a later null check prove that the latest
    // call handed nothing out.
    char16_t** put() {
        SDFreeWchar(text);
        text = nullptr;
        return &text;
    }
    // The marker keeps a failed call from being read through null: a comparison with the expected
    // text then fails and prints "<null>".
    std::string utf8() const { return text ? qor::utf16ToUtf8(text) : std::string("<null>"); }
};

// Releases a connection at the end of its scope, also when an ASSERT leaves the test early. It has
// no constructor, so `Conn conn{connect()}` simply stores the pointer and takes over its release.
struct Conn {
    ISDServerConnect* p;
    ~Conn() { SDReleasePointer(p); }
};

// One registration's results.
struct Registered {
    Out guid, ticket, offline, golden;
    // Starts at zero so that a failed call can be shown to have left no id. Unlike the strings it
    // is not reset by registerDoc, so a check of the id needs a fresh Registered.
    int id = 0;
};

// Members are public because the case tables hold lambdas that reach the test through a
// SdsServiceTest reference. A protected member could not be used that way from inside a TEST_F
// body, which belongs to a derived class.
class SdsServiceTest : public SdsServiceFixture {
public:
    // Registers one fixed document; just the connection and the key vary. The result code is
    // returned unchecked, so the same helper serves success cases, refusals and the probe for a
    // bound session. The default key is the one that the later tests expect to read back from the
    // service.
    int registerDoc(ISDServerConnect* conn, Registered* r, const char16_t* key = u"00112233445566778899aabbccddeeff") {
        return SDRegOnlineSecurityDocument(conn, key, u"d41d8cd98f00b204e9800998ecf8427e", u"report.doc",
                                           u"0cc175b9c0f1b6a831c399e269772661", r->guid.put(), r->ticket.put(),
                                           r->offline.put(), r->golden.put(), &r->id);
    }

    // Kept as a member so that a case can replace it before the sign-in. Signin restores it at the
    // top of each round.
    const char16_t* password_ = u"pw-ann";
};

// One row of a call's table. An empty arrange means no preparation, and the loops test for it
// because calling an empty std::function throws.
struct Case {
    const char* name;
    std::function<void(SdsServiceTest&)> arrange;
    int expected;
    int requests;  // requests of the call that reach the service
};

// Each row is checked in three ways: the code returned, the number of sign-in requests that
// reached the service, and whether a registration over the same connection works afterwards.
TEST_F(SdsServiceTest, Signin) {
    // The same name selects the call to be faulted and the counter to be read, so the two cannot
    // drift apart within a test.
    const char* call = "sdsSignin";
    // The 300 and 301 rows pin the edge of what counts as an answer. At 300 the body is still
    // examined and a member is found missing; at 301 the status alone makes it a server access
    // error.
    const std::vector<Case> cases = {
        {"ok", nullptr, SD_OK, 1},
        {"wrong password", [](SdsServiceTest& t) { t.password_ = u"nope"; }, SD_E_AuthError, 1},
        {"status 300 counts", [&](SdsServiceTest& t) { t.fault(call, "status", 300); }, SD_E_JsonParameterNotExist, 1},
        {"status 301 does not", [&](SdsServiceTest& t) { t.fault(call, "status", 301); }, SD_E_ServerAccessError, 1},
        {"server error", [&](SdsServiceTest& t) { t.fault(call, "status", 500); }, SD_E_ServerAccessError, 1},
        {"reset", [&](SdsServiceTest& t) { t.fault(call, "reset"); }, SD_E_ServerAccessError, 1},
        {"truncated", [&](SdsServiceTest& t) { t.fault(call, "truncate"); }, SD_E_ServerAccessError, 1},
        {"no session member", [&](SdsServiceTest& t) { t.fault(call, "omit"); }, SD_E_JsonParameterNotExist, 1},
        {"wrong secret", [](SdsServiceTest&) { setSigningSettings(kAccessId, std::string(40, 'a')); },
         SD_E_AuthError, 1},
        {"wrong access id", [](SdsServiceTest&) { setSigningSettings("b3UdWQFkGSSqCSLxUIhuVHZ=", kSecret); },
         SD_E_AuthError, 1},
        {"no signing settings",
         [](SdsServiceTest&) {
             // With the settings tree gone the call gives up before sending, hence zero requests
             // in this row although the error code is the one used for transport faults.
             EXPECT_EQ(qor::reg::deleteTree(qor::reg::Hive::CurrentUser, std::string_view(kSettingsKey)), 0);
         },
         SD_E_ServerAccessError, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings and password outlive a round, so both are put back before the next case changes
        // one of them. Without this, "wrong access id" and the rows after "wrong password" would
        // not test a single deviation.
        setSigningSettings(kAccessId, kSecret);
        password_ = u"pw-ann";
        if (c.arrange) c.arrange(*this);
        // Counting starts over after the case is arranged, so the expected number covers this
        // row's sign-in alone.
        cloud_.counters(true);
        // The connection starts without a session; a successful sign-in has to supply it.
        Conn conn{connect(nullptr)};
        EXPECT_EQ(SDSigninOnlineServer(conn.p, u"ann", password_), c.expected);
        EXPECT_EQ(cloud_.count(call), c.requests);
        // Faults go before the probe below, so that its result depends on the session and on
        // nothing injected.
        cloud_.clearFaults();
        // A signed-in connection is bound to a session the document service accepts.
        Registered r;
        // A failed sign-in must leave the connection with no session at all. That gives
        // SD_E_Session_Invalid, whereas a session unknown to the service would give
        // SD_E_AuthError, as RegisterDocument shows.
        EXPECT_EQ(registerDoc(conn.p, &r), c.expected == SD_OK ? SD_OK : SD_E_Session_Invalid);
    }

    Conn conn{connect(nullptr)};
    EXPECT_EQ(SDSigninOnlineServer(conn.p, nullptr, u"pw"), SD_E_InvalidParameter);
    EXPECT_EQ(SDSigninOnlineServer(nullptr, u"ann", u"pw"), SD_E_InvalidParameter);
    // The plain create form has no account server: a bare path cannot be requested.
    ISDServerConnect* docOnly = nullptr;
    ASSERT_EQ(SDCreateOnlineServerConnection(qor::u16(docServer_).c_str(), nullptr, nullptr, nullptr, 0, &docOnly),
              SD_OK);
    EXPECT_EQ(SDSigninOnlineServer(docOnly, u"ann", u"pw-ann"), SD_E_ServerAccessError);
    SDReleasePointer(docOnly);
}

// The table covers replies to a valid request; the calls after it vary the session and the
// arguments. Outputs are compared with the service's own record, not just checked for presence.
TEST_F(SdsServiceTest, RegisterDocument) {
    const char* call = "sdsNewDoc";
    // The omit rows take out one required member at a time. The request has reached the service in
    // each of them, so the count stays 1 even though the caller gets an error and no outputs.
    const std::vector<Case> cases = {
        {"ok", nullptr, SD_OK, 1},
        {"status 300 counts", [&](SdsServiceTest& t) { t.fault(call, "status", 300); }, SD_E_JsonParameterNotExist, 1},
        {"status 301 does not", [&](SdsServiceTest& t) { t.fault(call, "status", 301); }, SD_E_ServerAccessError, 1},
        {"server error", [&](SdsServiceTest& t) { t.fault(call, "status", 500); }, SD_E_ServerAccessError, 1},
        {"reset", [&](SdsServiceTest& t) { t.fault(call, "reset"); }, SD_E_ServerAccessError, 1},
        {"no guid", [&](SdsServiceTest& t) { t.fault(call, "omit", 0, "docguid"); }, SD_E_JsonParameterNotExist, 1},
        {"no ticket", [&](SdsServiceTest& t) { t.fault(call, "omit", 0, "docencdata"); }, SD_E_JsonParameterNotExist,
         1},
        {"no id", [&](SdsServiceTest& t) { t.fault(call, "omit", 0, "docid"); }, SD_E_JsonParameterNotExist, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange(*this);
        cloud_.counters(true);
        Conn conn{connect()};
        Registered r;
        EXPECT_EQ(registerDoc(conn.p, &r), c.expected);
        EXPECT_EQ(cloud_.count(call), c.requests);
        if (c.expected == SD_OK) {
            // Fresh documents are numbered above 5000, which is why FetchPushAndMine can use 4999
            // as an id that belongs to no document.
            EXPECT_GT(r.id, 5000);
            // The record is looked up by the returned id, so this line checks id and GUID against
            // each other as well.
            EXPECT_EQ(r.guid.utf8(), serviceDocument(r.id)["guid"].asString());
            EXPECT_EQ(serviceDocument(r.id)["secretkey"].asString(), "00112233445566778899aabbccddeeff");
            EXPECT_NE(r.ticket.text, nullptr);
            EXPECT_NE(r.offline.text, nullptr);
            EXPECT_NE(r.golden.text, nullptr);
        } else {
            // Nothing is handed out by a failed call.
            EXPECT_EQ(r.guid.text, nullptr);
            EXPECT_EQ(r.ticket.text, nullptr);
            EXPECT_EQ(r.offline.text, nullptr);
            EXPECT_EQ(r.golden.text, nullptr);
            EXPECT_EQ(r.id, 0);
        }
        cloud_.clearFaults();
    }

    // Without a session, or with one the service does not know.
    cloud_.counters(true);
    // Shared by the calls below; each put() frees what an earlier call left in it.
    Registered r;
    Conn unbound{connect(nullptr)};
    // No session is noticed locally and nothing is sent. The unknown session that follows can be
    // judged by the service alone, which explains the different error code.
    EXPECT_EQ(registerDoc(unbound.p, &r), SD_E_Session_Invalid);
    EXPECT_EQ(cloud_.count(call), 0);
    Conn stranger{connect(u"sid-unknown")};
    EXPECT_EQ(registerDoc(stranger.p, &r), SD_E_AuthError);
    // A portal session counts as the session of its user's account; a user without an
    // account gets none.
    ASSERT_EQ(cloud_.seed(R"({"users": [{"id": 1, "name": "Ann", "sid": "portal-ann"},
                                        {"id": 3, "name": "Cy", "sid": "portal-cy"}]})")["result"],
              "ok");
    Conn portal{connect(u"portal-ann")};
    Registered viaPortal;
    EXPECT_EQ(registerDoc(portal.p, &viaPortal), SD_OK);
    Conn noAccount{connect(u"portal-cy")};
    EXPECT_EQ(registerDoc(noAccount.p, &r), SD_E_AuthError);
    // A required text missing, an empty one refused by the service.
    Conn conn{connect()};
    EXPECT_EQ(SDRegOnlineSecurityDocument(conn.p, nullptr, u"s", u"n", u"e", r.guid.put(), r.ticket.put(), nullptr,
                                          nullptr, nullptr),
              SD_E_InvalidParameter);
    // An empty key is not the same as a null one: null is stopped as an invalid parameter, while
    // the empty text travels to the service and comes back as a format error.
    EXPECT_EQ(registerDoc(conn.p, &r, u""), SD_E_ParamFormatError);
    // Optional outputs left out: only GUID, ticket and id come back.
    Out guid, ticket;
    // The offline ticket, the golden-key ticket and the id are all passed as null here and the
    // call must still succeed, so callers may ask for just the GUID and the online ticket.
    EXPECT_EQ(SDRegOnlineSecurityDocument(conn.p, u"k", u"s", u"n", u"e", guid.put(), ticket.put(), nullptr, nullptr,
                                          nullptr),
              SD_OK);
    EXPECT_NE(guid.text, nullptr);
    EXPECT_NE(ticket.text, nullptr);
}

// Ann registers a document once, then each row exchanges a GUID and ticket for the key. A row
// departs from the "ok" row in one respect, so its error code can be traced to that difference.
TEST_F(SdsServiceTest, Exchange) {
    Conn ann{connect()};
    Registered doc;
    // Fatal on failure, because the strings copied below would otherwise be built from null
    // pointers.
    ASSERT_EQ(registerDoc(ann.p, &doc), SD_OK);
    const std::u16string guid = doc.guid.text;
    const std::u16string ticket = doc.ticket.text;
    const std::u16string sign = u"d41d8cd98f00b204e9800998ecf8427e";
    struct ExchangeCase {
        const char* name;
        const char16_t* sid;
        std::u16string guid, ticket;
        std::function<void(SdsServiceTest&)> arrange;
        int expected;
    };
    // The foreign ticket is the offline ticket of the same document put in place of the online
    // one, so the GUID is right and just the ticket is at odds with the call.
    const std::vector<ExchangeCase> cases = {
        {"ok", u"sid-ann", guid, ticket, nullptr, SD_OK},
        {"no right", u"sid-bob", guid, ticket, nullptr, SD_E_NoReadPermission},
        {"unknown document", u"sid-ann", u"{00000000-0000-0000-0000-000000000000}", ticket, nullptr,
         SD_E_DocumentNotExist},
        {"foreign ticket", u"sid-ann", guid, doc.offline.text, nullptr, SD_E_InvalidEncData},
        {"empty guid", u"sid-ann", u"", ticket, nullptr, SD_E_ParamFormatError},
        {"unknown session", u"sid-x", guid, ticket, nullptr, SD_E_AuthError},
        {"no key", u"sid-ann", guid, ticket, [](SdsServiceTest& t) { t.fault("sdsOpenDoc", "omit"); },
         SD_E_JsonParameterNotExist},
        {"no id", u"sid-ann", guid, ticket, [](SdsServiceTest& t) { t.fault("sdsOpenDoc", "omit", 0, "docid"); },
         SD_E_JsonParameterNotExist},
        {"status 300", u"sid-ann", guid, ticket, [](SdsServiceTest& t) { t.fault("sdsOpenDoc", "status", 300); },
         SD_E_JsonParameterNotExist},
        {"status 301", u"sid-ann", guid, ticket, [](SdsServiceTest& t) { t.fault("sdsOpenDoc", "status", 301); },
         SD_E_ServerAccessError},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange(*this);
        // The session id of the row decides who asks: sid-ann is the creator, sid-bob has an
        // account but no right to this document.
        Conn conn{connect(c.sid)};
        Out key;
        int id = 0;
        EXPECT_EQ(SDExchange(conn.p, c.guid.c_str(), c.ticket.c_str(), sign.c_str(), key.put(), &id), c.expected);
        if (c.expected == SD_OK) {
            // This is the default key of registerDoc, so the key has made the whole way through
            // the service and back.
            EXPECT_EQ(key.utf8(), "00112233445566778899aabbccddeeff");
            EXPECT_EQ(id, doc.id);
        } else {
            EXPECT_EQ(key.text, nullptr);
            EXPECT_EQ(id, 0);
        }
        cloud_.clearFaults();
    }
    cloud_.counters(true);
    Conn unbound{connect(nullptr)};
    Out key;
    int id = 0;
    EXPECT_EQ(SDExchange(unbound.p, guid.c_str(), ticket.c_str(), sign.c_str(), key.put(), &id), SD_E_Session_Invalid);
    // The id output is required here, unlike in SDRegOnlineSecurityDocument, which accepts null
    // for it.
    EXPECT_EQ(SDExchange(ann.p, guid.c_str(), ticket.c_str(), sign.c_str(), key.put(), nullptr), SD_E_InvalidParameter);
    EXPECT_EQ(cloud_.count("sdsOpenDoc"), 0);
}

// All rows work on one document, so a stored version changes what the next row starts from. The
// loop keeps its own version count and compares it with the service after every call.
TEST_F(SdsServiceTest, SaveDocument) {
    Conn ann{connect()};
    Registered doc;
    ASSERT_EQ(registerDoc(ann.p, &doc), SD_OK);
    struct SaveCase {
        const char* name;
        const char16_t* sid;
        bool stale;  // the old sign is not the service's current one
        std::function<void(SdsServiceTest&)> arrange;
        int expected;
        // Independent of the expected code: when a member is missing from the reply, the caller
        // sees an error although the service has already stored the version.
        bool saved;  // the service stored a version
    };
    const std::vector<SaveCase> cases = {
        {"stale version", u"sid-ann", true, nullptr, SD_E_InvalidEncData, false},
        {"no right", u"sid-bob", false, nullptr, SD_E_NoReadPermission, false},
        {"server error", u"sid-ann", false, [](SdsServiceTest& t) { t.fault("sdsSaveDoc", "status", 500); },
         SD_E_ServerAccessError, false},
        {"reset", u"sid-ann", false, [](SdsServiceTest& t) { t.fault("sdsSaveDoc", "reset"); },
         SD_E_ServerAccessError, false},
        {"reply without guid", u"sid-ann", false,
         [](SdsServiceTest& t) { t.fault("sdsSaveDoc", "omit", 0, "docguid"); }, SD_E_JsonParameterNotExist, true},
        {"reply without ticket", u"sid-ann", false,
         [](SdsServiceTest& t) { t.fault("sdsSaveDoc", "omit", 0, "docencdata"); }, SD_E_JsonParameterNotExist, true},
        {"ok", u"sid-ann", false, nullptr, SD_OK, true},
    };
    // Registration counts as version 1. The first four rows leave it there, the two incomplete
    // replies raise it to 2 and 3, and the "ok" row ends at 4.
    int version = 1;
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange(*this);
        // Read anew for each row, since an earlier row may have stored another sign. The stale
        // case sends a value that no version had, which must be refused as SD_E_InvalidEncData.
        const std::u16string oldSign =
            c.stale ? u"ffffffffffffffffffffffffffffffff" : qor::u16(serviceDocument(doc.id)["sign"].asString());
        // Gives 32 characters like the other signs, with the version as the last one: version 1
        // yields 31 times "a" and then "1". Each stored version thus gets its own sign, as long as
        // the version stays a single digit.
        const std::u16string newSign = qor::u16(std::string(31, 'a') + char('0' + version));
        Conn conn{connect(c.sid)};
        Out ticket, offline, golden, guid;
        int id = 0;
        // Every row sends the ticket and GUID from the registration, even after newer versions
        // were stored. It is the old sign that tells the service which version the caller started
        // from.
        EXPECT_EQ(SDSaveDoc(conn.p, doc.ticket.text, doc.guid.text, u"report v2.doc", newSign.c_str(), oldSign.c_str(),
                            u"ffeeddccbbaa99887766554433221100", u"e2", u"e1", false, doc.offline.text, ticket.put(),
                            offline.put(), golden.put(), guid.put(), &id),
                  c.expected);
        if (c.expected == SD_OK) {
            EXPECT_EQ(id, doc.id);
            EXPECT_EQ(guid.utf8(), doc.guid.utf8());
            EXPECT_NE(ticket.text, nullptr);
            EXPECT_NE(offline.text, nullptr);
            EXPECT_NE(golden.text, nullptr);
        } else {
            EXPECT_EQ(guid.text, nullptr);
            EXPECT_EQ(ticket.text, nullptr);
            EXPECT_EQ(id, 0);
        }
        // Raised before the comparison, so that a save reported as failed but stored is expected
        // to show in the service's version.
        if (c.saved) ++version;
        EXPECT_EQ(serviceDocument(doc.id)["version"].asInt(), version);
        cloud_.clearFaults();
    }
    EXPECT_EQ(serviceDocument(doc.id)["name"].asString(), "report v2.doc");
    EXPECT_EQ(serviceDocument(doc.id)["secretkey"].asString(), "ffeeddccbbaa99887766554433221100");

    cloud_.counters(true);
    Out a, b, c, d;
    int id = 0;
    Conn unbound{connect(nullptr)};
    // All texts are present, so the missing session is the sole reason for the refusal.
    EXPECT_EQ(SDSaveDoc(unbound.p, u"t", u"g", u"n", u"s", u"o", u"k", u"e", u"e", false, u"o", a.put(), b.put(),
                        c.put(), d.put(), &id),
              SD_E_Session_Invalid);
    // Null stands where the rows above passed the offline ticket. That argument is required, and
    // its absence is found before anything is sent.
    EXPECT_EQ(SDSaveDoc(ann.p, u"t", u"g", u"n", u"s", u"o", u"k", u"e", u"e", false, nullptr, a.put(), b.put(),
                        c.put(), d.put(), &id),
              SD_E_InvalidParameter);
    EXPECT_EQ(cloud_.count("sdsSaveDoc"), 0);
}

// A document registered by ann, as a document object.
class SdsPermissionTest : public SdsServiceTest {
public:
    // The document object is made from a local file and knows nothing of the registration; setting
    // the id ties the two together, and the permission calls find the document by that id. Of the
    // registration just the id is kept, its strings are freed on return.
    void SetUp() override {
        SdsServiceTest::SetUp();
        conn_ = connect();
        Registered r;
        ASSERT_EQ(registerDoc(conn_, &r), SD_OK);
        doc_ = create("p.docx", "permissions");
        ASSERT_NE(doc_, nullptr);
        ASSERT_EQ(doc_->SetDocId(r.id), SD_OK);
    }
    void TearDown() override {
        // Document and connection are given back before the base class takes down the environment
        // they were made in.
        SDCloseDocument(doc_);
        SDReleasePointer(conn_);
        SdsServiceTest::TearDown();
    }

    // Records of a fetched list, or the error code as text.
    std::string fetch(ISDServerConnect* conn) {
        // Starts as null so that a failed fetch can be shown to hand out no list.
        ISDDocumentPermissions* list = nullptr;
        int rc = SDFetchDocumentPermissions(conn, doc_, &list);
        if (rc != SD_OK) {
            EXPECT_EQ(list, nullptr);
            return "error " + std::to_string(rc);
        }
        std::string out;
        // Runs one step past the last record on purpose, to pin what the library's GetAt returns
        // there. Each successful result therefore ends in "0/0/0 ", and a list with no records
        // would read as just that.
        for (int i = 0; i <= list->GetCount(); ++i) {
            tagSDDocumentPermission p = list->GetAt(i);
            // One record becomes type/id/rights, for example "1/2/5 " for type 1, id 2 and rights
            // 5.
            out += std::to_string(p.principalType) + "/" + std::to_string(p.principalId) + "/" +
                   std::to_string(p.rights) + " ";
        }
        SDReleasePointer(list);
        return out;
    }

    ISDServerConnect* conn_ = nullptr;
    ISDSecurityDocument* doc_ = nullptr;
};

// A caller's own permission list.
class CallerPermissions : public ISDDocumentPermissions {
public:
    explicit CallerPermissions(std::vector<tagSDDocumentPermission> records) : records_(std::move(records)) {}
    // GetPermission and SetPermission are stubs that keep nothing. The pushes below still deliver
    // the right records, so the library must read a caller's list through GetCount and GetAt.
    tagSDDocumentPermission GetPermission(int, int) override { return {}; }
    int SetPermission(int, int, int) override { return 0; }
    int GetCount() override { return static_cast<int>(records_.size()); }
    // Throws past the end, unlike the library's own list with its three zeros, so a reader that
    // overruns GetCount does not go unnoticed.
    tagSDDocumentPermission GetAt(int i) override { return records_.at(static_cast<size_t>(i)); }
    void Add(int type, int id, int rights) override { records_.push_back({type, id, rights}); }

private:
    std::vector<tagSDDocumentPermission> records_;
};

TEST_F(SdsPermissionTest, FetchPushAndMine) {
    // The creator holds every right; GetAt past the end gives three zeros.
    EXPECT_EQ(fetch(conn_), "1/1/127 0/0/0 ");
    Conn bob{connect(u"sid-bob")};
    // The nines are a sentinel: the refused call below must leave the caller's struct as it was.
    tagSDDocumentPermission mine{9, 9, 9};
    EXPECT_EQ(SDFethcMyPermissions(bob.p, doc_, &mine), SD_E_NoReadPermission);
    EXPECT_EQ(mine.rights, 9);

    // Covers a negative id, another principal type and combined rights: 64 | 32 is 96, which the
    // fetch must return as "7/-3/96". A push replaces the whole list, as the empty one further
    // down shows, so ann's own record is included.
    CallerPermissions perms({{1, 1, 127}, {1, 2, 5}, {7, -3, 64 | 32}});
    ASSERT_EQ(SDPushDocumentPermissions(conn_, doc_, &perms), SD_OK);
    EXPECT_EQ(fetch(conn_), "1/1/127 1/2/5 7/-3/96 0/0/0 ");
    ASSERT_EQ(SDFethcMyPermissions(bob.p, doc_, &mine), SD_OK);
    EXPECT_EQ(mine.principalType, 1);
    EXPECT_EQ(mine.principalId, 2);
    EXPECT_EQ(mine.rights, 5);
    // Rights 5 went out as operation ids [3, 6]: bob may read now.
    EXPECT_EQ(fetch(bob.p), "1/1/127 1/2/5 7/-3/96 0/0/0 ");

    // An empty list sends no "docrights"; an empty reply list is a missing member.
    CallerPermissions none({});
    ASSERT_EQ(SDPushDocumentPermissions(conn_, doc_, &none), SD_OK);
    EXPECT_EQ(fetch(conn_), "error 5001");

    // Refusals and calls that never reach the service.
    EXPECT_EQ(SDPushDocumentPermissions(bob.p, doc_, &perms), SD_E_NoReadPermission);
    // From here to the check of the counters no request of any kind may arrive. The map as a whole
    // must be empty, which is stricter than looking at a single call.
    cloud_.counters(true);
    Conn unbound{connect(nullptr)};
    EXPECT_EQ(fetch(unbound.p), "error 6002");
    EXPECT_EQ(SDFethcMyPermissions(unbound.p, doc_, &mine), SD_E_Session_Invalid);
    EXPECT_EQ(SDPushDocumentPermissions(unbound.p, doc_, &perms), SD_E_Session_Invalid);
    // A negative id is refused locally as an invalid parameter. The 4999 set later is a plausible
    // id, so it is sent and the service answers that it cannot serve it.
    ASSERT_EQ(doc_->SetDocId(-1), SD_OK);
    EXPECT_EQ(fetch(conn_), "error 2");
    EXPECT_EQ(SDPushDocumentPermissions(conn_, doc_, &perms), SD_E_InvalidParameter);
    EXPECT_EQ(cloud_.counters().size(), 0u);
    ASSERT_EQ(doc_->SetDocId(4999), SD_OK);
    EXPECT_EQ(fetch(conn_), "error 6007");
}

TEST_F(SdsPermissionTest, StatusEdges) {
    CallerPermissions perms({{1, 1, 127}});
    tagSDDocumentPermission mine{};
    // Fetch returns text, so its rows cut off the six characters of "error " and read the number.
    // Should a fetch succeed by mistake, "1/1/127 ..." would read as 7 and fail the comparison
    // instead of throwing. A push needs no member from the reply, which is why 300 is a full
    // success there.
    const struct {
        const char* call;
        int status;
        std::function<int(SdsPermissionTest&)> run;
        int expected;
    } cases[] = {
        // A 300 answer is a success whose body lacks the members.
        {"sdsGetRights", 300, [](SdsPermissionTest& t) { return std::stoi(t.fetch(t.conn_).substr(6)); },
         SD_E_JsonParameterNotExist},
        {"sdsGetRights", 301, [](SdsPermissionTest& t) { return std::stoi(t.fetch(t.conn_).substr(6)); },
         SD_E_ServerAccessError},
        {"sdsGetRights", 500, [](SdsPermissionTest& t) { return std::stoi(t.fetch(t.conn_).substr(6)); },
         SD_E_ServerAccessError},
        {"sdsGetMyRights", 300, [&](SdsPermissionTest& t) { return SDFethcMyPermissions(t.conn_, t.doc_, &mine); },
         SD_E_JsonParameterNotExist},
        {"sdsGetMyRights", 301, [&](SdsPermissionTest& t) { return SDFethcMyPermissions(t.conn_, t.doc_, &mine); },
         SD_E_ServerAccessError},
        {"sdsPutRights", 300, [&](SdsPermissionTest& t) { return SDPushDocumentPermissions(t.conn_, t.doc_, &perms); },
         SD_OK},
        {"sdsPutRights", 301, [&](SdsPermissionTest& t) { return SDPushDocumentPermissions(t.conn_, t.doc_, &perms); },
         SD_E_ServerAccessError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.status));
        fault(c.call, "status", c.status);
        EXPECT_EQ(c.run(*this), c.expected);
        cloud_.clearFaults();
    }
    // The failed rows share this struct, and none of them may have written into it.
    EXPECT_EQ(mine.rights, 0);
}

TEST_F(SdsPermissionTest, RepliesThatDoNotFit) {
    // Entries pushed straight to the service, as another client could.
    const int id = doc_->GetDocId();
    // Bypasses the library because its int fields could not hold an id past 32 bits; the JSON text
    // is inserted as it stands. ASSERT_EQ leaves just the lambda, so the test goes on after a
    // refused push.
    auto push = [&](const std::string& docrights) {
        devcloud::testing::HttpRequest request;
        request.method = "PUT";
        request.url = docServer_ + "/doc/" + std::to_string(id) + "/rights";
        request.caPath = cloud_.caPath();
        request.headers = {"Cookie: qor_sid=sid-ann"};
        request.body = R"({"docrights": )" + docrights + "}";
        ASSERT_EQ(devcloud::testing::httpRequest(request).status, 200);
    };
    // The first two rows sit on the limits of a 32-bit int. Operation id 1 comes back as rights
    // 127, 3 as 1 and 8 as 32. In the last row 4294967297 is 2^32 + 1, which would wrap to 1 and
    // pass for ann's own id.
    const struct {
        const char* docrights;
        const char* fetched;
        int mine;
    } cases[] = {
        {R"([{"principalid": "1", "principaltype": 1, "operationids": [1]}, {"principalid": "2147483647", "principaltype": 1, "operationids": [3]}])",
         "1/1/127 1/2147483647/1 0/0/0 ", SD_OK},
        {R"([{"principalid": "1", "principaltype": 1, "operationids": [1]}, {"principalid": "-2147483648", "principaltype": 1, "operationids": [8]}])",
         "1/1/127 1/-2147483648/32 0/0/0 ", SD_OK},
        // A principal id past 32 bits is refused, not wrapped.
        {R"([{"principalid": "1", "principaltype": 1, "operationids": [1]}, {"principalid": "4294967297", "principaltype": 1, "operationids": [3]}])",
         "error 5001", SD_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.docrights);
        push(c.docrights);
        EXPECT_EQ(fetch(conn_), c.fetched);
        tagSDDocumentPermission mine{};
        // Ann's own record stays valid in every row, so this call succeeds even where another
        // entry makes the full list unreadable.
        EXPECT_EQ(SDFethcMyPermissions(conn_, doc_, &mine), c.mine);
        EXPECT_EQ(mine.rights, 127);
    }
    fault("sdsGetMyRights", "omit", 0, "principalid");
    tagSDDocumentPermission mine{};
    EXPECT_EQ(SDFethcMyPermissions(conn_, doc_, &mine), SD_E_JsonParameterNotExist);
    EXPECT_EQ(mine.rights, 0);
    fault("sdsGetRights", "omit", 0, "docrights");
    EXPECT_EQ(fetch(conn_), "error 5001");
}

// The update flow end to end: create online, export, open, edit, update from a
// stream, reopen and decrypt to the new bytes.
class SdsUpdateFlowTest : public SdsServiceTest {
public:
    // Opens the secured file and decrypts it with the key the service gives for
    // its ticket; the plain bytes, or "error N".
    std::string decryptOnline(const std::string& secured) {
        // Works from the file alone: GUID, sign and online ticket come from the secured document,
        // the key from the service. Each step runs only if the one before succeeded, and the
        // document is closed in either case once it was opened.
        ISDSecurityDocument* doc = nullptr;
        int rc = SDOpenDocumentOfFile(wpath(secured).c_str(), &doc);
        if (rc != SD_OK) return "error " + std::to_string(rc);
        Conn conn{connect()};
        Out key;
        int id = 0;
        const std::u16string sign = doc->GetDocSign();
        rc = SDExchange(conn.p, doc->GetDocGuid(), doc->GetTicket(u"OnlineTicket"), sign.c_str(), key.put(), &id);
        if (rc == SD_OK) rc = doc->SetSecretKey(key.text);
        if (rc == SD_OK) rc = SDExportPlainDocumentToFile(doc, wpath("plain.out").c_str());
        SDCloseDocument(doc);
        // The output path is the same for every call, so the file is read only after a successful
        // export; otherwise the plain text of an earlier call could be returned.
        return rc == SD_OK ? readFile(path("plain.out")) : "error " + std::to_string(rc);
    }

    // The stream is not rewound after the write, yet the tests expect its full content to be used.
    // A temporary passed as `plainStream(x).get()` lives until the end of the full statement, long
    // enough for the call.
    qor::ComPtr<qor::IStream> plainStream(const std::string& bytes) {
        qor::ComPtr<qor::IStream> stream;
        EXPECT_EQ(qor::createMemoryStream(stream.put()), qor::S_OK);
        uint32_t written = 0;
        EXPECT_EQ(stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written), qor::S_OK);
        return stream;
    }
};

TEST_F(SdsUpdateFlowTest, CreateOpenEditUpdateReopen) {
    // 10000 bytes span two blocks of 4096 and part of a third, and the pattern shifts with each
    // block, so swapped or repeated blocks show up.
    const std::string v1 = patternBytes(10000);
    writeFile(path("report.docx"), v1);
    Conn conn{connect()};
    CallerPermissions perms({{1, 2, 1}});
    ISDSecurityDocument* doc = nullptr;
    // This overload registers the document and pushes the list in one call. The single record
    // gives bob, principal 2, rights 1, which is tested near the end.
    ASSERT_EQ(SDCreateDocumentOfFile(conn.p, wpath("report.docx").c_str(), &perms, &doc), SD_OK);
    const int docId = doc->GetDocId();
    EXPECT_EQ(qor::utf16ToUtf8(doc->GetDocGuid()), serviceDocument(docId)["guid"].asString());
    EXPECT_EQ(qor::utf16ToUtf8(doc->GetFileName()), "report.doc");
    EXPECT_NE(doc->GetTicket(u"GoldenKeyTicket"), nullptr);
    ASSERT_EQ(SDExportDocumentToFile(doc, wpath("report.doc").c_str()), SD_OK);
    SDCloseDocument(doc);
    EXPECT_EQ(decryptOnline("report.doc"), v1);

    // 9006 bytes, shorter than the first version, so leftovers of the old content at the end would
    // be noticed.
    const std::string v2 = patternBytes(9000) + "edited";
    ASSERT_EQ(SDUpdateDocumentFromStream(connect(), wpath("report.doc").c_str(), plainStream(v2).get()), SD_OK);
    EXPECT_EQ(serviceDocument(docId)["version"].asInt(), 2);
    EXPECT_EQ(decryptOnline("report.doc"), v2);

    // The golden-key ticket of the new version opens it without the service.
    const std::string goldenKey = control("GET", "/control/securitydoc").json["goldenKey"].asString();
    // The private key has to be added before the golden-key export, which gets neither a
    // connection nor a secret key from the test.
    ASSERT_EQ(SDAddRsaPrivateKey(qor::u16(goldenKey).c_str()), SD_OK);
    ASSERT_EQ(SDOpenDocumentOfFile(wpath("report.doc").c_str(), &doc), SD_OK);
    EXPECT_EQ(SDExportPlainDocumentToFileFromGoldenkey(doc, wpath("golden.out").c_str()), SD_OK);
    SDCloseDocument(doc);
    EXPECT_EQ(readFile(path("golden.out")), v2);

    // Bob may read, not edit.
    ASSERT_EQ(SDOpenDocumentOfFile(wpath("report.doc").c_str(), &doc), SD_OK);
    // The id is not carried by the secured file: an opened document reports 0 and must be given
    // its id before the permission calls can use it.
    EXPECT_EQ(doc->GetDocId(), 0);
    ASSERT_EQ(doc->SetDocId(docId), SD_OK);
    Conn bob{connect(u"sid-bob")};
    tagSDDocumentPermission mine{};
    EXPECT_EQ(SDFethcMyPermissions(bob.p, doc, &mine), SD_OK);
    EXPECT_EQ(mine.rights, 1);
    SDCloseDocument(doc);
    EXPECT_EQ(SDUpdateDocumentFromStream(connect(u"sid-bob"), wpath("report.doc").c_str(), plainStream("x").get()),
              SD_E_NoReadPermission);
    EXPECT_EQ(decryptOnline("report.doc"), v2);
}

TEST_F(SdsUpdateFlowTest, AFailedSaveLeavesTheDocumentIntact) {
    // Declared before the scope object that points to it, so it is destroyed after that object.
    qor::FaultInjectingFileSystem files(qor::defaultFileSystem());
    qor::ScopedFileSystem use(&files);
    // The two file faults show the order inside an update: the service stores the new version
    // first, then the temporary is written and put over the document. So a local failure leaves
    // the service one version ahead.
    const struct {
        const char* what;
        std::function<void(SdsUpdateFlowTest&)> inject;
        int expected;
        bool saved;  // the service stored the new version
    } cases[] = {
        {"server error", [](SdsUpdateFlowTest& t) { t.fault("sdsSaveDoc", "status", 500); }, SD_E_ServerAccessError,
         false},
        {"status 301", [](SdsUpdateFlowTest& t) { t.fault("sdsSaveDoc", "status", 301); }, SD_E_ServerAccessError,
         false},
        {"reset", [](SdsUpdateFlowTest& t) { t.fault("sdsSaveDoc", "reset"); }, SD_E_ServerAccessError, false},
        {"truncated reply", [](SdsUpdateFlowTest& t) { t.fault("sdsSaveDoc", "truncate"); }, SD_E_ServerAccessError,
         true},
        {"reply without guid", [](SdsUpdateFlowTest& t) { t.fault("sdsSaveDoc", "omit", 0, "docguid"); },
         SD_E_JsonParameterNotExist, true},
        {"reply without ticket", [](SdsUpdateFlowTest& t) { t.fault("sdsSaveDoc", "omit", 0, "docencdata"); },
         SD_E_JsonParameterNotExist, true},
        {"reply without id", [](SdsUpdateFlowTest& t) { t.fault("sdsSaveDoc", "omit", 0, "docid"); },
         SD_E_JsonParameterNotExist, true},
        {"rename over the document fails",
         [&](SdsUpdateFlowTest&) { files.failNext(qor::FsOp::Replace, "", qor::winerr::SharingViolation); },
         SD_E_UnknowError, true},
        {"temporary cannot be written",
         [&](SdsUpdateFlowTest&) { files.failNext(qor::FsOp::Write, "", qor::winerr::DiskFull); }, SD_E_UnknowError,
         true},
    };
    // Every case registers a new document and exports it over the old file, so the version starts
    // at 1 again and the ticket in the file is current.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path("report.docx"), "version one");
        Conn conn{connect()};
        ISDSecurityDocument* doc = nullptr;
        ASSERT_EQ(SDCreateDocumentOfFile(conn.p, wpath("report.docx").c_str(), nullptr, &doc), SD_OK);
        const int docId = doc->GetDocId();
        ASSERT_EQ(SDExportDocumentToFile(doc, wpath("report.doc").c_str()), SD_OK);
        SDCloseDocument(doc);
        const std::string original = readFile(path("report.doc"));

        // Injected only now, because creating and exporting also use the service and the file
        // system and would consume the fault meant for the update.
        c.inject(*this);
        EXPECT_EQ(SDUpdateDocumentFromStream(connect(), wpath("report.doc").c_str(), plainStream("two").get()),
                  c.expected);
        // Both kinds of fault are cleared before the checks, as decryptOnline calls the service
        // and writes a file itself.
        cloud_.clearFaults();
        files.clearFaults();
        // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
        EXPECT_TRUE(readFile(path("report.doc")) == original);
        EXPECT_EQ(serviceDocument(docId)["version"].asInt(), c.saved ? 2 : 1);
        // An untouched file is not the same as a usable one. Once the service holds version 2, the
        // exchange for the old file is refused; if nothing was stored, it still decrypts to
        // "version one".
        EXPECT_EQ(decryptOnline("report.doc"), c.saved ? "error 6008" : "version one");
    }
    // Without a session nothing is sent.
    cloud_.counters(true);
    const std::string original = readFile(path("report.doc"));
    EXPECT_EQ(SDUpdateDocumentFromStream(connect(nullptr), wpath("report.doc").c_str(), plainStream("two").get()),
              SD_E_Session_Invalid);
    EXPECT_EQ(cloud_.count("sdsSaveDoc"), 0);
    EXPECT_TRUE(readFile(path("report.doc")) == original);
}

// An online create has two stages, registration and then the permission push. The table shows that
// a failure in the first yields no document, while one in the second yields both an error and a
// document.
TEST_F(SdsUpdateFlowTest, OnlineCreateFaults) {
    writeFile(path("new.xlsx"), "cells");
    CallerPermissions perms({{1, 2, 1}});
    const struct {
        const char* call;
        const char* kind;
        int expected;
        bool handedOut;
    } faults[] = {
        {"sdsNewDoc", "reset", SD_E_ServerAccessError, false},
        {"sdsNewDoc", "omit", SD_E_JsonParameterNotExist, false},
        // A failed permission push still hands the registered document out.
        {"sdsPutRights", "status", SD_E_ServerAccessError, true},
        {"sdsPutRights", "reset", SD_E_ServerAccessError, true},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(std::string(f.call) + " " + f.kind);
        // Just the status fault carries a number. The std::string makes this a comparison of
        // contents; two char pointers would be compared by address.
        fault(f.call, f.kind, f.kind == std::string("status") ? 500 : 0);
        Conn conn{connect()};
        ISDSecurityDocument* doc = nullptr;
        EXPECT_EQ(SDCreateDocumentOfFile(conn.p, wpath("new.xlsx").c_str(), &perms, &doc), f.expected);
        EXPECT_EQ(doc != nullptr, f.handedOut);
        // Ownership follows the pointer and not the result code: whenever a document comes back,
        // the caller has to close it, and its id shows that it was registered.
        if (doc) {
            EXPECT_GT(doc->GetDocId(), 0);
            SDCloseDocument(doc);
        }
        cloud_.clearFaults();
    }
    // The stream form registers the same way.
    Conn conn{connect()};
    ISDSecurityDocument* doc = nullptr;
    // The -1 leaves the type open and the bytes carry no format, so type 2 below has to come from
    // the name "deck.pptx".
    ASSERT_EQ(SDCreateDocumentOfStream(conn.p, plainStream("slides").get(), u"deck.pptx", -1, nullptr, &doc), SD_OK);
    EXPECT_EQ(doc->GetDocType(), 2);
    EXPECT_EQ(serviceDocument(doc->GetDocId())["name"].asString(), "deck.pptx");
    SDCloseDocument(doc);
}

}  // namespace

