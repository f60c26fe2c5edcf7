// FsPath: one conversion of a caller's path to the native form.

#include "platform/fs/fs.h"
#include "platform/text/text.h"

namespace qor {

namespace {
constexpr std::u16string_view kLongPrefix16 = u"\\\\?\\";
constexpr std::string_view kLongPrefix8 = "\\\\?\\";
}  // namespace

FsPath::FsPath(std::u16string_view path) {
    // Stripped before conversion, so a path that is only the prefix ends up empty and gets
    // PathNotFound.
    if (path.substr(0, kLongPrefix16.size()) == kLongPrefix16) path.remove_prefix(kLongPrefix16.size());
    initNative(utf16ToUtf8(path), isValidUtf16(path));
}

// A string_view must not be built from null, so null becomes an empty path and reports
// PathNotFound.
FsPath::FsPath(const char16_t* path) : FsPath(std::u16string_view(path ? path : u"")) {}
FsPath::FsPath(const std::u16string& path) : FsPath(std::u16string_view(path)) {}

FsPath::FsPath(std::string_view path) {
    if (path.substr(0, kLongPrefix8.size()) == kLongPrefix8) path.remove_prefix(kLongPrefix8.size());
    initNative(std::string(path), true);
}

FsPath::FsPath(const char* path) : FsPath(std::string_view(path ? path : "")) {}
FsPath::FsPath(const std::string& path) : FsPath(std::string_view(path)) {}

void FsPath::initNative(std::string native, bool valid) {
    native_ = std::move(native);
    // An embedded NUL would cut the path short in c_str(), and the system calls would act on
    // another file: "a\0b" would reach them as "a". This test comes first, so malformed text is
    // not reported as an empty path.
    if (!valid || native_.find('\0') != std::string::npos) error_ = winerr::InvalidName;
    else if (native_.empty()) error_ = winerr::PathNotFound;
}

}  // namespace qor
