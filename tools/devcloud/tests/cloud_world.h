#pragma once
// A running devcloud seeded with a small world shared by the devcloud tests:
//   users   1 Ann "sid-ann", 2 Bob "sid-bob", 3 Eve "sid-eve" (in no group)
//   group 100 "Team": Ann owner, Bob member
//     docs/a.txt "alpha", docs/b.txt "beta", top.txt versions "v1", "v2"
//   group 200 "Other": Bob owner, Ann viewer
//     rules.txt "rules"
// The service clock is then held one second past the seeding, so that a test's own
// changes are told apart from the seed by their time.

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/test_env.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace devcloud::testing {

class CloudWorld : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud.start()) << cloud.error();
        Json::Value r = cloud.seed(R"({
          "users": [{"id": 1, "name": "Ann", "avatar": "ann.png", "sid": "sid-ann"},
                    {"id": 2, "name": "Bob", "sid": "sid-bob"},
                    {"id": 3, "name": "Eve", "sid": "sid-eve"}],
          "groups": [{"id": 100, "name": "Team", "corpid": 7,
                      "members": [{"id": 1, "role": "owner"}, {"id": 2, "role": "member"}]},
                     {"id": 200, "name": "Other", "corpid": 7,
                      "members": [{"id": 2, "role": "owner"}, {"id": 1, "role": "viewer"}]}],
          "files": [{"group": 100, "path": "docs/a.txt", "content": "alpha"},
                    {"group": 100, "path": "docs/b.txt", "content": "beta"},
                    {"group": 100, "path": "top.txt", "versions": ["v1", "v2"]},
                    {"group": 200, "path": "rules.txt", "content": "rules"}]})");
        ASSERT_EQ(r["result"].asString(), "ok") << r.toStyledString();
        docs = cloud.idOf(100, "docs");
        a = cloud.idOf(100, "docs/a.txt");
        b = cloud.idOf(100, "docs/b.txt");
        top = cloud.idOf(100, "top.txt");
        rules = cloud.idOf(200, "rules.txt");
        aFile = cloud.fileIdOf(100, "docs/a.txt");
        bFile = cloud.fileIdOf(100, "docs/b.txt");
        topFile = cloud.fileIdOf(100, "top.txt");
        rulesFile = cloud.fileIdOf(200, "rules.txt");
        ASSERT_TRUE(cloud.holdClock(cloud.clock() + 1));
    }

    HttpResponse ann(const std::string& method, const std::string& path, const std::string& body = "") {
        return cloud.call(method, path, "sid-ann", body);
    }

    static std::string files(int64_t group) { return "/api/v3/groups/" + std::to_string(group) + "/files"; }
    static std::string file(int64_t group, int64_t id) { return files(group) + "/" + std::to_string(id); }

    qor::testing::ScopedTestEnv env;
    DevCloud cloud;
    // Item ids, and the files' fileids.
    int64_t docs = 0, a = 0, b = 0, top = 0, rules = 0;
    int64_t aFile = 0, bFile = 0, topFile = 0, rulesFile = 0;
};

}  // namespace devcloud::testing
