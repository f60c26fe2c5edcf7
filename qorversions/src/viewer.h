#pragma once
// The history viewer: start-up, the file's lookup in the engine's global file map, and
// the program state, kept in one global as the program has one thread and one window.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/global_file_map.h"

namespace qor::ui {
class Window;
class ListView;
}  // namespace qor::ui

// One displayed version.
struct HistoryRow {
    int image = 0;           // index into the file-type image list
    std::u16string label;    // at most 259 units
    std::u16string time;     // at most 63 units
};

struct ViewerState {
    std::u16string path;       // the path argument, at most 259 units
    std::string sessionId;     // from the global file map; never logged
    int64_t groupId = 0;
    int64_t itemId = 0;
    qorsync::CloudConnection* cloud = nullptr;  // created once, never deleted
    std::vector<qorsync::CloudFile> versions;   // newest first
    std::vector<HistoryRow> rows;
    qor::ui::Window* mainWindow = nullptr;
    qor::ui::ListView* listView = nullptr;
};

ViewerState& viewer();

// Messages and captions of start-up.
constexpr char16_t kViewerCaption[] = u"历史版本";
constexpr char16_t kSyncCaption[] = u"Qor Work Sync";
constexpr char16_t kBadArgumentMessage[] = u"参数不正确";
constexpr char16_t kMapUnreadableMessage[] = u"无法获取文件历史:读取文件信息时出错";
constexpr char16_t kMapParseMessage[] = u"无法获取文件历史:解析文件信息时出错";
constexpr char16_t kListFailedMessage[] = u"无法获取文件历史:获取历史列表时出错";

// Copies `length` bytes of the named shared memory (mapped for bytesToMap bytes) to
// `destination`. False when the mapping does not exist or cannot be mapped.
bool readFileMapping(const char* name, size_t bytesToMap, uint8_t* destination, size_t length);

// The viewer's path: the argument as UTF-16 when it fits 259 units (else empty), in its
// long form without a "\\?\" prefix when the path exists.
std::u16string viewerPath(const std::string& argument);

// Reads the session id and the ids of the path hash from a global file map image: the
// session id is the text before the first NUL; records begin 4 bytes after it and are
// read while they start more than 64 bytes before the end; hash 0 ends them and the first
// match wins. False when the image holds no NUL; ids stay 0 when the hash is not found.
bool lookupFileMap(const uint8_t* image, size_t size, uint32_t hash, std::string* sessionId, int64_t* groupId,
                   int64_t* itemId);

// Empties the version list and fetches it again (offset 0, count 200); the call's result.
int reloadHistories();

// Start-up up to the shown window, for the path `argument` (null: none given) and the
// server `serverUrl`: -1 after a message box when it cannot go on, else 0 (the window
// may still be missing when it could not be created).
int startViewer(const char* argument, const std::string& serverUrl);

// The program: start-up with getServerUrl(), then the message loop until the window
// closes. Returns the exit code. REQUIRES: a QApplication.
int viewerMain(int argc, char** argv);
