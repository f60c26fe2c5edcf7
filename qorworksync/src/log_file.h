#pragma once
// LogFile: the engine's daily log file in one folder.
//
// Construction creates the folder with its parents and deletes every entry below
// it last written more than seven days ago. The file "qorworksync_<date>.log" is
// opened at the first write (created 0600), named after that moment's local date, and kept open
// for the object's life (a run never rolls over). A new file starts with a
// two-line header and an empty line. Every failure is silent: a file that cannot
// be opened is not retried, and a folder path longer than 254 UTF-16 units is not
// used at all. Flushes run on a thread of the object's own, so a line that crosses
// the flush mark never waits for the disk.
// REQUIRES: external synchronisation (the Logger's lock), except for requestFlush()
// and waitForFlushes().

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qor {
class File;
struct LocalTime;
}

class LogFile {
public:
    static constexpr int64_t kMaxAgeSeconds = 7 * 24 * 3600;
    static constexpr size_t kMaxFolderUnits = 254;
    static constexpr size_t kMaxPieceUnits = 1023;
    static constexpr uint32_t kFlushBytes = 16384;

    explicit LogFile(std::u16string folder);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends the first kMaxPieceUnits UTF-16 units of the piece (valid UTF-8), with one
    // write.
    // Returns true when more than kFlushBytes were written since the last time it did:
    // the caller then calls requestFlush(), after releasing its lock.
    bool write(std::string_view piece);
    // Has the file's buffers flushed to the device by the flushing thread (started at
    // the first request; when it cannot start, flushes on the caller's thread) and
    // returns without waiting for the disk. Requests made during a flush are served
    // by one more flush. The destructor waits for the flushes asked for.
    void requestFlush();
    // Returns once every flush requested before the call has finished.
    void waitForFlushes();

    // The opened file's path; empty before the first write or when it failed.
    const std::string& path() const { return path_; }

private:
    void open();
    void flushWhileAsked();

    std::u16string folder_;  // empty when unusable
    bool opened_ = false;
    std::string path_;
    std::unique_ptr<qor::File> file_;
    uint32_t unflushed_ = 0;

    std::mutex flushMutex_;
    std::condition_variable flushChanged_;
    uint64_t flushesAsked_ = 0;
    uint64_t flushesDone_ = 0;  // requests served: a flush serves every one made before it began
    bool stopFlushing_ = false;
    std::thread flusher_;
};

// The current local time (qor::clock()) as text, strftime style.
std::string formatLocalTime(const char* pattern);
// The given local time as text, strftime style.
std::string formatLocalTime(const char* pattern, const qor::LocalTime& time);
