// The common controls over Qt Widgets, offscreen: messages reach the window procedure,
// the list view asks its parent for callback texts, and texts are shown as plain text.

#include "platform/controls/controls.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/shell/icon_resources.h"
#include "platform/testing/offscreen_application.h"

namespace {

using namespace qor::ui;

// What the procedure received. lParam is left out because for WM_NOTIFY it points to a structure
// that exists only during the call.
struct Message {
    uint32_t message;
    uintptr_t wParam;
};

// Gives each test a new window whose procedure records every message in seen_, answers text
// requests with the row and column, and destroys the window on WM_CLOSE. A test that closes the
// window itself must set closed_.
class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        qor::testing::offscreenApplication();
        window_ = Window::create(u"test_class", u"标题 <b>x</b>", Rect{10, 20, 410, 320}, nullptr,
                                 [this](Window& window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
                                     seen_.push_back({message, wParam});
                                     if (message == WM_NOTIFY) {
                                         auto* info = reinterpret_cast<NMLVDISPINFOW*>(lParam);
                                         // One character per number, so this works for rows and
                                         // columns 0 to 9; row 1, column 1 gives "row 1 col 1",
                                         // far below the 260 units available.
                                         const std::u16string text =
                                             u"row " + std::u16string(1, char16_t(u'0' + info->item.iItem)) +
                                             u" col " + std::u16string(1, char16_t(u'0' + info->item.iSubItem));
                                         text.copy(info->item.pszText, text.size());
                                         // copy() writes no terminator.
                                         info->item.pszText[text.size()] = 0;
                                     }
                                     if (message == WM_CLOSE) window.destroy();
                                     return intptr_t(0);
                                 });
    }
    void TearDown() override {
        // After a close, destroy() has already run and window_ may no longer be valid, so closed_
        // is checked before it is used.
        if (window_ && !closed_) window_->destroy();
        QCoreApplication::processEvents();
    }

    Window* window_ = nullptr;
    bool closed_ = false;
    std::vector<Message> seen_;
};

TEST_F(ControlsTest, TheListViewKeepsItsItemsAndAsksForOtherColumns) {
    ListView* list = window_->createListView(7, Rect{0, 0, 400, 250});
    list->insertColumn(0, u"文件名", 150);
    list->insertColumn(1, u"更新时间", 100);
    EXPECT_EQ(list->columnHeader(1), u"更新时间");
    EXPECT_EQ(list->columnWidth(0), 150);
    EXPECT_EQ(list->insertItem(0, u"b", 1), 0);
    EXPECT_EQ(list->insertItem(9, u"c", 2), 1);  // past the end: appended
    EXPECT_EQ(list->insertItem(0, u"<i>a</i>", 0), 0);
    // The last insertion at 0 pushed the others down, so the order is now "<i>a</i>", "b", "c".
    ASSERT_EQ(list->itemCount(), 3);
    EXPECT_EQ(list->itemText(0, 0), u"<i>a</i>");
    EXPECT_EQ(list->itemText(2, 0), u"c");
    EXPECT_EQ(list->itemImage(2), 2);
    // Cleared so that the count below covers only the one itemText call. Column 1 is not stored,
    // so reading it must send exactly one WM_NOTIFY, with the list's id 7 as wParam.
    seen_.clear();
    EXPECT_EQ(list->itemText(1, 1), u"row 1 col 1");
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].message, WM_NOTIFY);
    EXPECT_EQ(seen_[0].wParam, 7u);

    EXPECT_EQ(list->itemState(1, LVIS_SELECTED), 0u);
    list->selectItem(1);
    EXPECT_EQ(list->itemState(1, LVIS_SELECTED), LVIS_SELECTED);
    EXPECT_EQ(list->itemState(0, LVIS_SELECTED), 0u);
    // Selecting row 2 must release row 1, since only one row can be selected; -1 then releases row
    // 2.
    list->selectItem(2);
    EXPECT_EQ(list->itemState(1, LVIS_SELECTED), 0u);
    list->selectItem(-1);
    EXPECT_EQ(list->itemState(2, LVIS_SELECTED), 0u);
    list->deleteAllItems();
    EXPECT_EQ(list->itemCount(), 0);
}

TEST_F(ControlsTest, ButtonsAndClosingReachTheWindowProcedure) {
    Button* button = window_->createButton(300, u"恢复", Rect{100, 260, 200, 290});
    EXPECT_EQ(button->text(), u"恢复");
    EXPECT_EQ(button->rect().width(), 100);
    // Drops earlier messages, so the click alone must account for the single entry.
    seen_.clear();
    button->click();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].message, WM_COMMAND);
    EXPECT_EQ(seen_[0].wParam, 300u);

    window_->show();
    EXPECT_EQ(window_->title(), u"标题 <b>x</b>");
    window_->widget()->close();  // as the title bar's close button does
    ASSERT_EQ(seen_.back().message, WM_CLOSE);
    closed_ = true;
    // The widget can still be asked because destroy() only hid it and scheduled the deletion, and
    // no event loop has run since.
    EXPECT_FALSE(window_->widget()->isVisible());
}

TEST_F(ControlsTest, MessageBoxesShowPlainText) {
    // Starts with a value the test must not end with, so the check fails if the timer finds no
    // box.
    Qt::TextFormat format = Qt::RichText;
    QString text;
    QString title;
    // messageBox() blocks until the box closes, so the inspection is scheduled beforehand and runs
    // inside the box's own event loop. accept() then ends that loop and lets the test go on.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;  // the format check below fails
        format = box->textFormat();
        text = box->text();
        title = box->windowTitle();
        box->accept();
    });
    messageBox(window_, u"无法恢复指定版本:<b>bold</b>", u"历史版本");
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(text, QString::fromUtf8("无法恢复指定版本:<b>bold</b>"));
    EXPECT_EQ(title, QString::fromUtf8("历史版本"));
}

TEST_F(ControlsTest, ImageListsTakeOnlyReadableIcons) {
    ImageList images(16);
    // Three bytes that do not form a PNG, so decoding fails. Both this and the null icon must
    // return -1 and leave the count at 0, so later indices are not shifted.
    const unsigned char junk[] = {1, 2, 3};
    const IconResource bad{1, junk, sizeof junk};
    EXPECT_EQ(images.add(&bad), -1);
    EXPECT_EQ(images.add(nullptr), -1);
    EXPECT_EQ(images.count(), 0);
}

}  // namespace
