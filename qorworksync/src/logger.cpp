#include "qorworksync/src/logger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/clock/clock.h"
#include "platform/folders/folders.h"
#include "platform/text/text.h"
#include "qorworksync/src/log_file.h"

namespace {

// Drops an incomplete UTF-8 sequence left at the end by truncation.
size_t completeUtf8Length(const char* text, size_t size) {
    size_t start = size;
    while (start > 0 && size - start < 4 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
    }
    if (start == 0) return size;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    size_t needed = 1;
    if (lead >= 0xF0) needed = 4;
    else if (lead >= 0xE0) needed = 3;
    else if (lead >= 0xC0) needed = 2;
    const size_t have = size - (start - 1);
    return have < needed ? start - 1 : size;
}

// One line's text as the file holds it: malformed sequences as U+FFFD (what a round trip
// through UTF-16 leaves of them), then every unit that would break the line as a blank.
std::string lineText(std::string_view utf8) {
    if (qor::isValidUtf8(utf8)) return qor::oneLogLine(utf8);
    return qor::oneLogLine(qor::u8(qor::u16(utf8)));
}

}  // namespace

Logger& Logger::instance() {
    static Logger logger(defaultFolder());
    return logger;
}

std::u16string Logger::defaultFolder() {
    const std::string base = qor::specialFolder(qor::SpecialFolder::RoamingAppData);
    return base.empty() ? std::u16string() : qor::u16(base + "/Marbrook/qor_work_sync/logs");
}

Logger::Logger(std::u16string folder) : file_(std::make_unique<LogFile>(std::move(folder))) {}

Logger::~Logger() = default;

void Logger::setMode(int32_t mode) { mode_ = mode; }

int32_t Logger::mode() const { return mode_; }

void Logger::writeLine(const char16_t* text) {
    if (text != nullptr) writeLine(std::u16string_view(text));
}

void Logger::writeLine(std::u16string_view text) {
    try {
        writeLocked(qor::u8(qor::oneLogLine(text)));
    } catch (...) {
        // Logging never fails to its caller (allocation failures included).
    }
}

void Logger::writeUtf8(std::string_view text) {
    try {
        writeLocked(lineText(text));
    } catch (...) {
        // Logging never fails to its caller.
    }
}

const std::string& Logger::stampLocked() {
    const auto second = std::chrono::floor<std::chrono::seconds>(qor::clock().wallNow());
    if (stamp_.empty() || second != stampSecond_) {
        stamp_ = formatLocalTime("%Y-%m-%d %H:%M:%S", qor::toLocalTime(second));
        stampSecond_ = second;
    }
    return stamp_;
}

void Logger::writeLocked(std::string_view line) {
    bool flush = false;
    {
        // Only the output itself runs under the lock: the text is ready before it.
        SpinLockGuard guard(lock_);
        const int32_t mode = mode_;
        const bool toDebugger = mode == kModeDebugger || mode == kModeDebuggerAndFile;
        const bool toFile = mode == kModeFile || mode == kModeDebuggerAndFile;
        if (mode == kModeStdout) {
            std::printf("%s %.*s\n", stampLocked().c_str(), static_cast<int>(line.size()), line.data());
            std::fflush(stdout);
        }
        if (toDebugger) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        if (toFile) {
            flush |= file_->write(stampLocked());
            flush |= file_->write(" ");
            flush |= file_->write(line);
            flush |= file_->write("\n");
        }
    }
    // The lock serialises lines, not the disk, and the flush runs on the file's own
    // thread: neither this thread nor others wait for it.
    if (flush) file_->requestFlush();
}

void Logger::waitForFlushes() { file_->waitForFlushes(); }

std::string Logger::filePath() {
    SpinLockGuard guard(lock_);
    return file_->path();
}

void vlogA(const char* format, va_list args) {
    char text[kLogMaxBytes + 1];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n <= 0) return;
    const size_t size = completeUtf8Length(text, std::min(static_cast<size_t>(n), kLogMaxBytes));
    Logger::instance().writeUtf8(std::string_view(text, size));
}

void logA(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogA(format, args);
    va_end(args);
}

void logW(std::u16string_view message) {
    Logger::instance().writeLine(message.substr(0, std::min(message.size(), kLogMaxUnits)));
}

std::string logFunctionName(const char* prettyFunction) {
    std::string_view head(prettyFunction ? prettyFunction : "");
    head = head.substr(0, head.find(" [with "));   // template arguments spelt out
    head = head.substr(0, head.find("::<lambda"));  // a lambda logs as its function
    // The parameter list is the last balanced group: a return type such as
    // std::function<void()> may hold parentheses of its own.
    int depth = 0;
    for (size_t i = head.rfind(')') + 1; i-- > 0;) {
        if (head[i] == ')') ++depth;
        if (head[i] == '(' && --depth == 0) {
            head = head.substr(0, i);
            break;
        }
    }
    // The return type ends at the last blank, except that "operator bool" is one name.
    const size_t operatorAt = head.rfind("operator ");
    const size_t space = head.rfind(' ', operatorAt == std::string_view::npos ? head.npos : operatorAt);
    if (space != std::string_view::npos) head.remove_prefix(space + 1);
    while (!head.empty() && (head.front() == '*' || head.front() == '&')) head.remove_prefix(1);
    return std::string(head);
}
