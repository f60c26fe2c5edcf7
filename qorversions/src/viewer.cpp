/*
 * Starts the history viewer for one path and holds its program state. startViewer turns the
 * argument into a path, hashes it, finds the file's ids under that hash in the engine's shared
 * map, fetches the version list and then creates the window; a step that fails before the window
 * shows a message box and ends with -1. The results go into the one ViewerState behind viewer(),
 * from which reloadHistories takes the connection, session and ids, so these must be set before it
 * runs.
 */
#include "qorversions/src/viewer.h"

#include <cerrno>
#include <cstring>

#include "platform/controls/controls.h"
#include "platform/fs/fs.h"
#include "platform/named/named.h"
#include "platform/text/text.h"
#include "qorversions/src/history_window.h"
#include "qorworksync/include/qorworksync/path_hash.h"
#include "qorworksync/include/qorworksync/server_url.h"

namespace {

constexpr size_t kPathUnits = 260;
constexpr size_t kLongPathUnits = 4096;
constexpr char16_t kLongPathPrefix[] = u"\\\\?\\";
constexpr size_t kRecordBytes = 20;
constexpr size_t kRecordTail = 64;
constexpr int kHistoryPage = 200;

// Puts the lowest byte first whatever the host's byte order: 2C 01 gives 0x2C + 0x01 * 256 = 300.
// Takes at most 8 bytes, as a shift by 64 is undefined.
uint64_t readLe(const uint8_t* in, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

int fail(const char16_t* message) {
    // Compares addresses, not text, so callers pass the constant itself.
    qor::ui::messageBox(nullptr, message, message == kBadArgumentMessage ? kViewerCaption : kSyncCaption);
    return -1;
}

}  // namespace

ViewerState& viewer() {
    static ViewerState state;
    return state;
}

bool readFileMapping(const char* name, size_t bytesToMap, uint8_t* destination, size_t length) {
    qor::SharedMemory memory;
    if (memory.openExisting(std::string_view(name), bytesToMap) != 0) return false;
    // A mapping shorter than `length` leaves the rest of `destination` untouched.
    std::memcpy(destination, memory.bytes(), std::min(length, memory.size()));
    return true;
}

std::u16string viewerPath(const std::string& argument) {
    std::u16string path = qor::u16(argument);
    if (path.size() >= kPathUnits) path.clear();
    std::u16string longForm;
    if (qor::longPathName(path, &longForm) == 0 && longForm.size() < kLongPathUnits) {
        if (longForm.size() > 4 && longForm.compare(0, 4, kLongPathPrefix) == 0) longForm.erase(0, 4);
        path = std::move(longForm);
    }
    return path;
}

bool lookupFileMap(const uint8_t* image, size_t size, uint32_t hash, std::string* sessionId, int64_t* groupId,
                   int64_t* itemId) {
    *groupId = 0;
    *itemId = 0;
    const void* nul = std::memchr(image, 0, size);
    if (!nul) return false;
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - image);
    sessionId->assign(reinterpret_cast<const char*>(image), length);
    // A record is a 4-byte hash and two 8-byte ids; the 64-byte tail is longer than that, so the
    // reads stay inside the image.
    for (size_t at = length + 4; at + kRecordTail < size; at += kRecordBytes) {
        const uint32_t recordHash = static_cast<uint32_t>(readLe(image + at, 4));
        if (recordHash == 0) break;
        if (recordHash == hash) {
            *groupId = static_cast<int64_t>(readLe(image + at + 4, 8));
            *itemId = static_cast<int64_t>(readLe(image + at + 12, 8));
            break;
        }
    }
    return true;
}

int reloadHistories() {
    ViewerState& state = viewer();
    // startViewer ignores the result and judges by an empty list, so old entries must not survive
    // a failed call.
    state.versions.clear();
    return state.cloud->listHistories(state.sessionId, state.groupId, state.itemId, 0, kHistoryPage,
                                      state.versions);
}

int startViewer(const char* argument, const std::string& serverUrl) {
    ViewerState& state = viewer();
    if (!argument) return fail(kBadArgumentMessage);
    state.path = viewerPath(argument);
    const uint32_t hash = qorsync::pathHash(state.path);

    {
        // Through the engine's generation counter: a plain copy taken while the engine
        // rewrites the image could pair this path's hash with another file's ids.
        qorsync::GlobalFileMapImage image;
        const int rc = qorsync::readGlobalFileMap(&image);
        if (rc == EINVAL) return fail(kMapParseMessage);
        if (rc != 0) return fail(kMapUnreadableMessage);
        state.sessionId = image.sessionId;
        state.groupId = 0;
        state.itemId = 0;
        if (const qorsync::GlobalFileMapRecord* record = image.find(hash)) {
            state.groupId = record->groupId;
            state.itemId = record->itemId;
        }
    }
    // Zero ids mean that no usable record matched.
    if (state.groupId == 0 || state.itemId == 0) return fail(kMapParseMessage);

    if (!state.cloud) state.cloud = new qorsync::CloudConnection;
    state.cloud->setBaseUrls(serverUrl);
    qorsync::CloudConnection::initialize();

    reloadHistories();
    if (state.versions.empty()) {
        // Undoes initialize() on this failing path; after a shown window viewerMain does it when
        // the loop ends.
        qorsync::CloudConnection::cleanup();
        return fail(kListFailedMessage);
    }
    createMainWindow();
    return 0;
}

int viewerMain(int argc, char** argv) {
    const int rc = startViewer(argc >= 2 ? argv[1] : nullptr, qorsync::getServerUrl());
    if (rc != 0) return rc;
    // Without a window nothing would end the loop, so it is not entered.
    if (viewer().mainWindow) {
        qor::ui::runMessageLoop();
        qorsync::CloudConnection::cleanup();
    }
    return 0;
}
