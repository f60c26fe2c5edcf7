#pragma once
// Damages a closed SQLite database file the ways a disk, a crash or a stray program do, for
// tests of what reads it. Each kind keeps the file's name.
//
//   for (const auto& damage : qor::testing::kDatabaseDamage) {
//       SCOPED_TRACE(damage.name);
//       ... make the database ...; damage.apply(path); ... open it again ...
//   }

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace qor::testing {

struct DatabaseDamage {
    const char* name;
    void (*apply)(const std::string& path);
};

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeWhole(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline const DatabaseDamage kDatabaseDamage[] = {
    // Its tables' pages lost: only the first page (the header and the schema) is left.
    {"truncated to its first page", [](const std::string& path) { (void)::truncate(path.c_str(), 4096); }},
    {"cut inside its header", [](const std::string& path) { (void)::truncate(path.c_str(), 40); }},
    {"random bytes", [](const std::string& path) {
         std::string bytes = readWhole(path);
         uint32_t x = 2463534242u;
         for (char& c : bytes) {
             x ^= x << 13;
             x ^= x >> 17;
             x ^= x << 5;
             c = static_cast<char>(x);
         }
         writeWhole(path, bytes);
     }},
    {"wrong header", [](const std::string& path) {
         std::string bytes = readWhole(path);
         bytes.replace(0, 16, "Not a database!", 16);
         writeWhole(path, bytes);
     }},
    // The header and schema are sound; the pages of the tables are overwritten.
    {"overwritten table pages", [](const std::string& path) {
         std::string bytes = readWhole(path);
         if (bytes.size() > 4096) bytes.replace(4096, bytes.size() - 4096, bytes.size() - 4096, '\x7f');
         writeWhole(path, bytes);
     }},
};

}  // namespace qor::testing
