#pragma once
// The real engine program for end-to-end tests: a copy of the built one in a folder of
// its own, whose "qorwork.json" names the test's server, registered for COM activation.
// The session, data root and groups are then handed over as the desktop client does.
//
//   ASSERT_TRUE(installEngineCopy(env.root() + "/bin", cloud.url()));
//   ComPtr<ISyncService> service;  // CoCreateInstance(CLSID_SyncService, ... LOCAL_SERVER)
//   ASSERT_EQ(callEngine(service.get(), &ISyncService::OnSessionChange, R"({"sid": "s"})"), S_OK);

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/com/bstr.h"
#include "platform/registry/registry.h"
#include "platform/testing/eventually.h"
#include "platform/testing/program_run.h"
#include "platform/text/text.h"
#include "qorworksync/engine/isync_service.h"

// Copies $QOR_TEST_BIN/qorworksync into `folder`, points it at `serverUrl` (the debug
// switch on), syncs every 5 seconds for user 1, and registers it. False on any failure.
inline bool installEngineCopy(const std::string& folder, const std::string& serverUrl) {
    const char* bin = std::getenv("QOR_TEST_BIN");
    const std::string engine = folder + "/qorworksync";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::copy_file(std::string(bin ? bin : ".") + "/qorworksync", engine, ec)) return false;
    std::ofstream(folder + "/qorwork.json") << "{\"main\": \"" << serverUrl << "\"}\n";
    using qor::reg::Hive;
    return qor::reg::setString(Hive::CurrentUser, std::string_view("Software\\Marbrook\\QorWork"), "enable_debug",
                               "1") == 0 &&
           qor::reg::setString(Hive::CurrentUser, std::string_view("SOFTWARE\\Marbrook\\qor_work_sync\\profiles\\1"),
                               "sync_interval", "5") == 0 &&
           qor::testing::runProgram({engine, "/RegServer"}).exitCode == 0;
}

// One of the engine's JSON methods.
inline qor::HRESULT callEngine(ISyncService* service, qor::HRESULT (ISyncService::*method)(qor::BSTR),
                               const std::string& json) {
    qor::BStr in(qor::u16(json));
    return (service->*method)(in.get());
}

// How long a test waits for the engine's work.
constexpr std::chrono::seconds kEngineLimit{90};
