// Notification bubbles on a private X server: layout and place, page texts shown
// literally and ended with "…" where they do not fit, one bubble at a time, the auto-close timer (fired as a fake clock would),
// the mouse resting on a bubble, clicks and closes.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>

#include <tuple>

#include "platform/testing/test_env.h"
#include "qorwork/src/shell/kxnotificationbubble.h"
#include "qorwork/src/shell/kxnotificationmanager.h"
#include "qorwork/tests/test_support.h"
#include "qorwork/tests/x_support.h"

namespace {

using qorwork::testing::waitFor;
using qorwork::testing::xClick;
using Event = QPair<long, int>;

// Each test gets a new manager and an empty event log. The log keeps arrival order, so comparing
// whole lists checks both which events came and in what sequence: type 0 is a bubble shown, 1
// closed, 2 clicked.
class BubbleTest : public ::testing::Test {
protected:
    void SetUp() override {
        connect();
    }
    void connect() {
        QObject::connect(&manager_, &KxNotificationManager::notificationEvent,
                         [this](long id, int type) { events_ << Event(id, type); });
    }
    // Shows a notification (no network here: the default avatar) and waits until it is on screen.
    KxNotificationBubble* show(long id, const QString& title = "t", const QString& body = "b") {
        // The bubble exists as soon as Show returns but is not visible yet, so its pointer can be
        // fetched at once and then waited on. The wait needs both the visible window and its type
        // 0 event. Since events_ is not cleared here, an id already shown in the same test would
        // satisfy the event half early; use a new id for each call.
        manager_.Show(id, "tag", title, body, QString());
        KxNotificationBubble* bubble = manager_.Bubble(id);
        if (!bubble || !waitFor([&] { return bubble->isVisible() && events_.contains(Event(id, 0)); })) return nullptr;
        return bubble;
    }
    // Emits the timer's signal by name, because QTimer::timeout cannot be emitted directly from
    // outside the class. Handlers on this thread run before the call returns. The ASSERT leaves
    // only this helper, not the calling test.
    static void fireCloseTimer(KxNotificationBubble* bubble) {
        ASSERT_TRUE(bubble->CloseTimer().isActive());
        QMetaObject::invokeMethod(&bubble->CloseTimer(), "timeout");
    }

    qor::testing::ScopedTestEnv env_;
    KxNotificationManager manager_;
    QList<Event> events_;
};

TEST_F(BubbleTest, ShowsAtTheScreenCornerWithPageTextsAsPlainText) {
    KxNotificationBubble* bubble = show(1, "<b>Title</b>", "<img src=\"x\">body & <i>more</i>");
    ASSERT_NE(bubble, nullptr);
    EXPECT_EQ(bubble->size(), QSize(377, 97));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // QRect::right() is the last pixel inside, not one past it. With an area 1000 wide starting at
    // 0, right() is 999 and the bubble ends at 992, leaving pixels 993 to 999 free: a margin of 7.
    // The same holds for the bottom edge.
    EXPECT_EQ(bubble->geometry().right(), area.right() - 7);
    EXPECT_EQ(bubble->geometry().bottom(), area.bottom() - 7);
    EXPECT_TRUE(bubble->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(bubble->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(bubble->TitleLabel()->text(), "<b>Title</b>");
    // The text() check alone proves little, since a QLabel returns the same string when it renders
    // it as rich text. The format is what keeps the tags literal.
    EXPECT_EQ(bubble->TitleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(bubble->BodyLabel()->text(), "<img src=\"x\">body & <i>more</i>");
    EXPECT_EQ(bubble->BodyLabel()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(bubble->PictureLabel()->pixmap(Qt::ReturnByValue).isNull()) << "no picture URL: the default avatar";
    EXPECT_EQ(events_, (QList<Event>{{1, 0}}));
}

// What a label shows: every line within its width, every line within its height, the
// start of the page's text (white space aside), and "…" at its end exactly when some of
// the text is not shown.
TEST_F(BubbleTest, TextsThatDoNotFitEndWithAnEllipsis) {
    const QString words = QStringLiteral("The sync engine has finished bringing every group folder up to date, "
                                         "including the large design archive of last quarter and its drafts");
    // Neither this text nor the run of x below has spaces, so line breaking has to work inside a
    // run of characters too.
    const QString hanzi = QString::fromUtf8("同步目录中的所有文件已同步完毕，历史版本已保存到云端，可随时查看和恢复").repeated(3);
    const QString url = QStringLiteral("https://work.qorwork.example/mservice/") + QString(200, QLatin1Char('x'));
    struct Case {
        QString title, body;
        bool titleCut, bodyCut;
    };
    const Case cases[] = {
        {"Synced", "All files are synced.", false, false},
        {"Two lines", "first\nsecond", false, false},
        {words, words + words, true, true},
        {hanzi, hanzi, true, true},
        {url, url, true, true},
    };
    // A break in the label may replace a space or fall where the text had none, so white space is
    // dropped on both sides before comparing. "sync\nengine…" becomes "syncengine", which is a
    // prefix of the squeezed "sync engine has".
    const auto squeezed = [](QString text) {
        text.remove(QChar(0x2026));
        return text.remove(QRegularExpression(QStringLiteral("\\s")));
    };
    long id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.left(20).toStdString());
        // Each new id closes the previous case's bubble, so this pointer is good only within its
        // own pass.
        KxNotificationBubble* bubble = show(id++, c.title, c.body);
        ASSERT_NE(bubble, nullptr);
        for (const auto& [label, text, cut] : {std::make_tuple(bubble->TitleLabel(), c.title, c.titleCut),
                                               std::make_tuple(bubble->BodyLabel(), c.body, c.bodyCut)}) {
            const QString shown = label->text();
            const QStringList lines = shown.split(QLatin1Char('\n'));
            const QRect box = label->contentsRect();
            // Lines are split at the breaks stored in the label's text, so a long line left for
            // QLabel to wrap would fail the width check.
            for (const QString& line : lines) {
                EXPECT_LE(label->fontMetrics().horizontalAdvance(line), box.width()) << line.toStdString();
            }
            EXPECT_LE(lines.size() * label->fontMetrics().lineSpacing(), box.height()) << shown.toStdString();
            EXPECT_EQ(shown.endsWith(QChar(0x2026)), cut) << shown.toStdString();
            EXPECT_TRUE(squeezed(text).startsWith(squeezed(shown))) << shown.toStdString();
            if (!cut) {
                // The squeezed comparison ignores white space; this one makes sure that a text
                // that fits keeps its own, such as the line break in "first\nsecond".
                EXPECT_EQ(shown, text);
            }
        }
    }
}

TEST_F(BubbleTest, ANewNotificationClosesTheOpenOneFirst) {
    // The second show deletes this bubble, so it is held by a QPointer, which turns null instead
    // of dangling.
    QPointer<KxNotificationBubble> first = show(1);
    ASSERT_TRUE(first);
    KxNotificationBubble* second = show(2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(events_, (QList<Event>{{1, 0}, {1, 1}, {2, 0}})) << "the first closes before the second shows";
    EXPECT_EQ(manager_.Count(), 1);
    EXPECT_TRUE(waitFor([&] { return first.isNull(); })) << "a closed bubble is deleted";

    events_.clear();
    manager_.Close(99);
    EXPECT_TRUE(events_.isEmpty()) << "closing an unknown id does nothing";
    manager_.Close(2);
    EXPECT_EQ(events_, (QList<Event>{{2, 1}}));
    EXPECT_EQ(manager_.Count(), 0);
    manager_.Close(2);
    EXPECT_EQ(events_, (QList<Event>{{2, 1}})) << "a notification closes once";
}

TEST_F(BubbleTest, ClosedBeforeItsPictureArrivedItNeverShows) {
    // Calls the manager directly because show() would wait until the bubble is visible, and this
    // test has to close it before that.
    manager_.Show(5, "", "t", "b", QString());
    QPointer<KxNotificationBubble> bubble = manager_.Bubble(5);
    ASSERT_TRUE(bubble);
    manager_.Close(5);  // before the queued picture answer
    // A close is reported even for a bubble that was never shown, so a type 1 event can come
    // without a type 0 before it.
    EXPECT_EQ(events_, (QList<Event>{{5, 1}}));
    EXPECT_TRUE(waitFor([&] { return bubble.isNull(); }));
    // The next notification's picture answer is queued after the closed one's: once it
    // shows, the closed one's answer has come.
    ASSERT_NE(show(6), nullptr);
    EXPECT_EQ(events_, (QList<Event>{{5, 1}, {6, 0}})) << "no show after the close";
}

TEST_F(BubbleTest, TheCloseTimerRunsFifteenSecondsUnlessTheMouseRests) {
    KxNotificationBubble* bubble = show(1);
    ASSERT_NE(bubble, nullptr);
    QTimer& timer = bubble->CloseTimer();
    EXPECT_TRUE(timer.isActive());
    EXPECT_TRUE(timer.isSingleShot());
    EXPECT_EQ(timer.interval(), 15000);

    // The real pointer rests on the bubble, then leaves it.
    const QPoint inside = bubble->mapToGlobal(bubble->rect().center());
    {
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        // Screen -1 means the screen the pointer is on. Xlib buffers the request; closing the
        // display sends it.
        XTestFakeMotionEvent(d, -1, inside.x(), inside.y(), CurrentTime);
        XCloseDisplay(d);
    }
    EXPECT_TRUE(waitFor([&] { return !timer.isActive(); })) << "resting stops the timer";
    {
        Display* d = XOpenDisplay(nullptr);
        // The bubble sits in the bottom right corner, so a point near the top left is outside it.
        XTestFakeMotionEvent(d, -1, 5, 5, CurrentTime);
        XCloseDisplay(d);
    }
    ASSERT_TRUE(waitFor([&] { return timer.isActive(); })) << "leaving starts it again";
    // A timer that resumed where it had stopped would have less left; the bound allows up to a
    // second for the wait itself.
    EXPECT_GT(timer.remainingTime(), 14000) << "with the full 15 seconds";

    events_.clear();
    xClick(inside, 1);
    EXPECT_TRUE(waitFor([&] { return events_.contains(Event(1, 2)); })) << "a click is reported";
    EXPECT_TRUE(bubble->isVisible()) << "and the bubble stays";
    {
        // Moves the pointer off again after the click, so that the timer is running, as
        // fireCloseTimer requires.
        Display* d = XOpenDisplay(nullptr);
        XTestFakeMotionEvent(d, -1, 5, 5, CurrentTime);
        XCloseDisplay(d);
    }
    ASSERT_TRUE(waitFor([&] { return timer.isActive(); }));

    QPointer<KxNotificationBubble> watched = bubble;
    fireCloseTimer(bubble);
    // Checked without waiting: the close happens inside the timer's signal, while the bubble's
    // deletion comes later and needs waitFor.
    EXPECT_TRUE(events_.contains(Event(1, 1))) << "the time-out closes it";
    EXPECT_EQ(manager_.Count(), 0);
    EXPECT_TRUE(waitFor([&] { return watched.isNull(); }));
}

}  // namespace
