#pragma once
// LogFile: the engine's daily log file in one folder.
//
// Construction creates the folder with its parents and deletes every entry below
// it last written more than seven days ago. The file "qorworksync_<date>.log" is
// opened at the first write (created 0600), named after that moment's local date, and kept open
// for the object's life (a run never rolls over). A new file starts with a
// two-line header and an empty line. Every failure is silent: a file that cannot
// be opened is not retried, and a folder path longer than 254 UTF-16 units is not
// used at all.
// REQUIRES: external synchronisation (the Logger's lock), except for flush().

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qor {
class File;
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

    // Appends the first kMaxPieceUnits units of the piece as UTF-8, with one write.
    // Returns true when more than kFlushBytes were written since the last time it did:
    // the caller then calls flush(), after releasing its lock.
    bool write(std::u16string_view piece);
    // Flushes the file's buffers to the device. May run while another thread writes.
    void flush();

    // The opened file's path; empty before the first write or when it failed.
    const std::string& path() const { return path_; }

private:
    void open();

    std::u16string folder_;  // empty when unusable
    bool opened_ = false;
    std::string path_;
    std::unique_ptr<qor::File> file_;
    uint32_t unflushed_ = 0;
};

// The current local time (qor::clock()) as text, strftime style.
std::string formatLocalTime(const char* pattern);
