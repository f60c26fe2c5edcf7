#pragma once
// Internals of the real file layer, exposed for its tests.

#include <cstdint>
#include <string>

namespace qor::fsdetail {

// The no-replace move for file systems without renameat2(RENAME_NOREPLACE): a file or
// link by link()+unlink(), a folder by a check for the target then rename().
[[nodiscard]] uint32_t moveWithoutRenameat2(const std::string& from, const std::string& to);

}  // namespace qor::fsdetail
