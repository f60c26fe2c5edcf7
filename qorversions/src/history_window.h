#pragma once
// The viewer's window: a fixed-size window listing the file's versions, newest first,
// with a button that restores the selected version in the cloud and one that opens it
// through the "vantrel" URL scheme.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "qorversions/src/viewer.h"

namespace qor::ui {
class Window;
}

constexpr int kRestoreButtonId = 300;
constexpr int kViewButtonId = 301;
constexpr int kListViewId = 200;

// File-type icons, in the order they are loaded into the image list.
constexpr int kFileTypeIcons[] = {139, 144, 148, 146, 136, 137, 143, 142, 141, 145, 140, 138, 147, 149, 135};
constexpr int kProgramIcon = 150;

// The icon id of a file name by its extension (from the last '.', A-Z lower-cased);
// 139 for unknown extensions and names without a dot.
int fileTypeIconOf(const std::string& fileName);
// The icon's position in kFileTypeIcons; 0 when it is not there.
int fileTypeImageIndex(int iconId);

// "今天 %H:%M", "昨天 %H:%M" or "%Y-%m-%d" of a time in seconds since 1970, against the
// local midnight of today (qor::clock()); empty when the time cannot be converted.
std::u16string formatUpdateTime(int64_t time);
// A version's row: its label ("%s（当前版本）" for the newest, "%s（第%d版）" with its
// number for the others, the oldest being 1), time text and image.
HistoryRow formatHistoryRow(const qorsync::CloudFile& version, size_t position, size_t count);
// The rows of the viewer's version list, in its order.
void buildHistoryRows();
// Rebuilds the rows and puts them into the list view.
void fillHistoryListView();

// Creates and shows the window with its list and buttons; viewer().mainWindow stays
// null when it cannot be created.
void createMainWindow();
intptr_t historyWndProc(qor::ui::Window& window, uint32_t message, uintptr_t wParam, intptr_t lParam);
intptr_t onListViewNotify(intptr_t lParam);
void onRestore();
void onView();
// The first selected item, -1 when none is.
int getSelectedIndex();
// Centres the window on the screen, kept inside it.
void centerWindow(qor::ui::Window& window);
