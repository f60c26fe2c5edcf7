// The context-menu handler in process, as the file manager drives it: the real library,
// registered and created through the COM runtime.

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/shell/icon_resources.h"
#include "platform/shell/shell_ext.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/global_file_map.h"
#include "shellext/badge/icon_overlay.h"
#include "shellext/verbs/context_menu.h"

namespace {

using namespace qor;
namespace fs = std::filesystem;

// Registration and dlopen both use this path, so they refer to the same library file.
std::string libraryPath() {
    const char* bin = std::getenv("QOR_TEST_BIN");
    return std::string(bin ? bin : ".") + "/libqorverbs_x64.so";
}

class VerbsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Needed before any CoCreateInstance. If an assertion in SetUp fails, the test body is
        // skipped but TearDown still runs.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ASSERT_EQ(registerServerLibrary(libraryPath()), S_OK);
        group_ = env_.home() + "/同步目录/Team";
        fs::create_directories(group_ + "/.qorwork_sync");
        // Together with the map below this meets both conditions for the item, so each test can
        // vary the selection or flags alone.
        std::ofstream(group_ + "/.qorwork_sync/qor_sync.db") << "db";
        file_ = group_ + "/a.txt";
        std::ofstream(file_) << "a";
        ASSERT_EQ(fileMap_.create(), 0);
    }
    // Runs after the test body's ComPtr locals are gone, so no handler is released after the
    // runtime has closed.
    void TearDown() override { CoUninitialize(); }

    // Returns an empty pointer when creation fails; callers assert on it before use.
    ComPtr<IShellExtInit> handler() {
        ComPtr<IShellExtInit> init;
        EXPECT_EQ(CoCreateInstance(qorverbs::CLSID_ContextMenu, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                                   reinterpret_cast<void**>(init.put())),
                  S_OK);
        return init;
    }
    HRESULT initialize(IShellExtInit* init, const std::vector<std::u16string>& paths) {
        // The data object lives only for this call, so the handler has to copy the path out of it.
        ComPtr<IDataObject> data = ComPtr<IDataObject>::adopt(createFileListDataObject(paths));
        return init->Initialize(nullptr, data.get(), nullptr);
    }
    // Asks the same object for its second interface, so the menu sees the file that Initialize
    // kept.
    ComPtr<IContextMenu> menuOf(IShellExtInit* init) {
        ComPtr<IContextMenu> menu;
        EXPECT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(menu.put())), S_OK);
        return menu;
    }

    qor::testing::ScopedTestEnv env_;
    std::string group_;
    std::string file_;
    qorsync::GlobalFileMap fileMap_;
};

TEST_F(VerbsTest, RegistrationWritesTheClassAndTheHandlerForAllFiles) {
    // Text form of qorverbs::CLSID_ContextMenu, written out so that a changed id is noticed.
    const std::u16string key = u"CLSID\\{C4137105-F41F-44D3-ABDF-7C68B75E891F}";
    const std::u16string handlerKey = u"*\\shellex\\ContextMenuHandlers\\QorWorkQorverbsHandler";
    // An empty name stands for the key's default value.
    const struct {
        std::u16string key;
        const char16_t* name;
        std::u16string expected;
    } values[] = {
        {key, u"", u"QorverbsHandler Class"},
        {key + u"\\InprocServer32", u"", u16(libraryPath())},
        {key + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
        {handlerKey, u"", u"{C4137105-F41F-44D3-ABDF-7C68B75E891F}"},
    };
    for (const auto& v : values) {
        std::u16string text;
        ASSERT_EQ(reg::getString(reg::Hive::ClassesRoot, v.key, v.name, &text), 0) << u8(v.key);
        EXPECT_EQ(text, v.expected);
    }
    // Both keys must go, the class and the handler entry; a handler entry left behind would name a
    // class that no longer exists.
    ASSERT_EQ(unregisterServerLibrary(libraryPath()), S_OK);
    EXPECT_NE(reg::openKey(reg::Hive::ClassesRoot, key), 0);
    EXPECT_NE(reg::openKey(reg::Hive::ClassesRoot, handlerKey), 0);
    // 2 is the Win32 "file not found" code: a second removal reports that the keys are gone
    // instead of succeeding.
    EXPECT_EQ(unregisterServerLibrary(libraryPath()), hresultFromWin32(2));
}

TEST_F(VerbsTest, InitializeKeepsExactlyOneFile) {
    ComPtr<IShellExtInit> init = handler();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->Initialize(nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(initialize(init.get(), {}), E_FAIL);
    // Entries are counted, not distinct files, so the same path twice is still two.
    EXPECT_EQ(initialize(init.get(), {u16(file_), u16(file_)}), E_FAIL);
    // A path that does not fit the handler's 260 units is refused, not cut to another name.
    const std::u16string longPath = u16(group_) + u"/" + std::u16string(300, u'x');
    EXPECT_EQ(initialize(init.get(), {longPath}), E_FAIL);
    // The same handler accepts a good selection after several refused ones.
    EXPECT_EQ(initialize(init.get(), {u16(file_)}), S_OK);
}

// The file manager may initialise a handler again; a selection it refuses leaves no
// earlier file behind to offer the item for.
TEST_F(VerbsTest, ARefusedSelectionForgetsTheEarlierOne) {
    ComPtr<IShellExtInit> init = handler();
    ASSERT_TRUE(init);
    ASSERT_EQ(initialize(init.get(), {u16(file_)}), S_OK);
    ASSERT_EQ(initialize(init.get(), {u16(file_), u16(file_)}), E_FAIL);
    ComPtr<IContextMenu> menu = menuOf(init.get());
    ASSERT_TRUE(menu);
    PopupMenu popup;
    // S_OK is 0, which in this call means that no command ids were used.
    EXPECT_EQ(menu->QueryContextMenu(&popup, 0, 10, 20, CMF_NORMAL), S_OK);
    EXPECT_TRUE(popup.items().empty());
}

TEST_F(VerbsTest, MenuFlagsAndCommandsTheHandlerDoesNotServe) {
    ComPtr<IShellExtInit> init = handler();
    ASSERT_TRUE(init);
    ASSERT_EQ(initialize(init.get(), {u16(file_)}), S_OK);
    ComPtr<IContextMenu> menu = menuOf(init.get());
    ASSERT_TRUE(menu);
    PopupMenu popup;
    // The file qualifies for the item, so the flag alone keeps the menu empty.
    EXPECT_EQ(menu->QueryContextMenu(&popup, 0, 10, 20, CMF_DEFAULTONLY), S_OK);
    EXPECT_TRUE(popup.items().empty());
    // Items go at the given index, with the first command id.
    MENUITEMINFOW open{MIIM_ID | MIIM_STRING, MFT_STRING, 0, 1, u"Open", nullptr};
    ASSERT_TRUE(popup.InsertMenuItem(0, true, open));
    ASSERT_TRUE(popup.InsertMenuItem(1, true, open));
    // The result is the number of command ids used, not an error. Inserting at 1 gives Open,
    // separator, item, separator, Open: five entries, though only one takes an id.
    EXPECT_EQ(menu->QueryContextMenu(&popup, 1, 10, 20, CMF_NORMAL), 1);
    ASSERT_EQ(popup.items().size(), 5u);
    EXPECT_TRUE(popup.items()[1].separator);
    EXPECT_EQ(popup.items()[2].id, 10u);
    EXPECT_EQ(popup.items()[2].text, qorverbs::kMenuText);
    // ASSERT, because the next check dereferences the image.
    ASSERT_NE(popup.items()[2].image, nullptr);
    EXPECT_EQ(popup.items()[2].image->id, qorverbs::kMenuIconId);
    EXPECT_TRUE(popup.items()[3].separator);

    // The verb is a string here; the handler knows its command only by number and refuses names.
    CMINVOKECOMMANDINFO byVerb{sizeof(CMINVOKECOMMANDINFO), 0, nullptr, "open", nullptr, nullptr, SW_SHOWNORMAL};
    EXPECT_EQ(menu->InvokeCommand(&byVerb), E_FAIL);
    // Offset 1 is not the handler's command, which is offset 0; it is accepted without starting
    // anything.
    CMINVOKECOMMANDINFO other{sizeof(CMINVOKECOMMANDINFO), 0, nullptr, makeIntResource(1), nullptr, nullptr,
                              SW_SHOWNORMAL};
    EXPECT_EQ(menu->InvokeCommand(&other), S_OK);
    char name[64];
    EXPECT_EQ(menu->GetCommandString(0, 0, nullptr, name, sizeof name), E_INVALIDARG);
}

TEST_F(VerbsTest, OnlyItsOwnClassIsServedAndTheLibraryStaysWhileObjectsLive) {
    // Opening a library that is already loaded yields the same instance, so the count read here is
    // the one that handlers made through COM change.
    void* library = ::dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    const auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(::dlsym(library, "DllGetClassObject"));
    const auto canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(library, "DllCanUnloadNow"));
    ASSERT_TRUE(getClassObject && canUnloadNow);
    // Starts as a non-null value so that the check below proves the call cleared it.
    void* out = reinterpret_cast<void*>(1);
    // A badge class id is valid, but another library serves it.
    EXPECT_EQ(getClassObject(qorbadge::kOverlays[0].clsid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(canUnloadNow(), S_OK);
    {
        // The inner scope releases the handler, so the count is seen going up and back to zero.
        ComPtr<IShellExtInit> init = handler();
        EXPECT_EQ(canUnloadNow(), S_FALSE);
    }
    EXPECT_EQ(canUnloadNow(), S_OK);
    ::dlclose(library);
}

}  // namespace
