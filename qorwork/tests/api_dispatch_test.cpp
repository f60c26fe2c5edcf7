// API dispatch and the two page-query handlers, driven without a browser.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <thread>

#include "platform/clock/clock.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/api/testing/kapitestbench.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/tests/test_support.h"

namespace {

// An API whose behaviour the test supplies; counts its calls.
class KTestApi : public KApiImpl {
public:
    using Body = std::function<void(KTestApi*, const QJsonObject&, int, qint64)>;
    // The body is taken by value and moved in, so a lambda passed here lives as long as the
    // object. What it captures by reference must outlive its last call.
    KTestApi(const QString& name, Body body) : KApiImpl(name), body_(std::move(body)) {}
    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        // Count and arguments are stored before the body runs, so a test can read them even if the
        // body never answers. Both are plain members without a lock.
        ++calls;
        lastArgs = args;
        body_(this, args, browserId, queryId);
    }
    int calls = 0;
    QJsonObject lastArgs;

private:
    Body body_;
};

// Err and result are captured by value, so the object can answer long after the caller's variables
// are gone. The answer is given inside Call itself, on the calling thread.
KTestApi* answering(const QString& name, int err, const QJsonObject& result) {
    return new KTestApi(name, [err, result](KTestApi* api, const QJsonObject&, int b, qint64 q) {
        api->CallbackResult(b, q, err, result);
    });
}

// Text that is empty, broken or not a JSON object gives an empty object, so a comparison fails
// instead of crashing. The listener test relies on this for empty answers.
QJsonObject parse(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

TEST(ApiResultCodes, NamesOfEveryCode) {
    const std::pair<int, const char*> rows[] = {
        {1, "S_API_FALSE"},
        {-9999, "E_API_UNKNOWN"},
        {-3, "E_API_SERVER_CONFIG_ERROR"},
        {-2, "E_API_INVALIDARGS"},
        {-1, "E_API_NOTIMPL"},
        {1001, "E_API_SYNC_ServiceNotAvailable"},
        {1002, "E_API_SYNC_ServiceTimeout"},
        {1003, "E_API_SYNC_ServiceBusy"},
        {2001, "E_API_DOWNLOADS_IDNotExist"},
        {2101, "E_API_SDS_FileNameTooLong"},
        {2102, "E_API_SDS_WriteBase64ToFileFailed"},
        {2103, "E_API_SDS_ReadBase64FromFileFailed"},
        {3001, "E_API_SETTINGS_UnsupportedLanguage"},
        {4001, "E_API_EXTENSIONS_ORLA_DesFuncNotResolved"},
        {4002, "E_API_EXTENSIONS_ORLA_DesFuncEncryptFailed"},
        {5002, "E_API_NIMBOKIT_InitFailed"},
        {5003, "E_API_NIMBOKIT_ParamMissing"},
        {5004, "E_API_NIMBOKIT_InvalidTaskId"},
        {5005, "E_API_NIMBOKIT_InvalidTaskType"},
        {5006, "E_API_NIMBOKIT_InvalidTaskStatus"},
    };
    for (const auto& row : rows) EXPECT_EQ(KApiImpl::ErrorName(row.first), row.second) << row.first;
    // Codes outside the table give an empty string, not a fallback name. 2 and -4 sit next to
    // listed codes, 5001 falls just before 5002, and the cast turns the hex value into a negative
    // int, -2147467259.
    for (int other : {0, 4100, 5001, -4, 2, int(0x80004005)}) EXPECT_EQ(KApiImpl::ErrorName(other), "") << other;
}

TEST(ApiResultCodes, ConcurrentFirstUseSeesTheWholeTable) {
    std::vector<std::thread> threads;
    // Threads only count mismatches here; the check itself is made once, on the test's own thread.
    // The counter is atomic because eight threads may raise it together.
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (KApiImpl::ErrorName(5006) != "E_API_NIMBOKIT_InvalidTaskStatus") ++wrong;
        });
    }
    // Joining comes before the read of the counter, and before the locals captured by reference go
    // out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

struct ReplyCase {
    const char* what;
    int err;
    QJsonObject result;
    QJsonObject expected;
};

// For err 0 the reply is the API's keys plus err, with no msg. For any other tested code msg is
// set from ErrorName and overrides the API's own: with 1002, "mine" becomes
// "E_API_SYNC_ServiceTimeout" while k stays 1.
TEST(CallbackResult, AddsErrAndMsgToTheApisKeys) {
    const ReplyCase cases[] = {
        {"success without a result", 0, {}, {{"err", 0}}},
        {"success keeps the API's keys, no msg", 0, {{"path", "/x"}}, {{"err", 0}, {"path", "/x"}}},
        {"named code replaces the API's msg", 1002, {{"msg", "mine"}, {"k", 1}},
         {{"err", 1002}, {"msg", "E_API_SYNC_ServiceTimeout"}, {"k", 1}}},
        {"unnamed code: empty msg plus own keys", 4100, {{"hook", "AfterLogin"}},
         {{"err", 4100}, {"msg", ""}, {"hook", "AfterLogin"}}},
        {"cancelled dialog", 1, {}, {{"err", 1}, {"msg", "S_API_FALSE"}}},
    };
    for (const ReplyCase& c : cases) {
        // A fresh bench per row is needed because every row registers the same name, and a proxy
        // refuses a second object under a name it already has.
        KApiTestBench bench;
        bench.Proxy().Register(answering("group.api", c.err, c.result));
        KApiTestBench::Reply reply = bench.Invoke("group.api", {});
        ASSERT_TRUE(reply.answered) << c.what;
        // A nonzero err still arrives as a successful answer at query level. Only requests that
        // are refused before reaching an API fail there, so a page must look at err as well.
        EXPECT_TRUE(reply.answer.ok) << c.what;
        EXPECT_EQ(reply.json, c.expected) << c.what << ": " << reply.answer.text.toStdString();
    }
}

TEST(CallbackResult, ArgumentsReachTheApiAndAnswersMayComeFromAnotherThread) {
    KApiTestBench bench;
    std::thread worker;
    auto* api = new KTestApi("sync.getSync", [&worker](KTestApi* self, const QJsonObject& args, int b, qint64 q) {
        // The arguments are copied into the thread, since the reference passed to Call may be gone
        // by the time the thread runs.
        worker = std::thread([self, args, b, q] { self->CallbackResult(b, q, 0, {{"echo", args.value("x")}}); });
    });
    bench.Proxy().Register(api);
    KApiTestBench::Reply reply = bench.Invoke("sync.getSync", {{"x", 42}}, 7);
    // The join must precede the assertions: a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable terminates the process. If the API was never called there is
    // no thread to join.
    if (worker.joinable()) worker.join();
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(reply.json, QJsonObject({{"err", 0}, {"echo", 42}}));
    EXPECT_EQ(api->lastArgs, QJsonObject({{"x", 42}}));
    EXPECT_EQ(bench.InvokeHandler().PendingCount(), 0);
}

// A null request stands for the deeply nested text, which is built in the loop. The persistent
// flag is part of each case because invoke is accepted only as a one-shot query and addListener
// only as a persistent one.
struct BadRequest {
    const char* what;
    const char* request;
    bool persistent;
    int code;
    const char* message;
};

TEST(InvokeHandler, BadRequestsFailWithoutReachingAnApi) {
    const BadRequest cases[] = {
        {"name without argument object", R"({"query":"invoke","args":["sync.getSync"]})", false, -1,
         "Invalid args: need 1 string type name & 1 obj type args"},
        {"name not a string", R"({"query":"invoke","args":[1,{}]})", false, -1,
         "Invalid args: need 1 string type name & 1 obj type args"},
        {"arguments not an object", R"({"query":"invoke","args":["sync.getSync",[]]})", false, -1,
         "Invalid args: need 1 string type name & 1 obj type args"},
        {"args missing", R"({"query":"invoke"})", false, -1, "Invalid args: need 1 string type name & 1 obj type args"},
        {"unknown API", R"({"query":"invoke","args":["no.such",{}]})", false, -1, "Invalid args: Api not found : no.such"},
        {"empty name", R"({"query":"invoke","args":["",{}]})", false, -1, "Invalid args: Api not found : "},
        {"not JSON", "{\"query\":", false, -1, "Unhandled query"},
        {"JSON but not an object", R"(["invoke"])", false, -1, "Unhandled query"},
        {"query not a string", R"({"query":5})", false, -1, "Unhandled query"},
        {"other query", R"({"query":"open","args":[]})", false, -1, "Unhandled query"},
        {"persistent invoke", R"({"query":"invoke","args":["sync.getSync",{}]})", true, -1, "Unhandled query"},
        {"listener sent as one-shot", R"({"query":"addListener","args":["E"]})", false, -1, "Unhandled query"},
        {"listener without a name", R"({"query":"addListener","args":[]})", true, -1,
         "Invalid args: need 1 string type arg"},
        {"listener name not a string", R"({"query":"addListener","args":[3]})", true, -1,
         "Invalid args: need 1 string type arg"},
        {"listener empty name", R"({"query":"addListener","args":[""]})", true, -1,
         "Invalid args: event name is empty"},
        {"deeply nested", nullptr, false, -1, "Unhandled query"},
    };
    for (const BadRequest& c : cases) {
        KApiTestBench bench;
        auto* api = answering("sync.getSync", 0, {});
        bench.Proxy().Register(api);
        // The nested text is 100000 opening and 100000 closing brackets. It must be turned down
        // without exhausting the stack, and ends in the same failure as other input that is not a
        // JSON object.
        QString request = c.request ? QString::fromUtf8(c.request)
                                    : QString(100000, QLatin1Char('[')) + QString(100000, QLatin1Char(']'));
        auto query = bench.Send(request, c.persistent);
        // No event loop has run yet, so the failure has to be delivered during Send. A count of
        // exactly one also shows that the two handlers do not both answer.
        ASSERT_EQ(query->Count(), 1) << c.what << ": answered at once";
        KApiTestBench::Answer answer = query->Answers().first();
        EXPECT_FALSE(answer.ok) << c.what;
        EXPECT_EQ(answer.code, c.code) << c.what;
        EXPECT_EQ(answer.text, c.message) << c.what;
        // An API call could still be waiting in the event queue; running the queue first gives the
        // zero counts below their meaning.
        QCoreApplication::processEvents();
        EXPECT_EQ(api->calls, 0) << c.what;
        EXPECT_EQ(bench.InvokeHandler().PendingCount(), 0) << c.what;
        EXPECT_EQ(bench.ListenerHandler().ListenerCount(), 0) << c.what;
    }
}

TEST(InvokeHandler, ResultOfACancelledQueryIsDropped) {
    KApiTestBench bench;
    QMap<int, std::function<void()>> finish;  // by browser id
    // Instead of answering, the API stores a closure per browser, which lets the test choose when
    // each query finishes and put the cancel before it.
    bench.Proxy().Register(new KTestApi("slow.api", [&finish](KTestApi* api, const QJsonObject&, int b, qint64 q) {
        finish[b] = [api, b, q] { api->CallbackResult(b, q, 0, {}); };
    }));
    auto cancelled = bench.SendInvoke("slow.api", {}, 1);
    auto kept = bench.SendInvoke("slow.api", {}, 2);
    // SendInvoke may return before the API has been called, so the test waits until both closures
    // exist. Calling a missing map entry would invoke an empty function.
    ASSERT_TRUE(qorwork::testing::waitFor([&] { return finish.size() == 2; }));
    EXPECT_EQ(bench.InvokeHandler().PendingCount(), 2);
    bench.Cancel(*cancelled);
    EXPECT_EQ(bench.InvokeHandler().PendingCount(), 1);
    finish[1]();  // the API finishes after the page cancelled: nothing reaches the page
    EXPECT_EQ(cancelled->Count(), 0);
    EXPECT_EQ(kept->Count(), 0);
    // The late result for browser 1 must not remove the entry of browser 2, which is still waiting
    // for its own answer.
    EXPECT_EQ(bench.InvokeHandler().PendingCount(), 1);
    finish[2]();
    EXPECT_EQ(kept->Count(), 1);
    EXPECT_EQ(bench.InvokeHandler().PendingCount(), 0);
}

TEST(InvokeHandler, QueriesAreKeyedByBrowserAndQuery) {
    KApiTestBench bench;
    QVector<std::pair<int, qint64>> calls;
    // This API only records the call and never answers, so both queries stay pending until the
    // test answers them by hand.
    KTestApi* api = new KTestApi("k.api", [&calls](KTestApi*, const QJsonObject&, int b, qint64 q) {
        calls.push_back({b, q});
    });
    bench.Proxy().Register(api);
    auto a = bench.SendInvoke("k.api", {}, 1);
    auto b = bench.SendInvoke("k.api", {}, 2);
    ASSERT_TRUE(qorwork::testing::waitFor([&] { return calls.size() == 2; }));
    api->CallbackResult(2, b->id, 0, {{"who", "b"}});
    api->CallbackResult(2, b->id, 0, {{"who", "again"}});  // answered already: dropped
    // Browser 1 has a pending query, but not with this id, so the pair matches nothing. Matching
    // on the browser alone would answer a, and matching on the id alone would reach b.
    api->CallbackResult(1, b->id, 0, {{"who", "wrong browser"}});
    EXPECT_EQ(a->Count(), 0);
    ASSERT_EQ(b->Count(), 1);
    EXPECT_EQ(parse(b->Answers().first().text), QJsonObject({{"err", 0}, {"who", "b"}}));
}

TEST(ApiHandlerProxy, RegistrationAndLookup) {
    KApiHandlerProxy proxy;
    // The built-in APIs are registered first, so the checks below also show that a further name
    // can be added beside them.
    proxy.RegisterAll();
    EXPECT_TRUE(proxy.Register(answering("x.y", 0, {})));
    EXPECT_FALSE(proxy.Register(answering("x.y", 1, {}))) << "a name keeps its first object";
    EXPECT_FALSE(proxy.Register(nullptr));
    // Lookup needs the full name: the part before the dot finds nothing, and neither does an empty
    // name.
    EXPECT_TRUE(proxy.Find("x.y"));
    EXPECT_FALSE(proxy.Find("x"));
    EXPECT_FALSE(proxy.Find(""));
    proxy.InvokeApi("not.there", {}, 1, 1);  // no object: nothing happens
}

TEST(ListenerHandler, EventsReachTheirListeners) {
    KApiTestBench bench;
    auto first = bench.AddListener("DownloadUpdated", 1);
    auto second = bench.AddListener("DownloadUpdated", 1);
    auto other = bench.AddListener("DownloadUpdated", 2);
    auto tray = bench.AddListener("TrayActivate", 1);
    // The count is of listeners, not of event names: three share one event and the fourth has
    // another.
    EXPECT_EQ(bench.ListenerHandler().ListenerCount(), 4);
    for (const auto* q : {first.get(), second.get(), other.get(), tray.get()}) EXPECT_EQ(q->Count(), 0);

    QJsonObject doc{{"id", 3}};
    EXPECT_TRUE(bench.ListenerHandler().EmitEvent("DownloadUpdated", 1, &doc));
    // With a browser id, one listener is told even though that browser has two. Which one is left
    // open, so the test looks at the sum.
    EXPECT_EQ(first->Count() + second->Count(), 1) << "one listener of the browser";
    EXPECT_EQ(other->Count(), 0);

    EXPECT_TRUE(bench.ListenerHandler().EmitEvent("DownloadUpdated", -1, nullptr));
    // The sum goes from 1 to 3 because -1 reaches both listeners of browser 1, including the one
    // already told.
    EXPECT_EQ(first->Count() + second->Count(), 3) << "every listener for -1";
    EXPECT_EQ(other->Count(), 1);
    EXPECT_EQ(other->Answers().last().text, "") << "no document: empty text";
    EXPECT_TRUE(other->Answers().last().ok);

    EXPECT_FALSE(bench.ListenerHandler().EmitEvent("DownloadUpdated", 9, &doc)) << "no listener of browser 9";
    EXPECT_FALSE(bench.ListenerHandler().EmitEvent("HandleExit", -1, nullptr)) << "nobody listens";

    bench.Cancel(*tray);
    EXPECT_FALSE(bench.ListenerHandler().EmitEvent("TrayActivate", -1, nullptr));
    bench.Cancel(*other);
    EXPECT_FALSE(bench.ListenerHandler().EmitEvent("DownloadUpdated", 2, &doc));
    // Four were added and two cancelled, so first and second remain.
    EXPECT_EQ(bench.ListenerHandler().ListenerCount(), 2);
    // One of the two got the document first and gives 3. The other's first answer is the empty
    // text of the -1 event, which parses to an empty object and gives 0, so the sum is 3 whichever
    // was chosen.
    EXPECT_EQ(parse(first->Answers().first().text).value("id").toInt() +
                  parse(second->Answers().first().text).value("id").toInt(),
              3);
}

struct OriginCase {
    const char* url;
    bool allowed;
};

TEST(QueryOrigin, ServiceOriginsOnly) {
    // The main address is matched on scheme, host and port together: http on 8443 fails, and so
    // does https without the port, which means 443. Path and letter case of the host do not
    // matter.
    const QUrl main("https://work.example:8443/app/");
    // Portal entries carry no scheme, so http and https both match, on the default port unless the
    // entry names one. The empty entry must not match addresses without a host, such as
    // about:blank, and the entry with a slash matches nothing.
    const QStringList portal{"files.example", "docs.example:9443", "", "bad/host"};
    const OriginCase cases[] = {
        {"https://work.example:8443/other/page", true},
        {"https://WORK.example:8443", true},
        {"http://work.example:8443/", false},
        {"https://work.example/", false},
        {"https://work.example.evil:8443/", false},
        {"https://files.example/x", true},
        {"http://files.example/x", true},
        {"https://files.example:444/x", false},
        {"https://docs.example:9443/", true},
        {"https://docs.example/", false},
        {"https://bad/host", false},
        {"file:///etc/passwd", false},
        {"data:text/html,x", false},
        {"about:blank", false},
        {"", false},
    };
    for (const OriginCase& c : cases) {
        EXPECT_EQ(KConfigs::IsServiceOrigin(QUrl(c.url), main, portal), c.allowed) << c.url;
    }
}

TEST(QueryOrigin, ForeignFrameFailsAndReachesNoApi) {
    KApiTestBench bench;
    auto* api = answering("sync.getSync", 0, {});
    bench.Proxy().Register(api);
    auto onlyService = [](const QUrl& url) {
        return KConfigs::IsServiceOrigin(url, QUrl("https://bench.invalid/"), {});
    };
    bench.InvokeHandler().SetOriginFilter(onlyService);
    bench.ListenerHandler().SetOriginFilter(onlyService);
    // This call passes the filter and raises the API's count to 1, the value expected at the end.
    // The default of -5 keeps a reply without err from passing as 0.
    EXPECT_EQ(bench.Invoke("sync.getSync", {}).json.value("err").toInt(-5), 0) << "the service's own frame";

    qor::browser::Frame foreign{5, false, QUrl("https://evil.example")};
    const char* requests[] = {R"({"query":"invoke","args":["sync.getSync",{}]})",
                              R"({"query":"addListener","args":["TrayActivate"]})"};
    for (const char* request : requests) {
        auto query = std::make_shared<KApiTestBench::Query>();
        // The flag fits the kind of query, so the failure comes from the origin and not from a
        // one-shot or persistent mismatch.
        bool persistent = QString(request).contains("addListener");
        ASSERT_TRUE(bench.InvokeHandler().onQuery(1, foreign, 99, request, persistent, query));
        ASSERT_EQ(query->Count(), 1);
        EXPECT_FALSE(query->Answers().first().ok);
        EXPECT_EQ(query->Answers().first().code, -1);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(api->calls, 1);
    EXPECT_EQ(bench.InvokeHandler().PendingCount(), 0);
    EXPECT_EQ(bench.ListenerHandler().ListenerCount(), 0);
}

// A flood of refused queries writes a bounded number of lines, each naming the frame's
// origin only; a later minute starts with the count of the lines left out.
TEST(QueryOrigin, RefusalsAreLoggedByOriginAtABoundedRate) {
    qor::FakeClock clock;
    // The fake clock is put in place before the bench exists, so the minute moves only when the
    // test advances it.
    qor::ScopedClock useClock(clock);
    qorwork::testing::LogCapture log([](const QString& message) { return message.contains("[bridge]"); });
    KApiTestBench bench;
    bench.InvokeHandler().SetOriginFilter([](const QUrl&) { return false; });
    // The address carries a user, password, path, query and fragment. The exact comparison of the
    // log lines below proves that only scheme, host and port are written.
    const qor::browser::Frame foreign{5, true, QUrl("https://ann:pw@evil.example:8443/steal?token=abc#secret")};
    // A failed ASSERT in here leaves the lambda only, not the test. Each refused query must still
    // get its one answer, whether or not a line is logged for it.
    const auto refuse = [&](int times) {
        for (int i = 0; i < times; ++i) {
            auto query = std::make_shared<KApiTestBench::Query>();
            ASSERT_TRUE(bench.InvokeHandler().onQuery(1, foreign, i, R"({"query":"invoke","args":["a.b",{}]})", false, query));
            ASSERT_EQ(query->Count(), 1);
        }
    };
    refuse(767);
    const int limit = KQueryRouter::kRefusalLinesPerMinute;
    ASSERT_EQ(log.lines().size(), limit);
    for (const QString& line : log.lines()) {
        EXPECT_EQ(line, "[bridge] query refused for origin \"https://evil.example:8443\"");
    }
    clock.advance(std::chrono::seconds(59));
    refuse(1);
    EXPECT_EQ(log.lines().size(), limit) << "still the same minute";
    // Together the two steps make 60 seconds, at which point a new minute begins.
    clock.advance(std::chrono::seconds(1));
    refuse(1);
    // The first refusal of the new minute adds two lines: the summary, then its own.
    ASSERT_EQ(log.lines().size(), limit + 2);
    // The first minute saw 767 + 1 = 768 refusals, and 758 left out means 10 were logged. This
    // text has to change together with kRefusalLinesPerMinute.
    EXPECT_EQ(log.lines()[limit], "[bridge] 758 query refusals not logged");
}

}  // namespace
