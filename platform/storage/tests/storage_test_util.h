/*
 * Builds compound files in memory, fills their streams with reproducible bytes and reads them
 * back. A round trip takes a byte store from memoryLockBytes, lays a storage on it with createOn,
 * adds streams through writeStream, releases that storage and opens the same store again with
 * openOn. The helpers that return an object record a failure without stopping the test.
 */
#pragma once
// Helpers shared by the storage tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/storage/storage.h"

namespace qor {
namespace testing_storage {

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kRO = STGM_READ | STGM_SHARE_EXCLUSIVE;

using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t size, uint32_t seed) {
    Bytes b(size);
    // The + 1 keeps seed 0 usable: the shifts and XORs below can never leave a state of zero, so
    // every byte would be 0.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<uint8_t>(x);
    }
    return b;
}

inline ComPtr<ILockBytes> memoryLockBytes(const Bytes& initial = {}) {
    ComPtr<ILockBytes> lkb;
    EXPECT_EQ(S_OK, createMemoryLockBytes(initial.data(), initial.size(), lkb.put()));
    return lkb;
}

inline Bytes lockBytesContent(ILockBytes* lkb) {
    STATSTG st;
    EXPECT_EQ(S_OK, lkb->Stat(&st, STATFLAG_NONAME));
    Bytes b(st.cbSize);
    uint32_t got = 0;
    EXPECT_EQ(S_OK, lkb->ReadAt(0, b.data(), static_cast<uint32_t>(b.size()), &got));
    // After a short read the result shrinks to the bytes that arrived, instead of ending in zeros
    // that look like content.
    b.resize(got);
    return b;
}

// Returns void because the ASSERT macros need it. A failed one leaves only this helper, and the
// calling test runs on.
inline void writeStream(IStorage* stg, const char16_t* name, const Bytes& data) {
    ComPtr<IStream> s;
    ASSERT_EQ(S_OK, stg->CreateStream(name, kRW | STGM_CREATE, 0, 0, s.put()));
    uint32_t written = 0;
    ASSERT_EQ(S_OK, s->Write(data.data(), static_cast<uint32_t>(data.size()), &written));
    ASSERT_EQ(data.size(), written);
}

// The whole content of a stream, or a failure result.
inline HRESULT readStream(IStorage* stg, const char16_t* name, Bytes* out) {
    ComPtr<IStream> s;
    HRESULT hr = stg->OpenStream(name, nullptr, kRO, 0, s.put());
    if (FAILED(hr)) return hr;
    STATSTG st;
    hr = s->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    out->assign(st.cbSize, 0);
    uint32_t got = 0;
    hr = s->Read(out->data(), static_cast<uint32_t>(out->size()), &got);
    // A read that succeeds but delivers fewer bytes than Stat announced counts as a failure, so a
    // caller never compares a zero-padded tail.
    if (SUCCEEDED(hr) && got != out->size()) hr = E_FAIL;
    return hr;
}

inline ComPtr<IStorage> createOn(ILockBytes* lkb, uint32_t mode = kRW | STGM_CREATE) {
    ComPtr<IStorage> stg;
    EXPECT_EQ(S_OK, StgCreateDocfileOnILockBytes(lkb, mode, 0, stg.put()));
    return stg;
}

inline ComPtr<IStorage> openOn(ILockBytes* lkb, uint32_t mode = kRO) {
    ComPtr<IStorage> stg;
    EXPECT_EQ(S_OK, StgOpenStorageOnILockBytes(lkb, nullptr, mode, nullptr, 0, stg.put()));
    return stg;
}

// Direct children as "name:type:size" lines, in enumeration order.
inline std::vector<std::string> listing(IStorage* stg) {
    std::vector<std::string> out;
    ComPtr<IEnumSTATSTG> e;
    EXPECT_EQ(S_OK, stg->EnumElements(0, nullptr, 0, e.put()));
    if (!e) return out;
    STATSTG st;
    while (e->Next(1, &st, nullptr) == S_OK) {
        std::string name(st.pwcsName.begin(), st.pwcsName.end());
        // A 44-byte stream called Version gives "Version:2:44", 2 being STGTY_STREAM.
        out.push_back(name + ":" + std::to_string(st.type) + ":" + std::to_string(st.cbSize));
    }
    return out;
}

}  // namespace testing_storage
}  // namespace qor
