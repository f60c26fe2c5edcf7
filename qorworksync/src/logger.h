#pragma once
// The engine log: one process-wide Logger and printf-style entry points.
//
// Lines read "<local time> <message>". Messages written through the SYNC_LOG_*
// macros begin with the level word padded to five characters, the source file with
// its line in parentheses, ": ", the function name and ": ". Logging never fails
// to its caller and is safe from any thread; whole lines never interleave. A line
// break or other control character inside a message is written as a blank, so one
// call is one line. The log file is private to the user (0600).

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qorworksync/src/spin_lock.h"

class LogFile;

class Logger {
public:
    enum Mode : int32_t {
        kModeStdout = 0,
        kModeDebugger = 1,  // standard error here: there is no debugger channel
        kModeFile = 2,
        kModeDebuggerAndFile = 3,
    };

    // The process's logger, writing to the engine's log folder (created on first use).
    static Logger& instance();
    // The log folder: roaming application data + "/Marbrook/qor_work_sync/logs".
    static std::u16string defaultFolder();

    explicit Logger(std::u16string folder);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void setMode(int32_t mode);
    int32_t mode() const;

    // Writes one line by the mode; a null text is ignored. Any other mode writes nothing.
    void writeLine(const char16_t* text);
    void writeLine(std::u16string_view text);
    // The same for UTF-8 text; malformed sequences are written as U+FFFD.
    void writeUtf8(std::string_view text);

    // Returns once the flushes asked for by the lines written before the call are done.
    void waitForFlushes();

    // Path of the opened log file; empty until a file line was written.
    std::string filePath();

private:
    // Writes one line whose text is valid UTF-8 without line breaks.
    void writeLocked(std::string_view line);
    // The local time of the current second as lines print it. REQUIRES: lock_ held.
    const std::string& stampLocked();

    SpinLock lock_;
    std::string stamp_;  // empty until the first line
    std::chrono::system_clock::time_point stampSecond_;
    std::atomic<int32_t> mode_{kModeFile};
    std::unique_ptr<LogFile> file_;
};

// Formats a UTF-8 message into at most kLogMaxBytes bytes and logs it; an empty
// result or a formatting failure writes nothing.
constexpr size_t kLogMaxBytes = 2047;
void logA(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vlogA(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Logs a UTF-16 message, cut at kLogMaxUnits units.
constexpr size_t kLogMaxUnits = 1024;
void logW(std::u16string_view message);

// "Class::method" out of a compiler's pretty function signature.
std::string logFunctionName(const char* prettyFunction);

#define SYNC_LOG(level, fmt, ...)                                                 \
    logA("%-5s %s(%d): %s: " fmt, level, __FILE__, __LINE__,                      \
         logFunctionName(__PRETTY_FUNCTION__).c_str() __VA_OPT__(, ) __VA_ARGS__)
#define SYNC_LOG_DEBUG(fmt, ...) SYNC_LOG("DEBUG", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SYNC_LOG_INFO(fmt, ...) SYNC_LOG("INFO", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SYNC_LOG_WARN(fmt, ...) SYNC_LOG("WARN", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SYNC_LOG_ERROR(fmt, ...) SYNC_LOG("ERROR", fmt __VA_OPT__(, ) __VA_ARGS__)
