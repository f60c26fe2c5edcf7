// Desktop notifications through the native API on a private X server: bubbles shown and
// closed by the page, and what happens to each reaching every page as
// "NotificationEvent".

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QPointer>

#include "platform/testing/test_env.h"
#include "qorwork/src/addons/notification/knotification.h"
#include "qorwork/src/api/kapinotification.h"
#include "qorwork/src/api/testing/kapitestbench.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/shell/kxnotificationbubble.h"
#include "qorwork/src/shell/kxnotificationmanager.h"
#include "qorwork/tests/test_support.h"

namespace {

using qorwork::testing::waitFor;

// Sends notification.show and notification.close through a page test bench and compares the events
// a listening page receives with an exact sequence. Calls reach service_ by way of the bench's
// proxy, and what it reports comes back to the listener kept in events_, so a test waits for a
// number of events before it reads the list. The second test uses no bubbles and feeds event
// numbers straight into the service.
class NotificationApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        KApiNotification::Register(&bench_.Proxy(), [this] { return &service_; });
        events_ = bench_.AddListener("NotificationEvent");
    }

    // The events the pages got, in order.
    QList<QJsonObject> events() const {
        QList<QJsonObject> out;
        for (const KApiTestBench::Answer& a : events_->Answers()) {
            out << QJsonDocument::fromJson(a.text.toUtf8()).object();
        }
        return out;
    }

    bool waitForEvents(int count) { return KApiTestBench::WaitFor(*events_, count); }

    // A call without an answer is recorded as a failure, but the test goes on with whatever json
    // the reply holds.
    QJsonObject invoke(const QString& name, const QJsonObject& args) {
        const KApiTestBench::Reply reply = bench_.Invoke(name, args);
        EXPECT_TRUE(reply.answered) << name.toStdString();
        return reply.json;
    }

    // Declared first because context_ takes its root folder from it; members are destroyed in
    // reverse, so the environment outlives the rest.
    qor::testing::ScopedTestEnv env_;
    KContext context_{QString::fromStdString(env_.root())};
    KApiTestBench bench_;
    KNotification service_;
    std::shared_ptr<KApiTestBench::Query> events_;
};

QJsonObject event(qint64 id, const char* type) { return QJsonObject{{"id", id}, {"type", type}}; }

TEST_F(NotificationApiTest, ShownClosedAndReplacedBubblesReachThePages) {
    EXPECT_EQ(invoke("notification.show", {{"id", 7}, {"tag", "t"}, {"title", "Hello"}, {"body", "World"}, {"icon", ""}}),
              (QJsonObject{{"err", 0}}));
    ASSERT_TRUE(waitForEvents(1));
    QPointer<KxNotificationBubble> first = service_.Manager()->Bubble(7);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());

    // A second notification closes the first before it shows.
    EXPECT_EQ(invoke("notification.show", {{"id", 8}, {"title", "Next"}})["err"].toInt(), 0);
    // Three in all: show of 7, then close of 7 and show of 8.
    ASSERT_TRUE(waitForEvents(3));
    EXPECT_EQ(invoke("notification.close", {{"id", 8}})["err"].toInt(), 0);
    ASSERT_TRUE(waitForEvents(4));
    // A close of a bubble that is gone does nothing.
    EXPECT_EQ(invoke("notification.close", {{"id", 8}})["err"].toInt(), 0);
    // The pointer turns null only when the bubble object is deleted, which may come later than its
    // close event.
    EXPECT_TRUE(waitFor([&] { return first.isNull(); }));
    // Lets a stray event from the repeated close arrive, so the exact list below would catch it.
    QCoreApplication::processEvents();
    EXPECT_EQ(events(), (QList<QJsonObject>{event(7, "show"), event(7, "close"), event(8, "show"),
                                            event(8, "close")}));
    EXPECT_EQ(service_.Manager()->Count(), 0);
}

TEST_F(NotificationApiTest, EventTypesByNumber) {
    // 2 and 3 have names; 9 and -1 have none, yet still reach the page with an empty type.
    service_.EmitEvent(3, 2);
    service_.EmitEvent(4, 3);
    service_.EmitEvent(5, 9);
    service_.EmitEvent(6, -1);
    ASSERT_TRUE(waitForEvents(4));
    EXPECT_EQ(events(), (QList<QJsonObject>{event(3, "click"), event(4, "error"), event(5, ""), event(6, "")}));
}

}  // namespace
