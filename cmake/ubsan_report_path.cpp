// Part of every program of a QOR_SANITIZE_ADDRESS build. GCC links UBSan as a runtime of its
// own beside ASan's, and the report path UBSan takes from UBSAN_OPTIONS (log_path) is handed
// to the first copy of the call in lookup order, ASan's: UBSan itself would go on writing
// to stderr, which a COM server has on /dev/null. This gives UBSan's own copy the path.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

__attribute__((constructor)) void setUbsanReportPath() {
    const char* options = std::getenv("UBSAN_OPTIONS");
    const char* found = options ? std::strstr(options, "log_path=") : nullptr;
    if (!found || (found != options && found[-1] != ':')) return;
    found += std::strlen("log_path=");
    const std::string path(found, std::strcspn(found, ":"));
    void* ubsan = ::dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!ubsan) return;
    using SetReportPath = void (*)(const char*);
    if (const auto set = reinterpret_cast<SetReportPath>(::dlsym(ubsan, "__sanitizer_set_report_path"))) {
        set(path.c_str());
    }
    ::dlclose(ubsan);
}

}  // namespace
