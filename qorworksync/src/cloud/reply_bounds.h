#pragma once
// What the replies of the REST calls can legitimately hold. A parsed JSON value takes
// 90 to 160 bytes, so a reply's tree stays below about 160 bytes times its value bound
// whatever its text.

#include <algorithm>

#include "qorworksync/include/qorworksync/cloud_connection.h"

namespace qorsync {

// One record (an item, a group, the user, an upload slot, a download address) or a bare
// result: at most some 2.5 MB parsed.
inline constexpr ReplyBound kRecordReply{size_t(1) << 20, 16384};

// A page of up to `count` items (a listing, a file's versions); an item is a record with
// its creator, modifier and access list, well within 16 KiB and 256 values. A count the
// caller leaves to the server (0) is taken as 1000.
inline ReplyBound pageReply(int count) {
    const size_t items = count > 0 ? static_cast<size_t>(std::min(count, 100000)) : 1000;
    return ReplyBound{(size_t(64) << 10) + items * (size_t(16) << 10), 1024 + items * 256};
}

// The event feed is not paged: everything since the cursor comes in one reply. An event
// is six values, so this holds some 40,000 events (under 45 MB parsed); a longer feed is
// refused, and the group is brought in step by a full sync instead.
inline constexpr ReplyBound kEventsReply{size_t(4) << 20, 262144};

}  // namespace qorsync
