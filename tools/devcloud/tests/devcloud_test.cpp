/*
 * Starts a local server through the fixture, seeds one user with a session, and checks that a
 * user-info call carrying that session returns the seeded id.
 */
#include <gtest/gtest.h>

#include "platform/testing/test_env.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using devcloud::testing::DevCloud;

TEST(DevCloudStart, AnswersUserInfoForSeededSession) {
    qor::testing::ScopedTestEnv env;
    DevCloud cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error();
    cloud.seed(R"({"users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}]})");
    auto r = cloud.call("GET", "/api/v3/userinfo", "sid-ann");
    EXPECT_EQ(r.curlCode, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["id"].asInt64(), 1);
}

}  // namespace
