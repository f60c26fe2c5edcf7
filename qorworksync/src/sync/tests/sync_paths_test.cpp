// Names from the server, free names and conflict names, and server paths of a snapshot.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/src/path_utils.h"
#include "qorworksync/src/sync/discovery.h"
#include "qorworksync/src/sync/sync_paths.h"

using namespace qorsync;

namespace {

TEST(SyncPathsTest, ServerNamesMustBeOneValidComponent) {
    // The NUL case passes its length of 3, since a plain literal would stop at the NUL and test
    // the valid name "a". The last two cases are not UTF-8: one holds bytes that UTF-8 never uses,
    // the other two bytes of a three-byte character.
    const std::pair<std::string, bool> cases[] = {
        {"report.docx", true}, {"同步目录", true}, {".hidden", true}, {"a b", true},
        {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"a\\b", false}, {"/x", false},
        {std::string("a\0b", 3), false}, {"\xff\xfe", false}, {"\xe5\x90", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(isValidServerName(name), valid) << name;
}

TEST(SyncPathsTest, NeverSyncedNames) {
    for (const char* name : {"a.qdoc", "b.qxls", ".qorwork_sync", "x.docx.1a2b.qorsync.tmp", "~$lock.docx"}) {
        EXPECT_TRUE(isNeverSyncedName(name)) << name;
    }
    // The match is case-sensitive and takes the whole extension, so these names still sync.
    for (const char* name : {"a.QDOC", "a.qdocx", "notes.txt"}) EXPECT_FALSE(isNeverSyncedName(name)) << name;
}

TEST(SyncPathsTest, TemporaryNamesFitAFileNameAndNameTheirTarget) {
    // The suffix for 0x1a2b takes 17 bytes, so 245 + 17 = 262 exceeds the 255-byte limit and the
    // name must be cut.
    const std::string longAscii(245, 'a');
    std::string longWide;
    while (longWide.size() < 250) longWide += "同";  // three bytes each
    for (const std::string& name : {std::string("a.txt"), longAscii, longWide, std::string(255, 'b')}) {
        SCOPED_TRACE(name.size());
        const std::string temporary = temporaryNameOf(name, 0x1a2b);
        EXPECT_LE(temporary.size(), 255u);
        EXPECT_TRUE(qor::isValidUtf8(temporary));
        EXPECT_TRUE(isNeverSyncedName(temporary));
        bool cut = false;
        const std::string target = temporaryTargetOf(temporary, &cut);
        EXPECT_EQ(name.compare(0, target.size(), target), 0);
        // A cut target is only a prefix of the real name, so callers need this flag to know that
        // comparing for equality is not enough.
        EXPECT_EQ(cut, target.size() < name.size());
        if (!cut) {
            EXPECT_EQ(target, name);
        }
    }
    EXPECT_EQ(temporaryNameOf("a.txt", 0x1a2b), "a.txt.1a2b.qorsync.tmp");
    // Names of the suffix that the engine does not make.
    bool cut = false;
    // In turn: no stamp, a stamp that is not hex, uppercase hex, no target name, an uppercase
    // suffix, and text after the suffix.
    for (const char* name : {"notes.qorsync.tmp", "x.zzzz.qorsync.tmp", "x.1A2B.qorsync.tmp", ".1a2b.qorsync.tmp",
                             "x.1a2b.QORSYNC.TMP", "x.1a2b.qorsync.tmp.bak"}) {
        EXPECT_EQ(temporaryTargetOf(name, &cut), "") << name;
    }
}

TEST(SyncPathsTest, FreeAndConflictNamesNeverTakeAnExistingName) {
    qor::testing::ScopedTestEnv env;
    const std::string dir = env.root() + "/g";
    std::filesystem::create_directories(dir + "/backup.old");
    std::ofstream(dir + "/report.docx") << "r";
    std::ofstream(dir + "/report(1).docx") << "r1";
    EXPECT_EQ(qor::u8(makeUniqueName(qor::u16(dir + "/report.docx"))), dir + "/report(2).docx");
    // The dot in the folder's name is not taken for an extension, and numbering starts at (1)
    // although notes itself does not exist.
    EXPECT_EQ(qor::u8(makeUniqueName(qor::u16(dir + "/backup.old/notes"))), dir + "/backup.old/notes(1)");

    const std::u16string first = makeConflictName(qor::u16(dir + "/plan.xlsx"));
    EXPECT_NE(first.find(kConflictMarker), std::u16string::npos);
    EXPECT_EQ(qor::u8(first).substr(qor::u8(first).size() - 5), ".xlsx");
    std::ofstream(qor::u8(first)) << "taken";
    // A second copy in the same second gets a name of its own.
    const std::u16string second = makeConflictName(qor::u16(dir + "/plan.xlsx"));
    EXPECT_NE(second, first);
    // The name is only chosen, not created, so it stays free until the caller writes the file.
    EXPECT_FALSE(std::filesystem::exists(qor::u8(second)));
}

TEST(SyncPathsTest, SnapshotPathsReachTheRootThroughListedFoldersOnly) {
    FullSyncSnapshot snapshot(nullptr);
    auto add = [&](int64_t id, int64_t parent, const std::string& name, bool folder) {
        CloudFile item;
        item.id = id;
        // The offset keeps the two id ranges apart, so 102 below can only be the fileid of item 2.
        item.fileid = id + 100;
        item.parentid = parent;
        item.fname = name;
        item.ftype = folder ? "folder" : "file";
        snapshot.add(item);
    };
    add(1, 0, "docs", true);
    add(2, 1, "a.txt", false);
    add(3, 99, "orphan.txt", false);  // parent not listed
    add(4, 2, "under-a-file.txt", false);
    add(5, 0, "..", true);
    add(6, 5, "escaped.txt", false);
    EXPECT_EQ(snapshot.pathOf(2), "docs/a.txt");
    EXPECT_EQ(snapshot.pathOf(3), "");
    EXPECT_EQ(snapshot.pathOf(4), "");
    // One invalid folder name on the way up voids the path of everything beneath it.
    EXPECT_EQ(snapshot.pathOf(6), "");
    EXPECT_EQ(snapshot.pathOf(102), "");  // a fileid is no id
    EXPECT_EQ(snapshot.pathOf(777), "");
    EXPECT_EQ(snapshot.findByPath(""), nullptr);
}

}  // namespace
