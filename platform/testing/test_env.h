#pragma once
// ScopedTestEnv: gives one test process a private home. Every per-user location the
// platform layer derives (HOME, XDG config/data/cache/runtime folders, TMPDIR, the registry
// store) points into a fresh temporary folder for the object's lifetime, so tests can
// run in parallel without seeing each other's registry, named objects or files.
// REQUIRES: constructed before any other thread starts (it changes the environment).

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::testing {

class ScopedTestEnv {
public:
    ScopedTestEnv() {
        std::string pattern = "/tmp/qortest-XXXXXX";
        root_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
        set("HOME", root_ + "/home");
        set("XDG_CONFIG_HOME", root_ + "/home/.config");
        set("XDG_DATA_HOME", root_ + "/home/.local/share");
        set("XDG_CACHE_HOME", root_ + "/home/.cache");
        set("XDG_RUNTIME_DIR", root_ + "/run");
        set("TMPDIR", root_ + "/tmp");
        set("QOR_REGISTRY", root_ + "/home/.config/qorwork/registry.db");
        for (const char* sub : {"/home", "/home/.config", "/home/.local/share", "/home/.cache", "/run", "/tmp"}) {
            std::filesystem::create_directories(root_ + sub);
        }
        ::chmod((root_ + "/run").c_str(), 0700);
    }
    ~ScopedTestEnv() {
        for (const auto& [name, old] : saved_) {
            if (old.first) ::setenv(name.c_str(), old.second.c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    ScopedTestEnv(const ScopedTestEnv&) = delete;
    ScopedTestEnv& operator=(const ScopedTestEnv&) = delete;

    const std::string& root() const { return root_; }
    std::string home() const { return root_ + "/home"; }
    std::string tmp() const { return root_ + "/tmp"; }

private:
    void set(const std::string& name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = {old != nullptr, old ? old : ""};
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    std::string root_;
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

}  // namespace qor::testing
