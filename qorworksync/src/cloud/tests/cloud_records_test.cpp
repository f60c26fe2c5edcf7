/*
 * Feeds JSON texts through the parse functions for cloud replies and checks the records, codes and
 * lists that come out. The texts go through JsonCpp first, so the parsers under test see values of
 * whatever type the text held. The common rule is tolerance: absent or mistyped members turn into
 * defaults rather than errors. The exceptions are the file list, which refuses anything but an
 * array, and the result code, where a verdict of the wrong type counts as a failure.
 */
#include "qorworksync/include/qorworksync/cloud_records.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include "platform/testing/test_env.h"
#include "qorworksync/include/qorworksync/errors.h"

using namespace qorsync;

namespace {

Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    // EXPECT does not stop the test: a malformed literal is reported with its text, and the caller
    // carries on with whatever value was left.
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
    return value;
}

// The size of 5000000000 does not fit 32 bits, so it shows that fsize is read as a 64-bit number.
// The modifier has no avatar, which must read as an empty string.
TEST(ParseCloudFile, ReadsEveryMember) {
    const CloudFile f = parseCloudFile(parse(R"({
        "id": 11, "fileid": 12, "groupid": 13, "parentid": 0, "fname": "a.txt",
        "fsize": 5000000000, "ftype": "file", "ctime": 100, "mtime": 200, "store": 3,
        "fver": 4, "fsha": "abc", "storeid": "s1", "deleted": true, "secure_guid": "g",
        "creator": {"id": 7, "name": "Ann", "avatar": "a.png"},
        "modifier": {"id": 8, "name": "Bo"},
        "user_acl": {"read": 1, "write": 0}})"));
    EXPECT_EQ(f.id, 11);
    EXPECT_EQ(f.fileid, 12);
    EXPECT_EQ(f.groupid, 13);
    EXPECT_EQ(f.parentid, 0);
    EXPECT_EQ(f.fname, "a.txt");
    EXPECT_EQ(f.fsize, 5000000000LL);
    EXPECT_EQ(f.ftype, "file");
    EXPECT_EQ(f.ctime, 100);
    EXPECT_EQ(f.mtime, 200);
    EXPECT_EQ(f.store, 3);
    EXPECT_EQ(f.fver, 4);
    EXPECT_EQ(f.fsha, "abc");
    EXPECT_EQ(f.storeid, "s1");
    EXPECT_TRUE(f.deleted);
    EXPECT_EQ(f.secure_guid, "g");
    EXPECT_EQ(f.creator.id, 7);
    EXPECT_EQ(f.creator.name, "Ann");
    EXPECT_EQ(f.creator.avatar, "a.png");
    EXPECT_EQ(f.modifier.id, 8);
    EXPECT_EQ(f.modifier.avatar, "");
    EXPECT_EQ(f.user_acl, (std::map<std::string, int>{{"read", 1}, {"write", 0}}));
}

// Each input must give the same record, whether the root is no object, the members are absent or
// their types are wrong. Numbers are not bent to fit: 1.5 is no id, 3000000000 is too big for the
// int store, and 18446744073709551615 is beyond a signed 64-bit id.
TEST(ParseCloudFile, MissingOrMistypedMembersReadAsDefaults) {
    const char* cases[] = {
        "{}",
        "[]",
        "null",
        "\"text\"",
        R"({"id": "11", "fileid": 1.5, "parentid": null, "fname": 5, "fsize": "big",
            "store": 3000000000, "fver": "2", "deleted": "yes", "creator": "Ann",
            "modifier": [1], "user_acl": {"read": "all", "write": 2.5}})",
        R"({"id": 18446744073709551615, "fileid": -1e300})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        const CloudFile f = parseCloudFile(parse(text));
        // The defaults differ by member: id, fileid and parentid fall back to kMissingId, while
        // groupid falls back to 0.
        EXPECT_EQ(f.id, kMissingId);
        EXPECT_EQ(f.fileid, kMissingId);
        EXPECT_EQ(f.parentid, kMissingId);
        EXPECT_EQ(f.groupid, 0);
        EXPECT_EQ(f.fname, "");
        EXPECT_EQ(f.fsize, 0);
        EXPECT_EQ(f.store, 0);
        EXPECT_EQ(f.fver, 0);
        EXPECT_FALSE(f.deleted);
        EXPECT_EQ(f.creator.id, 0);
        EXPECT_EQ(f.creator.name, "");
        EXPECT_EQ(f.modifier.id, 0);
        // Both entries have values that are not whole numbers, and such entries are dropped
        // instead of being stored as 0.
        EXPECT_TRUE(f.user_acl.empty());
    }
}

TEST(ParseGroupInfo, ReadsGroupAndCreator) {
    const GroupInfo g = parseGroupInfo(parse(R"({
        "id": 5, "corpid": 6, "name": "Team", "type": "corp", "default_type": "normal",
        "ctime": 1, "mtime": 2, "member_count": 3, "member_count_limit": 100,
        "creator": {"id": 9, "name": "Cy", "avatar": "c.png", "corpid": 6}})"));
    EXPECT_EQ(g.id, 5);
    EXPECT_EQ(g.corpid, 6);
    EXPECT_EQ(g.name, "Team");
    EXPECT_EQ(g.type, "corp");
    EXPECT_EQ(g.default_type, "normal");
    EXPECT_EQ(g.ctime, 1);
    EXPECT_EQ(g.mtime, 2);
    EXPECT_EQ(g.member_count, 3);
    EXPECT_EQ(g.member_count_limit, 100);
    EXPECT_EQ(g.creator.id, 9);
    EXPECT_EQ(g.creator.name, "Cy");
    EXPECT_EQ(g.creator.avatar, "c.png");
    EXPECT_EQ(g.creator.corpid, 6);
}

// Only a known text yields an action code: the number 6 reads as unknown although 6 is the code
// for "move". An entry that is no object still takes its place in the list, with default members,
// so five entries give five events.
TEST(ParseGroupEvents, ReadsEventsInOrderWithActionCodes) {
    const GroupEvents feed = parseGroupEvents(parse(R"({"utime": 99, "events": [
        {"fileid": 1, "groupid": 2, "action": "create", "data": "d", "mtime": 3},
        {"fileid": 4, "action": "Rename"},
        {"fileid": 5, "action": "purge"},
        {"fileid": 6, "action": 6},
        "junk"]})"));
    EXPECT_EQ(feed.utime, 99);
    ASSERT_EQ(feed.events.size(), 5u);
    EXPECT_EQ(feed.events[0].fileid, 1);
    EXPECT_EQ(feed.events[0].groupid, 2);
    EXPECT_EQ(feed.events[0].action, kEventCreate);
    EXPECT_EQ(feed.events[0].data, "d");
    EXPECT_EQ(feed.events[0].mtime, 3);
    EXPECT_EQ(feed.events[1].action, kEventRename);
    EXPECT_EQ(feed.events[2].action, kEventUnknown);
    EXPECT_EQ(feed.events[3].action, kEventUnknown);
    EXPECT_EQ(feed.events[4].fileid, 0);

    // An object under "events" is not walked as if it were a list; the feed is simply empty.
    EXPECT_TRUE(parseGroupEvents(parse(R"({"events": {"a": 1}})")).events.empty());
}

// Texts match without regard to case but only as a whole, so "moved" gives 0 and not the code of
// "move". In the other direction, codes outside 1 to 6 give "unknown", which covers both ends of
// the range.
TEST(EventAction, MapsTextsAndCodesBothWays) {
    const std::pair<const char*, int> cases[] = {
        {"create", 1}, {"DELETE", 2}, {"recover", 3}, {"Update", 4},
        {"rename", 5}, {"move", 6},   {"", 0},        {"moved", 0},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(eventActionCode(text), code) << text;
    EXPECT_STREQ(eventActionName(5), "rename");
    EXPECT_STREQ(eventActionName(0), "unknown");
    EXPECT_STREQ(eventActionName(7), "unknown");
    EXPECT_STREQ(eventActionName(-1), "unknown");
}

TEST(ParseDownloadInfo, ReadsTheFileinfoObject) {
    const DownloadInfo info =
        parseDownloadInfo(parse(R"({"fileinfo": {"url": "https://s/x", "sha1": "h", "store": "zd4"}})"));
    EXPECT_EQ(info.url, "https://s/x");
    EXPECT_EQ(info.sha1, "h");
    EXPECT_EQ(info.store, "zd4");
    // A url outside "fileinfo" is ignored.
    EXPECT_EQ(parseDownloadInfo(parse(R"({"url": "https://s/x"})")).url, "");
}

TEST(ParseUserInfo, ReadsIdAndAvatar) {
    const UserInfo user = parseUserInfo(parse(R"({"id": 42, "avatar": "me.png", "name": "x"})"));
    EXPECT_EQ(user.id, 42);
    EXPECT_EQ(user.avatar, "me.png");
}

TEST(ParseCloudFileList, AppendsInOrderAndRefusesNonArrays) {
    // The list starts with one element to show that parsing appends: 1 existing plus 3 parsed
    // makes 4, and the first parsed record is at index 1.
    std::vector<CloudFile> list(1);
    EXPECT_TRUE(parseCloudFileList(parse(R"([{"id": 1}, {"id": 2}, 3])"), list));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].id, 1);
    EXPECT_EQ(list[2].id, 2);
    EXPECT_EQ(list[3].id, kMissingId);
    // A refused value must leave the list as it was, which the final size of 4 confirms.
    EXPECT_FALSE(parseCloudFileList(parse(R"({"id": 1})"), list));
    EXPECT_FALSE(parseCloudFileList(Json::Value(), list));
    EXPECT_EQ(list.size(), 4u);
}

// An absent, null or empty verdict counts as success, and known texts match without regard to
// case. A text without a code of its own, such as "quotaExceeded", becomes kSyncServerError. The
// number 0 is also a failure, even though it may look like a success code.
TEST(ParseResultCode, MapsTheServerVerdict) {
    qor::testing::ScopedTestEnv env;  // failures are logged
    const std::pair<const char*, int> cases[] = {
        {"{}", kSyncOk},
        {R"({"result": ""})", kSyncOk},
        {R"({"result": "ok"})", kSyncOk},
        {R"({"result": "OK", "msg": "fine"})", kSyncOk},
        {R"({"result": "fileNotExist"})", kSyncFileNotFound},
        {R"({"result": "PermissionDenied", "msg": "no"})", kSyncPermissionDenied},
        {R"({"result": "fileNameConflict"})", kSyncFilenameConflict},
        {R"({"result": "quotaExceeded"})", kSyncServerError},
        {R"({"result": null})", kSyncOk},
        {"[]", kSyncOk},
        // A verdict that is not text is never success.
        {R"({"result": 403})", kSyncServerError},
        {R"({"result": 0})", kSyncServerError},
        {R"({"result": true})", kSyncServerError},
        {R"({"result": {"code": "ok"}})", kSyncServerError},
        {R"({"result": ["ok"]})", kSyncServerError},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(parseResultCode(parse(text)), code) << text;
}

}  // namespace
