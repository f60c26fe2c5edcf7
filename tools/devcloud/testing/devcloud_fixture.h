#pragma once
// DevCloud: runs the loopback cloud service `devcloud` as a child process for a test and
// talks to its control port. Link `devcloud_testing`.
//
//   devcloud::testing::DevCloud cloud;
//   ASSERT_TRUE(cloud.start()) << cloud.error();
//   cloud.seed(R"({"users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}],
//                  "groups": [{"id": 100, "name": "Team", "corpid": 7,
//                              "members": [{"id": 1, "role": "owner"}]}],
//                  "files": [{"group": 100, "path": "docs/a.txt", "content": "hello"}]})");
//   // point the code under test at cloud.url(), trust cloud.caPath()
//   // (cloud.exportCaBundle() sets QOR_CA_BUNDLE for programs), session id "sid-ann"
//   EXPECT_EQ(cloud.count("renameFile"), 1);
//   EXPECT_EQ(cloud.compareWithFolder(100, localGroupFolder), "");
//
// The service (cloud.url(), HTTPS with a test CA unless Options::http):
// - Every cloud call needs the cookie "qor_sid" of a seeded user: 401 "userNotLogin"
//   otherwise. Group calls need membership: 403 "permissionDenied"; writes need role
//   "member" or "owner" ("viewer" reads only). Missing items: 404 "fileNotExist"; names
//   taken: 409 "fileNameConflict"; malformed requests: 400 "badRequest" or
//   "invalidArgument"; unknown paths: 404 "notFound". Success: 200 with "result" "ok".
//   The calls whose callers act on the refusal answer "permissionDenied", "fileNotExist"
//   and "fileNameConflict" with status 200: requestUpload, createFile, renameFile,
//   deleteFile, batchMove, batchCopy, getDownloadInfo (and listHistories "fileNotExist").
// - Group names go out with '&' as "&amp;" and '%' as "&#37;", as the service sends them.
// - Ids: `id` names an item's place in the tree (from 1000 up; 0 is a group's root). A
//   file's `fileid` is distinct, from 5000000001 up (beyond 32 bits), and stays with the
//   file through versions, renames and moves (a copy gets a new one); a folder's `fileid`
//   is its `id`. History ids from 700001 up. Calls keyed by `id`: listFiles "parentid",
//   createFile and requestUpload "parentid", deleteFile, batchMove/batchCopy "fileids",
//   listHistories. Keyed by `fileid`: renameFile, getDownloadInfo, createFile "fileid".
//   getFileInfo and recoverHistory take either (the viewer restores by a version's fileid). Events and version entries carry the
//   file's `fileid`. A file created over an existing file of the same name (same parent)
//   becomes its next version; the old one stays in its history.
// - Every change appends to the group's event feed ("create", "update" (new content,
//   also a restored version), "rename", "move", "delete" (one event for a deleted folder)).
//   A copy adds "create" for every copied item; a move into another group is "delete" in
//   the source feed and "create" for the item and everything below it in the target.
//   Event and item mtimes come from the service clock: the real time, or the second a
//   test holds it at (holdClock), so several changes can share one second.
// - Upload: the request's reply names "upload_url" and "put_auth" {"X-Qor-Upload-Token"};
//   the PUT answers "newfilename" (the SHA-1 of the bytes), which createFile takes as
//   "sha1"; a "secure_guid" given to createFile is kept with that version and shown in the
//   file's records. Download URLs carry their own token; getHistoryDownloadInfo
//   (GET /api/v3/files/<fileid>/histories/<history id>/download?groupid=G) hands out one
//   for a past version's content.
// - Installation report: PUT /logclient/v1/companies/<id>/client_installation with a
//   JSON object answers {"code": 0, "msg": "ok"}; anything else 400 with "code" 400.
//
// Call names (for counters and faults): getUserInfo, listGroups, getGroupInfo, listFiles,
// getFileInfo, getDownloadInfo, downloadFile, getGroupEvents, requestUpload,
// uploadFile_put, createFile, renameFile, deleteFile, batchMove, batchCopy,
// listHistories, recoverHistory, getHistoryDownloadInfo, reportInstallation.
//
// Not thread-safe: use one object from one test thread.

#include <json/json.h>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace devcloud::testing {

// One HTTP exchange made with libcurl.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::string> headers;  // "Name: value" lines
    std::string caPath;                // trusted CA for https (peer and host verified)
    // Generous: a loaded machine (sanitizer builds, parallel tests) may take seconds to
    // answer a seed or control call, and no test depends on this limit.
    long timeoutMs = 60000;
};

struct HttpResponse {
    int curlCode = 0;  // CURLcode; 0 when the exchange completed
    long status = 0;   // HTTP status
    std::string body;
    Json::Value json;  // the body parsed, null when it is not JSON
};

HttpResponse httpRequest(const HttpRequest& request);

// One entry of a group's server tree.
struct TreeItem {
    int64_t id = 0;
    int64_t fileId = 0;
    int64_t parentId = 0;
    bool folder = false;
    int64_t size = 0;
    std::string sha1;  // lower-case hex SHA-1 of the content; empty for folders
    int fver = 0;
    int64_t mtime = 0;
};

// A fault for the next `times` requests of one call (or URL path), or for all
// (`times` <= 0). Kinds:
//   "status"       answer `status` (default 500) with {"result": `result` or "serverError"}
//   "result"       answer `status` (default 200) with {"result": `result`}
//   "reset"        close the connection without an answer
//   "stall"        wait `ms` milliseconds, then answer normally (ends when devcloud stops)
//   "truncate"     announce the whole body, send half, close
//   "omit"         answer 200 without the reply's member `member`; without `member`, the
//                  call's essential one ("files", "events", "fileinfo", "histories",
//                  "upload_url", "newfilename", "groups", "code", else "id" or "result")
//   "ignoreOffset" a paged list (listFiles, listHistories) that starts at the first entry
//   "trickle"      answer normally, one byte of the body every `ms` milliseconds (ends when
//                  devcloud stops or the client hangs up)
struct FaultRule {
    std::string call;  // a call name ...
    std::string path;  // ... or a URL path ("/api/v3/groups/100/files"; '*' at the end: prefix)
    std::string kind;
    int status = 0;
    std::string result;
    int64_t ms = 0;
    std::string member;
    int64_t times = 1;
};

// A fault of `kind` on `call` for the next `times` requests (all when `times` <= 0); a
// stall waits `ms`.
FaultRule callFault(const std::string& call, const std::string& kind, int64_t times = 1, int64_t ms = 0);

class DevCloud {
public:
    struct Options {
        bool http = false;        // serve plain HTTP instead of HTTPS
        std::string dataDir;      // empty: a fresh temporary folder, removed at the end
        std::string seedFile;     // passed as --seed
        std::string binary;       // empty: $QOR_TEST_BIN/devcloud, else the built one
        int readyTimeoutMs = 15000;
    };

    DevCloud();
    explicit DevCloud(Options options);
    // Stops the child (SIGTERM, then SIGKILL after 5 s), reaps it, removes a temporary
    // data folder.
    ~DevCloud();
    DevCloud(const DevCloud&) = delete;
    DevCloud& operator=(const DevCloud&) = delete;

    // Starts the child and waits (bounded) for its READY line. False on failure, with
    // error() telling why.
    bool start();
    // Stops the child now (as the destructor does); the data folder stays until the end.
    // Returns its exit status (0 for a clean stop; 128 + signal when it was killed), or -1
    // when it was not running.
    int stop();
    const std::string& error() const { return error_; }

    const std::string& url() const { return url_; }            // "https://127.0.0.1:PORT"
    const std::string& controlUrl() const { return controlUrl_; }
    const std::string& caPath() const { return caPath_; }
    const std::string& dataDir() const { return dataDir_; }
    pid_t pid() const { return pid_; }
    // Sets env QOR_CA_BUNDLE to caPath(), so programs and libraries under test trust the
    // service. REQUIRES: no other thread of the test process is running.
    void exportCaBundle() const;

    // Seeds users, groups and files (see control_service.cpp for the shape:
    // users [{id, name, avatar, sid}], groups [{id, name, corpid, type, default_type,
    // creator, member_count_limit, members [{id, role}]}], files [{group, path, folder,
    // content | base64 | versions [oldest first], by}]). Roles: "owner", "member", "viewer"
    // (reads only), "none" (ends a membership). Seeding a known group again changes only
    // what the entry gives; more content at an existing file path adds versions. Returns
    // the reply; "files" lists [{group, path, id}].
    Json::Value seed(const std::string& json);
    // Server-side changes for scenarios: puts `bytes` at a path (a new file, or the next
    // version of the file there; missing folders are made) or makes a folder, as user
    // `by` (0: the group's creator). Each appends its events. Returns the item id, or
    // -404 when refused.
    int64_t putFile(int64_t group, const std::string& path, const std::string& bytes, int64_t by = 0);
    int64_t makeFolder(int64_t group, const std::string& path, int64_t by = 0);
    // Ends a session, as an expiry would; false when there was none.
    bool endSession(const std::string& sid);
    // Id of the live item at a '/'-joined path of a group, -404 when there is none.
    int64_t idOf(int64_t group, const std::string& path);
    // Its fileid (a folder's is its id), -404 when there is none.
    int64_t fileIdOf(int64_t group, const std::string& path);
    // Deletes the item at a path as a server-side change (appends a "delete" event).
    bool removePath(int64_t group, const std::string& path);

    // Adds a fault; returns its id, or -1 when refused.
    int64_t addFault(const FaultRule& fault);
    bool clearFaults();

    // Requests per call name; `reset` zeroes the counters after reading.
    std::map<std::string, int64_t> counters(bool reset = false);
    // Requests of one call name since the last reset.
    int64_t count(const std::string& call);

    // The live tree of a group: path ('/'-joined) -> entry.
    std::map<std::string, TreeItem> tree(int64_t group);
    // Compares a group's live tree with a local folder (names, kinds and contents);
    // entries named in `skip` (at any depth) are left out on the local side. Returns ""
    // when both hold the same, else one line per difference: "only on server: P",
    // "only local: P", "differs: P".
    std::string compareWithFolder(int64_t group, const std::string& folder,
                                  const std::vector<std::string>& skip = {".qorwork_sync"});
    // Current content of a file; false when there is no such file.
    bool content(int64_t group, const std::string& path, std::string* bytes);
    // Installation reports received: [{company, body (text), received}].
    Json::Value reports();
    // The client-update package (see update_service.cpp for the shape of `body`);
    // clearUpdatePackage removes it and its logs. updatePackageLog: {"queries", "heartbeats"}.
    bool setUpdatePackage(const Json::Value& body);
    bool clearUpdatePackage();
    Json::Value updatePackageLog();
    // Events of a group with mtime >= since: [{fileid, groupid, action, data, mtime}].
    Json::Value events(int64_t group, int64_t since = 0);

    // The service clock (seconds since 1970), -1 when it cannot be read.
    int64_t clock();
    // Holds the service clock at `time`: every change, event and feed "utime" reads that
    // second until the clock is held elsewhere or released. False when refused.
    bool holdClock(int64_t time);
    // Lets the clock follow the real time again.
    bool releaseClock();

    // A cloud call as a client makes it: `pathAndQuery` below url(), the session cookie
    // when `sid` is not empty, a JSON body when `body` is not empty; CA trusted.
    HttpResponse call(const std::string& method, const std::string& pathAndQuery,
                      const std::string& sid, const std::string& body = std::string());

private:
    HttpResponse control(const std::string& method, const std::string& pathAndQuery,
                         const std::string& body = std::string());

    Options options_;
    std::string error_;
    std::string url_;
    std::string controlUrl_;
    std::string caPath_;
    std::string dataDir_;
    bool ownsDataDir_ = false;
    pid_t pid_ = -1;
};

}  // namespace devcloud::testing
