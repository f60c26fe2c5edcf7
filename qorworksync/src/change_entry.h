#pragma once
// One change below the data root, as the directory watcher queues it for the sync
// thread.

#include <cstdint>
#include <string>

struct ChangeEntry {
    int64_t time = 0;      // seconds since 1970 when its batch was read
    uint32_t action = 0;   // 1 added, 2 removed, 3 modified, 4 renamed (old), 5 renamed (new)
    std::u16string path;   // relative to the data root, no leading separator
};
