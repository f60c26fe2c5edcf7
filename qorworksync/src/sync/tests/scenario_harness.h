#pragma once
// The scenario harness: the real synchroniser against devcloud, over a temp data root.
// A scenario changes either side in a few lines, runs a full sync and ends with one
// check: the local tree, the server tree and the folder database agree, and every
// byte the scenario wrote is still somewhere (on the server, or in a local file or
// conflict copy).
//
//   seedFiles({{"docs/a.txt", "alpha"}});
//   ASSERT_EQ(syncTeam(), 0);
//   writeLocal("docs/new.txt", "hello");
//   ASSERT_EQ(syncTeam(), 0);
//   EXPECT_EQ(inStep(), "");

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/db/folder_db.h"
#include "qorworksync/src/path_utils.h"
#include "qorworksync/src/sync/sync_controller.h"
#include "qorworksync/src/sync/sync_host.h"
#include "qorworksync/src/sync/testing/test_host.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace synctest {

namespace fs = std::filesystem;

using devcloud::testing::callFault;

// A refusal in the reply body (status 200) for the next `times` requests of a call (all
// when `times` <= 0).
inline devcloud::testing::FaultRule refuse(const std::string& call, const std::string& result, int64_t times = 1) {
    devcloud::testing::FaultRule fault = callFault(call, "result", times);
    fault.result = result;
    return fault;
}

// A 200 reply without its member `member` for the next `times` requests of a call.
inline devcloud::testing::FaultRule omitted(const std::string& call, const std::string& member, int64_t times = 1) {
    devcloud::testing::FaultRule fault = callFault(call, "omit", times);
    fault.member = member;
    return fault;
}

inline bool isConflictCopy(const std::string& name) {
    return name.find(qor::u8(kConflictMarker)) != std::string::npos;
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class SyncScenario : public ::testing::Test {
protected:
    static constexpr int64_t kTeam = 100;

    void SetUp() override {
        ASSERT_TRUE(cloud.start()) << cloud.error();
        const Json::Value r = cloud.seed(R"({
          "users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}],
          "groups": [{"id": 100, "name": "Team", "corpid": 7, "members": [{"id": 1, "role": "owner"}]},
                     {"id": 200, "name": "Other", "corpid": 7, "members": [{"id": 1, "role": "owner"}]}]})");
        ASSERT_EQ(r["result"].asString(), "ok") << r.toStyledString();
        ::setenv("QOR_CA_BUNDLE", cloud.caPath().c_str(), 1);
        host.connection.setBaseUrls(cloud.url());
        root = env.root() + "/data";
        team = root + "/Team";
        fs::create_directories(team);
        host.settings.sessionId = "sid-ann";
        host.settings.dataRoot = qor::u16(root);
        host.settings.groups = {kTeam};
        host.settings.userId = 1;
    }
    void TearDown() override { ::unsetenv("QOR_CA_BUNDLE"); }

    // Server files by path (folders on the way are made).
    void seedFiles(const std::map<std::string, std::string>& files, int64_t group = kTeam) {
        for (const auto& [path, bytes] : files) ASSERT_GT(cloud.putFile(group, path, bytes), 0) << path;
    }

    int syncGroup(int64_t group, const std::string& folder) {
        SyncController controller(host, group, qor::u16(folder));
        if (const int rc = controller.checkGroupId()) return rc;
        AppSyncContext context(host);
        return controller.sync(&context);
    }
    int syncTeam() { return syncGroup(kTeam, team); }
    // One round of the event feed for the team.
    int incremental(bool computeStates = false) {
        SyncController controller(host, kTeam, qor::u16(team));
        if (const int rc = controller.checkGroupId()) return rc;
        AppSyncContext context(host);
        return controller.sync_down_incremental(&context, computeStates);
    }

    std::string local(const std::string& rel) const { return team + "/" + rel; }
    void writeLocal(const std::string& rel, const std::string& bytes) {
        fs::create_directories(fs::path(local(rel)).parent_path());
        std::ofstream(local(rel), std::ios::binary | std::ios::trunc) << bytes;
        written.insert(bytes);
    }
    // Writes new bytes into a synced copy and moves its time on, so the change shows
    // even within the file system's timestamp granularity.
    void editLocal(const std::string& rel, const std::string& bytes) {
        const auto before = fs::last_write_time(local(rel));
        writeLocal(rel, bytes);
        fs::last_write_time(local(rel), before + std::chrono::seconds(2));
    }
    std::string readLocal(const std::string& rel) const { return readBytes(local(rel)); }
    std::string serverBytes(const std::string& rel, int64_t group = kTeam) {
        std::string bytes;
        return cloud.content(group, rel, &bytes) ? bytes : "<none>";
    }

    // Local files and folders below `folder` (relative), without the engine's own folder
    // and conflict copies; the conflict copies' bytes go to `conflicts`. A running engine
    // may change the folder meanwhile: paths are made relative without touching the disk,
    // and an entry gone under the walk ends it early (a caller waiting for a state looks
    // again).
    static void walk(const std::string& folder, std::map<std::string, std::string>& out,
                     std::vector<std::string>* conflicts) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name == ".qorwork_sync" || isConflictCopy(name)) {
                if (conflicts && isConflictCopy(name) && it->is_regular_file()) {
                    conflicts->push_back(readBytes(it->path().string()));
                }
                it.disable_recursion_pending();
                continue;
            }
            const std::string rel = it->path().lexically_relative(folder).string();
            out[rel] = it->is_directory(ec) ? std::string("<folder>") : readBytes(it->path().string());
        }
    }

    // The one check: "" when local tree == server tree == records and no byte the
    // scenario wrote is lost; else one line per difference. Paths in `localOnly` may
    // exist locally without a server item or record (files the engine must not upload).
    std::string inStep(int64_t group = kTeam, const std::string& folder = std::string(),
                       const std::set<std::string>& localOnly = {}) {
        const std::string dir = folder.empty() ? team : folder;
        std::ostringstream diff;
        std::map<std::string, std::string> localTree;
        std::vector<std::string> conflicts;
        walk(dir, localTree, &conflicts);
        const auto serverTree = cloud.tree(group);
        FolderDB db;
        int64_t id = group;
        std::map<std::string, SyncedFile> records;
        if (db.checkGroupId(qor::u16(dir), &id) == 0) {
            std::vector<SyncedFile> rows;
            if (db.files().getAll(rows) != 0) diff << "records unreadable\n";
            for (const SyncedFile& row : rows) records[row.localPath] = row;
        } else {
            diff << "no database\n";
        }
        for (const auto& [path, item] : serverTree) {
            const auto l = localTree.find(path);
            if (l == localTree.end()) {
                diff << "only on server: " << path << "\n";
                continue;
            }
            const bool localFolder = l->second == "<folder>";
            if (localFolder != item.folder) diff << "kind differs: " << path << "\n";
            if (!item.folder && l->second != serverBytes(path, group)) diff << "bytes differ: " << path << "\n";
            const auto r = records.find(path);
            if (r == records.end()) {
                diff << "no record: " << path << "\n";
                continue;
            }
            if (r->second.id != item.id) diff << "record id differs: " << path << "\n";
            // A resolved conflict (status 7) is in step: the other version is in the history.
            if (r->second.localSyncedStatus != kSyncedComplete && r->second.localSyncedStatus != kSyncedConflict) {
                diff << "record not complete: " << path << "\n";
            }
            if (!item.folder) {
                if (r->second.fsha != item.sha1) diff << "record hash differs: " << path << "\n";
                const uint64_t time = lastWriteTimeOf(qor::u16(dir + "/" + path));
                if (static_cast<uint64_t>(r->second.localSyncedDate) != time) diff << "record time differs: " << path << "\n";
            }
        }
        for (const auto& [path, bytes] : localTree) {
            if (!serverTree.count(path) && !localOnly.count(path)) diff << "only local: " << path << "\n";
        }
        for (const auto& [path, row] : records) {
            if (!serverTree.count(path)) diff << "record without item: " << path << "\n";
        }
        for (const std::string& bytes : written) {
            bool kept = std::find(conflicts.begin(), conflicts.end(), bytes) != conflicts.end();
            for (const auto& [path, content] : localTree) kept = kept || content == bytes;
            if (!kept) diff << "bytes lost: " << bytes.substr(0, 40) << "\n";
        }
        return diff.str();
    }

    // Counters of the calls that move bytes or change the server.
    int64_t transfers() {
        const auto c = cloud.counters();
        int64_t n = 0;
        for (const char* call : {"downloadFile", "uploadFile_put", "createFile", "deleteFile", "renameFile"}) {
            const auto it = c.find(call);
            if (it != c.end()) n += it->second;
        }
        return n;
    }

    qor::testing::ScopedTestEnv env;
    devcloud::testing::DevCloud cloud;
    TestHost host;
    std::string root;
    std::string team;
    std::multiset<std::string> written;  // every byte string a scenario wrote locally
};

}  // namespace synctest
