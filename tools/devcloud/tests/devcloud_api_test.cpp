// The cloud REST calls: sessions, access, results, versions, events.

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tools/devcloud/tests/cloud_world.h"

namespace devcloud::testing {
namespace {

// Holds a call without its session, so that a test can send the same call under several sids or
// through ann().
struct CallCase {
    std::string method;
    std::string path;
    std::string body;
};

std::string str(int64_t v) { return std::to_string(v); }

// path -> sha1 (empty for folders), to compare trees.
std::map<std::string, std::string> snapshot(DevCloud& cloud, int64_t group) {
    std::map<std::string, std::string> out;
    for (const auto& [path, item] : cloud.tree(group)) out[path] = item.sha1;
    return out;
}

// Keeps the tree's own order and includes folders, so an expected list has to name the whole group
// in path order, as in docs, docs/a.txt, docs/b.txt, top.txt.
std::vector<std::string> paths(DevCloud& cloud, int64_t group) {
    std::vector<std::string> out;
    for (const auto& entry : cloud.tree(group)) out.push_back(entry.first);
    return out;
}

class CloudApi : public CloudWorld {
protected:
    // The three-step upload; returns the createFile reply.
    HttpResponse upload(int64_t group, int64_t parent, const std::string& name, const std::string& bytes) {
        // The query gets an encoded copy, while the JSON body further down sends the name as it
        // is. Spaces are the one thing encoded, so a name passed here must hold no other character
        // with a meaning in a query, such as & or %.
        std::string query = name;
        // Each search starts again at the front and still ends, because the inserted %20 holds no
        // space: "new file.txt" becomes "new%20file.txt" after one round.
        for (size_t pos; (pos = query.find(' ')) != std::string::npos;) query.replace(pos, 1, "%20");
        HttpResponse slot = ann("GET", "/api/files/upload/request?groupid=" + str(group) + "&parentid=" +
                                           str(parent) + "&size=" + str(int64_t(bytes.size())) +
                                           "&name=" + query + "&method=PUT&store=zd4");
        // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which does not compile in
        // a function that returns a response. After a failure here the later steps still run, so
        // the first failure reported is the one to look at.
        EXPECT_EQ(slot.json["result"].asString(), "ok");
        HttpResponse put = putBytes(slot.json, bytes, slot.json["put_auth"]["X-Qor-Upload-Token"].asString());
        EXPECT_EQ(put.status, 200);
        Json::Value body;
        body["parentid"] = Json::Int64(parent);
        body["name"] = name;
        body["groupid"] = Json::Int64(group);
        body["size"] = Json::Int64(int64_t(bytes.size()));
        // The hash comes from the storage reply and is not computed here, so the create call
        // refers to exactly the bytes that the PUT has just stored.
        body["sha1"] = put.json["newfilename"];
        // An explicit empty array is written as [], where a default Json::Value would be written
        // as null.
        body["parent_path"] = Json::Value(Json::arrayValue);
        body["store"] = "zd4";
        return ann("POST", files(group) + "?store=zd4", body.toStyledString());
    }

    // Goes straight to httpRequest because the slot gives a full URL and the PUT is authorised by
    // the token header, not by a session. The token is a parameter of its own, apart from the
    // slot, so that a test can send a wrong one.
    HttpResponse putBytes(const Json::Value& slot, const std::string& bytes, const std::string& token) {
        HttpRequest put;
        put.method = "PUT";
        put.url = slot["upload_url"].asString();
        put.caPath = cloud.caPath();
        put.body = bytes;
        put.headers = {"Content-Type: application/octet-stream", "X-Qor-Upload-Token: " + token};
        return httpRequest(put);
    }

    // The group is fixed to 100 and query is appended as it stands, so it has to start with &, as
    // in "&offset=1".
    HttpResponse histories(int64_t id, const std::string& query = "") {
        return ann("GET", "/api/v3/files/" + str(id) + "/histories?groupid=100" + query);
    }
};

TEST_F(CloudApi, EveryCallRefusesMissingOrUnknownSession) {
    // Several of these would change the group if they were let through: the DELETE takes b away
    // and the batch move puts a into the root. Others name the wrong kind of id, such as the
    // download with the item id a, which a logged-in user gets answered with fileNotExist. A 401
    // for those shows that the session is checked before the ids are looked up.
    const std::vector<CallCase> calls = {
        {"GET", "/api/v3/userinfo", ""},
        {"GET", "/api/v3/groups", ""},
        {"GET", "/api/v3/groups/100?include=false", ""},
        {"GET", files(100) + "?parentid=0&offset=0&count=50", ""},
        {"GET", file(100, a), ""},
        {"GET", file(100, a) + "/download?isblocks=false&store=zd4&action=download", ""},
        {"GET", "/api/cooper/groups/100/sync?parentid=0&utime=1", ""},
        {"GET", "/api/files/upload/request?groupid=100&parentid=0&size=1&name=x&method=PUT", ""},
        {"POST", files(100), R"({"parentid": 0, "name": "new", "groupid": 100, "parent_path": []})"},
        {"PUT", file(100, a), R"({"fname": "renamed.txt"})"},
        {"DELETE", file(100, b), ""},
        {"POST", files(100) + "/batch/move", R"({"fileids": [)" + str(a) + R"(], "target_parentid": 0})"},
        {"POST", files(100) + "/batch/copy", R"({"fileids": [)" + str(a) + R"(], "target_parentid": 0})"},
        {"GET", "/api/v3/files/" + str(top) + "/histories?groupid=100", ""},
        {"POST", "/api/v3/files/" + str(top) + "/histories/700001/recover?groupid=100", R"({"groupid": 100})"},
    };
    // Taken once before the 30 requests (15 calls under two sids). The comparison at the end then
    // catches an added, removed, renamed or moved item as well as changed content, whichever call
    // caused it.
    const auto before = snapshot(cloud, 100);
    for (const CallCase& c : calls) {
        for (const char* sid : {"", "sid-unknown"}) {
            SCOPED_TRACE(c.method + " " + c.path + " sid=" + sid);
            HttpResponse r = cloud.call(c.method, c.path, sid, c.body);
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.json["result"].asString(), "userNotLogin");
        }
    }
    EXPECT_EQ(snapshot(cloud, 100), before);
}

TEST_F(CloudApi, GroupAccessFollowsMembershipAndRole) {
    // Reads refused answer 403; the calls whose callers act on a refusal answer it in a
    // 200 reply.
    struct Case {
        std::string sid;
        CallCase call;
        long status;
        std::string result;
    };
    // The rows run in order against one cloud. Bob's DELETE has to stay last because it removes
    // the rules.txt that Ann's rows name; it also shows that the same request Ann is refused as a
    // viewer works for an owner. The batch rows test both ends: a copy out of 100, which Ann owns,
    // is refused for its target 200, and a move inside 200 is refused although she may read there.
    const std::vector<Case> cases = {
        {"sid-eve", {"GET", "/api/v3/groups/100", ""}, 403, "permissionDenied"},
        {"sid-eve", {"GET", files(100), ""}, 403, "permissionDenied"},
        {"sid-eve", {"GET", file(100, a), ""}, 403, "permissionDenied"},
        {"sid-eve", {"GET", "/api/cooper/groups/100/sync?utime=1", ""}, 403, "permissionDenied"},
        {"sid-eve", {"GET", file(100, aFile) + "/download", ""}, 200, "permissionDenied"},
        {"sid-ann", {"GET", files(200), ""}, 200, "ok"},
        {"sid-ann", {"GET", file(200, rules), ""}, 200, "ok"},
        {"sid-ann", {"GET", "/api/files/upload/request?groupid=200&name=x&size=1", ""}, 200, "permissionDenied"},
        {"sid-ann", {"POST", files(200), R"({"parentid": 0, "name": "d"})"}, 200, "permissionDenied"},
        {"sid-ann", {"PUT", file(200, rulesFile), R"({"fname": "r2.txt"})"}, 200, "permissionDenied"},
        {"sid-ann", {"DELETE", file(200, rules), ""}, 200, "permissionDenied"},
        {"sid-ann", {"POST", files(100) + "/batch/copy",
                     R"({"fileids": [)" + str(a) + R"(], "target_parentid": 0, "target_groupid": 200})"},
         200, "permissionDenied"},
        {"sid-ann", {"POST", files(200) + "/batch/move", R"({"fileids": [)" + str(rules) + R"(], "target_parentid": 0})"},
         200, "permissionDenied"},
        {"sid-bob", {"DELETE", file(200, rules), ""}, 200, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sid + " " + c.call.method + " " + c.call.path);
        HttpResponse r = cloud.call(c.call.method, c.call.path, c.sid, c.call.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json["result"].asString(), c.result);
    }
    // Bob's delete took the one seeded file, so anything still listed would have been made by a
    // call that claimed to be refused, such as the folder "d" or a copy of a.txt.
    EXPECT_EQ(paths(cloud, 200), std::vector<std::string>{});
}

TEST_F(CloudApi, UserAndGroupInfo) {
    // Built by hand because ann() takes just a sid, and this request needs a Cookie header with
    // another cookie in front of qor_sid. The session has to be found among several cookies, not
    // just at the start of the header.
    HttpRequest req;
    req.url = cloud.url() + "/api/v3/userinfo";
    req.caPath = cloud.caPath();
    req.headers = {"Cookie: lang=en; qor_sid=sid-ann"};
    HttpResponse user = httpRequest(req);
    EXPECT_EQ(user.json["id"].asInt64(), 1);
    EXPECT_EQ(user.json["avatar"].asString(), "ann.png");

    HttpResponse group = ann("GET", "/api/v3/groups/100?include=false");
    EXPECT_EQ(group.json["name"].asString(), "Team");
    EXPECT_EQ(group.json["corpid"].asInt64(), 7);
    EXPECT_EQ(group.json["member_count"].asInt(), 2);
    EXPECT_EQ(group.json["creator"]["id"].asInt64(), 1);

    // An unknown group answers 404, unlike an existing group the user is not in, which answers
    // 403.
    HttpResponse missing = ann("GET", "/api/v3/groups/999");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(ann("GET", "/api/v3/groups").json["groups"].size(), 2u);
}

TEST_F(CloudApi, GroupNamesGoOutWithAmpersandAndPercentEncoded) {
    // The second row shows that text which already looks encoded gets no special treatment: its &
    // is encoded again, so decoding once gives back the exact name. In the first row, encoding %
    // before & would turn &#37; into &amp;#37; and fail.
    const std::pair<const char*, const char*> cases[] = {
        {"R&D 100%", "R&amp;D 100&#37;"},
        {"a&amp;b", "a&amp;amp;b"},
        {"plain", "plain"},
    };
    // Counts up through 300, 301 and 302 while the earlier groups stay in the cloud. Below, the
    // new group is looked for at the end of Ann's list, so its id must be higher than those
    // already there.
    int64_t id = 300;
    for (const auto& [name, sent] : cases) {
        SCOPED_TRACE(name);
        Json::Value seed;
        seed["groups"][0]["id"] = Json::Int64(id);
        seed["groups"][0]["name"] = name;
        // User 1 is Ann. Without this membership her two reads below would not see the group.
        seed["groups"][0]["members"][0]["id"] = 1;
        ASSERT_EQ(cloud.seed(seed.toStyledString())["result"].asString(), "ok");
        EXPECT_EQ(ann("GET", "/api/v3/groups/" + str(id) + "?include=false").json["name"].asString(), sent);
        const Json::Value groups = ann("GET", "/api/v3/groups").json["groups"];
        EXPECT_EQ(groups[groups.size() - 1]["name"].asString(), sent);
        ++id;
    }
}

TEST_F(CloudApi, ListFilesPagesThroughAFolderInIdOrder) {
    // Together with the seeded a.txt and b.txt, docs now holds five items, which the page sizes
    // below depend on.
    cloud.seed(R"({"files": [{"group": 100, "path": "docs/c.txt", "content": "c"},
                             {"group": 100, "path": "docs/d.txt", "content": "d"},
                             {"group": 100, "path": "docs/sub", "folder": true}]})");
    std::vector<int64_t> ids;
    std::vector<size_t> pageSizes;
    // Offsets 0, 2, 4 and 6 over five items give pages of 2, 2, 1 and 0. The last request starts
    // past the end and must give an empty page, not an error.
    for (int offset = 0; offset <= 6; offset += 2) {
        HttpResponse r = ann("GET", files(100) + "?parentid=" + str(docs) + "&offset=" + str(offset) +
                                        "&count=2&filter=all");
        ASSERT_EQ(r.status, 200);
        pageSizes.push_back(r.json["files"].size());
        for (const Json::Value& f : r.json["files"]) {
            // Holds for the folder docs/sub too, since a folder's fileid is its item id.
            EXPECT_EQ(f["fileid"].asInt64(), cloud.fileIdOf(100, "docs/" + f["fname"].asString()));
            EXPECT_EQ(f["parentid"].asInt64(), docs);
            ids.push_back(f["id"].asInt64());
        }
    }
    EXPECT_EQ(pageSizes, (std::vector<size_t>{2, 2, 1, 0}));
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // is_sorted accepts equal neighbours, so this second check is what rules out an item that
    // shows up on two pages.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

    const Json::Value first = ann("GET", files(100) + "?parentid=" + str(docs) + "&count=1").json["files"][0];
    EXPECT_EQ(first["fname"].asString(), "a.txt");
    EXPECT_EQ(first["ftype"].asString(), "file");
    EXPECT_EQ(first["fsize"].asInt64(), 5);
    EXPECT_EQ(first["fsha"].asString(), cloud.tree(100)["docs/a.txt"].sha1);

    // A parent that does not exist and a parent that is a file get the same answer, so a caller
    // cannot tell the two apart by the result.
    EXPECT_EQ(ann("GET", files(100) + "?parentid=424242").json["result"].asString(), "fileNotExist");
    EXPECT_EQ(ann("GET", files(100) + "?parentid=" + str(a)).json["result"].asString(), "fileNotExist");
}

TEST_F(CloudApi, FileInfoOnlyForLiveItemsOfTheGroup) {
    HttpResponse ok = ann("GET", file(100, top));
    EXPECT_EQ(ok.json["fname"].asString(), "top.txt");
    EXPECT_EQ(ok.json["fver"].asInt(), 2);
    EXPECT_EQ(ok.json["creator"]["name"].asString(), "Ann");
    // Three ways to miss: an id that was never given out, an item that exists but belongs to group
    // 200, and 0. Ann may read group 200, so the second is refused for the group in the path and
    // not for her rights. As a parentid 0 means the root, but the root is no item that can be
    // asked for.
    for (const std::string& path : {file(100, 424242), file(100, rules), file(100, 0)}) {
        SCOPED_TRACE(path);
        HttpResponse r = ann("GET", path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.json["result"].asString(), "fileNotExist");
        EXPECT_FALSE(r.json.isMember("id"));
    }
}

TEST_F(CloudApi, DownloadServesTheCurrentVersion) {
    // The download call takes the fileid, not the item id. Its reply holds no bytes but a URL,
    // which is fetched in a second request that carries no session.
    HttpResponse info = ann("GET", file(100, topFile) + "/download?isblocks=false&store=zd4&action=download");
    ASSERT_EQ(info.json["result"].asString(), "ok");
    EXPECT_EQ(info.json["fileinfo"]["sha1"].asString(), cloud.tree(100)["top.txt"].sha1);
    HttpRequest get;
    get.url = info.json["fileinfo"]["url"].asString();
    get.caPath = cloud.caPath();
    HttpResponse bytes = httpRequest(get);
    EXPECT_EQ(bytes.status, 200);
    EXPECT_EQ(bytes.body, "v2");

    // A folder's fileid equals its item id, so this one is found and then refused as not being a
    // file. An unknown id is instead answered with a 200 reply and fileNotExist.
    EXPECT_EQ(ann("GET", file(100, docs) + "/download").status, 400);
    HttpResponse missing = ann("GET", file(100, 424242) + "/download");
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.json["result"].asString(), "fileNotExist");
    get.url = cloud.url() + "/storage/download/0123abcd";
    EXPECT_EQ(httpRequest(get).status, 404);
}

TEST_F(CloudApi, UploadCreatesAFileAndAnUpdateKeepsTheOldVersion) {
    HttpResponse first = upload(100, docs, "new file.txt", "one");
    ASSERT_EQ(first.json["result"].asString(), "ok");
    EXPECT_EQ(first.json["fname"].asString(), "new file.txt");
    EXPECT_EQ(first.json["fver"].asInt(), 1);
    EXPECT_EQ(first.json["fsize"].asInt64(), 3);

    // Same parent and same name as before: the upload becomes version 2 of the existing item
    // instead of a conflict or a second file. The new text has four bytes against three, so old
    // content cannot pass for new.
    HttpResponse second = upload(100, docs, "new file.txt", "two!");
    EXPECT_EQ(second.json["id"].asInt64(), first.json["id"].asInt64());
    EXPECT_EQ(second.json["fver"].asInt(), 2);
    std::string bytes;
    ASSERT_TRUE(cloud.content(100, "docs/new file.txt", &bytes));
    EXPECT_EQ(bytes, "two!");
    EXPECT_EQ(histories(first.json["id"].asInt64()).json["histories"].size(), 2u);

    // The clock is held past the seeding, so the first upload's mtime cuts off the seed's events.
    // Both uploads fall into that same second, and the order of the two events comes from the
    // order of the changes, not from their times.
    Json::Value events = cloud.events(100, first.json["mtime"].asInt64());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["action"].asString(), "create");
    EXPECT_EQ(events[1]["action"].asString(), "update");
}

TEST_F(CloudApi, LargeUploadArrivesWhole) {
    std::string big(3 << 20, '\0');
    // The pattern repeats after 251 bytes, a prime, so it does not line up with blocks whose size
    // is a power of two. A block that was lost, doubled or swapped on the way would therefore not
    // match, as it could with a constant fill.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 % 251);
    HttpResponse created = upload(100, 0, "big.bin", big);
    EXPECT_EQ(created.json["fsize"].asInt64(), int64_t(big.size()));
    std::string bytes;
    ASSERT_TRUE(cloud.content(100, "big.bin", &bytes));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings when they
    // differ.
    EXPECT_TRUE(bytes == big);
}

TEST_F(CloudApi, UploadSlotNeedsItsTokenAndServesOnce) {
    HttpResponse slot = ann("GET", "/api/files/upload/request?groupid=100&parentid=0&size=1&name=x.bin");
    std::string token = slot.json["put_auth"]["X-Qor-Upload-Token"].asString();
    // The order of the three PUTs matters. The wrong token comes first and must not use up the
    // slot, or the second PUT would fail; the third repeats the correct one and finds the slot
    // gone, hence 404 and not 403.
    EXPECT_EQ(putBytes(slot.json, "x", "wrong").status, 403);
    EXPECT_EQ(putBytes(slot.json, "x", token).status, 200);
    EXPECT_EQ(putBytes(slot.json, "x", token).status, 404);

    // A name that decodes to a/b, a negative size and a missing groupid are malformed requests and
    // answer 400. A parent that turns out to be a file is a well-formed request with a negative
    // result, so it answers 200 below.
    const std::vector<std::string> refused = {
        "/api/files/upload/request?groupid=100&parentid=0&size=1&name=a%2Fb",
        "/api/files/upload/request?groupid=100&parentid=0&size=-1&name=x",
        "/api/files/upload/request?parentid=0&size=1&name=x",
    };
    for (const std::string& path : refused) EXPECT_EQ(ann("GET", path).status, 400) << path;
    HttpResponse intoAFile = ann("GET", "/api/files/upload/request?groupid=100&parentid=" + str(a) + "&name=x");
    EXPECT_EQ(intoAFile.status, 200);
    EXPECT_EQ(intoAFile.json["result"].asString(), "fileNotExist");
}

TEST_F(CloudApi, CreateFileResults) {
    // The hash of content that the cloud already stores, here "v2". A create call that names it
    // makes a file without any upload.
    const std::string sha1 = cloud.tree(100)["top.txt"].sha1;
    struct Case {
        std::string body;
        long status;
        std::string result;
    };
    // A body without sha1 asks for a folder, one with sha1 for a file. A taken name conflicts for
    // a folder over a folder, a folder over a file and a file over a folder. The raw strings are
    // JSON, so a\\b is the name a\b. The parent_path row has to create p and p/q on the way to
    // leaf. The rows share one group and run in order.
    const std::vector<Case> cases = {
        {R"({"parentid": 0, "name": "newdir"})", 200, "ok"},
        {R"({"parentid": 0, "name": "docs"})", 200, "fileNameConflict"},
        {R"({"parentid": 0, "name": "top.txt"})", 200, "fileNameConflict"},
        {R"({"parentid": 0, "name": "docs", "sha1": ")" + sha1 + R"("})", 200, "fileNameConflict"},
        {R"({"parentid": 0, "name": "a\\b"})", 400, "invalidArgument"},
        {R"({"parentid": 0, "name": ".."})", 400, "invalidArgument"},
        {R"({"parentid": 0, "name": "x", "sha1": "00ff"})", 400, "invalidArgument"},
        {R"({"parentid": 424242, "name": "x"})", 200, "fileNotExist"},
        {R"({"parentid": 0, "name": "leaf", "parent_path": ["p", "q"]})", 200, "ok"},
        {R"({"parentid": 0, "name": "copy.txt", "sha1": ")" + sha1 + R"(", "size": 2})", 200, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpResponse r = ann("POST", files(100), c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json["result"].asString(), c.result);
    }
    auto tree = cloud.tree(100);
    EXPECT_TRUE(tree["newdir"].folder);
    EXPECT_TRUE(tree["p/q"].folder);
    // count() leaves the map as it is, whereas indexing with a missing path would add an entry.
    EXPECT_TRUE(tree.count("p/q/leaf"));
    EXPECT_EQ(tree["copy.txt"].sha1, sha1);
    // Still the seeded version count, so the refused "top.txt" row left the file untouched.
    EXPECT_EQ(tree["top.txt"].fver, 2);
}

TEST_F(CloudApi, RenameResults) {
    struct Case {
        int64_t id;
        std::string body;
        long status;
        std::string result;
    };
    // Rename takes fileids. A missing fname or one that is not a string is a badRequest, while a
    // string that cannot serve as a name is an invalidArgument. The successful row is last because
    // the ones above it refer to aFile under its seeded name: b.txt can only clash with a.txt
    // while that name is in use.
    const std::vector<Case> cases = {
        {bFile, R"({"fname": "a.txt"})", 200, "fileNameConflict"},
        {424242, R"({"fname": "z.txt"})", 200, "fileNotExist"},
        {aFile, R"({"fname": ""})", 400, "invalidArgument"},
        {aFile, R"({"fname": 5})", 400, "badRequest"},
        {aFile, R"({"name": "z.txt"})", 400, "badRequest"},
        {aFile, R"({"fname": "c.txt"})", 200, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpResponse r = ann("PUT", file(100, c.id), c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json["result"].asString(), c.result);
    }
    EXPECT_EQ(paths(cloud, 100), (std::vector<std::string>{"docs", "docs/b.txt", "docs/c.txt", "top.txt"}));
    // The item id survives a rename; the name and path are all that changed.
    EXPECT_EQ(cloud.idOf(100, "docs/c.txt"), a);
}

TEST_F(CloudApi, DeletingAFolderRemovesItsSubtreeWithOneEvent) {
    // One second past the seeded top.txt, which leaves out the seed's own events. The held clock
    // is already at or past this time, so the delete below is included.
    int64_t since = cloud.tree(100)["top.txt"].mtime + 1;
    EXPECT_EQ(ann("DELETE", file(100, docs)).json["result"].asString(), "ok");
    EXPECT_EQ(paths(cloud, 100), std::vector<std::string>{"top.txt"});
    EXPECT_EQ(ann("GET", file(100, a)).status, 404);
    EXPECT_EQ(ann("DELETE", file(100, docs)).json["result"].asString(), "fileNotExist");
    Json::Value events = cloud.events(100, since);
    // Two files went with the folder, yet the feed reports the folder alone. A reader of the feed
    // has to drop everything below docs by itself.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["action"].asString(), "delete");
    EXPECT_EQ(events[0]["fileid"].asInt64(), docs);
}

TEST_F(CloudApi, BatchMoveAndCopy) {
    // Returns just the result string. The ids are item ids, and a targetGroup of 0 leaves
    // target_groupid out of the body, which keeps the batch inside the source group.
    auto batch = [&](const std::string& sid, const char* kind, std::vector<int64_t> ids, int64_t target,
                     int64_t group = 100, int64_t targetGroup = 0) {
        Json::Value body;
        for (int64_t id : ids) body["fileids"].append(Json::Int64(id));
        body["target_parentid"] = Json::Int64(target);
        if (targetGroup) body["target_groupid"] = Json::Int64(targetGroup);
        return cloud.call("POST", files(group) + "/batch/" + kind, sid, body.toStyledString()).json["result"].asString();
    };
    EXPECT_EQ(batch("sid-ann", "move", {docs}, docs), "invalidArgument");
    EXPECT_EQ(batch("sid-ann", "copy", {a}, docs), "fileNameConflict");
    // Moving a to the root would be fine by itself, but the unknown id makes the whole batch fail.
    // The path list below shows that a was not moved, so a batch is done in full or not at all.
    EXPECT_EQ(batch("sid-ann", "move", {a, 424242}, 0), "fileNotExist");
    EXPECT_EQ(batch("sid-ann", "move", {a}, 424242), "fileNotExist");
    EXPECT_EQ(paths(cloud, 100), (std::vector<std::string>{"docs", "docs/a.txt", "docs/b.txt", "top.txt"}));

    // From here the steps build on each other. With a.txt moved out, docs holds just b.txt when it
    // is copied. Ann is a viewer in 200 and is refused; Bob may write in both groups. Moving
    // rules.txt out last leaves 200 with docs and docs/b.txt, the two entries counted below.
    EXPECT_EQ(batch("sid-ann", "move", {a}, 0), "ok");
    EXPECT_EQ(batch("sid-ann", "copy", {docs}, 0, 100, 200), "permissionDenied");
    EXPECT_EQ(batch("sid-bob", "copy", {docs}, 0, 100, 200), "ok");
    EXPECT_EQ(batch("sid-bob", "move", {rules}, docs, 200, 100), "ok");

    auto team = cloud.tree(100);
    auto other = cloud.tree(200);
    EXPECT_EQ(team["a.txt"].id, a);
    EXPECT_EQ(team["docs/rules.txt"].id, rules);
    EXPECT_EQ(other.size(), 2u);
    // A copy gets new item ids, while the two moved items above keep theirs, even across groups.
    EXPECT_NE(other["docs"].id, docs);
    EXPECT_EQ(other["docs/b.txt"].sha1, team["docs/b.txt"].sha1);

    // A move sets the mtime, so this cursor starts at the first move and leaves out the seed. The
    // last event is rules.txt arriving from group 200: the receiving group sees a move from
    // elsewhere as a create.
    Json::Value teamEvents = cloud.events(100, team["a.txt"].mtime);
    ASSERT_GE(teamEvents.size(), 2u);
    EXPECT_EQ(teamEvents[0]["action"].asString(), "move");
    EXPECT_EQ(teamEvents[teamEvents.size() - 1]["action"].asString(), "create");
}

TEST_F(CloudApi, HistoriesListNewestFirstAndRecoverAddsAVersion) {
    HttpResponse list = histories(top);
    ASSERT_EQ(list.json["histories"].size(), 2u);
    const Json::Value newest = list.json["histories"][0];
    const Json::Value oldest = list.json["histories"][1];
    EXPECT_EQ(newest["fver"].asInt(), 2);
    EXPECT_EQ(oldest["fver"].asInt(), 1);
    EXPECT_EQ(oldest["fileid"].asInt64(), topFile);
    EXPECT_EQ(oldest["groupid"].asInt64(), 100);
    // A version has an id of its own, and that is the id the recover path takes.
    EXPECT_NE(oldest["id"].asInt64(), top);
    EXPECT_EQ(histories(top, "&offset=1").json["histories"][0]["fver"].asInt(), 1);
    EXPECT_EQ(histories(top, "&offset=0&count=1").json["histories"].size(), 1u);

    const std::string recoverPath = "/api/v3/files/" + str(top) + "/histories/";
    // Recovering does not rewind the file. It adds version 3 with the content of version 1 and
    // keeps version 2, so three histories remain and the feed shows an ordinary update.
    HttpResponse recovered = ann("POST", recoverPath + str(oldest["id"].asInt64()) + "/recover?groupid=100",
                                 R"({"groupid": 100})");
    EXPECT_EQ(recovered.json["result"].asString(), "ok");
    EXPECT_EQ(recovered.json["id"].asInt64(), top);
    EXPECT_EQ(recovered.json["fver"].asInt(), 3);
    std::string bytes;
    cloud.content(100, "top.txt", &bytes);
    EXPECT_EQ(bytes, "v1");
    EXPECT_EQ(histories(top).json["histories"].size(), 3u);
    Json::Value events = cloud.events(100, recovered.json["mtime"].asInt64());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["action"].asString(), "update");

    // This version exists, but it belongs to a.txt. The recover call must not find it under
    // top.txt, or one file's content could end up in another.
    int64_t otherVersion = histories(a).json["histories"][0]["id"].asInt64();
    EXPECT_EQ(ann("POST", recoverPath + str(otherVersion) + "/recover", R"({"groupid": 100})").status, 404);
}

TEST_F(CloudApi, HistoriesOfAFileThatIsGoneAnswer200WithFileNotExist) {
    ASSERT_EQ(ann("DELETE", file(100, b)).status, 200);
    // A folder, a file just deleted and an id never given out. The braces make the literal an
    // int64_t, since all elements of the list must have one type for the loop to compile.
    for (int64_t id : {docs, b, int64_t{999999}}) {
        SCOPED_TRACE(id);
        HttpResponse r = histories(id);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json["result"].asString(), "fileNotExist");
        // Passes for an empty array as well as for a missing field, because a null Json::Value has
        // size 0.
        EXPECT_EQ(r.json["histories"].size(), 0u);
    }
}

TEST_F(CloudApi, EventFeedReturnsChangesFromTheCursorOn) {
    // Ten seconds on, so both renames share one second that no earlier change has.
    const int64_t t = cloud.clock() + 10;
    ASSERT_TRUE(cloud.holdClock(t));
    ASSERT_EQ(ann("PUT", file(100, aFile), R"({"fname": "renamed.txt"})").json["result"].asString(), "ok");
    ASSERT_EQ(ann("PUT", file(100, bFile), R"({"fname": "b2.txt"})").json["result"].asString(), "ok");

    // The cursor is inclusive: utime=t returns both changes made at t, and t + 1 returns none. The
    // reply's utime is t again, so a caller that polls with it gets these events a second time and
    // has to cope with repeats. An exclusive cursor would instead lose a change made later in the
    // same second.
    HttpResponse next = ann("GET", "/api/cooper/groups/100/sync?parentid=0&utime=" + str(t));
    ASSERT_EQ(next.json["result"].asString(), "ok");
    EXPECT_EQ(next.json["utime"].asInt64(), t);
    ASSERT_EQ(next.json["events"].size(), 2u);
    const Json::Value e = next.json["events"][0];
    EXPECT_EQ(e["action"].asString(), "rename");
    EXPECT_EQ(e["fileid"].asInt64(), aFile);
    EXPECT_EQ(e["groupid"].asInt64(), 100);
    EXPECT_EQ(e["data"].asString(), "renamed.txt");
    EXPECT_EQ(e["mtime"].asInt64(), t);
    EXPECT_EQ(next.json["events"][1]["fileid"].asInt64(), bFile);
    EXPECT_EQ(next.json["events"][1]["mtime"].asInt64(), t);
    EXPECT_EQ(ann("GET", "/api/cooper/groups/100/sync?parentid=0&utime=" + str(t + 1)).json["events"].size(), 0u);
}

TEST_F(CloudApi, ChangesAreTimedByTheRealClockUnlessATestHoldsIt) {
    ASSERT_TRUE(cloud.releaseClock());
    // Twenty changes in quick succession. If the service moved its time forward to give each
    // change a second of its own, the events would run ahead of the real clock and fail the check
    // below.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(ann("PUT", file(100, aFile), R"({"fname": "a)" + str(i) + R"(.txt"})").json["result"].asString(),
                  "ok");
    }
    // Read after the last rename, which makes it an upper bound for all event times so far.
    const int64_t after = int64_t(std::time(nullptr));
    for (const Json::Value& e : cloud.events(100)) EXPECT_LE(e["mtime"].asInt64(), after);
    EXPECT_LE(cloud.clock(), int64_t(std::time(nullptr)));

    // Lies 100 seconds ahead, so a time taken from the real clock could not be mistaken for the
    // held one.
    const int64_t held = after + 100;
    ASSERT_TRUE(cloud.holdClock(held));
    EXPECT_EQ(cloud.clock(), held);
    ASSERT_EQ(ann("POST", files(100), R"({"parentid": 0, "name": "made"})").json["result"].asString(), "ok");
    ASSERT_EQ(ann("DELETE", file(100, b)).json["result"].asString(), "ok");
    EXPECT_EQ(cloud.tree(100)["made"].mtime, held);
    Json::Value events = cloud.events(100, held);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["mtime"].asInt64(), held);
    EXPECT_EQ(events[1]["mtime"].asInt64(), held);

    ASSERT_TRUE(cloud.releaseClock());
    const int64_t released = cloud.clock();
    // The held time was in the future, so this shows that releasing takes the clock back to real
    // time instead of running on from 100 seconds ahead.
    EXPECT_LE(released, int64_t(std::time(nullptr)));
    EXPECT_GE(released, after);
    // Zero is refused as a time to hold.
    EXPECT_FALSE(cloud.holdClock(0));
}

TEST_F(CloudApi, FilesHaveAFileIdOfTheirOwnAndEachCallTakesItsKind) {
    EXPECT_NE(aFile, a);
    // Fileids do not fit into 32 bits: they lie above 4294967296. Code that narrows one would
    // address another file or none.
    EXPECT_GT(aFile, int64_t{1} << 32);
    EXPECT_EQ(cloud.fileIdOf(100, "docs"), docs);

    // The wrong kind of id is a file that does not exist.
    const std::vector<CallCase> wrongKind = {
        {"GET", file(100, a) + "/download?isblocks=false&store=zd4&action=download", ""},
        {"PUT", file(100, a), R"({"fname": "z.txt"})"},
        {"DELETE", file(100, aFile), ""},
        {"POST", files(100) + "/batch/move", R"({"fileids": [)" + str(aFile) + R"(], "target_parentid": 0})"},
        {"POST", files(100) + "/batch/copy", R"({"fileids": [)" + str(aFile) + R"(], "target_parentid": 0})"},
        {"POST", files(100), R"({"parentid": 0, "name": "a.txt", "fileid": )" + str(a) + R"(, "sha1": ")" +
                                 cloud.tree(100)["top.txt"].sha1 + R"("})"},
        {"GET", "/api/v3/files/" + str(topFile) + "/histories?groupid=100", ""},
        {"GET", files(100) + "?parentid=" + str(aFile), ""},
    };
    for (const CallCase& c : wrongKind) {
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(ann(c.method, c.path, c.body).json["result"].asString(), "fileNotExist");
    }
    // The four seeded entries docs, docs/a.txt, docs/b.txt and top.txt: the create row with the
    // wrong fileid did not make a new a.txt in the root instead.
    EXPECT_EQ(snapshot(cloud, 100).size(), 4u);

    // The info call is the exception and accepts either id, so it can translate one into the
    // other.
    for (int64_t key : {a, aFile}) {
        HttpResponse info = ann("GET", file(100, key));
        EXPECT_EQ(info.json["id"].asInt64(), a);
        EXPECT_EQ(info.json["fileid"].asInt64(), aFile);
    }
    HttpResponse renamed = ann("PUT", file(100, aFile), R"({"fname": "z.txt"})");
    EXPECT_EQ(renamed.json["id"].asInt64(), a);
    EXPECT_EQ(renamed.json["fileid"].asInt64(), aFile);
    EXPECT_EQ(ann("GET", file(100, aFile) + "/download").json["result"].asString(), "ok");
    // With a fileid in the body the create call updates that file, and the name and parentid
    // beside it have no effect: a becomes version 2 and is still called z.txt when it arrives in
    // group 200 below.
    HttpResponse updated = ann("POST", files(100), R"({"parentid": 0, "name": "ignored", "fileid": )" + str(aFile) +
                                                       R"(, "sha1": ")" + cloud.tree(100)["top.txt"].sha1 + R"("})");
    EXPECT_EQ(updated.json["id"].asInt64(), a);
    EXPECT_EQ(updated.json["fver"].asInt(), 2);
    EXPECT_EQ(histories(a).json["histories"][0]["fileid"].asInt64(), aFile);

    // A move keeps the fileid, also into another group; a copy gets a new one.
    const std::string move = R"(, "target_parentid": 0, "target_groupid": 200})";
    // Sent as Bob, since Ann may not write to 200. The copy goes first so that the move of a is
    // the last event there, which the final check relies on.
    ASSERT_EQ(cloud.call("POST", files(100) + "/batch/copy", "sid-bob", R"({"fileids": [)" + str(b) + "]" + move)
                  .json["result"].asString(), "ok");
    ASSERT_EQ(cloud.call("POST", files(100) + "/batch/move", "sid-bob", R"({"fileids": [)" + str(a) + "]" + move)
                  .json["result"].asString(), "ok");
    auto other = cloud.tree(200);
    EXPECT_EQ(other["z.txt"].id, a);
    EXPECT_EQ(other["z.txt"].fileId, aFile);
    EXPECT_NE(other["b.txt"].fileId, bFile);
    EXPECT_NE(other["b.txt"].fileId, other["b.txt"].id);
    Json::Value arrived = cloud.events(200);
    ASSERT_GE(arrived.size(), 1u);
    EXPECT_EQ(arrived[arrived.size() - 1]["fileid"].asInt64(), aFile);
}

TEST_F(CloudApi, ListingFiltersBeforePaging) {
    cloud.seed(R"({"files": [{"group": 100, "path": "docs/sub1", "folder": true},
                             {"group": 100, "path": "docs/c.txt", "content": "c"},
                             {"group": 100, "path": "docs/sub2", "folder": true}]})");
    // Returns the names of one page of docs in the order received. The query is appended to an
    // existing one and so starts with &.
    auto names = [&](const std::string& query) {
        std::vector<std::string> out;
        HttpResponse r = ann("GET", files(100) + "?parentid=" + str(docs) + query);
        EXPECT_EQ(r.status, 200) << r.body;
        for (const Json::Value& f : r.json["files"]) {
            out.push_back(f["fname"].asString());
        }
        return out;
    };
    // In id order docs holds a.txt, b.txt, sub1, c.txt, sub2. Cutting the page before filtering
    // would take a.txt and b.txt here and return nothing; filtering first gives both folders.
    EXPECT_EQ(names("&offset=0&count=2&filter=folder"), (std::vector<std::string>{"sub1", "sub2"}));
    EXPECT_EQ(names("&offset=1&count=50&filter=folder"), std::vector<std::string>{"sub2"});
    // The offset counts matching items: among a.txt, b.txt and c.txt it skips a.txt, and sub1 in
    // between takes no place on the page. With filter=all below, offset 3 counts sub1 as well and
    // so starts at c.txt.
    EXPECT_EQ(names("&offset=1&count=2&filter=file"), (std::vector<std::string>{"b.txt", "c.txt"}));
    EXPECT_EQ(names("&offset=3&count=2&filter=all"), (std::vector<std::string>{"c.txt", "sub2"}));
}

}  // namespace
}  // namespace devcloud::testing
