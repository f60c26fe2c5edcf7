/*
 * Exercises a file-list data object the way a drop target does, then the placement of popup menu
 * items. The first test asks for the CF_HDROP medium, reads it through DragQueryFileW and releases
 * it, for two paths and for none. The second mixes insertion by position with insertion by command
 * and compares the final order.
 */
#include "platform/shell/shell_ext.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace qor;

// The result code goes out through hr so that the test can assert on it. After S_OK the medium
// belongs to the caller, who passes it to ReleaseStgMedium.
STGMEDIUM hdropOf(IDataObject* data, HRESULT* hr) {
    STGMEDIUM medium{};
    *hr = data->GetData(FORMATETC{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, &medium);
    return medium;
}

TEST(ShellExtTest, FileListDataObjectHandsOutItsPaths) {
    const std::vector<std::u16string> paths = {u"/g/a \"b\".txt", u"/g/历史.docx"};
    ComPtr<IDataObject> data = ComPtr<IDataObject>::adopt(createFileListDataObject(paths));
    HRESULT hr = E_FAIL;
    STGMEDIUM medium = hdropOf(data.get(), &hr);
    ASSERT_EQ(hr, S_OK);
    // The index 0xFFFFFFFF asks for the number of paths instead of one path.
    EXPECT_EQ(DragQueryFileW(medium.hGlobal, 0xFFFFFFFFu, nullptr, 0), 2u);
    for (uint32_t i = 0; i < paths.size(); ++i) {
        ASSERT_EQ(DragQueryFileW(medium.hGlobal, i, nullptr, 0), paths[i].size());
        char16_t buffer[64];
        ASSERT_EQ(DragQueryFileW(medium.hGlobal, i, buffer, 64), paths[i].size());
        EXPECT_EQ(std::u16string(buffer), paths[i]);
    }
    char16_t small[4];
    // Four units hold three characters and the terminator, so the path is cut to "/g/" and 3 is
    // returned.
    EXPECT_EQ(DragQueryFileW(medium.hGlobal, 0, small, 4), 3u);
    EXPECT_EQ(std::u16string(small), u"/g/");
    EXPECT_EQ(DragQueryFileW(medium.hGlobal, 2, nullptr, 0), 0u);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(medium.hGlobal, nullptr);

    STGMEDIUM other{};
    EXPECT_EQ(data->GetData(FORMATETC{1, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, &other), DV_E_FORMATETC);

    ComPtr<IDataObject> none = ComPtr<IDataObject>::adopt(createFileListDataObject({}));
    medium = hdropOf(none.get(), &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(DragQueryFileW(medium.hGlobal, 0xFFFFFFFFu, nullptr, 0), 0u);
    ReleaseStgMedium(&medium);
}

TEST(ShellExtTest, MenuItemsGoWhereAsked) {
    PopupMenu menu;
    auto item = [](uint32_t id, const char16_t* text) {
        return MENUITEMINFOW{MIIM_ID | MIIM_STRING | MIIM_FTYPE, MFT_STRING, 0, id, text, nullptr};
    };
    const MENUITEMINFOW separator{MIIM_FTYPE, MFT_SEPARATOR, 0, 0, nullptr, nullptr};
    ASSERT_TRUE(menu.InsertMenuItem(0, true, item(1, u"Open")));
    ASSERT_TRUE(menu.InsertMenuItem(9, true, item(2, u"Copy")));  // past the end: appended
    ASSERT_TRUE(menu.InsertMenuItem(1, true, separator));
    ASSERT_TRUE(menu.InsertMenuItem(2, false, item(3, u"Cut")));  // before command 2
    // No item has command 42, so there is no place to insert before and the menu keeps its four
    // entries.
    EXPECT_FALSE(menu.InsertMenuItem(42, false, item(4, u"None")));
    std::vector<std::u16string> texts;
    for (const PopupMenu::Item& i : menu.items()) texts.push_back(i.separator ? u"-" : i.text);
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"Open", u"-", u"Cut", u"Copy"}));
}

}  // namespace
