// The SDK's value types.

#include "nimbokit/include/nimbokit/nimbokit.h"

namespace nimbokit {

// Turns an ErrorCode into the type text that failure callbacks receive. A code without a case of
// its own, 0 included, reads as UNKNOWN_ERROR, so a new code needs its case here as well.
const char* errorTypeName(int code) {
    switch (code) {
    case kErrorCancelled: return "USER_CANCELED";
    case kErrorNotSupported: return "NOT_SUPPORTED";
    case kErrorInvalidArgument: return "INVALID_ARGUMENT";
    case kErrorSession: return "SESSION_ERROR";
    case kErrorLocalFile: return "LOCAL_FILE_ERROR";
    case kErrorNetwork: return "NETWORK_ERROR";
    case kErrorServer: return "SERVER_ERROR";
    default: return "UNKNOWN_ERROR";
    }
}

Session::Session() = default;
// Both strings are taken by value and moved in, so a caller that passes temporaries pays for no
// copy. A default-made Session keeps them empty, which transfers refuse as a missing session.
Session::Session(std::string sessionId, std::string userId)
    : sessionId_(std::move(sessionId)), userId_(std::move(userId)) {}
Session::Session(const Session& other) = default;
Session& Session::operator=(const Session& other) = default;
Session::~Session() = default;

std::string Session::getUserId() const { return userId_; }

FileInfoV3::FileInfoV3() = default;
FileInfoV3::FileInfoV3(const FileInfoV3& other) = default;
FileInfoV3& FileInfoV3::operator=(const FileInfoV3& other) = default;
FileInfoV3::~FileInfoV3() = default;

Cancellable::~Cancellable() = default;

}  // namespace nimbokit
