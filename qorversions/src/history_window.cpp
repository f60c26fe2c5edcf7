/*
 * Shows the versions of a cloud file in a list window and lets the user restore one or open it for
 * reading. The handlers share the state from `viewer()`, where an index means the same version in
 * `versions`, in `rows` and in the list, and index 0 is the current one. `createMainWindow` builds
 * the controls and fills the list; after that `historyWndProc` passes notifications and button
 * presses on. Whoever changes `versions` must call `fillHistoryListView` afterwards, or rows and
 * list no longer match it.
 */
#include "qorversions/src/history_window.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock/clock.h"
#include "platform/controls/controls.h"
#include "platform/shell/icon_resources.h"
#include "platform/shell/shell_exec.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/errors.h"

namespace {

using namespace qor::ui;

constexpr char16_t kClassName[] = u"qor_work_sync_hist_class";
constexpr size_t kLabelUnits = 259;
constexpr size_t kTimeUnits = 63;
constexpr int64_t kSecondsPerDay = 86400;

// Extensions are written in lower case with their dot, because the lookup lowers the file's
// extension and then compares the texts exactly.
struct TypeEntry {
    int icon;
    std::vector<const char*> extensions;
};

const std::vector<TypeEntry>& typeTable() {
    static const std::vector<TypeEntry> table = {
        {144, {".doc", ".docx"}},
        {146, {".xls", ".xlsx"}},
        {148, {".ppt", ".pptx"}},
        {136, {".qdoc"}},
        {137, {".qxls"}},
        {143, {".sdoc"}},
        {142, {".sxls"}},
        {141, {".sppt"}},
        {145, {".csv"}},
        {140, {".exe", ".com"}},
        {138, {".png", ".jpg", ".jpeg", ".gif", ".ico"}},
        {147, {".pdf"}},
        {149, {".txt", ".java", ".c", ".cpp", ".h", ".xml", ".html"}},
        {135, {".zip", ".rar", ".7z", ".gz", ".tgz", ".apk", ".ipk", ".jar"}},
    };
    return table;
}

std::u16string cut(std::u16string text, size_t units) {
    if (text.size() > units) text.resize(units);
    return text;
}

// `format` is UTF-8 and may hold plain words beside the strftime fields. If the result did not fit
// the buffer, strftime would return 0 and the text would be empty.
std::u16string formatTime(const char* format, const std::tm& when) {
    char buffer[256];
    const size_t n = std::strftime(buffer, sizeof buffer, format, &when);
    return cut(qor::u16(std::string(buffer, n)), kTimeUnits);
}

ImageList& fileTypeImageList() {
    static ImageList* images = nullptr;  // lives as long as the window, the program's life
    if (!images) {
        images = new ImageList(smallIconSize());
        // Images are added in the order of `kFileTypeIcons`, because `fileTypeImageIndex` returns
        // a position in that array as the image index. Another order here would show wrong icons.
        for (const int id : kFileTypeIcons) images->add(qor::findIconResource(qorIconResources, id));
    }
    return *images;
}

void showMessage(const std::u16string& text) { messageBox(viewer().mainWindow, text, kViewerCaption); }

}  // namespace

// Only the part from the last dot counts, with ASCII letters lowered: "Plan.DOCX" gives 144 and
// "a.tar.gz" gives 135. A name without a dot or with an unknown extension gets 139.
int fileTypeIconOf(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) return 139;
    std::string extension = fileName.substr(dot);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const TypeEntry& entry : typeTable()) {
        for (const char* known : entry.extensions) {
            if (extension == known) return entry.icon;
        }
    }
    return 139;
}

// An icon that is not in the array falls back to index 0, the first image, so the result is always
// usable as an index.
int fileTypeImageIndex(int iconId) {
    const auto* end = std::end(kFileTypeIcons);
    const auto* found = std::find(std::begin(kFileTypeIcons), end, iconId);
    return found == end ? 0 : static_cast<int>(found - std::begin(kFileTypeIcons));
}

std::u16string formatUpdateTime(int64_t time) {
    const std::time_t now = std::chrono::system_clock::to_time_t(qor::clock().wallNow());
    std::tm today{};
    localtime_r(&now, &today);
    today.tm_hour = 0;
    today.tm_min = 0;
    today.tm_sec = 0;
    // -1 lets mktime work out whether daylight saving time holds at midnight. Keeping the flag of
    // the current moment could shift midnight by an hour on a day when the clocks change.
    today.tm_isdst = -1;
    const int64_t midnight = std::mktime(&today);
    const std::time_t given = static_cast<std::time_t>(time);
    std::tm when{};
    // localtime_r fails for a time whose year does not fit; the row then shows no time.
    if (!localtime_r(&given, &when)) return {};
    if (time >= midnight) return formatTime("今天 %H:%M", when);
    // With midnight at M, a time of M - 1 or M - 86400 still counts as yesterday, and M - 86401 is
    // shown as a date.
    if (time >= midnight - kSecondsPerDay) return formatTime("昨天 %H:%M", when);
    return formatTime("%Y-%m-%d", when);
}

// Versions are numbered from the oldest, which stands last. Of 5 versions, position 0 is labelled
// as the current one, position 1 as number 4 and position 4 as number 1.
HistoryRow formatHistoryRow(const qorsync::CloudFile& version, size_t position, size_t count) {
    HistoryRow row;
    const std::string label = position == 0
        ? qor::format("%s（当前版本）", version.fname.c_str())
        : qor::format("%s（第%d版）", version.fname.c_str(), static_cast<int>(count - position));
    row.label = cut(qor::u16(label), kLabelUnits);
    row.time = formatUpdateTime(version.mtime);
    row.image = fileTypeImageIndex(fileTypeIconOf(version.fname));
    return row;
}

void buildHistoryRows() {
    ViewerState& state = viewer();
    state.rows.clear();
    for (size_t i = 0; i < state.versions.size(); ++i) {
        state.rows.push_back(formatHistoryRow(state.versions[i], i, state.versions.size()));
    }
}

// Rows are rebuilt first, even without a list view, because `onListViewNotify` reads them when the
// list asks for text. Only the label and image are inserted; the time column is supplied on
// request.
void fillHistoryListView() {
    ViewerState& state = viewer();
    buildHistoryRows();
    if (!state.listView) return;
    state.listView->deleteAllItems();
    for (size_t i = 0; i < state.rows.size(); ++i) {
        state.listView->insertItem(static_cast<int>(i), state.rows[i].label, state.rows[i].image);
    }
}

void centerWindow(Window& window) {
    const Rect own = window.windowRect();
    const Rect parent{0, 0, screenWidth(), screenHeight()};  // no parent: the desktop
    // Half of the free space goes to each side: a window of 900 by 600 on a screen of 1920 by 1080
    // gets left 510 and top 240.
    int left = std::max(0, parent.left + (parent.width() - own.width()) / 2);
    int top = std::max(0, parent.top + (parent.height() - own.height()) / 2);
    if (left + own.width() > screenWidth()) left = screenWidth() - own.width();
    if (top + own.height() > screenHeight()) top = screenHeight() - own.height();
    window.move(left, top, own.width(), own.height());
}

void createMainWindow() {
    ViewerState& state = viewer();
    Window* window = Window::create(kClassName, kViewerCaption, Rect{300, 200, 900, 600},
                                    qor::findIconResource(qorIconResources, kProgramIcon), historyWndProc);
    // When creation fails, the shared state stays as it was and no controls are made.
    if (!window) return;
    state.mainWindow = window;
    centerWindow(*window);

    const Rect client = window->clientRect();
    state.listView =
        window->createListView(kListViewId, Rect{client.left, client.top, client.right, client.bottom - 50});
    state.listView->setImageList(&fileTypeImageList());
    state.listView->insertColumn(0, u"文件名", 350);
    state.listView->insertColumn(1, u"更新时间", 200);

    fillHistoryListView();

    // The list ends 50 above the bottom edge and the buttons take the strip from 40 to 10 above
    // it, which leaves a gap of 10 on either side. A change to one of these numbers needs the
    // others checked.
    const int top = client.bottom - 40;
    window->createButton(kRestoreButtonId, u"恢复", Rect{client.right - 300, top, client.right - 200, top + 30});
    window->createButton(kViewButtonId, u"阅读查看", Rect{client.right - 160, top, client.right - 60, top + 30});
    window->show();
}

intptr_t onListViewNotify(intptr_t lParam) {
    // Every notification structure begins with the same header, so the code can be read through
    // this type before it is known to be the right one. The remaining fields are valid only for
    // LVN_GETDISPINFOW.
    const auto* info = reinterpret_cast<const NMLVDISPINFOW*>(lParam);
    if (!info || info->hdr.code != LVN_GETDISPINFOW) return 0;
    const std::vector<HistoryRow>& rows = viewer().rows;
    const int item = info->item.iItem;
    if (item < 0 || static_cast<size_t>(item) >= rows.size() || !info->item.pszText || info->item.cchTextMax <= 0) {
        return 0;
    }
    const std::u16string text = info->item.iSubItem == 1 ? rows[static_cast<size_t>(item)].time : u"";
    // cchTextMax includes the NUL, so one unit is held back: with room for 6, "2024-01-05" is cut
    // to "2024-". The check above rules out a size of 0, for which this subtraction would go
    // wrong.
    const size_t units = std::min(text.size(), static_cast<size_t>(info->item.cchTextMax - 1));
    text.copy(info->item.pszText, units);
    info->item.pszText[units] = 0;
    return 0;
}

intptr_t historyWndProc(Window& window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
    case WM_CLOSE:
        window.destroy();
        // Clears the shared pointers along with the window, so that `getSelectedIndex` returns -1
        // instead of using a list that is gone.
        if (viewer().mainWindow == &window) {
            viewer().mainWindow = nullptr;
            viewer().listView = nullptr;
        }
        postQuitMessage(0);
        return 0;
    case WM_NOTIFY:
        return onListViewNotify(lParam);
    case WM_COMMAND:
        // The whole wParam is compared, with the notification code in its high word. A click has
        // code 0, so only clicks match the bare id.
        if (wParam == kRestoreButtonId) onRestore();
        else if (wParam == kViewButtonId) onView();
        return 0;
    default:
        return 0;
    }
}

// Returns the first selected row, or -1 when there is no list or no selection; both button
// handlers treat -1 as nothing to do.
int getSelectedIndex() {
    const ListView* list = viewer().listView;
    if (!list) return -1;
    for (int i = 0; i < list->itemCount(); ++i) {
        if (list->itemState(i, LVIS_SELECTED) & LVIS_SELECTED) return i;
    }
    return -1;
}

void onRestore() {
    ViewerState& state = viewer();
    const int i = getSelectedIndex();
    if (i < 0 || static_cast<size_t>(i) >= state.versions.size()) return;
    // Row 0 is already the current version, so the user is told so and the server is not asked.
    if (i == 0) {
        showMessage(u"所选版本已是最新版");
        return;
    }
    // A reference into `versions`, so it must not be used after `reloadHistories`, which may
    // replace the elements.
    const qorsync::CloudFile& version = state.versions[static_cast<size_t>(i)];
    qorsync::CloudFile restored;
    const int rc = state.cloud->recoverHistory(state.sessionId, version.groupid, version.fileid, version.id, &restored);
    if (rc != qorsync::kSyncOk) {
        showMessage(u"无法恢复指定版本:" + qorsync::errorMessage(rc));
        return;
    }
    showMessage(u"恢复成功");
    // Reload before refill: the list is built from `versions`, and the other order would show the
    // state before the restore. A failed restore returns earlier and leaves the list alone.
    reloadHistories();
    fillHistoryListView();
}

void onView() {
    ViewerState& state = viewer();
    const int i = getSelectedIndex();
    if (i < 0 || static_cast<size_t>(i) >= state.versions.size()) return;
    const qorsync::CloudFile& version = state.versions[static_cast<size_t>(i)];
    // Without a file id no link can be built. Unlike a restore, viewing is allowed for row 0 too.
    if (version.fileid == 0) return;
    const std::string url = qor::format("vantrel://type=open&fileid=%lld&historyid=%lld",
                                        static_cast<long long>(version.fileid), static_cast<long long>(version.id));
    // Nothing is shown when the link's handler does not start.
    (void)qor::shellOpen(qor::u16(url));
}
