#pragma once
// Local files of the library, reached only through the platform file layer
// (qor::fileSystem()), so that injected faults reach every read and write.
//
// Paths name the file a symbolic link points to: a link in the last path
// component is followed (up to 40 links) before anything is opened or
// replaced, so writing "through" a link replaces the file it names and keeps
// the link.

#include <memory>
#include <string>

#include "platform/fs/fs.h"
#include "platform/storage/storage.h"

namespace sds {

// The path with links in its last component followed; 0 or the file layer's
// code (CantResolveFilename for a loop).
[[nodiscard]] uint32_t ResolveLinks(const std::u16string& path, std::string* resolved);

// HRESULT of a file-layer code.
[[nodiscard]] qor::HRESULT HresultFromWin32(uint32_t code);

// A stream over an open file: reads and writes at its own position; Commit
// flushes to the device; sizes and positions beyond 32 bits are refused.
[[nodiscard]] qor::HRESULT CreateFileStream(std::unique_ptr<qor::File> file, qor::IStream** out);
// Lock bytes over an open file, for compound files on disk.
[[nodiscard]] qor::HRESULT CreateFileLockBytes(std::unique_ptr<qor::File> file, qor::ILockBytes** out);
// Opens an existing regular file (links followed) for reading as lock bytes.
[[nodiscard]] qor::HRESULT OpenFileLockBytes(const std::u16string& path, qor::ILockBytes** out);

// Replaces a file as a whole: the new bytes go to a temporary file beside the
// target (created 0600, so decrypted content is never readable by others while
// it is written), which is flushed, given the target's permission bits (or
// those of a new file) and renamed over the target. Until Commit succeeds the
// target is untouched; an uncommitted temporary is removed. A target that is
// read-only, a folder or a special file is refused. Hard links to the target
// keep the old bytes: the name gets a new file.
class FileReplacement {
public:
    FileReplacement() = default;
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Creates the temporary; the file layer's code.
    [[nodiscard]] uint32_t Begin(const std::u16string& target);
    // The temporary's handle; handed out once (the caller closes it before
    // Commit).
    std::unique_ptr<qor::File> TakeFile() { return std::move(file_); }
    // Makes the temporary the target.
    [[nodiscard]] uint32_t Commit();

private:
    std::string target_;
    std::string temporary_;
    std::unique_ptr<qor::File> file_;
    uint32_t permissions_ = 0;
    bool committed_ = false;
};

}  // namespace sds
