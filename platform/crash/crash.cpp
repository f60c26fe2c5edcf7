/*
 * Turns a fatal signal into a text dump and then lets the default action end the process.
 * Installation does the work that needs the heap: it builds the path, calls backtrace() once,
 * allocates the alternate stack and only then registers onFatalSignal. The handler claims
 * gHandlingThread, and the thread that wins writes the dump through small helpers built on
 * write(). The dump path and the claim are the state shared between the two sides.
 */
#include "platform/crash/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qor {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};
constexpr size_t kMaxPath = 4096;
// Bounds the array writeDump keeps on the signal stack; deeper call chains are cut off at this
// depth.
constexpr int kMaxFrames = 128;

// Written at install time only, read by the handler.
char gDumpPath[kMaxPath];
// Zero means unclaimed. Nothing sets it back to zero, so the claim is made once.
std::atomic<long> gHandlingThread{0};  // thread id of the handler that writes the dump
// Never freed, because the kernel keeps the address of its storage after sigaltstack.
std::vector<char>* gAltStack = nullptr;

const char* signalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    case SIGTRAP: return "SIGTRAP";
    default: return "UNKNOWN";
    }
}

// write() may accept only part of the data, so this loops over the rest and retries after EINTR;
// any other failure drops the remainder silently.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

// Digits are filled in from the end of the buffer: -6 becomes magnitude 6, then '6', then '-'
// before it. Subtracting in unsigned arithmetic keeps the smallest long long from overflowing.
void writeDecimal(int fd, long long value) {
    char buffer[24];
    char* p = buffer + sizeof buffer;
    bool negative = value < 0;
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) *--p = '-';
    writeAll(fd, p, size_t(buffer + sizeof buffer - p));
}

// Nibble i lands at index 17 - i, so the lowest is last and leading zeros stay: 0x1f gives
// 0x000000000000001f.
void writeHex(int fd, uintptr_t value) {
    char buffer[18] = {'0', 'x'};
    for (int i = 0; i < 16; ++i) buffer[17 - i] = "0123456789abcdef"[(value >> (4 * i)) & 0xF];
    writeAll(fd, buffer, sizeof buffer);
}

void copyMaps(int fd) {
    int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(maps, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        writeAll(fd, buffer, size_t(n));
    }
    ::close(maps);
}

void writeDump(int sig, const siginfo_t* info) {
    // O_EXCL makes the open fail if the name already exists, so no existing file is overwritten.
    int fd = ::open(gDumpPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    writeText(fd, "QorWork crash dump\nsignal: ");
    writeDecimal(fd, sig);
    writeText(fd, " ");
    writeText(fd, signalName(sig));
    writeText(fd, "\ncode: ");
    writeDecimal(fd, info ? info->si_code : 0);
    writeText(fd, "\naddress: ");
    writeHex(fd, info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    writeText(fd, "\npid: ");
    writeDecimal(fd, ::getpid());
    writeText(fd, "\nbacktrace:\n");
    void* frames[kMaxFrames];
    int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
    writeText(fd, "modules:\n");
    copyMaps(fd);
    // Written last, so a dump without this line was cut short.
    writeText(fd, "end\n");
    ::fsync(fd);
    ::close(fd);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    long self = long(::syscall(SYS_gettid));
    long expected = 0;
    // On failure expected receives the owner's id, which separates another thread from a second
    // signal in this one.
    if (gHandlingThread.compare_exchange_strong(expected, self)) {
        writeDump(sig, info);
    } else if (expected != self) {
        // Another thread is writing the dump and ends the process when done; dying here
        // would cut its dump short.
        for (;;) ::pause();
    }
    // A fault inside this handler goes straight to the default action without writing.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // A fault re-executes the faulting instruction on return and dies by default action;
    // a signal sent by raise/kill has to be sent again.
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

std::string newUuid() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    // Version 4 goes in the high nibble: 0xAB becomes 0x4B.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    // The top two bits become 10, so this byte's first digit is 8, 9, a or b: 0xFF becomes 0xBF.
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += "0123456789abcdef"[bytes[i] >> 4];
        text += "0123456789abcdef"[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace

int installCrashHandler(const std::string& folder, const std::string& namePrefix) {
    if (folder.empty()) return EINVAL;
    std::string path = folder + "/" + namePrefix + newUuid() + ".dmp";
    // The longest accepted path has 4095 characters, leaving room for the terminator.
    if (path.size() >= kMaxPath) return ENAMETOOLONG;

    // backtrace() loads libgcc on first use, which allocates: do it now, not in the handler.
    void* warmUp[1];
    ::backtrace(warmUp, 1);

    if (gAltStack == nullptr) {
        gAltStack = new std::vector<char>(size_t(SIGSTKSZ) * 8 + 65536);
        stack_t stack{};
        stack.ss_sp = gAltStack->data();
        stack.ss_size = gAltStack->size();
        if (::sigaltstack(&stack, nullptr) != 0) return errno;
    }
    // Copied before the handlers are registered, so a signal arriving right after finds a complete
    // name.
    std::memcpy(gDumpPath, path.c_str(), path.size() + 1);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // Only the signal being handled is blocked meanwhile, so a different fatal signal raised
    // during the dump re-enters onFatalSignal.
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) {
        if (::sigaction(sig, &action, nullptr) != 0) return errno;
    }
    return 0;
}

std::string crashDumpPath() { return gDumpPath; }

}  // namespace qor
