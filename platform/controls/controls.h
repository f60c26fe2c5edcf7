#pragma once
// Common controls for small Windows-shaped programs, over Qt Widgets: a fixed-size
// top-level window whose events reach a window procedure as messages, a report-style
// list view with columns, an image list of small icons, push buttons and message boxes.
// Every text is shown as plain text, never as rich text.
//
// REQUIRES: a QApplication exists; everything here runs on its thread. Windows and
// controls are owned by their top-level window, which lives until destroy().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct IconResource;
class QWidget;

namespace qor::ui {

class Window;

// ---- Messages -----------------------------------------------------------------------

constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_NOTIFY = 0x004E;   // lParam: NMHDR* of the control
constexpr uint32_t WM_COMMAND = 0x0111;  // wParam: the control id of a clicked button

// List-view notification: the text of an item's column is needed (LPSTR_TEXTCALLBACK).
constexpr int LVN_GETDISPINFOW = -177;
constexpr uint32_t LVIF_TEXT = 0x1;
constexpr uint32_t LVIS_SELECTED = 0x2;

struct NMHDR {
    Window* hwndFrom;
    int idFrom;
    int code;
};

struct LVITEMW {
    uint32_t mask;
    int iItem;
    int iSubItem;
    char16_t* pszText;  // the buffer to fill, cchTextMax units with the NUL
    int cchTextMax;
};

struct NMLVDISPINFOW {
    NMHDR hdr;
    LVITEMW item;
};

using WindowProc = std::function<intptr_t(Window& window, uint32_t message, uintptr_t wParam, intptr_t lParam)>;

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

// ---- Icons --------------------------------------------------------------------------

// SM_CXSMICON: the system's small-icon size.
int smallIconSize();
// SM_CXSCREEN / SM_CYSCREEN.
int screenWidth();
int screenHeight();

// An image list of icons of one size (ImageList_Create with ILC_MASK).
class ImageList {
public:
    explicit ImageList(int size);
    ~ImageList();
    ImageList(const ImageList&) = delete;
    ImageList& operator=(const ImageList&) = delete;

    // Appends the icon (PNG bytes of a module's icon resource); its index, or -1 when it
    // cannot be read (nothing is appended then).
    int add(const IconResource* icon);
    int count() const;

    struct Images;
    const Images& images() const { return *images_; }

private:
    std::unique_ptr<Images> images_;
};

// ---- Windows and controls ----------------------------------------------------------

class ListView;
class Button;

class Window {
public:
    // A top-level window with a caption, a system menu and a minimise box only (no
    // sizing border, no maximise box), at `rect` (outer size), with a sunken client
    // edge. `className` names the window's kind; `icon` may be null. Messages go to
    // `procedure`. Not shown until show().
    static Window* create(const std::u16string& className, const std::u16string& title, const Rect& rect,
                          const IconResource* icon, WindowProc procedure);

    Rect clientRect() const;  // left and top 0
    Rect windowRect() const;  // outer rectangle on the screen
    // MoveWindow without repainting: the outer rectangle.
    void move(int x, int y, int width, int height);
    void show();
    // DestroyWindow: closes and deletes the window with its controls. The object and
    // its controls are gone afterwards.
    void destroy();

    std::u16string title() const;
    QWidget* widget() const;

    // Sends a message to the window procedure (SendMessageW).
    intptr_t send(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);

    // Child controls, owned by the window.
    ListView* createListView(int id, const Rect& rect);
    Button* createButton(int id, const std::u16string& text, const Rect& rect);

    struct Impl;
    ~Window();  // with its widget; use destroy()

private:
    Window() = default;
    std::unique_ptr<Impl> impl_;
};

// A report-style list view: columns with headers, single selection of whole rows that
// stays visible without focus, items with a text and an image in the first column; the
// texts of the other columns are asked of the parent window (WM_NOTIFY,
// LVN_GETDISPINFOW) whenever they are drawn.
class ListView {
public:
    void setImageList(const ImageList* images);
    // A left-aligned column.
    void insertColumn(int index, const std::u16string& header, int width);
    void deleteAllItems();
    // Inserts at `index` (clamped to the count); returns the item's index.
    int insertItem(int index, const std::u16string& text, int image);
    int itemCount() const;
    // The LVIS_ bits of `mask` that the item has.
    uint32_t itemState(int index, uint32_t mask) const;
    // Selects the item alone (-1: none), as a click on it does.
    void selectItem(int index);
    // The text an item's column shows (for the first column the item's own text).
    std::u16string itemText(int index, int column) const;
    int itemImage(int index) const;
    std::u16string columnHeader(int index) const;
    int columnWidth(int index) const;
    Rect rect() const;

    struct Impl;
    explicit ListView(std::unique_ptr<Impl> impl);
    ~ListView();

private:
    std::unique_ptr<Impl> impl_;
};

class Button {
public:
    std::u16string text() const;
    Rect rect() const;
    // Clicks the button as the user does: WM_COMMAND with its id reaches the window.
    void click();

    struct Impl;
    explicit Button(std::unique_ptr<Impl> impl);
    ~Button();

private:
    std::unique_ptr<Impl> impl_;
};

// ---- Message boxes and the message loop ---------------------------------------------

// MessageBoxW with MB_OK: `text` under `caption`, modal to `owner` when given; returns
// when the user closes it.
void messageBox(Window* owner, const std::u16string& text, const std::u16string& caption);

// For tests: every message box goes to `hook` instead of the screen (null: shown again).
using MessageBoxHook = std::function<void(Window* owner, const std::u16string& text, const std::u16string& caption)>;
void setMessageBoxHook(MessageBoxHook hook);

// Runs the message loop until postQuitMessage; returns its code.
int runMessageLoop();
void postQuitMessage(int code);

}  // namespace qor::ui
