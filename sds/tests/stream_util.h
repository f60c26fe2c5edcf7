#pragma once
// Memory streams for the library's internal tests.

#include <gtest/gtest.h>

#include <string>

#include "sds/src/streams.h"

namespace sds {

// A paged stream holding the bytes, positioned at 0.
inline qor::ComPtr<qor::IStream> streamOf(const std::string& bytes) {
    qor::ComPtr<qor::IStream> s;
    EXPECT_EQ(CreateFastStream(s.put()), qor::S_OK);
    if (!bytes.empty()) {
        EXPECT_EQ(WriteExact(s.get(), bytes.data(), static_cast<uint32_t>(bytes.size())), qor::S_OK);
    }
    EXPECT_EQ(s->Seek(0, qor::STREAM_SEEK_SET, nullptr), qor::S_OK);
    return s;
}

inline std::string contentOf(qor::IStream* s) {
    std::string out;
    EXPECT_EQ(ReadWholeStream(s, &out), qor::S_OK);
    return out;
}

}  // namespace sds
