#pragma once
// Splitting native (POSIX) paths; internal to the file layer.

#include <string>

namespace qor::fsdetail {

// The folder part of a path, trailing "/" ignored: "" for a bare name, "/" for an entry
// of the root.
inline std::string parentOf(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return {};
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return {};
    size_t parentEnd = path.find_last_not_of('/', slash);
    return parentEnd == std::string::npos ? std::string("/") : path.substr(0, parentEnd + 1);
}

// The last component, trailing "/" ignored; "" for the root.
inline std::string baseNameOf(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return {};
    size_t slash = path.rfind('/', end);
    size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end + 1 - begin);
}

}  // namespace qor::fsdetail
