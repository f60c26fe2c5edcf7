#pragma once
// The path hash that keys the sync-state map and the global file map. Every reader
// (engine, overlay handler, history viewer) must compute it identically.

#include <cstdint>
#include <string_view>

namespace qorsync {

// h = h * 31 + c over the UTF-16 code units, A-Z folded to a-z, modulo 2^32; the
// empty path hashes to 0.
uint32_t pathHash(std::u16string_view path);

}  // namespace qorsync
