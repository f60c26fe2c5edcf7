// The overlay-icon handler as the file manager meets it: the real library, registered in
// the registry store and loaded through the COM runtime.

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/shell/icon_resources.h"
#include "platform/shell/shell_ext.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/path_hash.h"
#include "qorworksync/include/qorworksync/sync_state_manager.h"
#include "shellext/badge/icon_overlay.h"
#include "shellext/verbs/context_menu.h"

namespace {

using namespace qor;
using qorbadge::kOverlays;

// Falls back to the current directory when QOR_TEST_BIN is not set.
std::string libraryPath() {
    const char* bin = std::getenv("QOR_TEST_BIN");
    return std::string(bin ? bin : ".") + "/libqorbadge_x64.so";
}

// Registers the library, then opens it directly as well, so a test can go through the COM runtime
// with overlay() or call the exports itself. Pointers local to a test are released before TearDown
// closes the library, whose code they still need until then.
class BadgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ASSERT_EQ(registerServerLibrary(libraryPath()), S_OK);
        library_ = ::dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr);
        getClassObject_ = reinterpret_cast<DllGetClassObjectFn>(::dlsym(library_, "DllGetClassObject"));
        canUnloadNow_ = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(library_, "DllCanUnloadNow"));
        ASSERT_TRUE(getClassObject_ && canUnloadNow_);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp stopped it early, so library_ may still be
        // null.
        if (library_) ::dlclose(library_);
        CoUninitialize();
    }

    // Uses EXPECT because ASSERT cannot leave a function that returns a value; on failure the
    // pointer may come back empty, so callers assert on it.
    ComPtr<IShellIconOverlayIdentifier> overlay(int index) {
        ComPtr<IShellIconOverlayIdentifier> handler;
        EXPECT_EQ(CoCreateInstance(kOverlays[index].clsid, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IShellIconOverlayIdentifier, reinterpret_cast<void**>(handler.put())),
                  S_OK);
        return handler;
    }

    qor::testing::ScopedTestEnv env_;
    void* library_ = nullptr;
    DllGetClassObjectFn getClassObject_ = nullptr;
    DllCanUnloadNowFn canUnloadNow_ = nullptr;
};

TEST_F(BadgeTest, RegistrationWritesTheClassesAndIdentifiersAndRemovesThem) {
    const std::u16string path = u16(libraryPath());
    for (const auto& entry : kOverlays) {
        SCOPED_TRACE(guidToString8(entry.clsid));
        const std::u16string key = u"CLSID\\" + guidToString(entry.clsid);
        const std::u16string identifier = std::u16string(kShellIconOverlayIdentifiersKey) + u"\\" + entry.identifierName;
        // The values expected for one overlay: four under its class, and one identifier key
        // pointing back to the class id. An empty name means the key's default value.
        const struct {
            reg::Hive hive;
            std::u16string key;
            const char16_t* name;
            std::u16string expected;
        } values[] = {
            {reg::Hive::ClassesRoot, key, u"", u"QorWork Sync Overlay Handler"},
            {reg::Hive::ClassesRoot, key + u"\\InprocServer32", u"", path},
            {reg::Hive::ClassesRoot, key + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
            {reg::Hive::ClassesRoot, key + u"\\InprocServer32", u"Version", u"1.0"},
            {reg::Hive::LocalMachine, identifier, u"", guidToString(entry.clsid)},
        };
        for (const auto& v : values) {
            std::u16string text;
            ASSERT_EQ(reg::getString(v.hive, v.key, v.name, &text), 0) << u8(v.key) << " " << u8(v.name);
            EXPECT_EQ(text, v.expected);
        }
        EXPECT_EQ(std::u16string(entry.identifierName).find_first_not_of(u' '), 17u);
    }
    ASSERT_EQ(unregisterServerLibrary(libraryPath()), S_OK);
    std::vector<std::u16string> left;
    const int listed = reg::enumSubkeys(reg::Hive::LocalMachine, kShellIconOverlayIdentifiersKey, &left);
    // The parent key may stay behind empty or be gone altogether; both count as removed.
    EXPECT_TRUE(listed == reg::kErrorSuccess || listed == reg::kErrorFileNotFound) << listed;
    EXPECT_TRUE(left.empty());
    EXPECT_NE(reg::openKey(reg::Hive::ClassesRoot, u"CLSID\\" + guidToString(kOverlays[0].clsid)), 0);
    // Nothing left to delete: the first deletion fails and ends it.
    EXPECT_EQ(unregisterServerLibrary(libraryPath()), hresultFromWin32(2));
}

TEST_F(BadgeTest, OnlyTheFourOverlayClassesAreServed) {
    // Starts non-null so that the check below proves the call cleared it on failure. The class id
    // asked for is the context-menu handler's, which is not in kOverlays.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject_(qorverbs::CLSID_ContextMenu, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    for (const auto& entry : kOverlays) {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(getClassObject_(entry.clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.put())), S_OK);
        ComPtr<IUnknown> none;
        // A non-null outer object asks for aggregation, which is refused; the factory merely
        // stands in as some IUnknown.
        EXPECT_EQ(factory->CreateInstance(factory.get(), IID_IUnknown, reinterpret_cast<void**>(none.put())),
                  CLASS_E_NOAGGREGATION);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(none.put())),
                  E_NOINTERFACE);
    }
}

TEST_F(BadgeTest, PrioritiesAndIconsFollowTheOverlayIndex) {
    // Indexed by overlay, not sorted: Sync is 1 with priority 2, Conflict is 2 with priority 1.
    const int priorities[] = {0, 2, 1, 3};
    for (int index = 0; index < qorbadge::kOverlayCount; ++index) {
        SCOPED_TRACE(index);
        ComPtr<IShellIconOverlayIdentifier> handler = overlay(index);
        ASSERT_TRUE(handler);
        int priority = -1;
        EXPECT_EQ(handler->GetPriority(&priority), S_OK);
        EXPECT_EQ(priority, priorities[index]);
        char16_t file[260];
        int iconIndex = -1;
        uint32_t flags = 0;
        ASSERT_EQ(handler->GetOverlayInfo(file, 260, &iconIndex, &flags), S_OK);
        EXPECT_EQ(u8(file), libraryPath());
        EXPECT_EQ(iconIndex, index);
        EXPECT_EQ(flags, ISIOI_ICONFILE | ISIOI_ICONINDEX);
        // The icon file carries the overlay's icon at that index.
        std::vector<uint8_t> image;
        ASSERT_TRUE(extractIconResource(u8(file), iconIndex, &image));
        // A PNG starts with an eight-byte signature, whose bytes 1 to 3 spell PNG; more than 8
        // bytes means something follows it.
        ASSERT_GT(image.size(), 8u);
        EXPECT_EQ(std::string(image.begin() + 1, image.begin() + 4), "PNG");
    }
    std::vector<uint8_t> image;
    // The overlays use icons 0 to 3, so 4 has none; an index outside the table gives priority 4.
    EXPECT_FALSE(extractIconResource(libraryPath(), 4, &image));
    EXPECT_EQ(qorbadge::overlayPriority(4), 4);
    EXPECT_EQ(qorbadge::overlayPriority(-1), 4);
}

TEST_F(BadgeTest, AnIconPathThatDoesNotFitFailsWithOneLineOnStandardError) {
    ComPtr<IShellIconOverlayIdentifier> handler = overlay(qorsync::State_Conflict);
    ASSERT_TRUE(handler);
    // Eight units hold seven of the path and the NUL, so the line shows the first 7 characters.
    // Bytes and units agree here as long as those characters are ASCII.
    char16_t file[8];
    int index = -1;
    uint32_t flags = 0;
    ::testing::internal::CaptureStderr();
    // 122 is the Win32 code for a buffer that is too small.
    EXPECT_EQ(handler->GetOverlayInfo(file, 8, &index, &flags), hresultFromWin32(122));
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, "IsOK? 0 with path " + libraryPath().substr(0, 7) + ", index 2\n");
}

TEST_F(BadgeTest, EachOverlayClaimsExactlyTheItemsInItsState) {
    // The test plays the engine's part: it creates the map and keeps it while the overlays, which
    // open it themselves, look up states.
    qorsync::SyncStateManager engine;
    ASSERT_TRUE(engine.create());
    // Four items have a state with an overlay and two do not, so of the 24 pairs below four are
    // claimed. Paths can share a map byte, so the check relies on these six falling on different
    // ones.
    const std::map<std::u16string, int> items = {
        {u"/data/同步目录/Team/ok.txt", qorsync::State_OK},
        {u"/data/同步目录/Team/busy.txt", qorsync::State_Sync},
        {u"/data/同步目录/Team/clash.txt", qorsync::State_Conflict},
        {u"/data/同步目录/Team/bad.txt", qorsync::State_Error},
        {u"/data/同步目录/Team/top.txt", qorsync::kStateNotSynced},
        {u"/data/同步目录/Team/new.txt", qorsync::kStateUnknown},
    };
    for (const auto& [path, state] : items) engine.set(path, static_cast<uint8_t>(state));
    for (int index = 0; index < qorbadge::kOverlayCount; ++index) {
        ComPtr<IShellIconOverlayIdentifier> handler = overlay(index);
        ASSERT_TRUE(handler);
        for (const auto& [path, state] : items) {
            SCOPED_TRACE(u8(path) + " overlay " + std::to_string(index));
            EXPECT_EQ(handler->IsMemberOf(path.c_str(), 0), state == index ? S_OK : S_FALSE);
        }
        // The lookup folds A-Z as the engine's hash does; a long-path prefix is dropped
        // only from the long form of an existing path.
        EXPECT_EQ(handler->IsMemberOf(u"/DATA/同步目录/TEAM/OK.TXT", 0), index == qorsync::State_OK ? S_OK : S_FALSE);
        EXPECT_EQ(handler->IsMemberOf(nullptr, 0), S_FALSE);
    }
}

TEST_F(BadgeTest, ALongPathPrefixIsDroppedFromAnExistingPath) {
    qorsync::SyncStateManager engine;
    ASSERT_TRUE(engine.create());
    const std::u16string file = u16(env_.tmp()) + u"/present.txt";
    // The temporary stream creates the file and closes it in the same statement. The file must
    // exist, or the prefix would stay on in the lookup.
    ASSERT_TRUE(std::ofstream(u8(file)));
    engine.set(file, qorsync::State_Sync);
    ComPtr<IShellIconOverlayIdentifier> sync = overlay(qorsync::State_Sync);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->IsMemberOf((u"\\\\?\\" + file).c_str(), 0), S_OK);
    // This file does not exist, so it is looked up with the prefix, a name no state was set for.
    EXPECT_EQ(sync->IsMemberOf((u"\\\\?\\" + file + u".gone").c_str(), 0), S_FALSE);
}

TEST_F(BadgeTest, PathsSharingAMapByteShowTheStateWrittenLast) {
    std::map<uint32_t, std::u16string> seen;
    std::u16string first, second;
    // Searches for two paths whose hashes agree in the low 20 bits. There are 1048576 such values,
    // so a repeat comes after at most 1048577 paths, and with well-spread hashes usually after one
    // or two thousand. emplace keeps the earlier path, which becomes first.
    for (int i = 0; second.empty(); ++i) {
        const std::u16string path = u"/data/g/f" + u16(std::to_string(i));
        const auto [it, added] = seen.emplace(qorsync::pathHash(path) & 0xFFFFFu, path);
        if (!added) {
            first = it->second;
            second = path;
        }
    }
    qorsync::SyncStateManager engine;
    ASSERT_TRUE(engine.create());
    // Both writes hit the same byte, so OK replaces Error and the first path now reads as OK too.
    engine.set(first, qorsync::State_Error);
    engine.set(second, qorsync::State_OK);
    ComPtr<IShellIconOverlayIdentifier> ok = overlay(qorsync::State_OK);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->IsMemberOf(first.c_str(), 0), S_OK);
    EXPECT_EQ(ok->IsMemberOf(second.c_str(), 0), S_OK);
}

TEST_F(BadgeTest, WithoutTheEngineTheFirstOverlayCreatesAnEmptyMap) {
    // The test creates no map itself, so the one opened below has to come from the overlay's
    // constructor.
    ComPtr<IShellIconOverlayIdentifier> ok = overlay(qorsync::State_OK);
    ASSERT_TRUE(ok);
    qor::SharedMemory live;
    ASSERT_EQ(live.openExisting(std::string_view(qorsync::SyncStateManager::kMapName)), 0);
    EXPECT_EQ(live.bytes()[qorsync::SyncStateManager::indexOf(u"/a")], qorsync::kStateUnknown);
    EXPECT_EQ(live.bytes()[0], qorsync::kStateUnknown);
    EXPECT_EQ(ok->IsMemberOf(u"/a", 0), S_FALSE);
}

TEST_F(BadgeTest, TheLibraryStaysWhileFactoriesOverlaysOrLocksLive) {
    // S_OK means the module count is zero. The factory makes it 1, the overlay 2 and the lock 3;
    // releasing the factory leaves 2.
    EXPECT_EQ(canUnloadNow_(), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject_(kOverlays[0].clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.put())), S_OK);
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    ComPtr<IShellIconOverlayIdentifier> handler;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier,
                                      reinterpret_cast<void**>(handler.put())),
              S_OK);
    EXPECT_EQ(factory->LockServer(true), S_OK);
    factory.reset();
    EXPECT_EQ(canUnloadNow_(), S_FALSE);  // the lock and the overlay
    ComPtr<IClassFactory> again;
    ASSERT_EQ(getClassObject_(kOverlays[0].clsid, IID_IClassFactory, reinterpret_cast<void**>(again.put())), S_OK);
    // The lock belongs to the module and not to the factory that took it, so a second factory can
    // release it; after that the overlay alone holds the library.
    EXPECT_EQ(again->LockServer(false), S_OK);
    again.reset();
    EXPECT_EQ(canUnloadNow_(), S_FALSE);  // the overlay
    handler.reset();
    EXPECT_EQ(canUnloadNow_(), S_OK);
}

}  // namespace
