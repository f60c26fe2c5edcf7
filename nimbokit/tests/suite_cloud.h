#pragma once
// SuiteCloud: a private home and one running, seeded devcloud shared by a whole test
// suite, for tests of the process-wide SDK module. Its CA is exported, so every transfer
// of the process trusts it. Construct before the SDK starts any thread.
//
//   static void SetUpTestSuite() { suite_ = new SuiteCloud(R"({"users": [...]})"); }
//   void SetUp() override { ASSERT_TRUE(suite_->started()) << suite_->cloud().error(); }

#include <string>

#include "platform/testing/test_env.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

class SuiteCloud {
public:
    // The users and groups every suite signs in with: "sid-ann" of user 1, owner of group 100.
    static constexpr const char* kSeed = R"({
        "users": [{"id": 1, "name": "Ann", "sid": "sid-ann"}],
        "groups": [{"id": 100, "name": "Team", "corpid": 7, "members": [{"id": 1, "role": "owner"}]}]})";

    // Starts devcloud and seeds kSeed, then `files` (a seed's "files" array) when given.
    explicit SuiteCloud(const std::string& files = std::string()) {
        started_ = cloud_.start();
        if (!started_) return;
        cloud_.exportCaBundle();
        cloud_.seed(kSeed);
        if (!files.empty()) cloud_.seed(R"({"files": )" + files + "}");
    }

    bool started() const { return started_; }
    qor::testing::ScopedTestEnv& env() { return env_; }
    devcloud::testing::DevCloud& cloud() { return cloud_; }

private:
    qor::testing::ScopedTestEnv env_;
    devcloud::testing::DevCloud cloud_;
    bool started_ = false;
};
