/*
 * Allocates, replaces, measures and frees BSTRs, each one malloc block holding a 32-bit byte
 * count, the UTF-16 units and a closing NUL. Callers hold a pointer just past the count, and
 * freeing or measuring steps back over it, so a non-null argument must have come from these
 * allocators.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>

namespace qor {

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

uint32_t* prefixOf(BSTR text) { return reinterpret_cast<uint32_t*>(text) - 1; }

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    uint32_t length = 0;
    while (text[length] != 0) ++length;
    return SysAllocStringLen(text, length);
}

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
    // The prefix holds the byte length, so the unit count must fit in half of it.
    if (length > (UINT32_MAX - kPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR)) return nullptr;
    const size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
    auto* block = static_cast<uint32_t*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    // For "ab" the block is 4 + 4 + 2 = 10 bytes and the prefix holds 4: the terminator is not
    // counted.
    block[0] = static_cast<uint32_t>(bytes);
    BSTR result = reinterpret_cast<BSTR>(block + 1);
    if (text) std::memcpy(result, text, bytes);
    else std::memset(result, 0, bytes);
    result[length] = 0;
    return result;
}

void SysFreeString(BSTR text) {
    if (text) std::free(prefixOf(text));
}

bool SysReAllocStringLen(BSTR* slot, const OLECHAR* text, uint32_t length) {
    // Copying before freeing lets `text` point into the string being replaced.
    BSTR copy = SysAllocStringLen(text, length);
    if (!copy) return false;
    SysFreeString(*slot);
    *slot = copy;
    return true;
}

uint32_t SysStringLen(BSTR text) { return text ? *prefixOf(text) / sizeof(OLECHAR) : 0; }

uint32_t SysStringByteLen(BSTR text) { return text ? *prefixOf(text) : 0; }

}  // namespace qor
