// The log file: line form, its owner-only permissions, the day rule at the first message,
// and helpers.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QNetworkReply>
#include <QRegularExpression>

#include <sys/stat.h>

#include "platform/testing/test_env.h"
#include "qorwork/src/app/kcontext.h"
#include "qorwork/src/common/khelper.h"
#include "qorwork/src/common/klog.h"
#include "qorwork/tests/test_support.h"

namespace {

using qorwork::testing::q;
using qorwork::testing::readFile;

// Sets the log file's last-modified time.
void touch(const QString& path, const QDateTime& when) {
    // ReadWrite keeps the existing content, where WriteOnly alone would empty the file.
    // setFileTime needs the file to be open.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
}

class LogTest : public ::testing::Test {
protected:
    // Each test gets a new fixture object and so a new env_, built before SetUp runs. The path
    // must lie under that temporary home, or the tests would write to the user's real log.
    void SetUp() override {
        path_ = KContext::LogFilePath();
        ASSERT_TRUE(path_.startsWith(q(env_.home()))) << path_.toStdString();
        QDir().mkpath(QFileInfo(path_).absolutePath());
    }
    // The message handler belongs to the whole process. Null puts Qt's default back, so messages
    // after this test do not go through KLog.
    void TearDown() override { qInstallMessageHandler(nullptr); }
    qor::testing::ScopedTestEnv env_;
    QString path_;
};

TEST_F(LogTest, WarningLineHasTagTimeItemsAndOrigin) {
    ASSERT_EQ(path_, q(env_.home()) + "/.local/share/Marbrook/QorWork/debug.log");
    qInstallMessageHandler(KLog::MessageHandler);
    qWarning() << "check network error [" << 3 << "] : " << QNetworkReply::TimeoutError;
    qInfo() << "text" << QStringLiteral("quoted");
    QStringList lines = readFile(path_).split('\n');
    ASSERT_GE(lines.size(), 2);
    // The debug stream puts a space between items. The literal "] : " already ends in one, so two
    // spaces stand before the error name, and the pattern must keep both.
    QRegularExpression warning(
        "^\\[W\\]\\d{8} \\d\\d:\\d\\d:\\d\\d check network error \\[ 3 \\] :  QNetworkReply::TimeoutError "
        "\\(.*LogTest_WarningLineHasTagTimeItemsAndOrigin_Test::TestBody\\(\\),\\d+\\)$");
    EXPECT_TRUE(warning.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("[I]")) << lines[1].toStdString();
    // The stream writes a plain C string bare but puts quotes around a QString.
    EXPECT_TRUE(lines[1].contains(" text \"quoted\" (")) << lines[1].toStdString();
    EXPECT_TRUE(lines[0].contains(QDateTime::currentDateTime().toString("yyyyMMdd")));
}

TEST_F(LogTest, TheFileIsCreatedForItsOwnerOnly) {
    ASSERT_FALSE(QFileInfo::exists(path_));
    qInstallMessageHandler(KLog::MessageHandler);
    qInfo() << "first";
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path_).constData(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(readFile(path_).contains(" first ("));
}

// A run's first message finds the file of an earlier run, last written `daysAgo` days
// ago: one of an earlier day is replaced, one of today appended to.
class LogDayTest : public LogTest, public ::testing::WithParamInterface<int> {};

// The order matters: writing sets the modification time to now, so the file is aged after it is
// written and before the handler sees a message.
TEST_P(LogDayTest, OnlyTodaysFileIsKept) {
    ASSERT_TRUE(qorwork::testing::writeFile(path_, "earlier run\n"));
    touch(path_, QDateTime::currentDateTime().addDays(-GetParam()));
    qInstallMessageHandler(KLog::MessageHandler);
    qInfo() << "this run";
    QString text = readFile(path_);
    // One comparison checks both directions: with 0 days the old text must still lead the file,
    // with 1 or 30 it must be gone.
    EXPECT_EQ(text.startsWith("earlier run\n"), GetParam() == 0) << text.toStdString();
    EXPECT_TRUE(text.contains("this run"));
}

INSTANTIATE_TEST_SUITE_P(DaysAgo, LogDayTest, ::testing::Values(0, 1, 30));

// SetUp has already made the folder, so it is removed again before the handler is installed.
TEST_F(LogTest, MissingFolderIsCreated) {
    QDir(QFileInfo(path_).absolutePath()).removeRecursively();
    qInstallMessageHandler(KLog::MessageHandler);
    qCritical() << "made";
    EXPECT_TRUE(readFile(path_).startsWith("[C]"));
}

TEST(Helpers, ScaleFactorAndTempFolder) {
    EXPECT_EQ(KHelper::ScaleFactorForDpi(96), 1.0);
    // 120 / 96 would be 1.25, yet the expected factor stays 1.0, while 144 / 96 gives 1.5 and 192
    // / 96 gives 2.0.
    EXPECT_EQ(KHelper::ScaleFactorForDpi(120), 1.0);
    EXPECT_EQ(KHelper::ScaleFactorForDpi(144), 1.5);
    EXPECT_EQ(KHelper::ScaleFactorForDpi(192), 2.0);
    qor::testing::ScopedTestEnv env;
    // The double slash is folded into one, and the call creates the folder as well as naming it.
    QString folder = KHelper::TempFolder("work//sub");
    EXPECT_EQ(folder, q(env.tmp()) + "/work/sub");
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

}  // namespace
