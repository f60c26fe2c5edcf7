// Condensing the watcher's queue: one change per current path.

#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "qorworksync/src/sync/local_changes.h"

namespace {

// "first,last path>newPath" per change, in key order.
std::vector<std::string> condense(const std::vector<ChangeEntry>& entries, const OwnMoveTest& own = OwnMoveTest()) {
    std::map<std::u16string, LocalChange> changes;
    analyzeLocalChanges(entries, changes, own);
    std::vector<std::string> out;
    for (const auto& [key, c] : changes) {
        EXPECT_EQ(key, c.newPath);
        out.push_back(std::to_string(c.firstAction) + "," + std::to_string(c.lastAction) + " " + qor::u8(c.path) +
                      ">" + qor::u8(c.newPath));
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<ChangeEntry> entries;
    std::vector<std::string> expected;
};

// An entry is time, action, path. In the first case g/new.txt is added (1), modified (3) and
// renamed (4, with the new half 5), which leaves one change from g/new.txt to g/final.txt with
// first action 1 and last action 4.
const Case kCases[] = {
    {"created, written and renamed: one add of the final name",
     {{1, 1, u"g/new.txt"}, {1, 3, u"g/new.txt"}, {2, 4, u"g/new.txt"}, {2, 5, u"g/final.txt"}},
     {"1,4 g/new.txt>g/final.txt"}},
    {"deleted and created again", {{1, 2, u"g/a"}, {1, 1, u"g/a"}}, {"2,1 g/a>g/a"}},
    {"deleted and written again", {{1, 2, u"g/a"}, {1, 3, u"g/a"}}, {"2,3 g/a>g/a"}},
    {"a folder rename carries pending changes at every depth",
     {{1, 3, u"g/d/a.txt"}, {1, 1, u"g/d/sub/deep/b.txt"}, {2, 4, u"g/d"}, {2, 5, u"g/e"}},
     {"4,4 g/d>g/e", "3,4 g/d/a.txt>g/e/a.txt", "1,4 g/d/sub/deep/b.txt>g/e/sub/deep/b.txt"}},
    {"a folder removal marks what was pending below it",
     {{1, 1, u"g/d/x/a.txt"}, {2, 2, u"g/d"}}, {"2,2 g/d>g/d", "1,2 g/d/x/a.txt>g/d/x/a.txt"}},
    {"a rename without its new half is dropped", {{1, 4, u"g/a"}}, {}},
    {"the newest time wins", {{5, 3, u"g/a"}, {3, 3, u"g/a"}}, {"3,3 g/a>g/a"}},
};

TEST(LocalChangesTest, Table) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(condense(c.entries), c.expected);
    }
}

// The engine's own moves (old names under "g/own") are no changes; the user's changes
// before and after them stay apart from them.
TEST(LocalChangesTest, TheEnginesOwnMovesAreKeptApartFromTheUsersChanges) {
    // Only the old path decides, by its prefix. In the first case below g/own to g/T/own is
    // therefore the engine's move, while g/T/own to g/O/own is the user's.
    const OwnMoveTest own = [](const ChangeEntry& from, const ChangeEntry&) {
        return qor::u8(from.path).rfind("g/own", 0) == 0;
    };
    const Case cases[] = {
        {"the user's move right after the engine's is a move from the engine's new path",
         {{1, 4, u"g/own"}, {1, 5, u"g/T/own"}, {2, 4, u"g/T/own"}, {2, 5, u"g/O/own"}},
         {"4,4 g/T/own>g/O/own"}},
        {"what was pending below continues at the new path as if made there",
         {{1, 3, u"g/own/a.txt"}, {1, 1, u"g/own/sub/b.txt"}, {2, 4, u"g/own"}, {2, 5, u"g/new"}},
         {"3,3 g/new/a.txt>g/new/a.txt", "1,1 g/new/sub/b.txt>g/new/sub/b.txt"}},
        {"a rename of the user's before the engine's move keeps its first path",
         {{1, 4, u"g/x.txt"}, {1, 5, u"g/own.txt"}, {2, 4, u"g/own.txt"}, {2, 5, u"g/y.txt"}},
         {"4,4 g/x.txt>g/y.txt"}},
        {"an engine's move alone is nothing", {{1, 4, u"g/own"}, {1, 5, u"g/moved"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An engine's move adds no line of its own, but it still shifts the path under which
        // earlier pending changes are reported.
        EXPECT_EQ(condense(c.entries, own), c.expected);
    }
}

TEST(LocalChangesTest, ABurstKeepsTheTimeItWasRead) {
    std::vector<ChangeEntry> burst;
    // A hundred different paths share one time, so nothing may be merged and no change may get a
    // time made up to keep them apart.
    for (int i = 0; i < 100; ++i) burst.push_back({1000, 1, u"g/f" + qor::u16(std::to_string(i))});
    std::map<std::u16string, LocalChange> changes;
    analyzeLocalChanges(burst, changes);
    ASSERT_EQ(changes.size(), 100u);
    for (const auto& [key, c] : changes) EXPECT_EQ(c.time, 1000);
}

}  // namespace
