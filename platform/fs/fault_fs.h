#pragma once
// Test seams for the file layer: a forwarding wrapper and a wrapper that makes chosen
// operations fail with a chosen Win32 code (sharing violations, access denied, disk
// full...) that the real system would not produce on demand.
//
//   qor::FaultInjectingFileSystem faults(qor::defaultFileSystem());
//   qor::ScopedFileSystem use(&faults);
//   faults.failNext(qor::FsOp::Open, u"/g/report.docx", qor::winerr::SharingViolation);

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs/fs.h"

namespace qor {

// Forwards every operation to a target; override what a test needs to change.
class FileSystemWrapper : public FileSystem {
public:
    explicit FileSystemWrapper(FileSystem* target) : target_(target) {}
    FileSystem* target() const { return target_; }

    [[nodiscard]] uint32_t openFile(const FsPath& path, Access access, Disposition disposition,
                                    std::unique_ptr<File>* out, CreateMode mode = CreateMode::Default) override {
        return target_->openFile(path, access, disposition, out, mode);
    }
    [[nodiscard]] uint32_t moveFile(const FsPath& from, const FsPath& to) override {
        return target_->moveFile(from, to);
    }
    [[nodiscard]] uint32_t replaceFile(const FsPath& from, const FsPath& to) override {
        return target_->replaceFile(from, to);
    }
    [[nodiscard]] uint32_t deleteFile(const FsPath& path) override { return target_->deleteFile(path); }
    [[nodiscard]] uint32_t createDirectory(const FsPath& path) override {
        return target_->createDirectory(path);
    }
    [[nodiscard]] uint32_t removeDirectory(const FsPath& path) override {
        return target_->removeDirectory(path);
    }
    [[nodiscard]] uint32_t getInfo(const FsPath& path, FileInfo* out) override {
        return target_->getInfo(path, out);
    }
    [[nodiscard]] uint32_t setAttributes(const FsPath& path, uint32_t attributes) override {
        return target_->setAttributes(path, attributes);
    }
    [[nodiscard]] uint32_t setPermissions(const FsPath& path, uint32_t permissions) override {
        return target_->setPermissions(path, permissions);
    }
    [[nodiscard]] uint32_t readLink(const FsPath& path, std::string* target) override {
        return target_->readLink(path, target);
    }
    [[nodiscard]] uint32_t setLastWriteTime(const FsPath& path, uint64_t filetime) override {
        return target_->setLastWriteTime(path, filetime);
    }
    [[nodiscard]] uint32_t listDirectory(const FsPath& path, std::vector<DirEntry>* out) override {
        return target_->listDirectory(path, out);
    }

private:
    FileSystem* target_;
};

// Kinds of operation a fault can target. Operations on a File match the path the handle
// was opened with (its size and last-write time count as GetInfo, its setLastWriteTime
// as SetLastWriteTime). setPermissions counts as SetAttributes, readLink as GetInfo. Any
// matches every kind.
enum class FsOp {
    Open, Read, Write, Seek, Truncate, Sync, Move, Replace, Delete, CreateDirectory,
    RemoveDirectory, GetInfo, SetAttributes, SetLastWriteTime, ListDirectory, Any
};

// Makes operations fail on request. A failing operation does nothing and returns the
// code. Moves and replacements match a rule on either their source or their target.
// Rules are checked oldest first; the first match decides. Thread-safe.
// REQUIRES: the File handles it returned are gone before it is destroyed.
class FaultInjectingFileSystem : public FileSystemWrapper {
public:
    explicit FaultInjectingFileSystem(FileSystem* target) : FileSystemWrapper(target) {}

    // The next `count` operations of kind `op` on `path` fail with `error`.
    // An empty path matches every path.
    void failNext(FsOp op, const FsPath& path, uint32_t error, int count = 1);
    // Every operation of kind `op` on `path` fails with `error` until clearFaults().
    void failAlways(FsOp op, const FsPath& path, uint32_t error);
    // As failAlways, for `folder` itself and every path below it.
    void failBelow(FsOp op, const FsPath& folder, uint32_t error);
    void clearFaults();

    // Runs before every operation (after the fault check passed), with its kind and
    // native path (the source for moves). The hook may use the file layer itself.
    void setHook(std::function<void(FsOp, const std::string&)> hook);

    // Operations of kind `op` attempted so far, failed ones included (Any: all).
    int count(FsOp op) const;

    [[nodiscard]] uint32_t openFile(const FsPath& path, Access access, Disposition disposition,
                                    std::unique_ptr<File>* out, CreateMode mode = CreateMode::Default) override;
    [[nodiscard]] uint32_t moveFile(const FsPath& from, const FsPath& to) override;
    [[nodiscard]] uint32_t replaceFile(const FsPath& from, const FsPath& to) override;
    [[nodiscard]] uint32_t deleteFile(const FsPath& path) override;
    [[nodiscard]] uint32_t createDirectory(const FsPath& path) override;
    [[nodiscard]] uint32_t removeDirectory(const FsPath& path) override;
    [[nodiscard]] uint32_t getInfo(const FsPath& path, FileInfo* out) override;
    [[nodiscard]] uint32_t setAttributes(const FsPath& path, uint32_t attributes) override;
    [[nodiscard]] uint32_t setPermissions(const FsPath& path, uint32_t permissions) override;
    [[nodiscard]] uint32_t readLink(const FsPath& path, std::string* target) override;
    [[nodiscard]] uint32_t setLastWriteTime(const FsPath& path, uint64_t filetime) override;
    [[nodiscard]] uint32_t listDirectory(const FsPath& path, std::vector<DirEntry>* out) override;

    // Counts the operation, applies the first matching rule and runs the hook; returns
    // the injected code or 0. Used by the wrapped File handles as well.
    [[nodiscard]] uint32_t check(FsOp op, const std::string& path, const std::string& otherPath = {});

private:
    struct Rule {
        FsOp op;
        std::string path;
        bool below;
        uint32_t error;
        int remaining;  // < 0: unlimited
    };
    bool matches(const Rule& rule, FsOp op, const std::string& path) const;

    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::map<FsOp, int> counts_;
    std::function<void(FsOp, const std::string&)> hook_;
};

}  // namespace qor
