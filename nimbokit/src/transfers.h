#pragma once
// The bodies of the SDK's transfers, run on a worker with that worker's connection. Each
// returns 0 or an ErrorCode with its message; none calls the final callback (the caller
// makes the one success or failure call).

#include <cstdint>
#include <string>
#include <vector>

#include "nimbokit/include/nimbokit/nimbokit.h"

namespace qorsync {
class CloudConnection;
}

namespace nimbokit {

struct Failure {
    int code = 0;
    std::string message;
};

struct DownloadRequest {
    std::string baseUrl;
    std::string sessionId;
    std::string fileId;
    std::string historyId;  // empty: the current content
    std::string localPath;
    std::string groupId;
};

struct UploadRequest {
    std::string baseUrl;
    std::string sessionId;
    std::string groupId;
    std::string parentId;
    std::string fileName;
    std::string secureGuid;
    std::string localPath;
    std::vector<std::string> parentPath;
    bool checkName = true;
};

[[nodiscard]] Failure runDownload(qorsync::CloudConnection& connection, int64_t speedCap,
                                  const DownloadRequest& request, DownloadCallback& callback);
[[nodiscard]] Failure runUpload(qorsync::CloudConnection& connection, int64_t speedCap, const UploadRequest& request,
                                UploadCallback& callback, FileInfoV3* file);

// A free name for `name` among `taken`: the name itself, else "base(1).ext", "base(2).ext" ...
std::string freeName(const std::string& name, const std::vector<std::string>& taken);

}  // namespace nimbokit
