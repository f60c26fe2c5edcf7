// The tray icon under a real XEmbed tray host on a private X server: its picture on
// sign-in and sign-out, blinking, the balloon, the menu and its items, log extraction,
// and a client without any tray host.

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <memory>

#include "platform/testing/process_events.h"
#include "platform/testing/recording_program.h"
#include "platform/testing/test_env.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/shell/kxsystemtray.h"
#include "qorwork/tests/test_support.h"
#include "qorwork/tests/x_support.h"

namespace {

using namespace std::chrono_literals;
using qor::testing::postedEventsDelivered;
using qorwork::testing::countColour;
using qorwork::testing::grabScreen;
using qorwork::testing::q;
using qorwork::testing::trayIconWidget;
using qorwork::testing::waitFor;
using qorwork::testing::xClick;

// The tests know a picture by its main colour. The two greys are kept apart by the gap between
// them: kAvatar lies 50, 55 and 62 above kSignedOut in red, green and blue.
const QColor kSignedIn(33, 118, 214);
const QColor kSignedOut(150, 150, 150);
const QColor kAvatar(200, 205, 212);

TEST(TrayTexts, ToolTipAndLogTarget) {
    qor::testing::ScopedTestEnv env;
    KContext context(q(env.root()));
    KxSystemTray tray(nullptr);
    const QString product = QStringLiteral("QorWork");
    // The product name and a line break come first unless showproductname is false. A tip that is
    // missing or not a string counts as empty, and the break stays: {"tip": 5} gives "QorWork"
    // followed by a bare newline. Markup passes through unchanged.
    const struct {
        const char* args;
        QString tip;
    } tips[] = {
        {R"({"tip": "x"})", product + "\nx"},
        {R"({"tip": "x", "showproductname": false})", "x"},
        {R"({"tip": "x", "showproductname": true})", product + "\nx"},
        {R"({})", product + "\n"},
        {R"({"tip": 5})", product + "\n"},
        {R"({"tip": "<b>x</b>", "showproductname": false})", "<b>x</b>"},
    };
    for (const auto& c : tips) {
        SCOPED_TRACE(c.args);
        tray.SetToolTip(QJsonDocument::fromJson(c.args).object());
        EXPECT_EQ(tray.toolTip(), c.tip);
    }

    // Every field except the year has a single digit, so the expected name also proves that each
    // one is padded to two digits.
    const QDateTime at(QDate(2026, 3, 4), QTime(5, 6, 7));
    EXPECT_EQ(KxSystemTray::LogTargetPath("/home/u/logs", at), "/home/u/logs/qorwork_debug_20260304050607.log");
    EXPECT_EQ(KxSystemTray::LogTargetPath("/home/u/logs/", at), "/home/u/logs/qorwork_debug_20260304050607.log")
        << "a folder that ends with the separator gets no second one";
    EXPECT_EQ(KxSystemTray::LogTargetPath("/home/u/a\\", at), "/home/u/a\\/qorwork_debug_20260304050607.log")
        << "a backslash is part of a name here, not a separator";
}

// Holds a client context and a plain widget in the place of the main window, and starts no tray
// host. The tray itself is made by createTray inside each test, so a test can arrange its
// surroundings first.
class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = std::make_unique<KContext>(q(env_.root()));
        window_ = std::make_unique<QWidget>();
    }
    // The context goes before the window on purpose. Left to their destructors, the members would
    // go in reverse order of declaration, the window first, and the window is the parent of the
    // tray's menu.
    void TearDown() override {
        context_.reset();
        window_.reset();
    }
    // Creates the tray as the window manager does for the main window.
    KxSystemTray* createTray() {
        context_->CreateTray(window_.get());
        return context_->Tray();
    }
    // Whether the docked icon shows `colour` (a good part of its pixels).
    bool shows(QColor colour, int tolerance = 30) {
        // The icon widget is looked up on each call because it exists only while docked. Without
        // one the answer is false, so a negated check also passes when no icon is there; the tests
        // therefore pair it with a check that some picture is shown.
        QWidget* icon = trayIconWidget();
        return icon && countColour(grabScreen(icon), colour, tolerance) >= 20;
    }

    // Declared first so that it is destroyed last, after the context and the window that were set
    // up inside it.
    qor::testing::ScopedTestEnv env_;
    std::unique_ptr<KContext> context_;
    std::unique_ptr<QWidget> window_;
};

// Adds a running tray host to the fixture. A fatal failure in SetUp keeps the test body from
// running, so no test waits for an icon that has nowhere to dock.
class TrayHostTest : public TrayTest {
protected:
    void SetUp() override {
        TrayTest::SetUp();
        ASSERT_TRUE(host_.running()) << "trayer did not start";
    }
    // As a member it is constructed before SetUp and destroyed after TearDown, so the host is
    // there before the tray is created and still there when the context goes.
    qorwork::testing::TrayHost host_;
};

TEST_F(TrayHostTest, IconFollowsSignInAndSignOut) {
    KxSystemTray* tray = createTray();
    ASSERT_TRUE(waitFor([] { return trayIconWidget() != nullptr; })) << "the icon docks into the tray host";
    EXPECT_TRUE(waitFor([&] { return shows(kSignedOut); })) << "a new tray shows the signed-out picture";
    EXPECT_FALSE(shows(kSignedIn));
    EXPECT_EQ(tray->toolTip(), "QorWork");

    // These pointers are taken once and read again after sign-in and sign-out, which relies on
    // neither of them rebuilding the menu the way a language change does.
    QList<QAction*> items = tray->contextMenu()->actions();
    ASSERT_EQ(items.size(), 5);
    EXPECT_FALSE(items[1]->isEnabled()) << "About/Check for update waits for a signed-in user";

    context_->OnLogin();
    EXPECT_TRUE(waitFor([&] { return shows(kSignedIn); }));
    // Needs no wait of its own: the line before has already seen the new picture on the screen, so
    // the old one must be gone by now.
    EXPECT_FALSE(shows(kSignedOut));
    EXPECT_TRUE(items[1]->isEnabled());

    context_->OnLogout(QString());
    EXPECT_TRUE(waitFor([&] { return shows(kSignedOut); }));
    EXPECT_FALSE(shows(kSignedIn));
    EXPECT_FALSE(items[1]->isEnabled());
}

TEST_F(TrayHostTest, BlinkAlternatesThePictureAndStopShowsTheSignInState) {
    KxSystemTray* tray = createTray();
    ASSERT_TRUE(waitFor([&] { return shows(kSignedOut); }));
    // No network: the picture cannot be fetched and the default avatar blinks.
    tray->StartBlink(QJsonObject{{"iconUrl", "https://127.0.0.1:1/none.png"}});
    EXPECT_TRUE(tray->IsBlinking());
    EXPECT_TRUE(waitFor([&] { return shows(kAvatar, 8); })) << "the blink picture appears";
    // Checking for the signed-out colour as well proves that the avatar alternates with an empty
    // icon and not with the normal picture.
    EXPECT_TRUE(waitFor([&] { return !shows(kAvatar, 8) && !shows(kSignedOut); })) << "and the empty phase";
    // The third wait tells a repeating blink from a picture that merely appears once and vanishes.
    EXPECT_TRUE(waitFor([&] { return shows(kAvatar, 8); })) << "and the picture again";
    // QIcon has no equality operator, so both icons are rendered at 16 pixels and their images
    // compared.
    EXPECT_EQ(tray->BlinkIcon().pixmap(16).toImage(), QIcon(KxSystemTray::kDefaultBlinkIcon).pixmap(16).toImage());

    tray->StopBlink();
    EXPECT_FALSE(tray->IsBlinking());
    EXPECT_TRUE(waitFor([&] { return shows(kSignedOut); })) << "a signed-out client stops on the signed-out picture";
    EXPECT_FALSE(shows(kSignedIn));

    context_->OnLogin();
    tray->StartBlink(QJsonObject{{"iconUrl", ""}});
    EXPECT_TRUE(waitFor([&] { return shows(kAvatar, 8); }));
    tray->StopBlink();
    EXPECT_TRUE(waitFor([&] { return shows(kSignedIn); }));
    EXPECT_FALSE(tray->IsBlinking()) << "no blink phase after the stop";
    // The answer for the picture may arrive after StopBlink. Delivering what is still posted gives
    // a late answer its chance to replace the icon before the state is checked once more.
    ASSERT_TRUE(postedEventsDelivered(30s)) << "the blink picture's answer has come";
    EXPECT_TRUE(shows(kSignedIn));
}

TEST_F(TrayHostTest, BalloonShowsPlainTextAndItsClickOpensTheFolder) {
    // A recording program named xdg-open is put in front of the system folders on PATH, so the
    // click starts it and leaves its arguments in a file instead of opening a file manager.
    const std::string bin = env_.root() + "/bin";
    ASSERT_TRUE(QDir().mkpath(q(bin)));
    ASSERT_TRUE(qor::testing::writeRecordingProgram(bin + "/xdg-open", env_.tmp() + "/xdg"));
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string savedPath = std::getenv("PATH");
    ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);

    KxSystemTray* tray = createTray();
    ASSERT_TRUE(waitFor([&] { return shows(kSignedOut); }));
    // The balloon is a private Qt widget with no public type, so it is found by its class name. It
    // is searched for anew each time because a closed balloon must not be reached through an old
    // pointer.
    auto balloon = [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0 && w->isVisible()) return w;
        }
        // The cast gives both return statements the same type, which the deduced return type of
        // the lambda requires.
        return static_cast<QWidget*>(nullptr);
    };
    tray->ShowBalloon(QJsonObject());
    // Absence cannot be waited for. Once the posted events are delivered, a balloon that was on
    // its way would be visible, so finding none means something.
    ASSERT_TRUE(postedEventsDelivered(30s));
    EXPECT_EQ(balloon(), nullptr) << "an empty object shows nothing";

    // The space in the folder's name shows that the path reaches the opener as one argument and is
    // not split.
    const QString folder = q(env_.tmp()) + "/Sync dir";
    ASSERT_TRUE(QDir().mkpath(folder));
    // The title and the message carry tags that would vanish or load a picture if a label read
    // them as rich text; the checks below expect them literally.
    tray->ShowBalloon(QJsonObject{{"title", "<b>Synced</b>"}, {"message", "<img src=x>a.txt"}, {"path", folder + "/a.txt"}});
    ASSERT_TRUE(waitFor([&] { return balloon() != nullptr; }));
    QStringList texts;
    for (QLabel* label : balloon()->findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        texts << label->text();
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    EXPECT_TRUE(texts.contains("<b>Synced</b>")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains("<img src=x>a.txt")) << texts.join('|').toStdString();

    // Clicks until the balloon has taken one (it may still be on its way to the screen).
    EXPECT_TRUE(waitFor([&] {
        if (QWidget* tip = balloon()) xClick(tip->mapToGlobal(tip->rect().center()), 1);
        QTest::qWait(100);
        return balloon() == nullptr;
    })) << "a click closes the balloon";
    auto recorded = qor::testing::waitForRecordedArgs(env_.tmp() + "/xdg");
    ::setenv("PATH", savedPath.c_str(), 1);
    // Asserted only after PATH is restored, since a failure here leaves the test at once and later
    // tests would otherwise inherit the changed value.
    ASSERT_TRUE(recorded) << "a click opens the folder that holds the path";
    EXPECT_EQ(*recorded, std::vector<std::string>{folder.toStdString()});
}

TEST_F(TrayHostTest, RealClicksOpenTheMenuAndRunItsItems) {
    KxSystemTray* tray = createTray();
    ASSERT_TRUE(waitFor([&] { return shows(kSignedOut); })) << "docked and drawn where it is clicked";
    QSignalSpy shown(tray, &KxSystemTray::showMainWinSignal);
    // Set beforehand so that the click has something to clear; the check after it would otherwise
    // pass without the click doing anything.
    context_->SetSilentLogin(true);

    QWidget* icon = trayIconWidget();
    const QPoint centre = icon->mapToGlobal(icon->rect().center());
    xClick(centre, 1);
    ASSERT_TRUE(waitFor([&] { return shown.count() == 1; })) << "a plain click shows the main window";
    EXPECT_EQ(shown.at(0).at(0).toString(), "showMainWin");
    EXPECT_FALSE(context_->IsSilentLogin());

    QMenu* menu = tray->contextMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->parentWidget(), window_.get());
    QStringList texts;
    for (QAction* a : menu->actions()) texts << a->text();
    // Fixes the order as well as the texts: the clicks below pick Show as item 0 and Quit as item
    // 4.
    EXPECT_EQ(texts, (QStringList{"Show", "About/Check for update", "Extract app log", "Logout", "Quit"}));

    xClick(centre, 3);
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); })) << "a right click opens the menu";
    QAction* show = menu->actions()[0];
    xClick(menu->mapToGlobal(menu->actionGeometry(show).center()), 1);
    ASSERT_TRUE(waitFor([&] { return shown.count() == 2; })) << "Show";
    // The menu must be closed before the next right click, or the wait for it to open would be
    // satisfied by the old one.
    EXPECT_TRUE(waitFor([&] { return !menu->isVisible(); }));

    xClick(centre, 3);
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    QAction* quit = menu->actions()[4];
    xClick(menu->mapToGlobal(menu->actionGeometry(quit).center()), 1);
    EXPECT_TRUE(waitFor([&] { return context_->IsExiting(); })) << "Quit with no page listening exits at once";
    EXPECT_FALSE(tray->isVisible()) << "the exit hides the tray icon";
    EXPECT_TRUE(waitFor([] { return trayIconWidget() == nullptr; }));
}

TEST_F(TrayHostTest, LanguageChangeRebuildsTheMenu) {
    KxSystemTray* tray = createTray();
    // A QPointer becomes null when its object is deleted, so the test can watch the old menu go
    // without touching freed memory.
    QPointer<QMenu> before = tray->contextMenu();
    // A different tooltip is set first, so finding "QorWork" afterwards proves that the change of
    // language set it again.
    tray->setToolTip("changed");
    QEvent change(QEvent::LanguageChange);
    // The event goes to the window and not to the tray, so the tray has to learn of the change
    // through its window.
    QApplication::sendEvent(window_.get(), &change);
    EXPECT_TRUE(waitFor([&] { return before.isNull(); })) << "the old menu goes";
    ASSERT_NE(tray->contextMenu(), nullptr);
    EXPECT_EQ(tray->contextMenu()->actions().size(), 5);
    EXPECT_EQ(tray->toolTip(), "QorWork");
}

// Log extraction: the folder dialog is answered as a user would, the copy lands beside
// the other files and the balloons tell the user.
TEST_F(TrayHostTest, ExtractLogCopiesTheLogIntoTheChosenFolder) {
    KxSystemTray* tray = createTray();
    const QString folder = q(env_.tmp()) + "/chosen";
    ASSERT_TRUE(QDir().mkpath(folder));
    // Must be called before extractClientLog, which does not return while its modal dialog is
    // open. The timer fires in the event loop that runs meanwhile, waits for the dialog and
    // answers it; an empty path stands for the user cancelling.
    auto answerDialog = [&](const QString& chosen) {
        QTimer::singleShot(0, [chosen] {
            waitFor([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; });
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            if (chosen.isEmpty()) {
                dialog->reject();
                return;
            }
            dialog->setDirectory(chosen);
            dialog->selectFile(chosen);
            // QFileDialog makes accept() protected, while it is public in QDialog. The call
            // through the base still runs the file dialog's own version, because the method is
            // virtual.
            static_cast<QDialog*>(dialog)->accept();
        });
    };
    auto copies = [&] { return QDir(folder).entryList({"qorwork_debug_*.log"}, QDir::Files); };
    QSignalSpy balloons(tray, &QSystemTrayIcon::messageClicked);  // keeps the tray's signals alive

    // No log yet: the failure balloon, no file.
    answerDialog(folder);
    tray->extractClientLog();
    // The extraction runs on the global thread pool, so the folder is looked at only when the pool
    // is idle; an earlier look could find it empty merely because the work had not finished.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000)) << "the extraction has ended";
    EXPECT_TRUE(copies().isEmpty());

    // The folder for the log may not exist yet in a fresh test environment, and writeFile does not
    // create folders.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(KContext::LogFilePath()).absolutePath()));
    ASSERT_TRUE(qorwork::testing::writeFile(KContext::LogFilePath(), "line one\n"));
    answerDialog(QString());
    tray->extractClientLog();
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000)) << "no extraction is left running";
    EXPECT_TRUE(copies().isEmpty()) << "a cancelled dialog copies nothing";

    answerDialog(folder);
    tray->extractClientLog();
    ASSERT_TRUE(waitFor([&] { return copies().size() == 1; }));
    EXPECT_EQ(qorwork::testing::readFile(folder + "/" + copies().first()), "line one\n");
}

// Without any tray host the client runs on: every tray call works, nothing is shown.
TEST_F(TrayTest, WithoutATrayHostTheClientRunsOn) {
    // A precondition of the test: with a tray host present, the calls below would prove nothing
    // about running without one.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    KxSystemTray* tray = createTray();
    context_->OnLogin();
    tray->SetToolTip(QJsonObject{{"tip", "x"}});
    tray->ShowBalloon(QJsonObject{{"title", "t"}, {"message", "m"}});
    tray->StartBlink(QJsonObject{{"iconUrl", ""}});
    // Nothing is docked to take a picture of, so the phases of the blink are read from the tray's
    // own icon: null in the empty phase, set in the other.
    EXPECT_TRUE(waitFor([&] { return tray->icon().isNull(); })) << "the blink's empty phase";
    EXPECT_TRUE(waitFor([&] { return !tray->icon().isNull(); })) << "and its picture";
    tray->StopBlink();
    context_->OnLogout(QString());
    EXPECT_EQ(trayIconWidget(), nullptr);
    tray->quit();
    EXPECT_TRUE(context_->IsExiting());
}

}  // namespace
