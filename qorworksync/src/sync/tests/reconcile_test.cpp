// Reconciliation as a table: each case gives the three sides of a few paths and the
// actions expected, written "Kind path" (moves "MoveLocal from>to").

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qorworksync/src/sync/reconcile.h"

using namespace qorsync;

namespace {

// Local and Record both default to this time, so a case that gives none describes a copy untouched
// since it was recorded. An edit is shown by giving the local side kT2.
constexpr uint64_t kT1 = 1000;  // a last-write time as recorded
constexpr uint64_t kT2 = 2000;  // the same file, written again

// One item as the server lists it. The cases fill these structs by position, so the order of the
// fields matters. The default hash equals Record's, so a case gives "s2" when the server's content
// has changed since the last sync.
struct Server {
    int64_t id;
    std::string path;
    bool folder = false;
    std::string sha = "s1";
};
struct Local {
    std::string path;
    bool folder = false;
    uint64_t time = kT1;
};
// What the last sync left behind. It pairs with a Server row by id, not by path, which is how a
// rename is written: record {1, "a.txt"} against server {1, "b.txt"} expects "MoveLocal
// a.txt>b.txt".
struct Record {
    int64_t id;
    std::string path;
    bool folder = false;
    std::string sha = "s1";
    uint64_t time = kT1;
    // Anything but complete changes the outcome even when hash and time agree: the update-pending
    // status turns an otherwise in-step a.txt into UploadOver, and the partial one into Download.
    int status = kSyncedComplete;
};

struct Case {
    const char* name;
    std::vector<Server> server;
    std::vector<Local> local;
    std::vector<Record> records;
    // Compared element by element, so the order of the actions is part of what a case fixes.
    std::vector<std::string> expected;
    // Local paths that can't be looked into, such as links. The cases leave them out of local, so
    // without this list a recorded "d" would look deleted and its files would be deleted on the
    // server; with it, nothing is expected for them.
    std::vector<std::string> blocked = {};
    // Server folders holding something the server rows don't show. They rule out deleting a parent
    // whole: with "d/e" kept, a locally deleted "d" gives DeleteServer for d/e/a.txt alone, and
    // both folders are made again locally.
    std::vector<std::string> kept = {};
};

// Turns a case into a ReconcileInput, reconciles it and flattens each action to text, so a failure
// prints readable lines. An empty keepInStep, as the table uses, leaves all InStep actions in the
// result.
std::vector<std::string> run(const Case& c, std::function<bool(const SyncAction&)> keepInStep = {}) {
    // Owns the items that input.server only points to, so it has to live until the actions have
    // been turned into text.
    std::vector<ListedItem> items;
    for (const Server& s : c.server) {
        ListedItem item;
        item.id = s.id;
        item.fileid = s.id + 50000;  // never equal to the id
        // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path
        // is the name; "d/e/a.txt" gives "a.txt".
        item.fname = s.path.substr(s.path.rfind('/') + 1);
        item.ftype = s.folder ? "folder" : "file";
        // A folder has no hash. The default "s1" is dropped here and for the records below, so
        // both sides stay equal.
        item.fsha = s.folder ? "" : s.sha;
        items.push_back(item);
    }
    ReconcileInput input;
    // A second loop, because the pointers may be taken only once items has stopped growing: a
    // push_back that reallocates would leave the earlier ones dangling. The paths go in at the
    // same index as their items.
    for (size_t i = 0; i < items.size(); ++i) {
        input.server.push_back(&items[i]);
        input.serverPaths.push_back(c.server[i].path);
    }
    // The last value is the size, 1 in each row and in each record, so in these cases only the
    // time can show that a local file was edited.
    for (const Local& l : c.local) input.local.push_back({l.path, l.folder, false, l.time, 1});
    for (const Record& r : c.records) {
        ComparedRecord row;
        row.id = r.id;
        row.fileId = r.id + 50000;
        row.localPath = r.path;
        row.folder = r.folder;
        row.fsha = r.folder ? "" : r.sha;
        row.fsize = 1;  // as every local file's
        row.localSyncedDate = static_cast<int64_t>(r.time);
        row.localSyncedStatus = r.status;
        input.records.push_back(row);
    }
    input.blockedLocal = c.blocked;
    input.serverKeptFolders = c.kept;
    input.keepInStep = std::move(keepInStep);
    std::vector<std::string> out;
    for (const SyncAction& a : reconcile(input)) {
        std::string line = std::string(syncActionName(a.kind)) + " ";
        // Only these two kinds are written with their source path. MoveAsideLocal shows just the
        // path that is being freed.
        const bool move = a.kind == SyncActionKind::MoveLocal || a.kind == SyncActionKind::MoveServer;
        line += move ? a.fromPath + ">" + a.path : a.path;
        out.push_back(line);
    }
    return out;
}

// The expected lists also show the ordering. A folder is made before what goes into it, and local
// files are deleted before their folder, while one DeleteServer or MoveServer covers a whole
// server folder. Moves that follow the server come first, and ForgetRecord comes last. An unseen
// local move is recognised only if the match is unique and the time is still the recorded one:
// a.txt gone and d/b.txt new at kT1 gives MoveServer, but at kT2, or with two candidates, it
// becomes an upload and a delete.
const Case kCases[] = {
    {"in step", {{1, "a.txt"}, {2, "d", true}}, {{"a.txt"}, {"d", true}}, {{1, "a.txt"}, {2, "d", true}},
     {"InStep a.txt", "InStep d"}},
    {"new on the server", {{1, "d", true}, {2, "d/a.txt"}}, {}, {}, {"MakeLocalFolder d", "Download d/a.txt"}},
    {"new locally", {}, {{"d", true}, {"d/a.txt"}}, {}, {"MakeServerFolder d", "UploadNew d/a.txt"}},
    {"server changed, local not", {{1, "a.txt", false, "s2"}}, {{"a.txt"}}, {{1, "a.txt"}}, {"Download a.txt"}},
    {"local changed, server not", {{1, "a.txt"}}, {{"a.txt", false, kT2}}, {{1, "a.txt"}}, {"UploadOver a.txt"}},
    {"both changed: keep both", {{1, "a.txt", false, "s2"}}, {{"a.txt", false, kT2}}, {{1, "a.txt"}},
     {"CompareOrKeepBoth a.txt"}},
    {"record waiting for upload", {{1, "a.txt"}}, {{"a.txt"}}, {{1, "a.txt", false, "s1", kT1, kSyncedUpdatePending}},
     {"UploadOver a.txt"}},
    {"placeholder of an unfinished download", {{1, "a.txt"}}, {{"a.txt"}},
     {{1, "a.txt", false, "s1", kT1, kSyncedPartial}}, {"Download a.txt"}},
    {"user wrote into a placeholder", {{1, "a.txt"}}, {{"a.txt", false, kT2}},
     {{1, "a.txt", false, "s1", kT1, kSyncedPartial}}, {"CompareOrKeepBoth a.txt"}},
    {"first sync over a local file", {{1, "a.txt"}}, {{"a.txt"}}, {}, {"CompareOrKeepBoth a.txt"}},
    {"deleted locally, server unchanged", {{1, "a.txt"}}, {}, {{1, "a.txt"}}, {"DeleteServer a.txt"}},
    {"deleted locally, server changed", {{1, "a.txt", false, "s2"}}, {}, {{1, "a.txt"}}, {"Download a.txt"}},
    {"deleted locally while its download was unfinished", {{1, "a.txt"}}, {},
     {{1, "a.txt", false, "s1", kT1, kSyncedPartial}}, {"Download a.txt"}},
    {"deleted on the server, local unchanged", {}, {{"a.txt"}}, {{1, "a.txt"}}, {"DeleteLocal a.txt"}},
    {"deleted on the server, local edited", {}, {{"a.txt", false, kT2}}, {{1, "a.txt"}},
     {"UploadNew a.txt", "ForgetRecord a.txt"}},
    {"deleted on both sides", {}, {}, {{1, "a.txt"}}, {"ForgetRecord a.txt"}},
    {"server folder deleted, all unchanged", {}, {{"d", true}, {"d/a.txt"}}, {{1, "d", true}, {2, "d/a.txt"}},
     {"DeleteLocal d/a.txt", "RemoveLocalFolder d"}},
    {"server folder deleted, a new local file inside",
     {}, {{"d", true}, {"d/a.txt"}, {"d/mine.txt"}}, {{1, "d", true}, {2, "d/a.txt"}},
     {"MakeServerFolder d", "UploadNew d/mine.txt", "DeleteLocal d/a.txt", "ForgetRecord d"}},
    {"local folder deleted, server unchanged", {{1, "d", true}, {2, "d/a.txt"}}, {}, {{1, "d", true}, {2, "d/a.txt"}},
     {"DeleteServer d", "ForgetRecord d/a.txt"}},
    {"local folder deleted, the server's holds an online document", {{1, "d", true}, {2, "d/e", true}, {3, "d/e/a.txt"}},
     {}, {{1, "d", true}, {2, "d/e", true}, {3, "d/e/a.txt"}},
     {"MakeLocalFolder d", "MakeLocalFolder d/e", "DeleteServer d/e/a.txt"}, {}, {"d/e"}},
    {"local folder deleted, server added inside", {{1, "d", true}, {2, "d/a.txt"}, {3, "d/new.txt"}}, {},
     {{1, "d", true}, {2, "d/a.txt"}},
     {"MakeLocalFolder d", "Download d/new.txt", "DeleteServer d/a.txt"}},
    {"server renamed a folder", {{1, "e", true}, {2, "e/a.txt"}}, {{"d", true}, {"d/a.txt"}},
     {{1, "d", true}, {2, "d/a.txt"}}, {"MoveLocal d>e", "InStep e", "InStep e/a.txt"}},
    {"server moved a file out of a folder it renamed: the moves in planned order", {{1, "e", true}, {2, "a.txt"}},
     {{"d", true}, {"d/a.txt"}}, {{1, "d", true}, {2, "d/a.txt"}},
     {"MoveLocal d/a.txt>a.txt", "MoveLocal d>e", "InStep a.txt", "InStep e"}},
    {"gone on both sides, recorded out of path order", {{3, "c.txt"}}, {{"c.txt"}},
     {{1, "d/b.txt"}, {2, "a.txt"}, {3, "c.txt"}, {4, "d", true}},
     {"InStep c.txt", "ForgetRecord a.txt", "ForgetRecord d", "ForgetRecord d/b.txt"}},
    {"server renamed an unchanged file", {{1, "b.txt"}}, {{"a.txt"}}, {{1, "a.txt"}}, {"MoveLocal a.txt>b.txt", "InStep b.txt"}},
    {"server renamed and changed a file", {{1, "b.txt", false, "s2"}}, {{"a.txt"}}, {{1, "a.txt"}},
     {"MoveLocal a.txt>b.txt", "Download b.txt"}},
    {"server renamed an edited file", {{1, "b.txt"}}, {{"a.txt", false, kT2}}, {{1, "a.txt"}},
     {"Download b.txt", "UploadNew a.txt"}},
    {"server renamed onto a user's file", {{1, "b.txt"}}, {{"a.txt"}, {"b.txt", false, kT2}}, {{1, "a.txt"}},
     {"CompareOrKeepBoth b.txt", "DeleteLocal a.txt"}},
    {"replaced on the server by a new item", {{2, "a.txt", false, "s2"}}, {{"a.txt"}}, {{1, "a.txt"}},
     {"Download a.txt", "ForgetRecord a.txt"}},
    {"a local folder where the server has a file", {{1, "a"}}, {{"a", true}}, {}, {"MoveAsideLocal a", "Download a"}},
    {"a synced file replaced by a folder, server unchanged", {{1, "a"}}, {{"a", true}, {"a/inner.txt"}}, {{1, "a"}},
     {"ReplaceServer a", "UploadNew a/inner.txt"}},
    {"a synced file replaced by a folder, server changed: both kept", {{1, "a", false, "s2"}}, {{"a", true}},
     {{1, "a"}}, {"MoveAsideLocal a", "Download a"}},
    {"a synced folder replaced by a file, server unchanged", {{1, "d", true}, {2, "d/a.txt"}}, {{"d", false, kT2}},
     {{1, "d", true}, {2, "d/a.txt"}}, {"ReplaceServer d", "ForgetRecord d/a.txt"}},
    {"a synced folder replaced by a file, server added inside: both kept",
     {{1, "d", true}, {2, "d/new.txt"}}, {{"d", false, kT2}}, {{1, "d", true}},
     {"MoveAsideLocal d", "MakeLocalFolder d", "Download d/new.txt"}},
    {"moved unseen: the server item follows", {{1, "d", true}, {2, "a.txt"}}, {{"d", true}, {"d/b.txt"}},
     {{1, "d", true}, {2, "a.txt"}}, {"InStep d", "MoveServer a.txt>d/b.txt"}},
    {"moved unseen and edited: a new item", {{2, "a.txt"}}, {{"b.txt", false, kT2}}, {{2, "a.txt"}},
     {"UploadNew b.txt", "DeleteServer a.txt"}},
    {"moved unseen, changed on the server: both kept", {{2, "a.txt", false, "s2"}}, {{"b.txt"}}, {{2, "a.txt"}},
     {"Download a.txt", "UploadNew b.txt"}},
    {"two gone copies match one new file: a new item", {{1, "a.txt"}, {2, "b.txt"}}, {{"c.txt"}},
     {{1, "a.txt"}, {2, "b.txt"}}, {"UploadNew c.txt", "DeleteServer a.txt", "DeleteServer b.txt"}},
    {"one gone copy matches two new files: new items", {{1, "a.txt"}}, {{"b.txt"}, {"c.txt"}}, {{1, "a.txt"}},
     {"UploadNew b.txt", "UploadNew c.txt", "DeleteServer a.txt"}},
    {"a folder moved unseen: one server move", {{1, "d", true}, {2, "d/a.txt"}, {3, "d/e", true}, {4, "d/e/b.txt"}},
     {{"x", true}, {"x/a.txt"}, {"x/e", true}, {"x/e/b.txt"}},
     {{1, "d", true}, {2, "d/a.txt"}, {3, "d/e", true}, {4, "d/e/b.txt"}}, {"MoveServer d>x"}},
    {"a folder moved out of a folder then deleted: moved, then the rest deleted",
     {{1, "p", true}, {2, "p/d", true}, {3, "p/d/a.txt"}}, {{"x", true}, {"x/a.txt"}},
     {{1, "p", true}, {2, "p/d", true}, {3, "p/d/a.txt"}}, {"MoveServer p/d>x", "DeleteServer p"}},
    {"a folder moved unseen with a file added: a new folder, its files' items follow",
     {{1, "d", true}, {2, "d/a.txt"}}, {{"x", true}, {"x/a.txt"}, {"x/new.txt", false, kT2}},
     {{1, "d", true}, {2, "d/a.txt"}},
     {"MakeServerFolder x", "MoveServer d/a.txt>x/a.txt", "UploadNew x/new.txt", "DeleteServer d"}},
    {"a link where the server has a file", {{1, "a.txt"}}, {}, {}, {}, {"a.txt"}},
    {"a link where the server has a folder: nothing is written through it",
     {{1, "d", true}, {2, "d/a.txt"}}, {}, {}, {}, {"d"}},
    {"a synced folder now a link or unreadable: its files are not deleted on the server",
     {{1, "d", true}, {2, "d/a.txt"}}, {}, {{1, "d", true}, {2, "d/a.txt"}}, {}, {"d"}},
    {"server moved a file into a blocked folder", {{1, "d", true}, {2, "d/a.txt"}}, {{"a.txt"}},
     {{1, "d", true}, {2, "a.txt"}}, {"DeleteLocal a.txt"}, {"d"}},
    {"server moved a file out of a blocked folder", {{2, "b.txt"}}, {}, {{2, "d/a.txt"}}, {"Download b.txt"},
     {"d"}},
};

TEST(ReconcileTest, Table) {
    for (const Case& c : kCases) {
        // The cases share one EXPECT line, so the name is what tells them apart in a failure. The
        // trace ends with each pass of the loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c), c.expected);
    }
}

TEST(ReconcileTest, ARecordIsMatchedByItsIdNeverByItsFileid) {
    // The record's id equals the server item's fileid only: they are different items, so
    // the copy is not in step although the bytes' hashes agree.
    Case c{"fileid", {{1, "a.txt"}}, {{"a.txt"}}, {{50001, "a.txt"}}, {}};
    // The record counts as one whose item is gone, so it is forgotten. It still proves that the
    // local copy is unedited, hence a plain Download; with no record at all the same files give
    // CompareOrKeepBoth.
    EXPECT_EQ(run(c), (std::vector<std::string>{"Download a.txt", "ForgetRecord a.txt"}));
}

TEST(ReconcileTest, InStepActionsTheCallerTurnsDownAreLeftOutAndTheRestKeepTheirOrder) {
    // Three paths are in step, and one each is changed on the server, new locally and deleted
    // locally. new.txt has kT2 so that it isn't taken for z.txt moved, which would merge the last
    // two actions into a MoveServer.
    const Case c{"mixed",
                 {{1, "a.txt"}, {2, "d", true}, {3, "d/b.txt", false, "s2"}, {4, "d/c.txt"}, {5, "z.txt"}},
                 {{"a.txt"}, {"d", true}, {"d/b.txt"}, {"d/c.txt"}, {"new.txt", false, kT2}},
                 {{1, "a.txt"}, {2, "d", true}, {3, "d/b.txt"}, {4, "d/c.txt"}, {5, "z.txt"}},
                 {}};
    const auto all = run(c);
    EXPECT_EQ(all, (std::vector<std::string>{"InStep a.txt", "InStep d", "Download d/b.txt", "InStep d/c.txt",
                                             "UploadNew new.txt", "DeleteServer z.txt"}));
    std::vector<std::string> offered;
    // Each path is noted before the answer is given, so offered also holds those turned down. Only
    // "d" is accepted.
    const auto kept = run(c, [&offered](const SyncAction& action) {
        offered.push_back(action.path);
        EXPECT_EQ(action.kind, SyncActionKind::InStep);
        // The callback can rely on both sides being set, and on their belonging to the same item.
        EXPECT_TRUE(action.record && action.item && action.record->id == action.item->id);
        return action.path == "d";
    });
    // Each in-step path is offered once, in the order of the result; downloads, uploads and
    // deletes are not offered.
    EXPECT_EQ(offered, (std::vector<std::string>{"a.txt", "d", "d/c.txt"}));
    EXPECT_EQ(kept, (std::vector<std::string>{"InStep d", "Download d/b.txt", "UploadNew new.txt", "DeleteServer z.txt"}));
    // Turned down or not, every other action is decided alike.
    EXPECT_EQ(run(c, [](const SyncAction&) { return true; }), all);
}

// Builds the input by hand, because run() returns only text and would lose the two fields checked
// here. The server's hash moved from s1 to s2 while the local time still equals the recorded one,
// which the table expects to be a Download.
TEST(ReconcileTest, UnchangedCopiesCarryTheirRecordedTimeForTheLastCheck) {
    ListedItem item;
    item.id = 1;
    item.fname = "a.txt";
    item.ftype = "file";
    item.fsha = "s2";
    ReconcileInput input;
    input.server = {&item};
    input.serverPaths = {"a.txt"};
    input.local = {{"a.txt", false, false, kT1, 1}};
    ComparedRecord row;
    row.id = 1;
    row.localPath = "a.txt";
    row.fsha = "s1";
    row.localSyncedDate = kT1;
    input.records = {row};
    const auto actions = reconcile(input);
    // Stops the test here if the count is wrong, as actions[0] on an empty vector would be
    // undefined.
    ASSERT_EQ(actions.size(), 1u);
    // The decision rests on the file being unchanged when it was listed. Flag and time travel with
    // the action, so the file's time can be compared again just before it is overwritten.
    EXPECT_TRUE(actions[0].checkUnchanged);
    EXPECT_EQ(actions[0].unchangedTime, kT1);
}

}  // namespace
