#pragma once
// Discovery: what each side holds before a full sync. The server side is the group's
// whole tree, listed page by page; the local side is a scan of the group folder; both
// end up in a FullSyncSnapshot together with the folder's records.
//
// A listing is all or nothing: a page that fails, is cut short or lacks "files", or a
// folder that pages on without end, fails the whole listing, so that nothing is ever
// taken for "deleted on the server" from a partial picture.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qorworksync/include/qorworksync/cloud_records.h"
#include "qorworksync/src/db/synced_file.h"

namespace qorsync {
class CloudConnection;
}

// Page size of a listing, and the most pages one folder may take.
constexpr int kListPageSize = 50;
constexpr int kMaxListPages = 20000;

// Appends every child of one server folder, page by page (offset 0, 50, ...) until a
// page adds nothing. Returns 0, or the failing page's result: kSyncServerError when
// a folder pages on past kMaxListPages or repeats an item (a server ignoring the
// offset). `stop`, when set, ends it with kSyncGeneralError.
[[nodiscard]] int listAllChildren(qorsync::CloudConnection& cloud, const std::string& sid, int64_t groupId,
                    int64_t parentId, std::vector<qorsync::CloudFile>& out,
                    const std::atomic<bool>* stop = nullptr);
// The group's whole tree from its root (id 0), parents before children. Items marked
// deleted are left out; folders are walked. The first failure ends it with its result.
// `holdingSkipped`, when set, gets the ids of the folders (0: the root) that hold a
// live item left out of `out` (a never-synced or invalid name, an unknown type).
// `rootId` lists the tree below that folder instead (the folder itself not included).
// Each kept item holds what the sync reads of it: its access list and the names and
// pictures of its creator and modifier are dropped (their ids stay).
[[nodiscard]] int listServerTree(qorsync::CloudConnection& cloud, const std::string& sid, int64_t groupId,
                   std::vector<qorsync::CloudFile>& out, const std::atomic<bool>* stop = nullptr,
                   std::vector<int64_t>* holdingSkipped = nullptr, int64_t rootId = 0);
// The same, handing each item to `keep` as it is listed instead of gathering them.
[[nodiscard]] int listServerTree(qorsync::CloudConnection& cloud, const std::string& sid, int64_t groupId,
                   const std::function<void(qorsync::CloudFile&&)>& keep, const std::atomic<bool>* stop = nullptr,
                   std::vector<int64_t>* holdingSkipped = nullptr, int64_t rootId = 0);

// One local file or folder below a group folder.
struct LocalNode {
    std::string path;  // relative, UTF-8, '/'-joined
    bool folder = false;
    bool unlisted = false;  // a folder that could not be listed: what it holds is unknown
    uint64_t lastWriteTime = 0;  // FILETIME
    uint64_t size = 0;
};

// Scans the group folder: everything synchronisable below it, parents before
// children. Left out (and not walked): the engine's own folder, never-synced and
// temporary names, names that are not UTF-8 or cannot be a server name. Links, FIFOs,
// sockets and devices are left out as well, but their paths go to `blocked`, so that
// nothing from the server is written over them; so do folders that cannot be listed
// (marked `unlisted`: an entry whose status cannot be read fails its folder's listing).
// Files named as the engine names its temporary files go to `temporaries`.
// Returns false when the group folder itself cannot be listed.
[[nodiscard]] bool scanLocalTree(const std::u16string& groupFolder, std::vector<LocalNode>& out,
                   std::vector<std::string>* blocked = nullptr,
                   std::vector<std::string>* temporaries = nullptr);

class SyncController;

// A text that is nearly always absent, held behind one pointer and copied as a value.
class RareText {
public:
    RareText() = default;
    explicit RareText(std::string_view text) : text_(std::make_unique<std::string>(text)) {}
    RareText(const RareText& other) { *this = other; }
    RareText(RareText&&) noexcept = default;
    RareText& operator=(const RareText& other) {
        if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        return *this;
    }
    RareText& operator=(RareText&&) noexcept = default;

    explicit operator bool() const { return text_ != nullptr; }
    const std::string& operator*() const { return *text_; }

private:
    std::unique_ptr<std::string> text_;
};

// A hash as the service writes it: held in 20 bytes when it is a SHA-1 in lower-case
// hexadecimal (every file's hash and store id), otherwise as the text it is. Compares
// equal to exactly the text it was made of.
class HashText {
public:
    HashText() = default;
    HashText(std::string_view text) { assign(text); }  // NOLINT: stands where a string did
    HashText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }

    std::string str() const;
    bool empty() const { return !packed_ && !text_; }
    bool operator==(std::string_view text) const;
    bool operator!=(std::string_view text) const { return !(*this == text); }
    bool operator==(const HashText& other) const;
    bool operator!=(const HashText& other) const { return !(*this == other); }
    friend bool operator==(std::string_view text, const HashText& hash) { return hash == text; }
    friend bool operator!=(std::string_view text, const HashText& hash) { return !(hash == text); }

private:
    void assign(std::string_view text);

    std::array<uint8_t, 20> bytes_{};
    bool packed_ = false;
    RareText text_;  // any other text but the empty one
};

// A text of a listed item that is nearly always empty or one of a few words (a type,
// no secure document): those held as an index, any other one on the heap. Compares equal
// to exactly its text.
class WordText {
public:
    WordText() = default;
    WordText(std::string_view text) { assign(text); }  // NOLINT: stands where a string did
    WordText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }

    std::string_view view() const;
    std::string str() const { return std::string(view()); }
    bool operator==(std::string_view text) const { return view() == text; }
    bool operator!=(std::string_view text) const { return view() != text; }
    friend bool operator==(std::string_view text, const WordText& word) { return word == text; }
    friend bool operator!=(std::string_view text, const WordText& word) { return word != text; }

private:
    void assign(std::string_view text);

    RareText other_;
    uint8_t word_ = 0;  // the known word's index, when other_ is null
};

// A record as a full sync compares it: its sync columns and what says which item and
// version its copy is, a third of a SyncedFile's size. What else a step needs of the
// record it reads from the database when it runs.
struct ComparedRecord {
    ComparedRecord() = default;
    explicit ComparedRecord(const SyncedFile& row);
    bool operator==(const ComparedRecord& other) const;

    // The item's name (fname): the last part of localPath, as it nearly always is, or
    // another one held on its own.
    std::string_view name() const;
    void setName(std::string_view name);

    int64_t id = 0;
    int64_t fileId = 0;
    int64_t parentId = 0;
    int64_t fsize = 0;
    int64_t localSyncedDate = 0;
    int localSyncedStatus = kSyncedComplete;
    bool folder = false;
    HashText fsha;
    std::string localPath;  // set before the name

private:
    RareText otherName_;
};

// A listed server item as a full sync holds it: what the sync reads of a CloudFile, the
// users by id only and no access list. A large tree's listing is held whole until its
// sync ends, and a CloudFile is nearly twice the size.
struct ListedItem {
    ListedItem() = default;
    explicit ListedItem(qorsync::CloudFile&& item);
    // The item as the transfers and the records take it.
    qorsync::CloudFile cloudFile() const;

    int64_t id = qorsync::kMissingId;
    int64_t fileid = qorsync::kMissingId;
    int64_t groupid = 0;
    int64_t parentid = qorsync::kMissingId;
    int64_t fsize = 0;
    int64_t ctime = 0;
    int64_t mtime = 0;
    int64_t creatorId = 0;
    int64_t modifierId = 0;
    int store = 0;
    int fver = 0;
    bool deleted = false;
    std::string fname;
    WordText ftype;
    HashText fsha;
    HashText storeid;
    WordText secure_guid;
};

// The picture one full sync works on.
class FullSyncSnapshot {
public:
    explicit FullSyncSnapshot(SyncController* controller) : controller(controller) {}

    // Takes the item; indexes it by id and, once the paths are indexed, by its path.
    ListedItem* add(qorsync::CloudFile item);
    // The item's relative path: the names from the top-most folder down to the item.
    // Empty when the chain of parents does not reach the group root (id 0) through
    // listed folders, when a name on it is no valid single component or is never
    // synchronised, or for an unknown id. An empty path is never the group folder.
    std::string pathOf(int64_t id) const;
    // The item at the path (a later item with the same path wins). The paths are
    // indexed at the first lookup: most syncs never look one up.
    const ListedItem* findByPath(const std::string& path) const;
    ListedItem* findById(int64_t id) const;

    SyncController* controller;
    std::vector<LocalNode> localFiles;
    std::vector<std::string> blockedLocalPaths;
    std::vector<ComparedRecord> rows;
    std::deque<ListedItem> serverFiles;  // a deque: the indexes point into it

private:
    void indexPaths() const;
    // The items added before the first lookup by id are sorted by it then.
    void sortIds() const;

    // By id, a later item of an id counting: the listing in a sorted list of pointers (a
    // fraction of a map's size), what is added after the first lookup in a map.
    mutable std::vector<ListedItem*> byId_;
    mutable bool idsSorted_ = false;
    std::unordered_map<int64_t, ListedItem*> addedById_;

    mutable bool pathsIndexed_ = false;
    mutable std::unordered_map<std::string, const ListedItem*> serverByPath_;
};
