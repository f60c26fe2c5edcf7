// The client in each Chinese language: Qt's own texts (standard buttons, file dialogs,
// a page's alert) speak the chosen language beside the client's own texts, and the update
// dialog's title is not cut. The program has a folder of its own with the client's
// translations beside it, as the client has.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>

#include <memory>
#include <string>

#include "platform/testing/test_env.h"
#include "qorwork/src/addons/autoupdater/kautoupdater.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/browser/kbrowserloaderrorhandler.h"
#include "qorwork/src/context/ksettings.h"
#include "qorwork/tests/test_support.h"

namespace {

using qorwork::testing::q;

TEST(Locale, QtsOwnTextsSpeakTheClientsLanguage) {
    qor::testing::ScopedTestEnv env;
    const QString app = q(env.root()) + "/app";
    ASSERT_TRUE(QDir().mkpath(app));
    KContext context(app);
    const struct {
        const char* language;
        const char* ok;      // Qt's standard button
        const char* cancel;  // and another, of a file dialog's button box
        const char* reload;  // the client's own text
    } cases[] = {
        {"zh-CN", "确定", "取消", "重新加载"},
        {"zh-TW", "確定", "取消", "重新載入"},
        {"en-US", "OK", "Cancel", "Reload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        ASSERT_TRUE(context.Settings()->SetLocale(c.language));  // installs the translations
        QMessageBox box;
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QString::fromUtf8(c.ok));
        EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QString::fromUtf8(c.cancel));
        EXPECT_EQ(KBrowserLoadErrorHandler::tr("Reload"), QString::fromUtf8(c.reload));
    }
}

// The update dialog is wide enough for its title in a title bar: the text and about a
// hundred pixels for a window manager's icon and buttons, in either dialog.
TEST(Locale, TheUpdateDialogsTitleFitsItsTitleBar) {
    qor::testing::ScopedTestEnv env;
    const QString app = q(env.root()) + "/app";
    ASSERT_TRUE(QDir().mkpath(app));
    KContext context(app);
    const QFontMetrics metrics(QApplication::font("QMdiSubWindowTitleBar"));
    for (const char* language : {"zh-CN", "zh-TW"}) {
        ASSERT_TRUE(context.Settings()->SetLocale(language));
        for (const bool force : {false, true}) {
            SCOPED_TRACE(std::string(language) + (force ? " forced" : ""));
            QAbstractButton* install = nullptr;
            const std::unique_ptr<QDialog> dialog =
                KAutoUpdater::CreateInstallDialog(context.Configs(), QStringLiteral("2.6"), force, &install);
            EXPECT_EQ(install == nullptr, force);
            dialog->show();
            EXPECT_GE(dialog->width(), metrics.horizontalAdvance(dialog->windowTitle()) + 100)
                << dialog->windowTitle().toStdString();
            dialog->hide();
        }
    }
}

}  // namespace
