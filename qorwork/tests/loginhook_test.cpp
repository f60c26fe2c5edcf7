// The login-hook caller with the real libqorgate.so, a stand-in that answers, and a
// folder without the library.

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QString>

#include <cstdlib>
#include <functional>

#include "platform/testing/test_env.h"
#include "qorwork/src/addons/extensions/kloginhook.h"
#include "qorwork/src/api/kapiqorgate.h"
#include "qorwork/src/api/testing/kapitestbench.h"

namespace {

QString testBin() {
    const char* bin = std::getenv("QOR_TEST_BIN");
    return QString::fromLocal8Bit(bin ? bin : ".");
}

using Operation = std::function<int(KLoginHook&, QString&)>;

const std::pair<const char*, Operation> kOperations[] = {
    {"AfterLogin", [](KLoginHook& h, QString& t) { return h.AfterLogin(t); }},
    {"AfterLogout", [](KLoginHook& h, QString& t) { return h.AfterLogout(t); }},
    {"AutoLogin", [](KLoginHook& h, QString& t) { return h.AutoLogin(t); }},
    {"AutoLoginFailed", [](KLoginHook& h, QString& t) { return h.AutoLoginFailed(t); }},
    {"BeforeLogin", [](KLoginHook& h, QString& t) { return h.BeforeLogin(t); }},
    {"BeforeLogout", [](KLoginHook& h, QString& t) { return h.BeforeLogout(t); }},
    {"ReadTokenInfo", [](KLoginHook& h, QString& t) { return h.ReadTokenInfo(t); }},
};

TEST(LoginHookTest, RealLibraryFromTheGivenFolderThenAFolderWithoutIt) {
    qor::testing::ScopedTestEnv env;
    KLoginHook real(testBin());
    EXPECT_EQ(real.LibraryPath(), QDir(testBin()).absoluteFilePath("libqorgate.so"));
    // The real hooks succeed and write nothing: the request comes back as it was.
    for (const auto& [name, call] : kOperations) {
        QString json = QStringLiteral("{\n    \"user_id\": 0\n}\n");
        EXPECT_EQ(call(real, json), 0) << name;
        EXPECT_EQ(json, QStringLiteral("{\n    \"user_id\": 0\n}\n")) << name;
    }
    // Loaded once by path, the library is still not found by name for another folder.
    KLoginHook missing(QString::fromStdString(env.root()));
    EXPECT_TRUE(QDir::isAbsolutePath(missing.LibraryPath()));
    for (const auto& [name, call] : kOperations) {
        QString json = QStringLiteral("{\"a\": 1}");
        EXPECT_EQ(call(missing, json), KLoginHook::kHookMissing) << name;
        EXPECT_EQ(json, QStringLiteral("{\"a\": 1}")) << name;
    }
}

TEST(LoginHookTest, BufferLimitsAndWhatTheHookLeaves) {
    KLoginHook standin(QStringLiteral(LOGINHOOK_STANDIN_DIR));
    QString json(5000, QChar('a'));
    EXPECT_EQ(standin.AfterLogin(json), 0);
    EXPECT_EQ(json, QStringLiteral("{\"seen\": 4095}"));

    json = QStringLiteral("{\"keep\": true}");
    EXPECT_EQ(standin.BeforeLogin(json), 3);
    EXPECT_EQ(json, QStringLiteral("{\"keep\": true}"));

    json = QStringLiteral("{}");
    EXPECT_EQ(standin.ReadTokenInfo(json), 0);
    EXPECT_EQ(json, QString(KLoginHook::kBufferUnits, QChar('x')));

    json = QStringLiteral("{}");
    EXPECT_EQ(standin.AutoLogin(json), KLoginHook::kHookMissing);
    EXPECT_EQ(json, QStringLiteral("{}"));
}

// The "extensions.Qorgate" APIs: the argument object goes to the hook as indented JSON,
// and what the hook leaves comes back as the result object.
TEST(LoginHookTest, ApiGroupHandsTheArgumentsToTheHooks) {
    KLoginHook standin(QStringLiteral(LOGINHOOK_STANDIN_DIR));
    KApiTestBench bench;
    KApiQorgate::Register(&bench.Proxy(), [&] { return &standin; });
    const QJsonObject args{{"user_id", 7}};
    const int indentedUnits = QJsonDocument(args).toJson().size();
    const struct {
        const char* api;
        QJsonObject expected;
    } cases[] = {
        {"extensions.Qorgate.AfterLogin", {{"seen", indentedUnits}, {"err", 0}}},
        {"extensions.Qorgate.BeforeLogin", {{"user_id", 7}, {"err", 3}}},
        {"extensions.Qorgate.GetLoginInfo", {{"err", 0}}},  // not JSON: an empty object
        {"extensions.Qorgate.AutoLogin", {{"user_id", 7}, {"err", 4100}}},
    };
    for (const auto& c : cases) {
        const KApiTestBench::Reply reply = bench.Invoke(c.api, args);
        ASSERT_TRUE(reply.answered) << c.api;
        QJsonObject own = reply.json;
        own.remove("msg");  // the code's name, the bridge's business
        EXPECT_EQ(own, c.expected) << c.api << " " << reply.answer.text.toStdString();
    }

    KApiTestBench without;
    KApiQorgate::Register(&without.Proxy(), [] { return nullptr; });
    EXPECT_EQ(without.Invoke("extensions.Qorgate.AfterLogout", args).json.value("err"), 4100);
}

}  // namespace
