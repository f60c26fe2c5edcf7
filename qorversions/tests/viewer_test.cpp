// The history viewer in process: start-up against published global file maps, and the
// window against devcloud, driven through its controls with message boxes recorded.

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/com/com.h"
#include "platform/controls/controls.h"
#include "platform/registry/registry.h"
#include "platform/testing/offscreen_application.h"
#include "platform/testing/program_run.h"
#include "platform/testing/recording_program.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorversions/src/history_window.h"
#include "qorversions/src/viewer.h"
#include "qorworksync/engine/isync_service.h"
#include "qorworksync/engine/tests/engine_copy.h"
#include "qorworksync/include/qorworksync/global_file_map.h"
#include "qorworksync/include/qorworksync/path_hash.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using qor::ui::Window;

// One recorded message box. `owned` tells whether it had an owner window: start-up boxes have
// none, those raised from the viewer's window do.
struct Shown {
    bool owned;
    std::u16string text;
    std::u16string caption;
};

// Resets the global viewer state around each test and diverts message boxes into shown_, so a test
// can check their text without anyone having to close them.
class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        qor::testing::offscreenApplication();
        viewer() = ViewerState{};
        qor::ui::setMessageBoxHook([this](Window* owner, const std::u16string& text, const std::u16string& caption) {
            shown_.push_back({owner != nullptr, text, caption});
        });
    }
    void TearDown() override {
        // The window is closed while the state still points at it; events queued by the close run
        // before that state is reset.
        if (viewer().mainWindow) viewer().mainWindow->send(qor::ui::WM_CLOSE);
        QCoreApplication::processEvents();
        // The hook captures `this`, so it must be gone before the fixture is.
        qor::ui::setMessageBoxHook(nullptr);
        // The program keeps its connection until it exits, so the fixture deletes it here; the
        // reset below would drop the only pointer to it.
        delete viewer().cloud;
        viewer() = ViewerState{};
    }

    // Creates the global map as the engine would and fills it. Further records can be added to
    // map_ afterwards, which the start-up test does.
    void publish(const std::string& sid, const std::vector<qorsync::GlobalFileMapRecord>& records) {
        ASSERT_EQ(map_.create(), 0);
        map_.setSessionId(sid);
        map_.add(records);
    }
    std::u16string lastMessage() const { return shown_.empty() ? u"" : shown_.back().text; }

    qor::testing::ScopedTestEnv env_;
    // Members are destroyed in reverse order, so the map goes before the environment it was
    // created in.
    qorsync::GlobalFileMap map_;
    std::vector<Shown> shown_;
};

// ---- Start-up --------------------------------------------------------------------

TEST_F(ViewerTest, StartUpFailuresShowTheirMessage) {
    // Each startViewer call below gets at least as far as the one before: no argument, no map, no
    // matching record, and at last an unreachable server. The order matters, because the map
    // published midway stays for the calls after it.
    const std::string path = env_.home() + "/同步目录/Team/a.txt";
    EXPECT_EQ(startViewer(nullptr, "http://127.0.0.1:1"), -1);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, u"参数不正确");
    EXPECT_EQ(shown_[0].caption, u"历史版本");
    EXPECT_FALSE(shown_[0].owned);

    EXPECT_EQ(startViewer(path.c_str(), "http://127.0.0.1:1"), -1);  // no engine, no map
    EXPECT_EQ(lastMessage(), u"无法获取文件历史:读取文件信息时出错");
    EXPECT_EQ(shown_.back().caption, u"Qor Work Sync");

    // Now the map can be read but holds only another path's hash, so the ids stay 0 and the
    // message changes from "reading" to "parsing".
    publish("sid-ann", {{qorsync::pathHash(u"/other"), 100, 1000}});
    EXPECT_EQ(startViewer(path.c_str(), "http://127.0.0.1:1"), -1);  // not in the map
    EXPECT_EQ(lastMessage(), u"无法获取文件历史:解析文件信息时出错");

    // Too long to convert: an empty path, whose hash no record carries.
    const std::string tooLong = env_.home() + "/" + std::string(300, 'x');
    EXPECT_EQ(startViewer(tooLong.c_str(), "http://127.0.0.1:1"), -1);
    EXPECT_EQ(lastMessage(), u"无法获取文件历史:解析文件信息时出错");

    // Found, but the server cannot be reached: no versions.
    map_.add({{qorsync::pathHash(qor::u16(path)), 100, 1000}});
    EXPECT_EQ(startViewer(path.c_str(), "http://127.0.0.1:1"), -1);
    EXPECT_EQ(lastMessage(), u"无法获取文件历史:获取历史列表时出错");
    // The session id is stored before the list is fetched, so it is set although start-up failed;
    // the window is created after the list and is therefore still missing.
    EXPECT_EQ(viewer().sessionId, "sid-ann");
    EXPECT_EQ(viewer().mainWindow, nullptr);
}

// An image the engine is rewriting is not read: its ids may belong to another file.
TEST_F(ViewerTest, AnImageBeingRewrittenIsNotTaken) {
    const std::string path = env_.home() + "/同步目录/Team/a.txt";
    publish("sid-ann", {{qorsync::pathHash(qor::u16(path)), 100, 1000}});
    // Opens the published blocks a second time by name, so the test can write to them directly,
    // past the methods of map_.
    qor::SharedMemory generation, block;
    ASSERT_EQ(generation.openExisting(std::string_view(qorsync::kGlobalFileMapGenerationName)), 0);
    ASSERT_EQ(block.openExisting(std::string_view(qorsync::kGlobalFileMapName)), 0);
    *static_cast<uint64_t*>(generation.data()) += 1;  // a rewrite has begun
    // Records start 4 bytes after the end of the session id, here at 7 + 4 = 11.
    uint8_t* record = block.bytes() + std::string("sid-ann").size() + 4;
    // The ids are little-endian, so these writes change their lowest bytes: group 100 (0x64) would
    // read as 0x55 = 85 and item 1000 (0x03E8) as 0x0366 = 870.
    record[4] = 0x55;   // its group id is half written
    record[12] = 0x66;  // and so is its item id
    EXPECT_EQ(startViewer(path.c_str(), "http://127.0.0.1:1"), -1);
    EXPECT_EQ(lastMessage(), u"无法获取文件历史:读取文件信息时出错");
    // The read fails before any id is stored, so the half-written value never reaches the state.
    EXPECT_EQ(viewer().itemId, 0);
}

// Runs lookupFileMap over images built by hand, so that the layout, the end of the scan and the
// distance kept from the end are checked without an engine or shared memory.
TEST_F(ViewerTest, TheFileMapIsScannedAsTheEngineWritesIt) {
    auto image = [](const std::string& sid, const std::vector<qorsync::GlobalFileMapRecord>& records, size_t size) {
        // The zero fill also supplies the NUL after the session id and, where there is room, the
        // hash 0 that ends the records.
        std::vector<uint8_t> bytes(size, 0);
        std::copy(sid.begin(), sid.end(), bytes.begin());
        size_t at = sid.size() + 4;
        for (const auto& r : records) {
            for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(r.pathHash >> (8 * i));
            for (int i = 0; i < 8; ++i) bytes[at + 4 + i] = static_cast<uint8_t>(uint64_t(r.groupId) >> (8 * i));
            for (int i = 0; i < 8; ++i) bytes[at + 12 + i] = static_cast<uint8_t>(uint64_t(r.itemId) >> (8 * i));
            at += 20;
        }
        return bytes;
    };
    // `group` and `item` are the expected ids for hash 42. In the two cases about the end of the
    // image that hash is in the second record, at 3 + 4 + 20 = 27, and the size puts it exactly 64
    // or 65 bytes before the end.
    struct Case {
        const char* name;
        std::vector<qorsync::GlobalFileMapRecord> records;
        size_t size;
        int64_t group;
        int64_t item;
    } cases[] = {
        {"found", {{7, 1, 2}, {42, 100, 1000}}, 4096, 100, 1000},
        {"the first of two with the same hash", {{42, 100, 1000}, {42, 200, 2000}}, 4096, 100, 1000},
        {"a first record of hash 0 ends the scan", {{0, 1, 2}, {42, 100, 1000}}, 4096, 0, 0},
        {"records that start within 64 bytes of the end are not read", {{7, 1, 2}, {42, 100, 1000}},
         3 + 4 + 20 + 64, 0, 0},
        {"a record starting 65 bytes before the end is read", {{7, 1, 2}, {42, 100, 1000}}, 3 + 4 + 20 + 65, 100,
         1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = image("sid", c.records, c.size);
        std::string sid;
        // Starting from -1 shows that the function itself sets the ids to 0 when the hash is not
        // found.
        int64_t group = -1, item = -1;
        ASSERT_TRUE(lookupFileMap(bytes.data(), bytes.size(), 42, &sid, &group, &item));
        EXPECT_EQ(sid, "sid");
        EXPECT_EQ(group, c.group);
        EXPECT_EQ(item, c.item);
    }
    // With no NUL the session id has no end, so the whole image is refused.
    const std::vector<uint8_t> noTerminator(128, 'x');
    std::string sid;
    int64_t group = -1, item = -1;
    EXPECT_FALSE(lookupFileMap(noTerminator.data(), noTerminator.size(), 42, &sid, &group, &item));
}

TEST_F(ViewerTest, ThePathIsLookedUpByItsHash) {
    const std::string file = env_.tmp() + "/Report.DOCX";
    // The file has to exist, because the long form is only found for a path that does.
    std::ofstream(file) << "x";
    EXPECT_EQ(viewerPath(file), qor::u16(file));
    EXPECT_EQ(viewerPath("\\\\?\\" + file), qor::u16(file));  // the long form of an existing path
    // For a missing file the lookup of the long form fails and the argument comes back unchanged.
    EXPECT_EQ(viewerPath(file + ".gone"), qor::u16(file + ".gone"));
    EXPECT_EQ(viewerPath(std::string(259, 'x')), std::u16string(259, u'x'));
    // 259 units is the longest argument that is kept; one more gives an empty path, not a
    // shortened one.
    EXPECT_EQ(viewerPath(std::string(260, 'x')), u"");
    // Letter case does not change the hash: another case finds the same record.
    EXPECT_EQ(qorsync::pathHash(viewerPath(env_.tmp() + "/report.docx")), qorsync::pathHash(qor::u16(file)));
}

// ---- Rows ------------------------------------------------------------------------

TEST_F(ViewerTest, FileTypeIcons) {
    // Besides the plain extensions, the cases cover letter case ("a.DOCX"), the last dot deciding
    // ("o.tar.gz" goes by "gz", "archive.zip.bak" by the unknown "bak") and an empty extension
    // ("r.").
    const struct {
        const char* name;
        int icon;
    } cases[] = {
        {"a.doc", 144},  {"a.DOCX", 144}, {"b.xlsx", 146}, {"c.PPT", 148},     {"d.qdoc", 136}, {"e.qxls", 137},
        {"f.sdoc", 143}, {"g.sxls", 142}, {"h.sppt", 141}, {"i.csv", 145},     {"j.exe", 140},  {"k.com", 140},
        {"l.JPEG", 138}, {"m.pdf", 147},  {"n.h", 149},    {"o.tar.gz", 135}, {"p.jar", 135},  {"noext", 139},
        {"q.unknown", 139}, {"r.", 139},  {"archive.zip.bak", 139},
    };
    for (const auto& c : cases) EXPECT_EQ(fileTypeIconOf(c.name), c.icon) << c.name;
    EXPECT_EQ(fileTypeImageIndex(139), 0);
    EXPECT_EQ(fileTypeImageIndex(144), 1);
    EXPECT_EQ(fileTypeImageIndex(135), 14);
    // An icon that is not in the table gets position 0, which is also where 139, the icon of
    // unknown types, stands.
    EXPECT_EQ(fileTypeImageIndex(999), 0);
}

TEST_F(ViewerTest, UpdateTimesAreTodayYesterdayOrADate) {
    const char* savedTz = std::getenv("TZ");
    // Copied, because a later setenv may invalidate the pointer that getenv returned.
    const std::string saved = savedTz ? savedTz : "";
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    // 2026-03-10 15:30:00 local time (UTC+8).
    const int64_t now = 1773127800;
    qor::FakeClock fake(qor::FakeClock::Mode::AutoAdvance, qor::WallTime(std::chrono::seconds(now)));
    qor::ScopedClock scoped(fake);
    // 15:30 is 55800 seconds after midnight. The cases sit on both sides of the limits: one second
    // before midnight is yesterday, 86400 seconds before is still yesterday, and 86401 is shown as
    // a date.
    const int64_t midnight = now - (15 * 3600 + 30 * 60);
    const struct {
        int64_t time;
        std::u16string text;
    } cases[] = {
        {midnight + 60, u"今天 00:01"},
        {now, u"今天 15:30"},
        {midnight - 1, u"昨天 23:59"},
        {midnight - 86400, u"昨天 00:00"},
        {midnight - 86401, u"2026-03-08"},
        {now - 2 * 86400, u"2026-03-08"},
        {now + 86400, u"今天 15:30"},  // later than now still counts as today
    };
    for (const auto& c : cases) EXPECT_EQ(formatUpdateTime(c.time), c.text) << c.time;
    // Later tests share this process, so the zone is put back; a variable that was not set is
    // removed instead of being set to an empty string.
    if (savedTz) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// The number is the count less the position: of 3 versions, position 1 is number 2 and position 2
// is number 1. Position 0 gets the "current" label whatever the count.
TEST_F(ViewerTest, RowLabelsNumberTheVersionsFromTheOldest) {
    qorsync::CloudFile v;
    v.fname = "plan.docx";
    EXPECT_EQ(formatHistoryRow(v, 0, 1).label, u"plan.docx（当前版本）");
    EXPECT_EQ(formatHistoryRow(v, 0, 3).label, u"plan.docx（当前版本）");
    EXPECT_EQ(formatHistoryRow(v, 1, 3).label, u"plan.docx（第2版）");
    EXPECT_EQ(formatHistoryRow(v, 2, 3).label, u"plan.docx（第1版）");
    EXPECT_EQ(formatHistoryRow(v, 2, 3).image, 1);
    // A name of 300 units is cut so that the label keeps to the 259 units HistoryRow allows.
    v.fname = std::string(300, 'n');
    EXPECT_EQ(formatHistoryRow(v, 1, 3).label.size(), 259u);
}

// ---- The window against devcloud -------------------------------------------------

class ViewerCloudTest : public ViewerTest {
protected:
    // Seeds one group with Ann as owner and Bob as viewer, so tests can pick a user who may
    // restore or one who may not. The file has three versions, and the quotation marks in its name
    // check that such characters survive the whole way.
    void SetUp() override {
        ViewerTest::SetUp();
        ASSERT_TRUE(cloud_.start()) << cloud_.error();
        cloud_.exportCaBundle();
        const Json::Value seeded = cloud_.seed(R"({
            "users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}, {"id": 2, "name": "Bob", "sid": "sid-bob"}],
            "groups": [{"id": 100, "name": "Team", "corpid": 7,
                        "members": [{"id": 1, "role": "owner"}, {"id": 2, "role": "viewer"}]}],
            "files": [{"group": 100, "path": "docs/plan \"q1\".docx", "versions": ["one", "two", "three"]}]})");
        itemId_ = cloud_.idOf(100, "docs/plan \"q1\".docx");
        ASSERT_GT(itemId_, 0) << seeded.toStyledString();
        // No such local file is created here: viewerPath keeps a missing path as given, so its
        // hash equals the one that start() publishes.
        path_ = env_.home() + "/同步目录/Team/docs/plan \"q1\".docx";
    }

    // Publishes the file's ids under the session `sid` and runs start-up, which must end with a
    // window. The session decides whose rights the later requests have.
    void start(const std::string& sid) {
        publish(sid, {{qorsync::pathHash(qor::u16(path_)), 100, itemId_}});
        ASSERT_EQ(startViewer(path_.c_str(), cloud_.url()), 0) << qor::u8(lastMessage());
        ASSERT_NE(viewer().mainWindow, nullptr);
    }
    // Reads the list view itself and not viewer().rows, so tests see what is displayed.
    std::vector<std::u16string> labels() const {
        std::vector<std::u16string> out;
        const auto* list = viewer().listView;
        for (int i = 0; i < list->itemCount(); ++i) out.push_back(list->itemText(i, 0));
        return out;
    }
    // Sends the message a button press causes, with the button's id in wParam. It is handled
    // before send returns, so tests can check the outcome on the next line.
    void click(int id) { viewer().mainWindow->send(qor::ui::WM_COMMAND, static_cast<uintptr_t>(id)); }

    devcloud::testing::DevCloud cloud_;
    int64_t itemId_ = 0;
    std::string path_;
};

TEST_F(ViewerCloudTest, TheWindowListsTheVersionsNewestFirst) {
    start("sid-ann");
    Window& window = *viewer().mainWindow;
    EXPECT_EQ(window.title(), u"历史版本");
    EXPECT_EQ(labels(), (std::vector<std::u16string>{u"plan \"q1\".docx（当前版本）", u"plan \"q1\".docx（第2版）",
                                                      u"plan \"q1\".docx（第1版）"}));
    ASSERT_EQ(viewer().versions.size(), 3u);
    // Newer versions have larger ids, so falling ids prove the order.
    EXPECT_GT(viewer().versions[0].id, viewer().versions[1].id);
    EXPECT_GT(viewer().versions[1].id, viewer().versions[2].id);
    EXPECT_EQ(cloud_.count("listHistories"), 1);

    const qor::ui::ListView& list = *viewer().listView;
    EXPECT_EQ(list.columnHeader(0), u"文件名");
    EXPECT_EQ(list.columnHeader(1), u"更新时间");
    EXPECT_EQ(list.columnWidth(0), 350);
    EXPECT_EQ(list.columnWidth(1), 200);
    EXPECT_EQ(list.itemImage(0), 1);  // .docx
    // The versions were seeded moments ago; only the three units before the clock time are
    // compared, as the minute is not known.
    EXPECT_EQ(list.itemText(0, 1).substr(0, 3), u"今天 ");
    const qor::ui::Rect client = window.clientRect();
    // The list spans the full width and leaves 50 pixels of the height for the buttons.
    EXPECT_EQ(list.rect().height(), client.height() - 50);
    EXPECT_EQ(list.rect().width(), client.width());
}

TEST_F(ViewerCloudTest, RestoringAnOlderVersionMakesItTheCurrentOne) {
    start("sid-ann");
    click(kRestoreButtonId);  // nothing selected: nothing happens
    click(kViewButtonId);
    EXPECT_TRUE(shown_.empty());
    EXPECT_EQ(cloud_.count("recoverHistory"), 0);

    // Row 0 is already the current version, so the click is answered with a message and no request
    // is sent.
    viewer().listView->selectItem(0);
    click(kRestoreButtonId);
    EXPECT_EQ(lastMessage(), u"所选版本已是最新版");
    EXPECT_TRUE(shown_.back().owned);
    EXPECT_EQ(shown_.back().caption, u"历史版本");
    EXPECT_EQ(cloud_.count("recoverHistory"), 0);

    // Row 2 is the oldest version, with the content "one". Restoring it adds a version and removes
    // none: the list grows from 3 to 4 rows, and the restored source remains the last row, still
    // number 1.
    viewer().listView->selectItem(2);
    click(kRestoreButtonId);
    EXPECT_EQ(lastMessage(), u"恢复成功");
    std::string content;
    ASSERT_TRUE(cloud_.content(100, "docs/plan \"q1\".docx", &content));
    EXPECT_EQ(content, "one");
    EXPECT_EQ(labels().size(), 4u);
    EXPECT_EQ(labels()[0], u"plan \"q1\".docx（当前版本）");
    EXPECT_EQ(labels()[3], u"plan \"q1\".docx（第1版）");
    // One listing from start-up and one from the reload after the restore.
    EXPECT_EQ(cloud_.count("listHistories"), 2);
}

TEST_F(ViewerCloudTest, ARefusedRestoreAndAFileThatIsGoneAreShownAndTheListStays) {
    start("sid-bob");  // a viewer of the group may read, not restore
    viewer().listView->selectItem(1);
    click(kRestoreButtonId);
    EXPECT_EQ(lastMessage(), u"无法恢复指定版本:Permission denied");
    EXPECT_EQ(labels().size(), 3u);
    // Still the listing from start-up: a refused restore does not fetch the list again.
    EXPECT_EQ(cloud_.count("listHistories"), 1);

    // The next restore uses the session found in the state at that moment. Ann may restore, so the
    // failure that follows comes from the removed file and not from missing rights.
    viewer().sessionId = "sid-ann";
    ASSERT_TRUE(cloud_.removePath(100, "docs/plan \"q1\".docx"));
    // Row 1 is still selected, because the failed restore left the list alone.
    click(kRestoreButtonId);
    EXPECT_EQ(lastMessage(), u"无法恢复指定版本:File not found");
    EXPECT_EQ(labels().size(), 3u);
}

// The ids are in the map, so start-up gets past the lookup and fails at the empty version list.
TEST_F(ViewerCloudTest, AFileThatIsGoneHasNoVersionList) {
    ASSERT_TRUE(cloud_.removePath(100, "docs/plan \"q1\".docx"));
    publish("sid-ann", {{qorsync::pathHash(qor::u16(path_)), 100, itemId_}});
    EXPECT_EQ(startViewer(path_.c_str(), cloud_.url()), -1);
    EXPECT_EQ(lastMessage(), u"无法获取文件历史:获取历史列表时出错");
    EXPECT_EQ(viewer().mainWindow, nullptr);
}

TEST_F(ViewerCloudTest, ViewingHandsTheVersionsUrlToTheSchemesHandler) {
    const std::string handler = env_.root() + "/vantrel-open";
    const std::string record = env_.tmp() + "/url";
    ASSERT_TRUE(qor::testing::writeRecordingProgram(handler, record));
    // A "URL Protocol" value marks the key as a URL scheme. In the command below, %1 is replaced
    // by the URL, and the quotes keep that URL a single argument.
    ASSERT_EQ(qor::reg::setString(qor::reg::Hive::ClassesRoot, "vantrel", "URL Protocol", ""), 0);
    ASSERT_EQ(qor::reg::setString(qor::reg::Hive::ClassesRoot, "vantrel\\shell\\open\\command", "",
                                  "\"" + handler + "\" \"%1\""),
              0);
    start("sid-ann");
    viewer().listView->selectItem(1);
    click(kViewButtonId);
    // The handler runs as a process of its own, so its arguments have to be waited for.
    const auto args = qor::testing::waitForRecordedArgs(record);
    ASSERT_TRUE(args);
    // List rows and versions share their order, so the selected row 1 is versions[1].
    const qorsync::CloudFile& version = viewer().versions[1];
    EXPECT_EQ(*args, std::vector<std::string>{"vantrel://type=open&fileid=" + std::to_string(version.fileid) +
                                              "&historyid=" + std::to_string(version.id)});
    EXPECT_TRUE(shown_.empty());
}

TEST_F(ViewerCloudTest, ClosingTheWindowEndsTheMessageLoop) {
    start("sid-ann");
    qor::ui::Window* window = viewer().mainWindow;
    // Queued, so that the close is handled once the loop runs; a direct call would close the
    // window before the loop started.
    QMetaObject::invokeMethod(qApp, [window] { window->send(qor::ui::WM_CLOSE); }, Qt::QueuedConnection);
    EXPECT_EQ(qor::ui::runMessageLoop(), 0);
    EXPECT_EQ(viewer().mainWindow, nullptr);
}

// A file that is missing gives an empty string, so callers can poll a path before the file has
// arrived.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST_F(ViewerCloudTest, ARestoreReachesTheLocalFileThroughTheEngine) {
    // The real engine, activated through COM, syncs the group and publishes the file's
    // ids; it reads its server from "qorwork.json" beside a copy of its own.
    ASSERT_TRUE(installEngineCopy(env_.root() + "/bin", cloud_.url()));
    ASSERT_EQ(qor::CoInitialize(nullptr), qor::S_OK);
    {
        // The inner block releases the service before CoUninitialize; an interface must not be
        // released after COM has been shut down.
        qor::ComPtr<ISyncService> service;
        ASSERT_EQ(qor::CoCreateInstance(CLSID_SyncService, nullptr, qor::CLSCTX_LOCAL_SERVER, IID_ISyncService,
                                        reinterpret_cast<void**>(service.put())),
                  qor::S_OK);
        const std::string data = env_.root() + "/data";
        // The session and the local folder are set first, so the engine has both by the time the
        // group is added.
        ASSERT_EQ(callEngine(service.get(), &ISyncService::OnSessionChange, R"({"sid": "sid-ann"})"), qor::S_OK);
        ASSERT_EQ(callEngine(service.get(), &ISyncService::SetSyncLocation, "{\"path\": \"" + data + "\"}"), qor::S_OK);
        ASSERT_EQ(callEngine(service.get(), &ISyncService::AddSyncGroup, R"({"groupid": 100})"), qor::S_OK);

        // The local path is the sync folder, the group's name and the path within the group.
        const std::string local = data + "/同步目录/Team/docs/plan \"q1\".docx";
        // Waits for the content and for the map record, since either may appear first and start-up
        // needs the record.
        EXPECT_TRUE(qor::testing::eventually(
            [&] {
                qorsync::GlobalFileMapImage image;
                return contentOf(local) == "three" && qorsync::readGlobalFileMap(&image) == 0 &&
                       image.find(qorsync::pathHash(qor::u16(local))) != nullptr;
            },
            kEngineLimit))
            << local;

        ASSERT_EQ(startViewer(local.c_str(), cloud_.url()), 0) << qor::u8(lastMessage());
        EXPECT_EQ(viewer().sessionId, "sid-ann");
        EXPECT_EQ(viewer().itemId, itemId_);
        viewer().listView->selectItem(2);
        click(kRestoreButtonId);
        EXPECT_EQ(lastMessage(), u"恢复成功");
        // The restore changes the cloud; the local file follows when the engine has fetched the
        // new version, hence the polling.
        EXPECT_TRUE(qor::testing::eventually([&] { return contentOf(local) == "one"; }, kEngineLimit))
            << contentOf(local);

        EXPECT_EQ(service->OnExit(), qor::S_OK);
    }
    qor::CoUninitialize();
}

}  // namespace
