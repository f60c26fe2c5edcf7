/*
 * Computes a base-31 hash over the path's UTF-16 units, ASCII case folded, wrapping modulo 2^32.
 */
#include "qorworksync/include/qorworksync/path_hash.h"

#include "platform/text/text.h"

namespace qorsync {

uint32_t pathHash(std::u16string_view path) {
    uint32_t hash = 0;
    for (char16_t unit : path) hash = hash * 31u + qor::foldAsciiCase(unit);
    return hash;
}

}  // namespace qorsync
