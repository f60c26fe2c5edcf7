/*
 * Maps a small message-based window interface onto Qt widgets. Each Window is paired with a
 * TopLevel widget that deletes it, and Qt events become calls to Window::send, which runs the
 * caller's procedure: clicks arrive as WM_COMMAND, close requests as WM_CLOSE and requests for
 * column texts as WM_NOTIFY. ListView and Button are handles kept by the Window, while the Qt
 * objects behind them belong to the widget tree. destroy() stops the messages at once but leaves
 * deletion to the event loop.
 */
#include "platform/controls/controls.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QIcon>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTreeView>
#include <QWidget>

#include <algorithm>

#include "platform/shell/icon_resources.h"

namespace qor::ui {

namespace {

QString toQString(const std::u16string& text) {
    // Passing the size keeps text after an embedded NUL.
    return QString::fromUtf16(text.data(), static_cast<int>(text.size()));
}

std::u16string fromQString(const QString& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

// QRect::right() is left + width - 1, so the exclusive edge is computed from the width instead:
// left 100 and width 100 give right 200, and Rect::width() is 100 again.
Rect rectOf(const QRect& r) { return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }

MessageBoxHook& messageBoxHook() {
    static MessageBoxHook hook;
    return hook;
}

// The top-level widget: hands its close request to the window procedure, which decides.
class TopLevel : public QWidget {
public:
    explicit TopLevel(Window* window) : window_(window) {}
    // This body runs before QWidget's destructor deletes the child widgets, so the ListView and
    // Button handles go first. They hold plain pointers and do not touch the widgets while being
    // destroyed.
    ~TopLevel() override { delete window_; }

protected:
    void closeEvent(QCloseEvent* event) override {
        // An ignored event keeps Qt from closing the widget itself. The window goes away only if
        // the procedure answers WM_CLOSE by calling destroy().
        event->ignore();
        window_->send(WM_CLOSE);
    }

private:
    Window* window_;
};

}  // namespace

// ---- Icons --------------------------------------------------------------------------

struct ImageList::Images {
    int size = 16;
    std::vector<QIcon> icons;
};

int smallIconSize() { return QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize); }

int screenWidth() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().width() : 0;
}

int screenHeight() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().height() : 0;
}

ImageList::ImageList(int size) : images_(std::make_unique<Images>()) { images_->size = size; }

ImageList::~ImageList() = default;

int ImageList::add(const IconResource* icon) {
    if (!icon) return -1;
    QPixmap pixmap;
    if (!pixmap.loadFromData(icon->data, static_cast<uint>(icon->size), "PNG")) return -1;
    if (pixmap.width() != images_->size) {
        // Gives a square of the list's size even if the source is not square; a 32x32 icon in a
        // list of size 16 becomes 16x16.
        pixmap = pixmap.scaled(images_->size, images_->size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    images_->icons.emplace_back(pixmap);
    // The index of the icon just appended, 0 for the first. Items store this number as their
    // image.
    return static_cast<int>(images_->icons.size()) - 1;
}

int ImageList::count() const { return static_cast<int>(images_->icons.size()); }

// ---- List view ----------------------------------------------------------------------

namespace {

// A flat table that stores only the first column's text and image. Texts of other columns are not
// cached: each request goes to the parent window, so a change in the caller's data shows at the
// next drawing without any update here.
class ListModel : public QAbstractTableModel {
public:
    struct Item {
        QString text;
        int image = -1;
    };

    ListModel(Window* parent, int id) : parent_(parent), id_(id) {}

    int rowCount(const QModelIndex& index = QModelIndex()) const override {
        // A valid index asks for the children of a row. Rows have none, which keeps the tree view
        // a plain list.
        return index.isValid() ? 0 : static_cast<int>(items_.size());
    }
    int columnCount(const QModelIndex& index = QModelIndex()) const override {
        return index.isValid() ? 0 : static_cast<int>(headers_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        const Item& item = items_[static_cast<size_t>(index.row())];
        if (role == Qt::DisplayRole) return index.column() == 0 ? item.text : callbackText(index.row(), index.column());
        // An image number outside the list, such as -1, simply shows no icon. Checking at drawing
        // time lets items be inserted before the image list is set.
        if (role == Qt::DecorationRole && index.column() == 0 && images_ && item.image >= 0 &&
            item.image < images_->count()) {
            return images_->images().icons[static_cast<size_t>(item.image)];
        }
        if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
        return {};
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
        if (role == Qt::DisplayRole) return headers_[static_cast<size_t>(section)];
        if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
        return {};
    }

    // The text the parent window gives for a column (LVN_GETDISPINFOW).
    QString callbackText(int row, int column) const {
        // Zeroed so that a procedure which ignores the notification yields an empty text.
        char16_t buffer[260] = {};
        NMLVDISPINFOW info{{parent_, id_, LVN_GETDISPINFOW}, {LVIF_TEXT, row, column, buffer, 260}};
        // The call is synchronous, and info and buffer live on this stack frame, so the procedure
        // must fill the buffer before returning and must not keep the pointers.
        parent_->send(WM_NOTIFY, static_cast<uintptr_t>(id_), reinterpret_cast<intptr_t>(&info));
        // Ends the text even if the procedure filled all 260 units; at most 259 are shown.
        buffer[259] = 0;
        return QString::fromUtf16(buffer);
    }

    void insertColumn(int index, const QString& header) {
        index = std::clamp(index, 0, columnCount());
        beginInsertColumns(QModelIndex(), index, index);
        headers_.insert(headers_.begin() + index, header);
        endInsertColumns();
    }
    void clear() {
        beginResetModel();
        items_.clear();
        endResetModel();
    }
    int insert(int index, Item item) {
        // Clamped before beginInsertRows, because Qt must be told the final position before the
        // data changes. With one item, index 9 becomes 1 and the item is appended.
        index = std::clamp(index, 0, rowCount());
        beginInsertRows(QModelIndex(), index, index);
        items_.insert(items_.begin() + index, std::move(item));
        endInsertRows();
        return index;
    }
    // Does no range check; callers test the row first.
    const Item& item(int row) const { return items_[static_cast<size_t>(row)]; }
    void setImages(const ImageList* images) {
        // The reset makes the view fetch the icons again, and it also drops the selection. The
        // image list is only borrowed, so it must outlive its use here or be replaced with null.
        beginResetModel();
        images_ = images;
        endResetModel();
    }

private:
    Window* parent_;
    int id_;
    const ImageList* images_ = nullptr;
    std::vector<QString> headers_;
    std::vector<Item> items_;
};

}  // namespace

// Non-owning pointers: the view is a child of the top-level widget and the model a child of the
// view.
struct ListView::Impl {
    QTreeView* view = nullptr;
    ListModel* model = nullptr;
};

ListView::ListView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ListView::~ListView() = default;

void ListView::setImageList(const ImageList* images) {
    impl_->model->setImages(images);
    if (images) impl_->view->setIconSize(QSize(images->images().size, images->images().size));
}

void ListView::insertColumn(int index, const std::u16string& header, int width) {
    impl_->model->insertColumn(index, toQString(header));
    // The model has already grown by one, hence the - 1. Index 5 on a table with one column
    // inserts at 1, and the clamp to 0..1 finds that same column.
    impl_->view->header()->resizeSection(std::clamp(index, 0, impl_->model->columnCount() - 1), width);
}

void ListView::deleteAllItems() { impl_->model->clear(); }

int ListView::insertItem(int index, const std::u16string& text, int image) {
    return impl_->model->insert(index, ListModel::Item{toQString(text), image});
}

int ListView::itemCount() const { return impl_->model->rowCount(); }

uint32_t ListView::itemState(int index, uint32_t mask) const {
    if (index < 0 || index >= itemCount()) return 0;
    uint32_t state = 0;
    if (impl_->view->selectionModel()->isRowSelected(index, QModelIndex())) state |= LVIS_SELECTED;
    // Only LVIS_SELECTED is ever set, so other bits in mask come back as 0.
    return state & mask;
}

void ListView::selectItem(int index) {
    QItemSelectionModel* selection = impl_->view->selectionModel();
    if (index < 0 || index >= itemCount()) {
        // Covers -1 as well as an index past the end.
        selection->clearSelection();
        return;
    }
    selection->select(impl_->model->index(index, 0),
                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Moves the keyboard position to the same row, so arrow keys continue from there; NoUpdate
    // leaves the selection just made alone.
    selection->setCurrentIndex(impl_->model->index(index, 0), QItemSelectionModel::NoUpdate);
}

std::u16string ListView::itemText(int index, int column) const {
    if (index < 0 || index >= itemCount()) return {};
    if (column == 0) return fromQString(impl_->model->item(index).text);
    return fromQString(impl_->model->callbackText(index, column));
}

int ListView::itemImage(int index) const {
    return index >= 0 && index < itemCount() ? impl_->model->item(index).image : -1;
}

std::u16string ListView::columnHeader(int index) const {
    // A column out of range gives an invalid QVariant, which turns into an empty string.
    return fromQString(impl_->model->headerData(index, Qt::Horizontal, Qt::DisplayRole).toString());
}

int ListView::columnWidth(int index) const { return impl_->view->header()->sectionSize(index); }

Rect ListView::rect() const { return rectOf(impl_->view->geometry()); }

// ---- Buttons ------------------------------------------------------------------------

struct Button::Impl {
    QPushButton* button = nullptr;
};

Button::Button(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Button::~Button() = default;

std::u16string Button::text() const { return fromQString(impl_->button->text()); }
Rect Button::rect() const { return rectOf(impl_->button->geometry()); }
// Qt emits clicked before this returns, so the procedure has handled WM_COMMAND by then.
void Button::click() { impl_->button->click(); }

// ---- Windows ------------------------------------------------------------------------

struct Window::Impl {
    TopLevel* widget = nullptr;
    WindowProc procedure;
    std::vector<std::unique_ptr<ListView>> listViews;
    std::vector<std::unique_ptr<Button>> buttons;
    // Set by destroy() and tested by send(), it covers the time between the request and the actual
    // deletion.
    bool destroyed = false;
};

Window* Window::create(const std::u16string& className, const std::u16string& title, const Rect& rect,
                       const IconResource* icon, WindowProc procedure) {
    auto* window = new Window;
    window->impl_ = std::make_unique<Impl>();
    window->impl_->procedure = std::move(procedure);
    // From here the widget owns the Window, so the caller must not delete the returned pointer.
    auto* widget = new TopLevel(window);
    window->impl_->widget = widget;
    widget->setObjectName(toQString(className));
    // CustomizeWindowHint turns off the default title bar set, so only the hints listed appear and
    // there is no maximise button.
    widget->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    widget->setWindowTitle(toQString(title));
    if (icon) {
        QPixmap pixmap;
        // An icon that cannot be decoded is skipped and the window is still created.
        if (pixmap.loadFromData(icon->data, static_cast<uint>(icon->size), "PNG")) widget->setWindowIcon(pixmap);
    }
    widget->setFixedSize(rect.width(), rect.height());
    widget->move(rect.left, rect.top);
    return window;
}

Window::~Window() = default;

Rect Window::clientRect() const { return Rect{0, 0, impl_->widget->width(), impl_->widget->height()}; }

Rect Window::windowRect() const {
    const QPoint at = impl_->widget->pos();
    return Rect{at.x(), at.y(), at.x() + impl_->widget->width(), at.y() + impl_->widget->height()};
}

void Window::move(int x, int y, int width, int height) {
    // The size was fixed at creation, so a plain resize would have no effect; the fixed size
    // itself has to change.
    impl_->widget->setFixedSize(width, height);
    impl_->widget->move(x, y);
}

void Window::show() {
    impl_->widget->show();
    impl_->widget->raise();
    impl_->widget->activateWindow();
}

void Window::destroy() {
    if (impl_->destroyed) return;
    // Set before hiding, so nothing triggered by the steps below reaches the procedure, and a
    // second destroy() returns early.
    impl_->destroyed = true;
    impl_->widget->hide();
    // The call may come from the procedure while closeEvent or a button's click is still on the
    // stack, so deleting immediately would free objects in use.
    impl_->widget->deleteLater();  // deletes this Window with it, once back in the loop
}

std::u16string Window::title() const { return fromQString(impl_->widget->windowTitle()); }

QWidget* Window::widget() const { return impl_->widget; }

intptr_t Window::send(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // Returns 0 without a call once destroyed or when no procedure was given. A list view that
    // asks for texts then gets empty ones.
    if (impl_->destroyed || !impl_->procedure) return 0;
    return impl_->procedure(*this, message, wParam, lParam);
}

ListView* Window::createListView(int id, const Rect& rect) {
    auto impl = std::make_unique<ListView::Impl>();
    impl->view = new QTreeView(impl_->widget);
    impl->model = new ListModel(this, id);
    // setModel does not take ownership, so the parent link is what frees the model with its view.
    impl->model->setParent(impl->view);
    QTreeView* view = impl->view;
    view->setModel(impl->model);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    // Lets the view measure one row and reuse the height rather than measuring every row.
    view->setUniformRowHeights(true);
    view->setAllColumnsShowFocus(true);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setTextElideMode(Qt::ElideRight);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->header()->setStretchLastSection(false);
    view->header()->setSectionsMovable(false);
    view->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view->setGeometry(rect.left, rect.top, rect.width(), rect.height());
    // Needed when the window is already visible, since Qt does not show children added later by
    // itself.
    view->show();
    impl_->listViews.push_back(std::make_unique<ListView>(std::move(impl)));
    // The vector holds unique_ptrs, so the returned pointer stays valid when more controls are
    // added. It dies with the Window.
    return impl_->listViews.back().get();
}

Button* Window::createButton(int id, const std::u16string& text, const Rect& rect) {
    auto impl = std::make_unique<Button::Impl>();
    impl->button = new QPushButton(toQString(text), impl_->widget);
    impl->button->setFocusPolicy(Qt::StrongFocus);
    impl->button->setAutoDefault(false);
    impl->button->setGeometry(rect.left, rect.top, rect.width(), rect.height());
    impl->button->show();
    // With the button as context object, the connection ends when the button does.
    QObject::connect(impl->button, &QPushButton::clicked, impl->button,
                     [this, id] { send(WM_COMMAND, static_cast<uintptr_t>(id), 0); });
    impl_->buttons.push_back(std::make_unique<Button>(std::move(impl)));
    return impl_->buttons.back().get();
}

// ---- Message boxes and the loop ------------------------------------------------------

void messageBox(Window* owner, const std::u16string& text, const std::u16string& caption) {
    // With a hook set, no modal loop runs and the call returns as soon as the hook does.
    if (messageBoxHook()) {
        messageBoxHook()(owner, text, caption);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, toQString(caption), toQString(text), QMessageBox::Ok,
                    owner ? owner->widget() : nullptr);
    // The default format guesses from the content and would render "<b>" as markup.
    box.setTextFormat(Qt::PlainText);
    // Runs a nested event loop, so timers and other events are still handled while the box is
    // open.
    box.exec();
}

void setMessageBoxHook(MessageBoxHook hook) { messageBoxHook() = std::move(hook); }

int runMessageLoop() { return QApplication::exec(); }

void postQuitMessage(int code) {
    // Queued because exit() does nothing when no loop is running. A request posted before
    // runMessageLoop() waits in the queue and ends the loop once it starts.
    QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

}  // namespace qor::ui
