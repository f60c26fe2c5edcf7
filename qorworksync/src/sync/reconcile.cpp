#include "qorworksync/src/sync/reconcile.h"

#include <algorithm>
#include <deque>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "qorworksync/src/sync/sync_paths.h"

using namespace qorsync;

namespace {

struct Node {
    const ListedItem* server = nullptr;
    const LocalNode* local = nullptr;
    const ComparedRecord* record = nullptr;
};
using PathNode = std::pair<std::string_view, Node>;

bool isFolder(const ListedItem& item) { return item.ftype == "folder"; }

bool startsWithFolder(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

bool localChanged(const ComparedRecord& record, const LocalNode& local) {
    return !isSyncedCopy(record, local.lastWriteTime);
}

// The server's item is not what the local copy was synced from.
bool serverChanged(const ComparedRecord& record, const ListedItem& item) {
    return record.id != item.id || record.fsha != item.fsha || awaitsDownload(record);
}

int category(SyncActionKind kind) {
    switch (kind) {
    case SyncActionKind::MoveLocal: return 0;
    case SyncActionKind::MoveAsideLocal: return 1;
    case SyncActionKind::MakeLocalFolder:
    case SyncActionKind::RecordFolder:
    case SyncActionKind::Download:
    case SyncActionKind::CompareOrKeepBoth:
    case SyncActionKind::InStep: return 2;
    case SyncActionKind::MakeServerFolder:
    case SyncActionKind::MoveServer:
    case SyncActionKind::ReplaceServer:
    case SyncActionKind::UploadNew:
    case SyncActionKind::UploadOver: return 3;
    case SyncActionKind::DeleteLocal:
    case SyncActionKind::RemoveLocalFolder: return 4;
    case SyncActionKind::DeleteServer: return 5;
    case SyncActionKind::ForgetRecord: return 6;
    }
    return 7;
}

using LocalEntry = std::pair<std::string_view, const LocalNode*>;

// A record with an id: where its copy is now (moves change it) and where its item was
// listed (none: the item is gone).
struct RecordEntry {
    const ComparedRecord* record;
    std::string_view path;
    std::string_view serverPath;
    bool listed = false;
    bool decided = false;  // by a move the server made: no node takes it
};

class Reconciler {
public:
    explicit Reconciler(const ReconcileInput& input) : in_(input) {}

    std::vector<SyncAction> run() {
        // Sorted lists, a fraction of the size of maps; at one path (one id) the later
        // entry counts. Both point into the input, in its order.
        local_.reserve(in_.local.size());
        for (const LocalNode& node : in_.local) local_.emplace_back(node.path, &node);
        std::sort(local_.begin(), local_.end(), [](const LocalEntry& a, const LocalEntry& b) {
            return a.first != b.first ? a.first < b.first : a.second < b.second;
        });
        keepLast(local_, [](const LocalEntry& a, const LocalEntry& b) { return a.first == b.first; });
        records_.reserve(in_.records.size());
        for (const ComparedRecord& record : in_.records) {
            if (record.id != kMissingId) records_.push_back({&record, record.localPath});
        }
        std::sort(records_.begin(), records_.end(), [](const RecordEntry& a, const RecordEntry& b) {
            return a.record->id != b.record->id ? a.record->id < b.record->id : a.record < b.record;
        });
        keepLast(records_, [](const RecordEntry& a, const RecordEntry& b) { return a.record->id == b.record->id; });
        // Only the items a record names are looked up by id (a first sync has none).
        for (size_t i = 0; i < in_.server.size(); ++i) {
            if (RecordEntry* entry = recordOf(in_.server[i]->id)) {
                entry->serverPath = in_.serverPaths[i];
                entry->listed = true;
            }
        }
        blocked_.insert(in_.blockedLocal.begin(), in_.blockedLocal.end());
        kept_.insert(in_.serverKeptFolders.begin(), in_.serverKeptFolders.end());
        planMoves();
        buildNodes();
        findUnseenMoves();
        decide();
        sortActions();
        return std::move(actions_);
    }

private:
    // Into the order they are carried out, equal ones kept in the order decided. An index
    // is sorted and the actions then moved into place: a stable sort of the actions
    // themselves would take a second list of them for a moment, megabytes in a large tree.
    void sortActions() {
        auto before = [](const SyncAction& a, const SyncAction& b) {
            const int ca = category(a.kind), cb = category(b.kind);
            if (ca != cb) return ca < cb;
            if (ca == 0 || ca == 1 || ca == 6) return false;  // keep their planned order
            return ca == 4 ? a.path > b.path : a.path < b.path;
        };
        std::vector<uint32_t> order(actions_.size());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            if (before(actions_[a], actions_[b])) return true;
            if (before(actions_[b], actions_[a])) return false;
            return a < b;
        });
        // Position i takes the action at order[i]; each cycle of the permutation is
        // walked once.
        for (uint32_t i = 0; i < order.size(); ++i) {
            if (order[i] == i) continue;
            SyncAction first = std::move(actions_[i]);
            uint32_t j = i;
            while (order[j] != i) {
                const uint32_t next = order[j];
                actions_[j] = std::move(actions_[next]);
                order[j] = j;
                j = next;
            }
            actions_[j] = std::move(first);
            order[j] = j;
        }
    }

    void emit(SyncActionKind kind, std::string_view path, const ListedItem* item, int64_t recordId,
              bool folder, std::string_view fromPath = std::string_view()) {
        SyncAction& action = actions_.emplace_back();
        action.kind = kind;
        action.folder = folder;
        action.path = path;
        action.fromPath = fromPath;
        action.item = item;
        action.recordId = recordId;
    }

    // The same for an action that may only touch an unchanged local copy.
    void emitChecked(SyncActionKind kind, std::string_view path, const ListedItem* item,
                     int64_t recordId, const ComparedRecord& record, std::string_view fromPath = std::string_view()) {
        emit(kind, path, item, recordId, false, fromPath);
        actions_.back().checkUnchanged = true;
        actions_.back().unchangedTime = static_cast<uint64_t>(record.localSyncedDate);
    }

    // Kept only when the input's keepInStep, if any, keeps it.
    void emitInStep(std::string_view path, const ListedItem* item, const ComparedRecord& record, bool folder) {
        emit(SyncActionKind::InStep, path, item, record.id, folder);
        actions_.back().record = &record;
        if (in_.keepInStep && !in_.keepInStep(actions_.back())) actions_.pop_back();
    }

    // A download into a path that must still be free when it runs.
    void emitIntoFree(std::string_view path, const ListedItem* item, int64_t recordId) {
        emit(SyncActionKind::Download, path, item, recordId, false);
        actions_.back().checkUnchanged = true;
    }

    // Whether the path or a folder above it is blocked: the local side there is unknown
    // or no folder of ours (a link could lead out of the group folder).
    bool underBlocked(std::string_view path) const {
        if (blocked_.empty()) return false;
        for (std::string_view p = path; !p.empty(); p = parentOf(p)) {
            if (blocked_.count(p)) return true;
        }
        return false;
    }

    // Of each run of equal entries (sorted), the last.
    template <class Entry, class Same>
    static void keepLast(std::vector<Entry>& entries, Same same) {
        size_t kept = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (kept > 0 && same(entries[kept - 1], entries[i])) {
                entries[kept - 1] = entries[i];
            } else {
                entries[kept++] = entries[i];
            }
        }
        entries.resize(kept);
    }

    // The record of the id still to be decided, or null.
    RecordEntry* recordOf(int64_t id) {
        const auto it = std::lower_bound(records_.begin(), records_.end(), id,
                                         [](const RecordEntry& e, int64_t i) { return e.record->id < i; });
        return it != records_.end() && it->record->id == id && !it->decided ? &*it : nullptr;
    }

    std::vector<LocalEntry>::iterator localAt(std::string_view path) {
        const auto it = std::lower_bound(local_.begin(), local_.end(), path,
                                         [](const LocalEntry& e, std::string_view p) { return e.first < p; });
        return it != local_.end() && it->first == path ? it : local_.end();
    }

    // Moves every local entry and record path at or below `from` to `to`.
    void moveVirtually(std::string_view from, std::string_view to) {
        const auto below = [from](std::string_view path) { return path == from || startsWithFolder(path, from); };
        std::vector<LocalEntry> moved;
        for (const auto& [path, node] : local_) {
            if (!below(path)) continue;
            LocalNode copy = *node;
            copy.path = std::string(to).append(path.substr(from.size()));
            const LocalNode& made = movedLocal_.emplace_back(std::move(copy));
            moved.emplace_back(made.path, &made);
        }
        local_.erase(std::remove_if(local_.begin(), local_.end(), [&](const LocalEntry& e) { return below(e.first); }),
                     local_.end());
        // An entry already at a new path stays.
        moved.erase(std::remove_if(moved.begin(), moved.end(),
                                   [this](const LocalEntry& e) { return localAt(e.first) != local_.end(); }),
                    moved.end());
        std::sort(moved.begin(), moved.end());
        const size_t kept = local_.size();
        local_.insert(local_.end(), moved.begin(), moved.end());
        std::inplace_merge(local_.begin(), local_.begin() + static_cast<std::ptrdiff_t>(kept), local_.end());
        for (RecordEntry& entry : records_) {
            if (!entry.decided && below(entry.path)) {
                entry.path = movedPaths_.emplace_back(std::string(to).append(entry.path.substr(from.size())));
            }
        }
    }

    // The server moved or renamed items since the last sync: their unchanged local
    // copies follow, before anything else is decided on the new paths.
    void planMoves() {
        // Only items with a record can have moved.
        std::vector<size_t> order;
        for (size_t i = 0; i < in_.server.size(); ++i) {
            if (recordOf(in_.server[i]->id)) order.push_back(i);
        }
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const int byPath = in_.serverPaths[a].compare(in_.serverPaths[b]);
            return byPath != 0 ? byPath < 0 : a < b;
        });
        for (size_t i : order) {
            const ListedItem& item = *in_.server[i];
            const std::string_view to = in_.serverPaths[i];
            RecordEntry* rec = recordOf(item.id);
            if (!rec || rec->path == to) continue;
            const std::string from(rec->path);
            if (underBlocked(from)) continue;  // its copy is not seen, not gone
            const auto fromLocal = localAt(from);
            const bool targetFree = localAt(to) == local_.end() && !underBlocked(to);
            if (fromLocal == local_.end()) {
                if (!isFolder(item)) rec->path = to;  // deleted locally: decided at `to`
                continue;
            }
            const LocalNode& node = *fromLocal->second;
            if (isFolder(item)) {
                if (!node.folder || !targetFree || startsWithFolder(to, from)) continue;
                emit(SyncActionKind::MoveLocal, to, &item, item.id, true, from);
                moveVirtually(from, to);
                continue;
            }
            if (node.folder) continue;
            if (localChanged(*rec->record, node)) {
                // Kept where it is as the user's own file; the server's comes down at `to`.
                rec->decided = true;
                continue;
            }
            if (targetFree) {
                emitChecked(SyncActionKind::MoveLocal, to, &item, item.id, *rec->record, from);
                moveVirtually(from, to);
            } else {
                // Someone else's file is at `to`: it is compared with the server's there.
                emitChecked(SyncActionKind::DeleteLocal, from, &item, kMissingId, *rec->record);
                local_.erase(fromLocal);
                rec->decided = true;
            }
        }
    }

    void buildNodes() {
        // Each side sorted by path on its own, then merged into one list of exactly the
        // paths: neither a list of every side's entries nor a copy of one while it sorts. At
        // one path a later entry of a side wins, as in the order listed.
        std::vector<uint32_t> server(in_.server.size());
        std::iota(server.begin(), server.end(), 0u);
        std::sort(server.begin(), server.end(), [this](uint32_t a, uint32_t b) {
            const int order = in_.serverPaths[a].compare(in_.serverPaths[b]);
            return order != 0 ? order < 0 : a < b;
        });
        // Records of listed items attach where the item is (by path: the records' own list
        // is sorted again, no one is looked up by id from here); the others where they were
        // (by id, the order they are taken in). A record listed elsewhere is no node's.
        records_.erase(std::remove_if(records_.begin(), records_.end(),
                                      [](const RecordEntry& e) {
                                          return e.decided || (e.listed && e.serverPath != e.path);
                                      }),
                       records_.end());
        const auto staleBegin = std::partition(records_.begin(), records_.end(),
                                               [](const RecordEntry& e) { return e.listed; });
        const auto byId = [](const RecordEntry& a, const RecordEntry& b) { return a.record->id < b.record->id; };
        std::sort(staleBegin, records_.end(), byId);
        // Ids are unique here: by id within a path is the order they were attached in.
        std::sort(records_.begin(), staleBegin, [&byId](const RecordEntry& a, const RecordEntry& b) {
            return a.path != b.path ? a.path < b.path : byId(a, b);
        });
        const auto attached = records_.begin();
        const size_t attachedCount = static_cast<size_t>(staleBegin - attached);
        const auto serverAt = [this](uint32_t i) { return std::string_view(in_.serverPaths[i]); };
        const auto listedAt = [&](std::string_view path) {
            const auto s = std::lower_bound(server.begin(), server.end(), path,
                                            [&](uint32_t i, std::string_view p) { return serverAt(i) < p; });
            const auto r = std::lower_bound(attached, staleBegin, path,
                                            [](const RecordEntry& a, std::string_view p) { return a.path < p; });
            return (s != server.end() && serverAt(*s) == path) || localAt(path) != local_.end() ||
                   (r != staleBegin && r->path == path);
        };
        // Paths of stale records no side holds now: each gets a node of its own.
        std::vector<std::string_view> unlisted;
        for (auto entry = staleBegin; entry != records_.end(); ++entry) {
            if (!listedAt(entry->path)) unlisted.push_back(entry->path);
        }
        std::sort(unlisted.begin(), unlisted.end());
        unlisted.erase(std::unique(unlisted.begin(), unlisted.end()), unlisted.end());

        // Counted first, then filled: the list is made at its size.
        const auto merge = [&](auto&& take) {
            size_t s = 0, r = 0;
            auto l = local_.begin();
            while (s < server.size() || l != local_.end() || r < attachedCount) {
                // The least of the three sides' next paths.
                std::optional<std::string_view> least;
                const auto offer = [&least](std::string_view p) {
                    if (!least || p < *least) least = p;
                };
                if (s < server.size()) offer(serverAt(server[s]));
                if (l != local_.end()) offer(l->first);
                if (r < attachedCount) offer(attached[r].path);
                const std::string_view path = *least;
                Node node;
                for (; s < server.size() && serverAt(server[s]) == path; ++s) node.server = in_.server[server[s]];
                if (l != local_.end() && l->first == path) node.local = (l++)->second;
                for (; r < attachedCount && attached[r].path == path; ++r) node.record = attached[r].record;
                take(path, node);
            }
        };
        size_t listed = 0;
        merge([&listed](std::string_view, const Node&) { ++listed; });
        nodes_.reserve(listed + unlisted.size());
        merge([this](std::string_view path, const Node& node) { nodes_.emplace_back(path, node); });
        std::vector<uint32_t>().swap(server);
        for (const std::string_view path : unlisted) nodes_.emplace_back(path, Node{});
        std::inplace_merge(nodes_.begin(), nodes_.begin() + static_cast<std::ptrdiff_t>(listed), nodes_.end(),
                           [](const PathNode& a, const PathNode& b) { return a.first < b.first; });
        for (auto entry = staleBegin; entry != records_.end(); ++entry) {
            Node* node = findNode(entry->path, nodes_.size());
            if (node->record) {
                emit(SyncActionKind::ForgetRecord, entry->record->localPath, nullptr, entry->record->id, false);
            } else {
                node->record = entry->record;
            }
        }
        // What follows reads the nodes only.
        decltype(local_)().swap(local_);
        decltype(records_)().swap(records_);
    }

    // The node at the path among the first `count` (sorted) nodes, or null.
    Node* findNode(std::string_view path, size_t count) {
        const auto end = nodes_.begin() + static_cast<std::ptrdiff_t>(count);
        const auto it = std::lower_bound(nodes_.begin(), end, path,
                                         [](const PathNode& node, std::string_view p) { return node.first < p; });
        return it != end && it->first == path ? &it->second : nullptr;
    }

    // The first node after `path` in path order: its subtree's nodes follow from there.
    std::vector<PathNode>::const_iterator after(std::string_view path) const {
        return std::upper_bound(nodes_.begin(), nodes_.end(), path,
                                [](std::string_view p, const PathNode& node) { return p < node.first; });
    }

    // Whether the subtree below `path` can go on the server: nothing in it is new,
    // changed or never synchronised on the server, and nothing of it is left locally.
    bool serverSubtreeDeletable(std::string_view path) {
        if (kept_.count(path)) return false;
        for (auto it = after(path); it != nodes_.end() && startsWithFolder(it->first, path); ++it) {
            if (movedAway(it->first)) continue;  // moved out before the folder goes
            const Node& n = it->second;
            if (n.local || blocked_.count(it->first) || kept_.count(it->first)) return false;
            if (!n.server) continue;
            if (!n.record || (!isFolder(*n.server) && serverChanged(*n.record, *n.server))) return false;
            if (n.record->id != n.server->id) return false;
        }
        return true;
    }

    // Whether the local subtree below `path` holds only unchanged synced copies.
    bool localSubtreeDeletable(std::string_view path) {
        if (blocked_.count(path)) return false;
        for (auto it = after(path); it != nodes_.end() && startsWithFolder(it->first, path); ++it) {
            const Node& n = it->second;
            if (blocked_.count(it->first) || n.server) return false;
            if (!n.local) continue;
            if (!n.record) return false;
            if (!n.local->folder && localChanged(*n.record, *n.local)) return false;
        }
        return true;
    }

    void forgetSubtreeRecords(std::string_view path) {
        for (auto it = after(path); it != nodes_.end() && startsWithFolder(it->first, path); ++it) {
            if (movedAway(it->first)) continue;  // its record follows the item's move
            if (it->second.record) {
                emit(SyncActionKind::ForgetRecord, it->first, nullptr, it->second.record->id, false);
            }
            handled_.insert(it->first);
        }
    }

    // Whether the path lies at or below the old place of an item found moved.
    bool movedAway(std::string_view path) const {
        if (movedAway_.empty()) return false;
        for (std::string_view p = path; !p.empty(); p = parentOf(p)) {
            if (movedAway_.count(p)) return true;
        }
        return false;
    }

    // A file the user left as it was synced: its size and last-write time are the
    // record's.
    static bool sameComparedRecord(const ComparedRecord& record, const LocalNode& local) {
        return !local.folder && static_cast<uint64_t>(record.fsize) == local.size &&
               isSyncedCopy(record, local.lastWriteTime);
    }

    // A file below a folder, as the folder's match sees it.
    struct FileMark {
        std::string_view subpath;
        uint64_t size;
        uint64_t time;
        bool operator==(const FileMark& o) const { return subpath == o.subpath && size == o.size && time == o.time; }
    };

    // The files below a new local folder that holds nothing recorded or listed; empty when
    // it holds something else or no file.
    std::vector<FileMark> newFolderFiles(size_t at) const {
        const std::string_view path = nodes_[at].first;
        std::vector<FileMark> files;
        for (size_t i = at + 1; i < nodes_.size() && startsWithFolder(nodes_[i].first, path); ++i) {
            const Node& n = nodes_[i].second;
            if (n.server || n.record || !n.local || blocked_.count(nodes_[i].first)) return {};
            if (!n.local->folder) {
                files.push_back({nodes_[i].first.substr(path.size() + 1), n.local->size, n.local->lastWriteTime});
            }
        }
        return files;
    }

    // The recorded files below a synced folder gone from its path, whose server items are
    // all there as recorded; empty when anything below it is otherwise.
    std::vector<FileMark> goneFolderFiles(size_t at) const {
        const std::string_view path = nodes_[at].first;
        std::vector<FileMark> files;
        for (size_t i = at + 1; i < nodes_.size() && startsWithFolder(nodes_[i].first, path); ++i) {
            const Node& n = nodes_[i].second;
            if (n.local || !n.server || !n.record || n.record->id != n.server->id || kept_.count(nodes_[i].first) ||
                blocked_.count(nodes_[i].first)) {
                return {};
            }
            if (isFolder(*n.server)) continue;
            const ComparedRecord& r = *n.record;
            if (serverChanged(r, *n.server) || !isSyncedCopy(r, static_cast<uint64_t>(r.localSyncedDate))) return {};
            files.push_back({nodes_[i].first.substr(path.size() + 1), static_cast<uint64_t>(r.fsize),
                             static_cast<uint64_t>(r.localSyncedDate)});
        }
        return files;
    }

    // Marks the nodes at and below the path decided.
    void handleSubtree(std::string_view path) {
        handled_.insert(path);
        for (auto it = after(path); it != nodes_.end() && startsWithFolder(it->first, path); ++it) {
            handled_.insert(it->first);
        }
    }

    void emitServerMove(size_t to, size_t from) {
        const Node& gone = nodes_[from].second;
        emit(SyncActionKind::MoveServer, nodes_[to].first, gone.server, gone.record->id, isFolder(*gone.server),
             nodes_[from].first);
        actions_.back().record = gone.record;
        handleSubtree(nodes_[to].first);
        handleSubtree(nodes_[from].first);
        movedAway_.insert(nodes_[from].first);
    }

    // Moves and renames no watcher saw (made while the engine was stopped): a local item
    // with neither record nor server item that matches exactly one synced item gone from
    // its recorded path, which the server still holds as recorded, is that item moved. A
    // file matches by its size and last-write time, a folder by the files below it (the
    // same names, sizes and times). The server item follows, instead of being deleted
    // and its bytes uploaded as a new item.
    void findUnseenMoves() {
        std::vector<size_t> newFiles, newFolders, goneFiles, goneFolders;
        for (size_t i = 0; i < nodes_.size(); ++i) {
            const auto& [path, n] = nodes_[i];
            if (n.local && !n.server && !n.record) {
                (n.local->folder ? newFolders : newFiles).push_back(i);
            } else if (!n.local && n.server && n.record && n.record->id == n.server->id && !kept_.count(path)) {
                if (isFolder(*n.server)) {
                    goneFolders.push_back(i);
                } else if (!serverChanged(*n.record, *n.server)) {
                    goneFiles.push_back(i);
                }
            }
        }
        if (!newFolders.empty() && !goneFolders.empty()) matchFolders(newFolders, goneFolders);
        if (!newFiles.empty() && !goneFiles.empty()) matchFiles(newFiles, goneFiles);
    }

    void matchFolders(const std::vector<size_t>& newFolders, const std::vector<size_t>& goneFolders) {
        std::vector<std::vector<FileMark>> made(newFolders.size());
        bool any = false;
        for (size_t i = 0; i < newFolders.size(); ++i) {
            if (!underBlocked(nodes_[newFolders[i]].first)) made[i] = newFolderFiles(newFolders[i]);
            any = any || !made[i].empty();
        }
        if (!any) return;
        std::vector<std::vector<FileMark>> gone(goneFolders.size());
        for (size_t j = 0; j < goneFolders.size(); ++j) {
            if (!underBlocked(nodes_[goneFolders[j]].first)) gone[j] = goneFolderFiles(goneFolders[j]);
        }
        // Outer folders first (path order): what lies below a matched pair moves with it.
        for (size_t i = 0; i < newFolders.size(); ++i) {
            if (made[i].empty() || handled_.count(nodes_[newFolders[i]].first)) continue;
            size_t match = goneFolders.size();
            int matches = 0;
            for (size_t j = 0; j < goneFolders.size(); ++j) {
                if (gone[j].empty() || handled_.count(nodes_[goneFolders[j]].first) || gone[j] != made[i]) continue;
                match = j;
                ++matches;
            }
            if (matches != 1) continue;
            bool unique = true;
            for (size_t k = 0; unique && k < newFolders.size(); ++k) {
                unique = k == i || handled_.count(nodes_[newFolders[k]].first) || made[k] != gone[match];
            }
            if (unique) emitServerMove(newFolders[i], goneFolders[match]);
        }
    }

    void matchFiles(const std::vector<size_t>& newFiles, const std::vector<size_t>& goneFiles) {
        std::unordered_multimap<uint64_t, size_t> byTime;  // gone files by recorded time
        for (size_t j : goneFiles) {
            if (!handled_.count(nodes_[j].first) && !underBlocked(nodes_[j].first)) {
                byTime.emplace(static_cast<uint64_t>(nodes_[j].second.record->localSyncedDate), j);
            }
        }
        if (byTime.empty()) return;
        std::vector<std::pair<size_t, size_t>> candidates;  // (new, gone), one per new file
        std::unordered_map<size_t, int> goneMatches;
        for (size_t i : newFiles) {
            const LocalNode& local = *nodes_[i].second.local;
            if (handled_.count(nodes_[i].first) || underBlocked(nodes_[i].first)) continue;
            const auto [first, last] = byTime.equal_range(local.lastWriteTime);
            size_t match = 0;
            int matches = 0;
            for (auto it = first; it != last; ++it) {
                if (!sameComparedRecord(*nodes_[it->second].second.record, local)) continue;
                match = it->second;
                ++matches;
                ++goneMatches[it->second];
            }
            if (matches == 1) candidates.emplace_back(i, match);
        }
        for (const auto& [to, from] : candidates) {
            if (goneMatches[from] == 1) emitServerMove(to, from);
        }
    }

    void decide() {
        // Most paths take one action: sized once, a large tree's list is not held twice
        // while it grows. In-step actions left out take no room: a path all sides hold is
        // left out of the count then (most of them are in step).
        size_t room = nodes_.size();
        if (in_.keepInStep) {
            room -= static_cast<size_t>(std::count_if(nodes_.begin(), nodes_.end(), [](const PathNode& node) {
                return node.second.server && node.second.local && node.second.record;
            }));
        }
        actions_.reserve(actions_.size() + room);
        for (const auto& [path, node] : nodes_) {
            if (handled_.count(path) || underBlocked(path)) continue;
            decideNode(path, node);
        }
    }

    void decideNode(std::string_view path, const Node& n) {
        const ListedItem* s = n.server;
        const LocalNode* l = n.local;
        const ComparedRecord* r = n.record;
        const int64_t rid = r ? r->id : kMissingId;
        const bool sameItem = r && s && r->id == s->id;
        if (s && r && !sameItem) emit(SyncActionKind::ForgetRecord, path, nullptr, rid, false);

        if (s && l && l->folder != isFolder(*s)) {
            // The user replaced the synced item by one of the other kind: when the server
            // still holds it as recorded (a folder: with nothing in it the records do not
            // hold as they are), the user's new item takes its place there.
            if (sameItem && (isFolder(*s) ? serverSubtreeDeletable(path) : !serverChanged(*r, *s))) {
                emit(SyncActionKind::ReplaceServer, path, s, rid, l->folder);
                actions_.back().record = r;
                if (isFolder(*s)) forgetSubtreeRecords(path);
                return;
            }
            emit(SyncActionKind::MoveAsideLocal, path, s, kMissingId, l->folder);
            if (l->folder) forgetSubtreeRecords(path);
            if (isFolder(*s)) {
                emit(SyncActionKind::MakeLocalFolder, path, s, kMissingId, true);
            } else {
                emitIntoFree(path, s, kMissingId);
            }
            return;
        }
        if (s && isFolder(*s)) {
            if (l) {
                if (sameItem) {
                    emitInStep(path, s, *r, true);
                } else {
                    emit(SyncActionKind::RecordFolder, path, s, rid, true);
                }
            } else if (sameItem && serverSubtreeDeletable(path)) {
                emit(SyncActionKind::DeleteServer, path, s, rid, true);
                forgetSubtreeRecords(path);
            } else {
                emit(SyncActionKind::MakeLocalFolder, path, s, sameItem ? rid : kMissingId, true);
            }
            return;
        }
        if (s) {
            const bool sc = !r || serverChanged(*r, *s);
            if (!l) {
                if (sameItem && !sc) {
                    emit(SyncActionKind::DeleteServer, path, s, rid, false);
                } else {
                    emitIntoFree(path, s, sameItem ? rid : kMissingId);
                }
                return;
            }
            if (!r) {
                emit(SyncActionKind::CompareOrKeepBoth, path, s, kMissingId, false);
                return;
            }
            const bool lc = localChanged(*r, *l);
            if (!lc && !sc) {
                emitInStep(path, s, *r, false);
            } else if (!lc) {
                emitChecked(SyncActionKind::Download, path, s, sameItem ? rid : kMissingId, *r);
            } else if (!sc) {
                emit(SyncActionKind::UploadOver, path, s, rid, false);
            } else {
                emit(SyncActionKind::CompareOrKeepBoth, path, s, sameItem ? rid : kMissingId, false);
            }
            return;
        }
        if (!l) {
            if (r) emit(SyncActionKind::ForgetRecord, path, nullptr, rid, false);
            return;
        }
        if (l->folder) {
            if (r && localSubtreeDeletable(path)) {
                emit(SyncActionKind::RemoveLocalFolder, path, nullptr, rid, true);
            } else {
                if (r) emit(SyncActionKind::ForgetRecord, path, nullptr, rid, true);
                emit(SyncActionKind::MakeServerFolder, path, nullptr, kMissingId, true);
            }
            return;
        }
        if (r && !localChanged(*r, *l)) {
            emitChecked(SyncActionKind::DeleteLocal, path, nullptr, rid, *r);
            return;
        }
        if (r) emit(SyncActionKind::ForgetRecord, path, nullptr, rid, false);
        emit(SyncActionKind::UploadNew, path, nullptr, kMissingId, false);
    }

    // Keys and paths view into the input, or into the paths moves made.
    const ReconcileInput& in_;
    std::deque<LocalNode> movedLocal_;
    std::deque<std::string> movedPaths_;
    std::vector<LocalEntry> local_;  // by path
    std::vector<RecordEntry> records_;  // by id, one per id
    std::set<std::string, std::less<>> blocked_;
    std::set<std::string, std::less<>> kept_;
    std::vector<PathNode> nodes_;  // sorted by path, one per path
    std::set<std::string_view> handled_;
    std::set<std::string_view> movedAway_;  // old paths of the items found moved
    std::vector<SyncAction> actions_;
};

}  // namespace

const char* syncActionName(SyncActionKind kind) {
    switch (kind) {
    case SyncActionKind::MoveLocal: return "MoveLocal";
    case SyncActionKind::MoveAsideLocal: return "MoveAsideLocal";
    case SyncActionKind::MakeLocalFolder: return "MakeLocalFolder";
    case SyncActionKind::RecordFolder: return "RecordFolder";
    case SyncActionKind::Download: return "Download";
    case SyncActionKind::CompareOrKeepBoth: return "CompareOrKeepBoth";
    case SyncActionKind::MakeServerFolder: return "MakeServerFolder";
    case SyncActionKind::MoveServer: return "MoveServer";
    case SyncActionKind::ReplaceServer: return "ReplaceServer";
    case SyncActionKind::UploadNew: return "UploadNew";
    case SyncActionKind::UploadOver: return "UploadOver";
    case SyncActionKind::DeleteLocal: return "DeleteLocal";
    case SyncActionKind::RemoveLocalFolder: return "RemoveLocalFolder";
    case SyncActionKind::DeleteServer: return "DeleteServer";
    case SyncActionKind::ForgetRecord: return "ForgetRecord";
    case SyncActionKind::InStep: return "InStep";
    }
    return "Unknown";
}

std::vector<SyncAction> reconcile(const ReconcileInput& input) { return Reconciler(input).run(); }
