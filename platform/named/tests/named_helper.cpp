// Test helper: acts on named objects from a separate process. It prints one line with
// what it saw, then, for the holding commands, keeps its objects until its standard input
// reaches end of file (or it is killed).
//
//   named_helper mutex-hold NAME        create; print "existed=0|1"
//   named_helper mutex-own NAME         create and take ownership; print "owned"
//   named_helper mutex-try NAME         create, try to own; print "owned"|"busy"; exit
//   named_helper shm-add NAME SIZE      create, add 1 to the uint32 at offset 0;
//                                       print "existed=0|1"
//   named_helper shm-write NAME SIZE TEXT   create, copy TEXT to offset 0; print "existed=0|1"
//   named_helper shm-read NAME          open existing; print "text=..." or "error=ERRNO"; exit
//
// With "--on-go" before the command it first waits for one byte on standard input, so
// that a test can release many helpers at the same moment.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/named/named.h"

namespace {

void waitForEndOfInput() {
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
}

int reply(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--on-go") == 0) {
        char go;
        if (::read(0, &go, 1) != 1) return 2;
        --argc;
        ++argv;
    }
    if (argc < 3) return 2;
    const std::string command = argv[1];
    const std::string name = argv[2];
    qor::NamedMutex mutex;
    qor::SharedMemory memory;
    bool existed = false;
    int result = 0;
    if (command == "mutex-hold" || command == "mutex-own" || command == "mutex-try") {
        result = mutex.create(name, &existed);
        if (result == 0 && command == "mutex-hold") {
            reply("existed=" + std::to_string(existed));
        } else if (result == 0 && command == "mutex-own") {
            result = mutex.wait();
            if (result == 0) reply("owned");
        } else if (result == 0) {
            return reply(mutex.wait(qor::Duration::zero()) == 0 ? "owned" : "busy");
        }
    } else if ((command == "shm-add" || command == "shm-write") && argc >= 4) {
        result = memory.create(name, std::strtoul(argv[3], nullptr, 10), &existed);
        if (result == 0) {
            if (command == "shm-add") {
                __atomic_fetch_add(reinterpret_cast<uint32_t*>(memory.data()), 1u, __ATOMIC_SEQ_CST);
            } else if (argc >= 5) {
                std::memcpy(memory.data(), argv[4], std::min(std::strlen(argv[4]) + 1, memory.size()));
            }
            reply("existed=" + std::to_string(existed));
        }
    } else if (command == "shm-read") {
        result = memory.openExisting(name);
        return reply(result == 0 ? "text=" + std::string(reinterpret_cast<const char*>(memory.data()),
                                                          strnlen(reinterpret_cast<const char*>(memory.data()),
                                                                  memory.size()))
                                 : "error=" + std::to_string(result));
    } else {
        return 2;
    }
    if (result != 0) return reply("error=" + std::to_string(result));
    waitForEndOfInput();
    return 0;
}
