// FaultInjectingFileSystem: rule matching and the wrapped File handle.

#include "platform/fs/fault_fs.h"

namespace qor {

namespace {

// Passes each call on to the real handle unless a rule for the handle's path fails it.
class FaultFile : public File {
public:
    // Takes ownership of the real handle but only borrows `faults`, which each checked call uses.
    FaultFile(FaultInjectingFileSystem* faults, std::unique_ptr<File> file)
        : faults_(faults), file_(std::move(file)) {}

    uint32_t read(void* buffer, size_t n, size_t* got) override {
        // On an injected error the real handle is not touched: its position stays, and `buffer`
        // and `got` are not written.
        if (uint32_t rc = check(FsOp::Read)) return rc;
        return file_->read(buffer, n, got);
    }
    uint32_t write(const void* data, size_t n) override {
        if (uint32_t rc = check(FsOp::Write)) return rc;
        return file_->write(data, n);
    }
    uint32_t seek(uint64_t offset) override {
        if (uint32_t rc = check(FsOp::Seek)) return rc;
        return file_->seek(offset);
    }
    uint32_t truncate(uint64_t size) override {
        if (uint32_t rc = check(FsOp::Truncate)) return rc;
        return file_->truncate(size);
    }
    uint32_t size(uint64_t* out) override {
        if (uint32_t rc = check(FsOp::GetInfo)) return rc;
        return file_->size(out);
    }
    uint32_t lastWriteTime(uint64_t* filetime) override {
        if (uint32_t rc = check(FsOp::GetInfo)) return rc;
        return file_->lastWriteTime(filetime);
    }
    uint32_t setLastWriteTime(uint64_t filetime) override {
        if (uint32_t rc = check(FsOp::SetLastWriteTime)) return rc;
        return file_->setLastWriteTime(filetime);
    }
    uint32_t sync() override {
        if (uint32_t rc = check(FsOp::Sync)) return rc;
        return file_->sync();
    }
    // Neither counted nor open to faults, so no rule can keep the real handle from being closed.
    uint32_t close() override { return file_->close(); }
    const std::string& path() const override { return file_->path(); }

private:
    uint32_t check(FsOp op) { return faults_->check(op, file_->path()); }

    FaultInjectingFileSystem* faults_;
    std::unique_ptr<File> file_;
};

// Keeps a lone "/", so a rule for the root folder does not turn into an empty path, which would
// match everything.
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// The path is stored as native() gives it and compared as a whole; only failBelow trims trailing
// slashes.
void FaultInjectingFileSystem::failNext(FsOp op, const FsPath& path, uint32_t error, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back({op, path.native(), false, error, count});
}

void FaultInjectingFileSystem::failAlways(FsOp op, const FsPath& path, uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The -1 is never counted down, so the rule stays until clearFaults().
    rules_.push_back({op, path.native(), false, error, -1});
}

void FaultInjectingFileSystem::failBelow(FsOp op, const FsPath& folder, uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back({op, withoutTrailingSlash(folder.native()), true, error, -1});
}

// Counts and the hook stay as they are.
void FaultInjectingFileSystem::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

// An empty function removes the hook. A thread that has already copied the old one in check() may
// still run it after this returns.
void FaultInjectingFileSystem::setHook(std::function<void(FsOp, const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

int FaultInjectingFileSystem::count(FsOp op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (op != FsOp::Any) {
        // Uses find, as operator[] would insert an entry and is not available in a const method.
        auto it = counts_.find(op);
        return it == counts_.end() ? 0 : it->second;
    }
    int total = 0;
    for (const auto& [kind, n] : counts_) total += n;
    return total;
}

// Reads rules without locking; check() calls it with mutex_ held.
bool FaultInjectingFileSystem::matches(const Rule& rule, FsOp op, const std::string& path) const {
    if (rule.op != FsOp::Any && rule.op != op) return false;
    if (rule.path.empty() || rule.path == path) return true;
    if (!rule.below || path.size() <= rule.path.size() ||
        path.compare(0, rule.path.size(), rule.path) != 0)
        return false;
    // The match must end at a folder border: a rule for "/g/a" covers "/g/a/b" but not "/g/ab". A
    // rule for "/" already ends in the separator, so there is no further slash to look for.
    return rule.path.back() == '/' || path[rule.path.size()] == '/';
}

uint32_t FaultInjectingFileSystem::check(FsOp op, const std::string& path,
                                         const std::string& otherPath) {
    std::function<void(FsOp, const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the rules are tried, so count() includes failed attempts.
        ++counts_[op];
        for (auto it = rules_.begin(); it != rules_.end(); ++it) {
            // Both paths are tried against one rule before the next, so rule age decides, not
            // which path matched. A move whose source and target both match uses up a single
            // count.
            if (!matches(*it, op, path) && (otherPath.empty() || !matches(*it, op, otherPath)))
                continue;
            // Copied first, because erase destroys the rule. Erasing also invalidates the
            // iterator, which is harmless only because the loop is left right after.
            uint32_t error = it->error;
            if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
            return error;
        }
        hook = hook_;
    }
    // Runs without the lock so that the hook can call back into this object. Such a call passes
    // through here and runs the hook again, so the hook needs its own condition to stop the
    // recursion.
    if (hook) hook(op, path);
    return winerr::Success;
}

uint32_t FaultInjectingFileSystem::openFile(const FsPath& path, Access access,
                                            Disposition disposition, std::unique_ptr<File>* out,
                                            CreateMode mode) {
    // Cleared before the check, so an injected error leaves the caller with no handle instead of
    // an old one.
    out->reset();
    if (uint32_t rc = check(FsOp::Open, path.native())) return rc;
    std::unique_ptr<File> file;
    uint32_t rc = FileSystemWrapper::openFile(path, access, disposition, &file, mode);
    // The wrapper keeps later operations on the handle under the same rules, counts and hook as
    // calls on paths.
    if (!rc) *out = std::make_unique<FaultFile>(this, std::move(file));
    return rc;
}

uint32_t FaultInjectingFileSystem::moveFile(const FsPath& from, const FsPath& to) {
    // With failNext(FsOp::Move, "/b", ...) a move from "/a" to "/b" fails through its target.
    if (uint32_t rc = check(FsOp::Move, from.native(), to.native())) return rc;
    return FileSystemWrapper::moveFile(from, to);
}

uint32_t FaultInjectingFileSystem::replaceFile(const FsPath& from, const FsPath& to) {
    if (uint32_t rc = check(FsOp::Replace, from.native(), to.native())) return rc;
    return FileSystemWrapper::replaceFile(from, to);
}

uint32_t FaultInjectingFileSystem::deleteFile(const FsPath& path) {
    if (uint32_t rc = check(FsOp::Delete, path.native())) return rc;
    return FileSystemWrapper::deleteFile(path);
}

uint32_t FaultInjectingFileSystem::createDirectory(const FsPath& path) {
    if (uint32_t rc = check(FsOp::CreateDirectory, path.native())) return rc;
    return FileSystemWrapper::createDirectory(path);
}

uint32_t FaultInjectingFileSystem::removeDirectory(const FsPath& path) {
    if (uint32_t rc = check(FsOp::RemoveDirectory, path.native())) return rc;
    return FileSystemWrapper::removeDirectory(path);
}

uint32_t FaultInjectingFileSystem::getInfo(const FsPath& path, FileInfo* out) {
    if (uint32_t rc = check(FsOp::GetInfo, path.native())) return rc;
    return FileSystemWrapper::getInfo(path, out);
}

uint32_t FaultInjectingFileSystem::setAttributes(const FsPath& path, uint32_t attributes) {
    if (uint32_t rc = check(FsOp::SetAttributes, path.native())) return rc;
    return FileSystemWrapper::setAttributes(path, attributes);
}

uint32_t FaultInjectingFileSystem::setPermissions(const FsPath& path, uint32_t permissions) {
    if (uint32_t rc = check(FsOp::SetAttributes, path.native())) return rc;
    return FileSystemWrapper::setPermissions(path, permissions);
}

uint32_t FaultInjectingFileSystem::readLink(const FsPath& path, std::string* target) {
    // Shares its kind with getInfo and with a handle's size and last write time, so a single
    // failNext for GetInfo is used up by whichever of them comes first on that path.
    if (uint32_t rc = check(FsOp::GetInfo, path.native())) return rc;
    return FileSystemWrapper::readLink(path, target);
}

uint32_t FaultInjectingFileSystem::setLastWriteTime(const FsPath& path, uint64_t filetime) {
    if (uint32_t rc = check(FsOp::SetLastWriteTime, path.native())) return rc;
    return FileSystemWrapper::setLastWriteTime(path, filetime);
}

uint32_t FaultInjectingFileSystem::listDirectory(const FsPath& path, std::vector<DirEntry>* out) {
    // On an injected error `out` keeps what it held before.
    if (uint32_t rc = check(FsOp::ListDirectory, path.native())) return rc;
    return FileSystemWrapper::listDirectory(path, out);
}

}  // namespace qor
