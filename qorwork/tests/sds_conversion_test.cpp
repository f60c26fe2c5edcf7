// The conversion wrapper against devcloud's security-document service: .doc, .xls and
// .ppt files into security documents and back, the refusals that must not reach the
// service, and work folders that never outlive a failure or meet another conversion's.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdlib>

#include "platform/testing/eventually.h"
#include "qorwork/src/addons/sds/ksds.h"
#include "qorwork/src/addons/sds/ksdsasyncconvertworker.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/api/kapisds.h"
#include "qorwork/src/api/testing/kapitestbench.h"
#include "sds/tests/sds_service_fixture.h"

namespace {

using namespace sds_test;

// Converts Office files into security documents through the service, both directly and by way of
// the async worker and the page API, then decrypts the results to compare them with the original
// bytes. KSDS asks this host for the server address, session and template folder, so a test steers
// a conversion by changing the host's fields or by planting a fault in the service. The service's
// request counter tells local refusals from remote ones. Convert leaves its result in a work
// folder for the caller to remove, while the Base64 form cleans up after itself.
class TestHost : public KSDSHost {
public:
    QString ServerUrl() override { return server; }
    QString SessionId() override { return sid; }
    // With QOR_TEST_BIN unset this is an empty string.
    QString TemplateFolder() override { return QString::fromLocal8Bit(std::getenv("QOR_TEST_BIN")); }
    QString server;
    QString sid = "sid-ann";
};

// The members are public because the case tables use lambdas that take a SdsConversionTest&. A
// TEST_F body belongs to a derived class, which may not reach protected members through a
// reference to its base.
class SdsConversionTest : public SdsServiceFixture {
public:
    void SetUp() override {
        // The base sets up the service first; docServer_ is read only after that.
        SdsServiceFixture::SetUp();
        host_.server = QString::fromStdString(docServer_);
    }

    QString qpath(const std::string& name) const { return QString::fromStdString(path(name)); }

    // Entries of a work-folder root below the temporary folder (none when it is missing):
    // a name leading out of its own work folder would show up here too.
    QStringList workFolders(const QString& kind) const {
        // Hidden entries are listed too, so a leftover whose name starts with a dot is still
        // found.
        return QDir(QDir::tempPath() + "/" + kind).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // The plain bytes of a secured file, decrypted with the key the service gives for
    // its ticket; "error N" on failure.
    std::string decrypt(const QString& secured) {
        ISDSecurityDocument* doc = nullptr;
        int rc = SDOpenDocumentOfFile(reinterpret_cast<const char16_t*>(secured.utf16()), &doc);
        if (rc != SD_OK) return "error " + std::to_string(rc);
        ISDServerConnect* conn = connect();
        char16_t* key = nullptr;
        int id = 0;
        // Kept in a local so that the pointer from c_str() stays valid through the exchange.
        const std::u16string sign = doc->GetDocSign();
        rc = SDExchange(conn, doc->GetDocGuid(), doc->GetTicket(u"OnlineTicket"), sign.c_str(), &key, &id);
        // From here a step runs only if the one before it succeeded, so rc keeps the first
        // failure.
        if (rc == SD_OK) rc = doc->SetSecretKey(key);
        if (rc == SD_OK) rc = SDExportPlainDocumentToFile(doc, wpath("plain.out").c_str());
        // Reached after a failed step as well, so the key, the connection and the document are
        // given back on either outcome.
        SDFreeWchar(key);
        SDReleasePointer(conn);
        SDCloseDocument(doc);
        return rc == SD_OK ? readFile(path("plain.out")) : "error " + std::to_string(rc);
    }

    // Must come before sds_, which holds its address. Tests assign a new TestHost to it, which
    // changes the fields but not the address.
    TestHost host_;
    KSDS sds_{&host_};
};

TEST_F(SdsConversionTest, OfficeFilesBecomeSecurityDocumentsAndBack) {
    struct Case {
        const char* name;
        const char* securedName;
    };
    const Case cases[] = {{"report.doc", "report.doc"}, {"sheet.xls", "sheet.xls"}, {"slides.ppt", "slides.ppt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plain = patternBytes(20000);
        writeFile(path(c.name), plain);
        QString fileName = c.name, securedPath, guid;
        // Counting starts anew for each file, so the 1 below stands for this conversion alone.
        cloud_.counters(true);
        ASSERT_EQ(sds_.Convert(fileName, qpath(c.name), securedPath, guid), SD_OK);
        EXPECT_EQ(cloud_.count("sdsNewDoc"), 1);
        EXPECT_EQ(fileName, QString(c.securedName));
        // The prefix is only in the name on disk; the name handed back to the caller stays without
        // it.
        EXPECT_EQ(QFileInfo(securedPath).fileName(), QString("s_") + c.name);
        EXPECT_FALSE(guid.isEmpty());
        QString read;
        // The guid is read back from the file itself, to show that the returned one was really
        // written into it.
        EXPECT_EQ(sds_.ReadDocGuid(securedPath, read), SD_OK);
        EXPECT_EQ(read, guid);
        EXPECT_EQ(decrypt(securedPath), plain);
        // The secured file waits in its own folder until the caller is done with it.
        EXPECT_TRUE(KSDS::RemoveWorkFolder(securedPath));
        // Looks at the parent folder, since removing only the file would leave the work folder
        // behind.
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(securedPath).path()));
    }
    EXPECT_TRUE(workFolders("sdstemp").isEmpty());
}

TEST_F(SdsConversionTest, Base64ConversionRoundTrip) {
    const std::string plain = patternBytes(5000);
    const QByteArray base64 = QByteArray::fromStdString(plain).toBase64();
    QString fileName = "minutes.xls", secured, guid;
    ASSERT_EQ(sds_.Convert_Base64(fileName, QString::fromLatin1(base64), secured, guid), SD_OK);
    EXPECT_EQ(fileName, QString("minutes.xls"));
    EXPECT_FALSE(guid.isEmpty());
    // ReadDocGuid and decrypt take paths, so the returned Base64 text is first turned back into a
    // file.
    writeFile(path("back.xls"), QByteArray::fromBase64(secured.toLatin1()).toStdString());
    QString read;
    EXPECT_EQ(sds_.ReadDocGuid(qpath("back.xls"), read), SD_OK);
    EXPECT_EQ(read, guid);
    EXPECT_EQ(decrypt(qpath("back.xls")), plain);
    // No RemoveWorkFolder call is needed here: the result is text, so the folder is already gone
    // when the call returns.
    EXPECT_TRUE(workFolders("sds").isEmpty());
}

TEST_F(SdsConversionTest, FailuresLeaveNoWorkFolder) {
    writeFile(path("report.doc"), patternBytes(3000));
    writeFile(path("notes.txt"), "text");
    // The suffix makes the name four characters longer than kMaxPath.
    const QString longName = QString(KSDS::kMaxPath, 'n') + ".doc";
    struct Case {
        const char* name;
        // May be empty, for cases where the input alone causes the failure.
        std::function<void(SdsConversionTest&)> arrange;
        QString fileName;
        std::string source;
        int expected;
        int requests;  // registrations that reach the service
    };
    // The request count shows where a case fails. An error status, a reset connection and an
    // unknown session all reach the service once, while a missing session, a bad name or an
    // unreadable source is refused before anything is sent.
    const std::vector<Case> cases = {
        {"service error", [](SdsConversionTest& t) { t.fault("sdsNewDoc", "status", 500); }, "report.doc",
         "report.doc", SD_E_ServerAccessError, 1},
        {"connection reset", [](SdsConversionTest& t) { t.fault("sdsNewDoc", "reset"); }, "report.doc", "report.doc",
         SD_E_ServerAccessError, 1},
        {"session refused", [](SdsConversionTest& t) { t.host_.sid = "sid-nobody"; }, "report.doc", "report.doc",
         SD_E_AuthError, 1},
        {"no session", [](SdsConversionTest& t) { t.host_.sid.clear(); }, "report.doc", "report.doc",
         SD_E_InvalidParameter, 0},
        {"unknown suffix", nullptr, "notes.txt", "notes.txt", SD_E_NotImplemented, 0},
        {"no service host", [](SdsConversionTest& t) { t.host_.server.clear(); }, "report.doc", "report.doc",
         E_API_SERVER_CONFIG_ERROR, 0},
        {"name too long", nullptr, longName, "report.doc", E_API_SDS_FileNameTooLong, 0},
        {"missing source", nullptr, "report.doc", "missing.doc", SD_E_IOError, 0},
        {"name with a folder", nullptr, "../report.doc", "report.doc", SD_E_InvalidParameter, 0},
        {"dot dot", nullptr, "..", "report.doc", SD_E_InvalidParameter, 0},
        {"empty name", nullptr, "", "report.doc", SD_E_InvalidParameter, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case did to the session or server.
        host_ = TestHost();
        host_.server = QString::fromStdString(docServer_);
        if (c.arrange) c.arrange(*this);
        cloud_.counters(true);
        QString fileName = c.fileName, securedPath, guid;
        EXPECT_EQ(sds_.Convert(fileName, qpath(c.source), securedPath, guid), c.expected);
        // A failure must leave the caller without a path and with the file name as it was passed
        // in.
        EXPECT_TRUE(securedPath.isEmpty());
        EXPECT_EQ(fileName, c.fileName);
        EXPECT_EQ(cloud_.count("sdsNewDoc"), c.requests);
        EXPECT_TRUE(workFolders("sdstemp").isEmpty()) << workFolders("sdstemp").join(",").toStdString();
        // Keeps a planted fault from reaching a later conversion.
        cloud_.clearFaults();

        if (c.source == "missing.doc") continue;  // the Base64 form has no source file
        host_ = TestHost();
        host_.server = QString::fromStdString(docServer_);
        // Needed a second time, because the host was just replaced and the faults were cleared.
        if (c.arrange) c.arrange(*this);
        cloud_.counters(true);
        fileName = c.fileName;
        const QByteArray bytes = QByteArray::fromStdString(readFile(path(c.source)));
        QString secured;
        EXPECT_EQ(sds_.Convert_Base64(fileName, QString::fromLatin1(bytes.toBase64()), secured, guid), c.expected);
        EXPECT_TRUE(secured.isEmpty());
        EXPECT_EQ(cloud_.count("sdsNewDoc"), c.requests);
        EXPECT_TRUE(workFolders("sds").isEmpty()) << workFolders("sds").join(",").toStdString();
        cloud_.clearFaults();
    }
}

TEST_F(SdsConversionTest, ConversionsOfOneNameDoNotShareAFile) {
    writeFile(path("a.doc"), patternBytes(4000));
    writeFile(path("b.doc"), patternBytes(9000));
    // Both results are kept while the second conversion runs. In a shared folder the second would
    // overwrite the first, and the different sizes, 4000 and 9000 bytes, would reveal it.
    QString nameA = "same.doc", nameB = "same.doc", securedA, securedB, guidA, guidB;
    ASSERT_EQ(sds_.Convert(nameA, qpath("a.doc"), securedA, guidA), SD_OK);
    ASSERT_EQ(sds_.Convert(nameB, qpath("b.doc"), securedB, guidB), SD_OK);
    EXPECT_NE(securedA, securedB);
    EXPECT_NE(guidA, guidB);
    EXPECT_EQ(decrypt(securedA), patternBytes(4000));
    EXPECT_EQ(decrypt(securedB), patternBytes(9000));
    // A path outside the work folders is refused, which protects a caller's own source file from
    // being deleted along with its folder.
    EXPECT_FALSE(KSDS::RemoveWorkFolder(qpath("a.doc")));
    EXPECT_TRUE(QFileInfo::exists(qpath("a.doc")));
}

TEST_F(SdsConversionTest, ReadingAGuidDoesNotWaitForAConversion) {
    writeFile(path("a.doc"), patternBytes(4000));
    QString name = "a.doc", secured, guid;
    // Provides a finished security document to read while the second conversion is held up.
    ASSERT_EQ(sds_.Convert(name, qpath("a.doc"), secured, guid), SD_OK);

    // A conversion held up by the service for 8 seconds.
    devcloud::testing::FaultRule stall;
    stall.call = "sdsNewDoc";
    stall.kind = "stall";
    stall.ms = 8000;
    ASSERT_GT(cloud_.addFault(stall), 0);
    cloud_.counters(true);
    // Runs on a pool thread with strings of its own, so it shares only the fixture's sds_ with the
    // test thread.
    auto running = QtConcurrent::run(QThreadPool::globalInstance(), [this] {
        QString n = "a.doc", s, g;
        return sds_.Convert(n, qpath("a.doc"), s, g);
    });
    // The timing below means something only once the request has arrived at the service and the
    // stall has begun.
    ASSERT_TRUE(qor::testing::eventually([&] { return cloud_.count("sdsNewDoc") > 0; }, std::chrono::seconds(30)));
    ASSERT_EQ(cloud_.count("sdsNewDoc"), 1);

    // The conversion's own end is the reference: a read that waited for it would end
    // with it, not within the first half of what was left of the stall.
    QElapsedTimer timer;
    timer.start();
    QString read;
    EXPECT_EQ(sds_.ReadDocGuid(secured, read), SD_OK);
    const qint64 readMs = timer.elapsed();
    EXPECT_EQ(read, guid);
    // Still running after the read, so the read did not need the conversion to end.
    EXPECT_FALSE(running.isFinished());
    // Also needed because the lambda uses the fixture, which must not be destroyed under it.
    running.waitForFinished();
    // If the read takes 100 ms and the conversion ends at 7900, then 200 < 7900 holds. A read that
    // waited until 7900 would give 15800 and fail.
    EXPECT_LT(2 * readMs, timer.elapsed()) << "the read took " << readMs << " ms";
}

TEST_F(SdsConversionTest, ReadDocGuidOfOtherFiles) {
    writeFile(path("plain.doc"), patternBytes(100));
    // The preset value shows that a failed read leaves the caller's string alone.
    QString guid = "unchanged";
    EXPECT_EQ(sds_.ReadDocGuid(qpath("plain.doc"), guid), SD_E_FileNotSecuritydoc);
    EXPECT_EQ(guid, QString("unchanged"));
    EXPECT_NE(sds_.ReadDocGuid(qpath("missing.doc"), guid), SD_OK);
}

TEST_F(SdsConversionTest, AsyncWorkerReportsOnItsThread) {
    writeFile(path("report.ppt"), patternBytes(7000));
    KSDSAsyncConvertWorker worker(&sds_);
    QSignalSpy result(&worker, &KSDSAsyncConvertWorker::result);
    worker.Start("report.ppt", qpath("report.ppt"), "carried");
    // Waits up to a minute in the event loop while the worker converts.
    ASSERT_TRUE(result.wait(60000));
    const QList<QVariant> args = result.takeFirst();
    EXPECT_EQ(args.at(0).toInt(), SD_OK);
    EXPECT_EQ(args.at(1).toString(), QString("report.ppt"));
    EXPECT_EQ(decrypt(args.at(2).toString()), patternBytes(7000));
    EXPECT_FALSE(args.at(3).toString().isEmpty());

    fault("sdsNewDoc", "status", 500);
    // The same worker is started again after its first result, and a failed conversion also ends
    // in a result signal, with the error code as its first argument.
    worker.Start("report.ppt", qpath("report.ppt"), QString());
    ASSERT_TRUE(result.wait(60000));
    EXPECT_EQ(result.takeFirst().at(0).toInt(), SD_E_ServerAccessError);
}

TEST_F(SdsConversionTest, ConvertThroughThePage) {
    KApiTestBench bench;
    KApiSds::Register(&bench.Proxy(), [this] { return &sds_; });
    const std::string plain = patternBytes(6000);
    const QString base64 = QString::fromLatin1(QByteArray::fromStdString(plain).toBase64());
    struct Case {
        const char* name;
        QString data;
    };
    const Case cases[] = {
        {"data URL", "data:application/msword;base64," + base64},
        {"bare Base64", base64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server named in the arguments lies under .invalid, a domain reserved never to
        // resolve. The conversion succeeds anyway, so the address comes from the host and not from
        // the page.
        const KApiTestBench::Reply reply =
            bench.Invoke("sds.convert", {{"name", "memo.doc"}, {"server", "https://elsewhere.invalid"}, {"data", c.data}}, 1,
                         60000);
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(reply.json["err"].toInt(), 0) << reply.answer.text.toStdString();
        EXPECT_EQ(reply.json["name"].toString(), QString("memo.doc"));
        EXPECT_EQ(reply.json["macaddress"].toString(), KSDS::_MacAddress());
        writeFile(path("memo.out"), QByteArray::fromBase64(reply.json["data"].toString().toLatin1()).toStdString());
        QString guid;
        EXPECT_EQ(sds_.ReadDocGuid(qpath("memo.out"), guid), SD_OK);
        EXPECT_EQ(guid, reply.json["guid"].toString());
        EXPECT_EQ(decrypt(qpath("memo.out")), plain);
    }
    fault("sdsNewDoc", "status", 500);
    const KApiTestBench::Reply failed =
        bench.Invoke("sds.convert", {{"name", "memo.doc"}, {"data", base64}}, 1, 60000);
    ASSERT_TRUE(failed.answered);
    // The whole object is compared, so a failed answer carries no name, guid or data.
    EXPECT_EQ(failed.json, (QJsonObject{{"err", SD_E_ServerAccessError}, {"msg", ""}}));
    EXPECT_TRUE(workFolders("sds").isEmpty());
}

TEST(SdsErrorNameTest, NamesAndNumbers) {
    // Codes with a name give that name; others, including negative ones and 2101, which is close
    // to a named range, give the number as text.
    const std::pair<int, const char*> cases[] = {
        {6004, "SD_E_AuthError"}, {1, "SD_E_UnknowError"}, {2003, "SD_E_IO_TooManyOpenFiles"},
        {7003, "SD_E_Rsa_SignerError"}, {0, "0"}, {42, "42"}, {-3, "-3"}, {2101, "2101"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(KSDS::ErrorName(code), QString(name)) << code;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Signal spies and the worker's results need an application object with an event loop, so it
    // has to exist before the tests run.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
