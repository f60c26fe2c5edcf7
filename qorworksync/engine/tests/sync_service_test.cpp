/*
 * Calls the sync service through its COM interface with a live SyncApplication behind it, and
 * checks what the calls leave in the settings, the registry, the state map, the notification
 * handler and the reference counts. A request travels as JSON text in a BSTR; its outcome is read
 * back from the application's settings or from the getters' JSON answers. The fixture gives the
 * application a session, a known user and one group, so its tests begin from the same state. Test
 * code touches the settings only under lockSettings(). The last test checks the path function
 * directly, without the fixture.
 */
#include "qorworksync/engine/sync_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "platform/com/bstr.h"
#include "platform/msgqueue/msgqueue.h"
#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/engine/sync_application.h"
#include "qorworksync/engine/tests/recording_handler.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/path_utils.h"

using namespace qorsync;

namespace {

using qor::BStr;
using qor::HRESULT;

// Settings as the tests compare them.
struct Effect {
    // Group ids joined with commas in ascending order, so adding 5 to a set holding 7 reads "5,7".
    std::string groups;
    bool enabled;
    std::string dataRoot;
    std::string sid;
    bool syncThreadRunning;  // restarted after a save
    bool operator==(const Effect& o) const {
        return groups == o.groups && enabled == o.enabled && dataRoot == o.dataRoot &&
               sid == o.sid && syncThreadRunning == o.syncThreadRunning;
    }
};

// Lets gtest print the fields when two effects differ; without it a failure would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Effect& e) {
    return os << "groups=" << e.groups << " enabled=" << e.enabled << " root=" << e.dataRoot
              << " sid=" << e.sid << " running=" << e.syncThreadRunning;
}

// Members are built in declaration order and destroyed in reverse, so env_ must stay above app_:
// the application then lives entirely inside the test environment.
class SyncServiceTest : public ::testing::Test {
protected:
    SyncServiceTest() {
        // A sync thread that only waits to be stopped.
        app_.setSyncThreadBody([](SyncApplication& app) {
            // A true result means the thread was asked to stop. When the hour passes first, the
            // loop simply waits again, so the thread counts as running until a test or the
            // application stops it.
            while (!app.waitUnlessStopped(std::chrono::hours(1))) {
            }
        });
        service_ = new SyncService(app_);
        // A new service starts with no references. This one belongs to the fixture and is why
        // later tests expect Release() to answer 1 after giving back an extra one.
        service_->AddRef();
        auto lock = app_.lockSettings();
        app_.settings().setSid("s1");
        // A non-zero user id is what lets changes be saved and the sync thread start; with 0 they
        // stay in memory.
        app_.settings().setUserId(42);
        app_.settings().addGroup(7);
    }
    // The destructor body runs before the members are destroyed, so the service lets go while app_
    // still exists.
    ~SyncServiceTest() override { service_->Release(); }

    // Takes the settings lock itself, so tests call it after their own lock blocks have closed.
    Effect effect() {
        auto lock = app_.lockSettings();
        return {qor::u8(groupIdsToText(app_.settings().groups())), app_.settings().enabled(),
                qor::u8(app_.settings().dataRoot()), app_.settings().sessionId(),
                app_.syncThreadRunning()};
    }

    // Checks the result with EXPECT rather than ASSERT, so the caller's comparison of the text
    // still runs after a failed call. The BStr owns the returned string and frees it on return.
    std::string get(HRESULT (ISyncService::*method)(qor::BSTR*)) {
        BStr out;
        EXPECT_EQ((service_->*method)(out.put()), qor::S_OK);
        return qor::u8(out.view());
    }

    qor::testing::ScopedTestEnv env_;
    SyncApplication app_;
    SyncService* service_ = nullptr;
};

TEST_F(SyncServiceTest, SettersTranslateJsonIntoSettings) {
    using Setter = HRESULT (ISyncService::*)(qor::BSTR);
    const Setter add = &ISyncService::AddSyncGroup;
    const Setter remove = &ISyncService::RemoveSyncGroup;
    const Setter setSync = &ISyncService::SetSync;
    const Setter setLocation = &ISyncService::SetSyncLocation;
    const Setter session = &ISyncService::OnSessionChange;
    struct Case {
        const char* name;
        Setter method;
        const char16_t* request;
        Effect expected;
        HRESULT result = qor::S_OK;  // a request refused is an error to the caller
    };
    // The state the reset below produces. The thread is stopped there and not started again, so
    // syncThreadRunning is true in an expected effect exactly when the setter itself restarted it.
    const Effect unchanged{"7", true, "", "s1", false};
    const HRESULT refused = kSyncInvalidArguments;
    // 9007199254740993 is 2^53 + 1, which a double would round to ...992, so that case fails if
    // ids pass through floating point. Adding the group already present still restarts the thread,
    // while setting sync to its current value does not. A session request without its member is
    // accepted and ends the session, unlike the other setters, which refuse and change nothing.
    const Case cases[] = {
        {"add group", add, u"{\"groupid\": 5}", {"5,7", true, "", "s1", true}},
        {"add present group saves again", add, u"{\"groupid\": 7}", {"7", true, "", "s1", true}},
        {"add 64-bit group", add, u"{\"groupid\": 9007199254740993}",
         {"7,9007199254740993", true, "", "s1", true}},
        {"add group 0 when asked", add, u"{\"groupid\": 0}", {"0,7", true, "", "s1", true}},
        {"add: not JSON", add, u"groupid=5", unchanged, refused},
        {"add: member missing", add, u"{}", unchanged, refused},
        {"add: text id", add, u"{\"groupid\": \"5\"}", unchanged, refused},
        {"add: fractional id", add, u"{\"groupid\": 5.5}", unchanged, refused},
        {"add: array", add, u"[5]", unchanged, refused},
        {"add: null text", add, nullptr, unchanged, refused},
        {"remove group", remove, u"{\"groupid\": 7}", {"", true, "", "s1", true}},
        {"remove: not JSON", remove, u"{\"groupid\": 7", unchanged, refused},
        {"disable sync", setSync, u"{\"sync\": false}", {"7", false, "", "s1", false}},
        {"enable sync again: same value", setSync, u"{\"sync\": true}", unchanged},
        {"set sync: not JSON", setSync, u"off", unchanged, refused},
        {"set sync: member missing", setSync, u"{\"enabled\": false}", unchanged, refused},
        {"set sync: number", setSync, u"{\"sync\": 0}", unchanged, refused},
        {"set sync: junk", setSync, u"{\"sync\": \"junk\"}", unchanged, refused},
        {"location gets the default name", setLocation, u"{\"path\": \"/d/x/\"}",
         {"7", true, "/d/x/同步目录", "s1", true}},
        {"location already named", setLocation, u"{\"path\": \"/d//x/同步目录/\"}",
         {"7", true, "/d/x/同步目录", "s1", true}},
        {"location at the root", setLocation, u"{\"path\": \"/\"}",
         {"7", true, "/同步目录", "s1", true}},
        {"location empty", setLocation, u"{\"path\": \"\"}", unchanged, refused},
        {"location relative", setLocation, u"{\"path\": \"d/x\"}", unchanged, refused},
        {"location relative to here", setLocation, u"{\"path\": \"./x\"}", unchanged, refused},
        {"location above here", setLocation, u"{\"path\": \"../x\"}", unchanged, refused},
        {"location under a tilde", setLocation, u"{\"path\": \"~/Sync\"}", unchanged, refused},
        {"location: not JSON", setLocation, u"/d/x", unchanged, refused},
        {"location: a number", setLocation, u"{\"path\": 123}", unchanged, refused},
        {"location: member missing", setLocation, u"{}", unchanged, refused},
        {"session changes", session, u"{\"sid\": \"s2\"}", {"7", true, "", "s2", false}},
        {"session ends", session, u"{\"sid\": \"\"}", {"7", true, "", "", false}},
        {"session: member missing", session, u"{}", {"7", true, "", "", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto lock = app_.lockSettings();
            // With sync disabled, the restart below only stops the running thread and starts no
            // new one. A thread left over from the case before would make syncThreadRunning true
            // for a setter that never restarted it.
            app_.settings().setEnabled(false);
        }
        ASSERT_EQ(app_.restartSyncThread(), kSyncOk);  // stops the thread of the case before
        {
            auto lock = app_.lockSettings();
            app_.settings().setSid("s1");
            app_.settings().setUserId(42);
            // Loops over a copy, because removeGroup changes the set and would invalidate an
            // iterator into it.
            for (int64_t id : std::set<int64_t>(app_.settings().groups())) app_.settings().removeGroup(id);
            app_.settings().addGroup(7);
            app_.settings().setEnabled(true);
            app_.settings().setDataRoot({});
        }
        BStr request;
        // For the null case the BStr stays unset, so the method receives a null pointer and not an
        // empty string.
        if (c.request) request = BStr(c.request);
        EXPECT_EQ((service_->*c.method)(request.get()), c.result);
        EXPECT_EQ(effect(), c.expected);
    }
}

TEST_F(SyncServiceTest, ChangesBeforeTheUserIsKnownStayInMemory) {
    {
        auto lock = app_.lockSettings();
        // User id 0 stands for a user not yet known.
        app_.settings().setUserId(0);
    }
    BStr request(u"{\"groupid\": 5}");
    service_->AddSyncGroup(request.get());
    EXPECT_EQ(effect(), (Effect{"5,7", true, "", "s1", false}));
    // Zero is success, so any other value means the key could not be opened: the add above wrote
    // nothing, not even the parent key.
    EXPECT_NE(qor::reg::openKey(qor::reg::Hive::CurrentUser, AppSettings::kKeyPath), 0);

    {
        auto lock = app_.lockSettings();
        app_.settings().setUserId(42);
    }
    // Group 5 is already in memory, but adding it again saves the whole set. With the user now
    // known, the profile receives both 5 and 7.
    service_->AddSyncGroup(request.get());
    std::string groups;
    ASSERT_EQ(qor::reg::getString(qor::reg::Hive::CurrentUser,
                                  std::string(AppSettings::kKeyPath) + "\\profiles\\42", "groups",
                                  &groups),
              0);
    EXPECT_EQ(groups, "5,7");
}

TEST_F(SyncServiceTest, GettersAnswerCompactJson) {
    {
        auto lock = app_.lockSettings();
        app_.settings().removeGroup(7);
        // Nothing has been stored yet, so loading leaves the defaults the next answers show: sync
        // on, no groups, and the folder under the home directory.
        app_.settings().load();
    }
    const std::string home = env_.home();
    EXPECT_EQ(get(&ISyncService::GetSyncLocation),
              "{\"default\":true,\"err\":0,\"path\":\"" + home + "/同步目录\"}\n");
    EXPECT_EQ(get(&ISyncService::GetSyncGroups), "{\"err\":0,\"groupids\":[]}\n");
    // Texts are compared byte for byte. This answer has a space after the colon and no final
    // newline, unlike the other two getters, so moving it to their JSON writer would change what
    // clients receive.
    EXPECT_EQ(get(&ISyncService::GetSync), "{\"sync\": true}");

    BStr location(u"{\"path\": \"/data/mine\"}");
    service_->SetSyncLocation(location.get());
    // Added out of order on purpose: the answer below lists them ascending, as [1,20,30].
    for (int64_t id : {30, 1, 20}) {
        BStr request(qor::u16("{\"groupid\": " + std::to_string(id) + "}"));
        service_->AddSyncGroup(request.get());
    }
    BStr off(u"{\"sync\": false}");
    service_->SetSync(off.get());
    EXPECT_EQ(get(&ISyncService::GetSyncLocation),
              "{\"default\":false,\"err\":0,\"path\":\"/data/mine/同步目录\"}\n");
    EXPECT_EQ(get(&ISyncService::GetSyncGroups), "{\"err\":0,\"groupids\":[1,20,30]}\n");
    EXPECT_EQ(get(&ISyncService::GetSync), "{\"sync\": false}");
    // A null out pointer is accepted and still answers S_OK.
    EXPECT_EQ(service_->GetSync(nullptr), qor::S_OK);
    EXPECT_EQ(service_->IsAlive(), qor::S_OK);

    BStr history(u"x");
    BStr path(u"/data/mine/同步目录/g/a.txt");
    // The history call succeeds with a null string, even for a path inside the data root.
    EXPECT_EQ(service_->GetFileHistory(path.get(), history.put()), qor::S_OK);
    EXPECT_TRUE(history.isNull());
}

// A new session's user is named by the sync thread later; until then the settings are
// not that user's profile. The getters wait for it and answer with it, answer an error
// (and no text) when it does not come in time, and answer at once without a session.
TEST_F(SyncServiceTest, GettersWaitForTheProfileOfTheSessionsUser) {
    {
        auto lock = app_.lockSettings();
        app_.settings().removeGroup(7);  // the fixture's, not the stored profile's
    }
    // The profile is written straight to the registry, past the settings object, so the answers in
    // the table can only come from loading it after the user is named.
    const std::string profile = std::string(AppSettings::kKeyPath) + "\\profiles\\42";
    for (const auto& [name, text] : {std::pair<const char*, std::string>{"groups", "5,6"},
                                     {"enabled", "false"},
                                     {"dataRoot", "/data/ann/同步目录"}}) {
        ASSERT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, std::string_view(profile), name, text),
                  qor::reg::kErrorSuccess);
    }
    using Getter = HRESULT (ISyncService::*)(qor::BSTR*);
    const struct {
        const char* name;
        Getter getter;
        const char* profileAnswer;
    } getters[] = {
        {"groups", &ISyncService::GetSyncGroups, "{\"err\":0,\"groupids\":[5,6]}\n"},
        {"location", &ISyncService::GetSyncLocation, "{\"default\":false,\"err\":0,\"path\":\"/data/ann/同步目录\"}\n"},
        {"sync", &ISyncService::GetSync, "{\"sync\": false}"},
    };
    for (const auto& g : getters) {
        SCOPED_TRACE(g.name);
        // The round before ended with user 42 known. A different session id for each getter makes
        // the user unknown again; otherwise the getter would answer at once and the wait would go
        // untested.
        app_.setSid("s-" + std::string(g.name));  // a new session: its user is not known
        {
            // The full profile wait passes on the fake clock. It is in place only for this block,
            // because the thread below needs real time.
            qor::FakeClock clock;
            qor::ScopedClock scoped(clock);
            const qor::SteadyTime start = clock.steadyNow();
            BStr out;
            EXPECT_EQ((service_->*g.getter)(out.put()), kSyncNetworkError);
            EXPECT_TRUE(out.isNull());
            EXPECT_GE(clock.steadyNow() - start, SyncApplication::kProfileWait) << "it waited first";
        }
        // The sync thread names the user while the getter waits.
        std::thread syncThread([&] {
            // The pause lets the getter start waiting first, though the answer is the same if the
            // user is named earlier. It must stay shorter than kProfileWait, or the getter gives
            // up with an error.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Goes through the application and not the settings object: after this call the
            // waiting getter answers from user 42's stored profile.
            app_.setUserId(42);
        });
        EXPECT_EQ(get(g.getter), g.profileAnswer);
        // The thread must be joined before it goes out of scope, or std::thread ends the program.
        // get() records failures without returning from the test, so this line is still reached.
        syncThread.join();
    }
    app_.setSid("");
    BStr out;
    EXPECT_EQ(service_->GetSyncGroups(out.put()), qor::S_OK) << "no session: no profile to wait for";
}

TEST_F(SyncServiceTest, SyncStateNeedsASessionAndAPathInsideTheRoot) {
    ASSERT_TRUE(app_.stateMap().open());
    // Emptied after opening, so the unknown case below depends only on the two entries set here.
    app_.stateMap().clear();
    {
        auto lock = app_.lockSettings();
        app_.settings().setDataRoot(u"/r/同步目录");
    }
    app_.setSyncState(u"/r/同步目录", State_Sync);
    app_.setSyncState(u"/r/同步目录/g", State_Conflict);
    struct Case {
        const char* sid;
        const char16_t* path;
        uint32_t expected;
    };
    // A path outside the root, or any path without a session, reads as not synced; a path inside
    // the root with no entry reads as unknown. "/r/同步" is a leading part of the root's text but
    // lies outside it. The empty session hides the conflict state that the first case finds for
    // the same path.
    const Case cases[] = {
        {"s1", u"/r/同步目录/g", State_Conflict},
        {"s1", u"/r/同步目录", State_Sync},  // exactly as long as the root
        {"s1", u"/r/同步", kStateNotSynced},
        {"s1", u"/r/同步目录/unknown", kStateUnknown},
        {"", u"/r/同步目录/g", kStateNotSynced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qor::u8(c.path) + " sid=" + c.sid);
        {
            auto lock = app_.lockSettings();
            app_.settings().setSid(c.sid);
        }
        BStr path(c.path);
        // An arbitrary start value, so the expected state has to be written by the call.
        uint32_t state = 12345;
        EXPECT_EQ(service_->GetSyncState(path.get(), &state), qor::S_OK);
        EXPECT_EQ(state, c.expected);
    }
    EXPECT_EQ(service_->GetSyncState(nullptr, nullptr), qor::S_OK);
}

TEST_F(SyncServiceTest, NotifyHandlerIsHeldByTheObjectAndTheApplication) {
    // The handlers live on the stack, so their reference count is only a number to check: reaching
    // 0 must not delete them, and their messages are still read afterwards.
    RecordingHandler first;
    RecordingHandler second;
    ASSERT_EQ(service_->SetNotifyHandler(&first), qor::S_OK);
    // One reference is held by the service object and one by the application.
    EXPECT_EQ(first.refs, 2u);
    app_.showBubbleMessage(u"t", u"m", u"p");
    app_.showBubbleMessage(nullptr, u"only message", nullptr);
    // Null fields are left out of the JSON, and a bubble without a message does not reach the
    // handler at all, so three calls record two messages.
    app_.showBubbleMessage(nullptr, nullptr, u"p");
    EXPECT_EQ(first.messages, (std::vector<std::string>{
                                  "{\"message\":\"m\",\"path\":\"p\",\"title\":\"t\"}\n",
                                  "{\"message\":\"only message\"}\n"}));

    // A second client's object replaces the application's handler.
    auto* other = new SyncService(app_);
    other->AddRef();
    ASSERT_EQ(other->SetNotifyHandler(&second), qor::S_OK);
    // The application switched to the second handler and dropped its reference to the first; the
    // remaining one belongs to service_.
    EXPECT_EQ(first.refs, 1u);
    app_.showBubbleMessage(SyncApplication::kBubbleTitle, u"正在同步文件", nullptr);
    EXPECT_EQ(second.messages,
              (std::vector<std::string>{"{\"message\":\"正在同步文件\",\"title\":\"Qor 云文档\"}\n"}));
    EXPECT_EQ(first.messages.size(), 2u);

    // Releasing an object releases its own reference; clearing drops the application's.
    other->Release();
    EXPECT_EQ(second.refs, 1u);
    // service_ never held the second handler, yet clearing through it also empties the
    // application's slot. That takes second from 1 to 0, while first loses the reference service_
    // kept.
    ASSERT_EQ(service_->SetNotifyHandler(nullptr), qor::S_OK);
    EXPECT_EQ(first.refs, 0u);
    EXPECT_EQ(second.refs, 0u);
    app_.showBubbleMessage(u"t", u"m", nullptr);
    EXPECT_EQ(second.messages.size(), 1u);
}

TEST_F(SyncServiceTest, HandlerReplacedDuringItsBubbleOutlivesTheCall) {
    // While the engine waits for a bubble's reply it serves other calls; the client may
    // drop the very handler being called.
    RecordingHandler handler;
    // Starts at 0, so the check after the bubble also fails if onShow never ran.
    uint32_t refsAfterReplace = 0;
    handler.onShow = [&] {
        // Drops the references of both the service and the application in the middle of the call.
        service_->SetNotifyHandler(nullptr);
        refsAfterReplace = handler.refs;
    };
    ASSERT_EQ(service_->SetNotifyHandler(&handler), qor::S_OK);
    app_.showBubbleMessage(u"t", u"m", nullptr);
    EXPECT_EQ(handler.messages.size(), 1u);
    // Both holders have let go by then, so what is left is the reference the application takes for
    // the duration of the bubble. Without it a heap-allocated handler would be destroyed while its
    // own method runs.
    EXPECT_GE(refsAfterReplace, 1u);
    EXPECT_EQ(handler.refs, 0u);
}

TEST_F(SyncServiceTest, OnExitClearsTheSessionAndAsksToExit) {
    ASSERT_TRUE(app_.stateMap().open());
    {
        auto lock = app_.lockSettings();
        app_.settings().setDataRoot(u"/r");
    }
    app_.setSyncState(u"/r/g", State_Sync);
    // Confirms the entry exists first; otherwise the unknown state after OnExit would prove
    // nothing.
    ASSERT_EQ(app_.stateMap().get(u"/r/g"), State_Sync);
    EXPECT_EQ(service_->OnExit(), qor::S_OK);
    EXPECT_TRUE(app_.exitRequested());
    EXPECT_EQ(effect().sid, "");
    EXPECT_EQ(app_.stateMap().get(u"/r/g"), kStateUnknown);
}

TEST_F(SyncServiceTest, QueryInterfaceAnswersOnlyTheServiceInterface) {
    // Points at itself to be non-null, so the null check below shows that a refused query clears
    // the pointer.
    void* out = &out;
    EXPECT_EQ(service_->QueryInterface(IID_ISyncNotifyHandler, &out), qor::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    for (const qor::IID& iid : {qor::IID_IUnknown, IID_ISyncService}) {
        ASSERT_EQ(service_->QueryInterface(iid, &out), qor::S_OK);
        EXPECT_EQ(out, static_cast<ISyncService*>(service_));
        // The successful query added a reference that the caller must give back; the fixture's own
        // remains.
        EXPECT_EQ(service_->Release(), 1u);
    }
}

TEST_F(SyncServiceTest, ClassFactoryCreatesServicesAndCountsLocks) {
    auto* factory = new ClassFactory;
    factory->AddRef();
    void* out = &out;
    qor::IUnknown* outer = service_;
    // A non-null outer object asks for aggregation, which is refused before the interface id
    // matters.
    EXPECT_EQ(factory->CreateInstance(outer, IID_ISyncService, &out), qor::CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ISyncNotifyHandler, &out), qor::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISyncService, &out), qor::S_OK);
    auto* created = static_cast<ISyncService*>(out);
    EXPECT_EQ(created->IsAlive(), qor::S_OK);
    // The creator's reference is the only one, so this release destroys the service.
    EXPECT_EQ(created->Release(), 0u);
    ASSERT_EQ(factory->QueryInterface(qor::IID_IClassFactory, &out), qor::S_OK);
    EXPECT_EQ(factory->Release(), 1u);

    // Only the unlock that takes the count from 1 to 0 posts the quit message.
    qor::MessageQueue& queue = qor::MessageQueue::current();
    qor::Message msg;
    // The count must start at 0 here. It then goes 1, 2, 1 without a message, and the fourth call
    // brings it to 0 and posts the quit.
    factory->LockServer(true);
    factory->LockServer(true);
    factory->LockServer(false);
    EXPECT_FALSE(queue.peek(msg));
    factory->LockServer(false);
    // A successful peek also takes the message off the queue, so the later peek would see a second
    // quit message if there were one.
    ASSERT_TRUE(queue.peek(msg));
    EXPECT_EQ(msg.id, qor::kQuitMessage);
    EXPECT_EQ(serverLockCount(), 0);
    // An unlock without a matching lock takes the count to -1 and posts nothing.
    factory->LockServer(false);
    EXPECT_FALSE(queue.peek(msg));
    EXPECT_EQ(serverLockCount(), -1);
    factory->Release();
}

TEST(SyncLocationTest, RequestPathsBecomeTheDefaultFolder) {
    // The folder name is appended unless the last component already equals it exactly, so "同步目录x"
    // still gets a subfolder. Repeated and trailing slashes collapse, the root gains no double
    // slash, and an empty path stays empty.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"/home/u/同步目录/", u"/home/u/同步目录"},
        {u"/home/u/同步目录", u"/home/u/同步目录"},
        {u"/home/u/docs", u"/home/u/docs/同步目录"},
        {u"/home//u///docs//", u"/home/u/docs/同步目录"},
        {u"/", u"/同步目录"},
        {u"/home/u/同步目录x", u"/home/u/同步目录x/同步目录"},
        {u"", u""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(qor::u8(syncLocationFromRequest(in)), qor::u8(out)) << qor::u8(in);
    }
}

}  // namespace
