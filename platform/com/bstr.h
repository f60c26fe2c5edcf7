#pragma once
// BSTR: a length-prefixed UTF-16 string, as COM interfaces pass text.
//
// A BSTR points at the first code unit; the 32-bit byte length is stored just before
// it and one NUL unit follows the text. The stored length counts, so embedded NULs are
// kept. A null BSTR is distinct from an empty one, though both have length 0.
//
// Ownership: the functions that allocate return a BSTR the caller frees with
// SysFreeString. An [in] BSTR stays owned by the caller; an [out] BSTR passes to the
// caller. Allocation failure returns null; nothing here throws.

#include <cstdint>
#include <string>
#include <string_view>

namespace qor {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// A copy of the NUL-terminated `text`; null for a null `text`.
BSTR SysAllocString(const OLECHAR* text);
// A string of `length` units copied from `text` (which may hold NULs); with a null
// `text` the units are zero-filled. Null when the length does not fit the prefix.
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
// Frees; null is allowed.
void SysFreeString(BSTR text);
// Replaces *slot with a copy of `text` (length units), freeing the old one. False (and
// *slot unchanged) when allocation fails.
[[nodiscard]] bool SysReAllocStringLen(BSTR* slot, const OLECHAR* text, uint32_t length);
// Length in UTF-16 units (0 for null).
uint32_t SysStringLen(BSTR text);
// Length in bytes (0 for null).
uint32_t SysStringByteLen(BSTR text);

// Helpers for C++ callers.
inline BSTR allocBstr(std::u16string_view text) {
    return SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}
// The BSTR's units by its stored length; empty for null.
inline std::u16string_view bstrView(BSTR text) { return {text, SysStringLen(text)}; }

// Owns one BSTR.
class BStr {
public:
    BStr() = default;
    explicit BStr(std::u16string_view text) : p_(allocBstr(text)) {}
    BStr(const BStr&) = delete;
    BStr& operator=(const BStr&) = delete;
    BStr(BStr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    BStr& operator=(BStr&& o) noexcept {
        if (this != &o) {
            SysFreeString(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~BStr() { SysFreeString(p_); }

    BSTR get() const { return p_; }
    // Frees what is held and gives the slot for an [out] BSTR.
    BSTR* put() {
        SysFreeString(p_);
        p_ = nullptr;
        return &p_;
    }
    BSTR detach() {
        BSTR p = p_;
        p_ = nullptr;
        return p;
    }
    std::u16string_view view() const { return bstrView(p_); }
    bool isNull() const { return p_ == nullptr; }

private:
    BSTR p_ = nullptr;
};

}  // namespace qor
