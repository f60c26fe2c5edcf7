/*
 * Gathers what the server and the local disk hold for one group and keeps it in a form small
 * enough to hold a large tree whole. The server walk goes breadth first: listServerTree takes
 * folders from a queue, reads each through listAllChildren, filters and trims the items, and hands
 * them on. The local scan recurses depth first and reports what it could not look into.
 * FullSyncSnapshot stores the listed items and builds its id and path indexes at the first lookup,
 * so the bulk of the adding should come before it. Those indexes point into the snapshot's own
 * deque, and path lookups rest on id lookups.
 */
#include "qorworksync/src/sync/discovery.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <unordered_set>

#include "platform/fs/fs.h"
#include "platform/text/text.h"
#include "qorworksync/include/qorworksync/cloud_connection.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/sync/sync_paths.h"

using namespace qorsync;

namespace {

using Id = long long;

// A null pointer means that the caller offers no way to stop.
bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

bool isFolderItem(const CloudFile& item) { return item.ftype == "folder"; }
bool isFileItem(const CloudFile& item) { return item.ftype == "file" || item.ftype == "sharefile"; }

// Whether a listed item enters the picture; logs the ones that do not.
bool acceptItem(const CloudFile& item) {
    // Id 0 stands for the group root, where pathOf ends its climb, so an item with that id could
    // not be told from the root.
    if (item.deleted || item.id == kMissingId || item.id == 0) return false;
    if (!isFolderItem(item) && !isFileItem(item)) return false;
    if (!isValidServerName(item.fname)) {
        SYNC_LOG_ERROR("Invalid name of %lld from server skipped: %s", static_cast<Id>(item.id),
                       qor::format("%zu bytes", item.fname.size()).c_str());
        return false;
    }
    if (isNeverSyncedName(item.fname)) {
        SYNC_LOG_INFO("File %s ignored", item.fname.c_str());
        return false;
    }
    return true;
}

// Drops what the sync never reads of a listed item (its access list, the names and
// pictures of its users): a large tree is held whole.
void dropUnread(CloudFile& item) {
    std::map<std::string, int>().swap(item.user_acl);
    for (CloudUser* user : {&item.creator, &item.modifier}) {
        // Swapping with an empty string gives the buffer back; clear() would normally keep its
        // capacity.
        std::string().swap(user->name);
        std::string().swap(user->avatar);
    }
}

// Appends each folder before what lies below it. False means that this folder itself could not be
// listed, and then nothing has been added to `out`.
bool scanFolder(const std::u16string& folder, const std::string& relative, std::vector<LocalNode>& out,
                std::vector<std::string>* blocked, std::vector<std::string>* temporaries) {
    std::vector<qor::DirEntry> entries;
    if (const uint32_t rc = qor::fileSystem().listDirectory(folder, &entries); rc != qor::winerr::Success) {
        // What it holds is unknown, not gone: nothing below it is decided.
        SYNC_LOG_ERROR("Cannot list %s: %s", qor::u8(folder).c_str(), qor::win32ErrorText(rc).c_str());
        // The group folder has an empty relative path, so its failure is told by the return value
        // alone.
        if (blocked && !relative.empty()) blocked->push_back(relative);
        return false;
    }
    for (const qor::DirEntry& entry : entries) {
        if (!entry.validName) continue;
        const std::string name = qor::u8(entry.name);
        const std::string path = joinRelative(relative, name);
        const qor::FileKind kind = entry.info.kind;
        if (isNeverSyncedName(name) || !isValidServerName(name)) {
            bool cut = false;
            // `cut` is not used here: removeOwnTemporaries works it out again when it decides
            // whether the file is the engine's own.
            if (temporaries && kind == qor::FileKind::Regular && !temporaryTargetOf(name, &cut).empty()) {
                temporaries->push_back(path);
            }
            continue;
        }
        // Tested after the name, so a link with a never-synced name is passed over without
        // blocking its path.
        if (kind == qor::FileKind::Symlink || kind == qor::FileKind::Special) {
            if (blocked) blocked->push_back(path);
            continue;
        }
        const bool isFolder = kind == qor::FileKind::Directory;
        out.push_back({path, isFolder, false, entry.info.lastWriteTime, entry.info.size});
        // A listing fails before it adds anything: the folder is still the last entry.
        if (isFolder && !scanFolder(joinPath(folder, entry.name), path, out, blocked, temporaries)) {
            out.back().unlisted = true;
        }
    }
    // Still true when a folder further down failed: that one carries its own `unlisted` mark, and
    // its parents count as listed.
    return true;
}

}  // namespace

int listAllChildren(CloudConnection& cloud, const std::string& sid, int64_t groupId,
                    int64_t parentId, std::vector<CloudFile>& out, const std::atomic<bool>* stop) {
    // Ids from all pages of this folder, so that an item coming back on a later page is noticed
    // too.
    std::unordered_set<int64_t> seen;
    // One page's buffer for all pages (see listServerTree).
    std::vector<CloudFile> items;
    for (int page = 0; page < kMaxListPages; ++page) {
        if (stopped(stop)) return kSyncGeneralError;
        items.clear();
        // The last possible offset is 19999 * 50 = 999950, well within an int.
        const int rc = cloud.listFiles(sid, groupId, parentId, page * kListPageSize, kListPageSize,
                                       "", "", "", "all", items);
        if (rc != kSyncOk) {
            SYNC_LOG_ERROR("Failed to list folder %lld of group %lld at %d: %s",
                           static_cast<Id>(parentId), static_cast<Id>(groupId), page * kListPageSize,
                           errorMessageUtf8(rc).c_str());
            return rc;
        }
        // A short page does not end the listing, an empty one does: 120 children take four
        // requests, at offsets 0, 50, 100 and 150.
        if (items.empty()) return kSyncOk;
        for (CloudFile& item : items) {
            // Items without an id cannot be told apart, so they are exempt here; acceptItem drops
            // them later.
            if (item.id != kMissingId && !seen.insert(item.id).second) {
                SYNC_LOG_ERROR("Listing of folder %lld repeats item %lld", static_cast<Id>(parentId),
                               static_cast<Id>(item.id));
                // Items appended before a failure stay in `out`, so a caller must not use it as a
                // full listing unless the result is kSyncOk.
                return kSyncServerError;
            }
            out.push_back(std::move(item));
        }
    }
    SYNC_LOG_ERROR("Listing of folder %lld does not end", static_cast<Id>(parentId));
    return kSyncServerError;
}

int listServerTree(CloudConnection& cloud, const std::string& sid, int64_t groupId,
                   std::vector<CloudFile>& out, const std::atomic<bool>* stop,
                   std::vector<int64_t>* holdingSkipped, int64_t rootId) {
    return listServerTree(
        cloud, sid, groupId, [&out](CloudFile&& item) { out.push_back(std::move(item)); }, stop, holdingSkipped,
        rootId);
}

int listServerTree(CloudConnection& cloud, const std::string& sid, int64_t groupId,
                   const std::function<void(CloudFile&&)>& keep, const std::atomic<bool>* stop,
                   std::vector<int64_t>* holdingSkipped, int64_t rootId) {
    // Taken from the front and filled at the back, which is what puts parents before their
    // children.
    std::deque<int64_t> folders{rootId};
    // Holds each folder id ever queued, the root included, so folders that name each other as
    // parents cannot keep the walk going.
    std::unordered_set<int64_t> walked{rootId};
    // One buffer for every folder (and one for every page, in listAllChildren): no
    // folder's list grows anew, moving its items at each step, and fewer large blocks
    // are made and dropped between the items the picture keeps.
    std::vector<CloudFile> children;
    while (!folders.empty()) {
        const int64_t parent = folders.front();
        folders.pop_front();
        children.clear();
        // On failure the items of earlier folders have already gone to `keep`; the caller has to
        // discard them.
        if (const int rc = listAllChildren(cloud, sid, groupId, parent, children, stop)) return rc;
        bool skipped = false;
        for (CloudFile& item : children) {
            if (!acceptItem(item)) {
                // A deleted item does not count as skipped: the folder is reported for live items
                // that the sync leaves out.
                skipped = skipped || !item.deleted;
                continue;
            }
            // The id is read before the item is moved from below. A folder met a second time is
            // still kept, but not walked again.
            if (isFolderItem(item) && walked.insert(item.id).second) folders.push_back(item.id);
            dropUnread(item);
            keep(std::move(item));
        }
        if (skipped && holdingSkipped) holdingSkipped->push_back(parent);
    }
    return kSyncOk;
}

bool scanLocalTree(const std::u16string& groupFolder, std::vector<LocalNode>& out,
                   std::vector<std::string>* blocked, std::vector<std::string>* temporaries) {
    return scanFolder(groupFolder, std::string(), out, blocked, temporaries);
}

namespace {

// Upper-case digits are refused, because HashText::str writes lower case and could not give the
// original text back.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Whether `text` is 40 lower-case hexadecimal digits, with their bytes into `bytes`.
bool packSha1(std::string_view text, std::array<uint8_t, 20>* bytes) {
    // On failure `bytes` may be partly written, so callers go by the result. The pair "a3" becomes
    // 10 << 4 | 3 = 163.
    if (text.size() != 40) return false;
    for (size_t i = 0; i < 20; ++i) {
        const int high = hexValue(text[2 * i]), low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        (*bytes)[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace

namespace {

// The empty text must stay at index 0, the value a default WordText starts with.
constexpr std::string_view kWords[] = {"", "file", "folder", "sharefile"};

}  // namespace

void WordText::assign(std::string_view text) {
    other_ = RareText();
    for (uint8_t i = 0; i < std::size(kWords); ++i) {
        if (text == kWords[i]) {
            word_ = i;
            return;
        }
    }
    other_ = RareText(text);
}

std::string_view WordText::view() const { return other_ ? std::string_view(*other_) : kWords[word_]; }

void HashText::assign(std::string_view text) {
    // Exactly one form is in use afterwards: the bytes, the text, or neither for an empty text,
    // which is what empty() tests.
    packed_ = packSha1(text, &bytes_);
    text_ = !packed_ && !text.empty() ? RareText(text) : RareText();
}

std::string HashText::str() const {
    if (text_) return *text_;
    if (!packed_) return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string text(40, '0');
    for (size_t i = 0; i < 20; ++i) {
        // The high half comes first, undoing packSha1: 163 gives 'a' (10), then '3'.
        text[2 * i] = kDigits[bytes_[i] >> 4];
        text[2 * i + 1] = kDigits[bytes_[i] & 15];
    }
    return text;
}

bool HashText::operator==(std::string_view text) const {
    if (text_) return *text_ == text;
    if (!packed_) return text.empty();
    std::array<uint8_t, 20> bytes;
    return packSha1(text, &bytes) && bytes == bytes_;
}

bool HashText::operator==(const HashText& other) const {
    // Whatever can be packed is packed, so two hashes held in different forms cannot be the same
    // text.
    if (packed_ != other.packed_) return false;
    // Compared only when packed, since bytes_ may hold leftovers from an earlier value.
    if (packed_) return bytes_ == other.bytes_;
    return text_ ? other.text_ && *text_ == *other.text_ : !other.text_;
}

ComparedRecord::ComparedRecord(const SyncedFile& row)
    : id(row.id),
      fileId(row.fileId),
      parentId(row.parentId),
      fsize(row.fsize),
      localSyncedDate(row.localSyncedDate),
      localSyncedStatus(row.localSyncedStatus),
      folder(row.ftype == "folder"),
      fsha(row.fsha),
      localPath(row.localPath) {
    // Runs in the body because it compares the name with localPath, which must be set by then.
    setName(row.fname);
}

std::string_view ComparedRecord::name() const {
    // The view points into this record and ends with a change to the string behind it. While
    // otherName_ is null, changing localPath changes the name as well.
    return otherName_ ? std::string_view(*otherName_) : fileNameOf(localPath);
}

void ComparedRecord::setName(std::string_view name) {
    // For localPath "docs/a.txt" the name "a.txt" stores nothing, while "b.txt" is held on its
    // own.
    otherName_ = name == fileNameOf(localPath) ? RareText() : RareText(name);
}

bool ComparedRecord::operator==(const ComparedRecord& other) const {
    return id == other.id && fileId == other.fileId && parentId == other.parentId && fsize == other.fsize &&
           localSyncedDate == other.localSyncedDate && localSyncedStatus == other.localSyncedStatus &&
           folder == other.folder && name() == other.name() && fsha == other.fsha && localPath == other.localPath;
}

ListedItem::ListedItem(CloudFile&& item)
    : id(item.id),
      fileid(item.fileid),
      groupid(item.groupid),
      parentid(item.parentid),
      fsize(item.fsize),
      ctime(item.ctime),
      mtime(item.mtime),
      creatorId(item.creator.id),
      modifierId(item.modifier.id),
      store(item.store),
      fver(item.fver),
      deleted(item.deleted),
      fname(std::move(item.fname)),
      ftype(item.ftype),
      fsha(item.fsha),
      storeid(item.storeid),
      secure_guid(item.secure_guid) {}

// Fields that ListedItem does not hold, such as the access list and the users' names and pictures,
// come back as CloudFile's defaults.
CloudFile ListedItem::cloudFile() const {
    CloudFile item;
    item.id = id;
    item.fileid = fileid;
    item.groupid = groupid;
    item.parentid = parentid;
    item.fname = fname;
    item.fsize = fsize;
    item.ftype = ftype.str();
    item.ctime = ctime;
    item.mtime = mtime;
    item.store = store;
    item.fver = fver;
    item.fsha = fsha.str();
    item.storeid = storeid.str();
    item.deleted = deleted;
    item.secure_guid = secure_guid.str();
    item.creator.id = creatorId;
    item.modifier.id = modifierId;
    return item;
}

ListedItem* FullSyncSnapshot::add(CloudFile item) {
    // Adding at the end of a deque leaves the existing elements where they are, so pointers handed
    // out earlier stay valid.
    ListedItem* stored = &serverFiles.emplace_back(std::move(item));
    if (idsSorted_) {
        addedById_[stored->id] = stored;
    } else {
        byId_.push_back(stored);
    }
    if (pathsIndexed_) {
        // Just the new item's path is indexed, not those of items below it that were added
        // earlier; from here on, parents must be added before their children.
        const std::string path = pathOf(stored->id);
        if (!path.empty()) serverByPath_[path] = stored;
    }
    return stored;
}

// Const, yet it changes the mutable index: a first lookup writes, so threads sharing a snapshot
// need their own locking.
void FullSyncSnapshot::sortIds() const {
    if (idsSorted_) return;
    // Stable: of the items of one id, the one added last ends its run and is kept.
    std::stable_sort(byId_.begin(), byId_.end(), [](const ListedItem* a, const ListedItem* b) { return a->id < b->id; });
    size_t kept = 0;
    for (size_t i = 0; i < byId_.size(); ++i) {
        if (kept > 0 && byId_[kept - 1]->id == byId_[i]->id) {
            // Ids 3, 5, 5, 9 shrink to 3, 5, 9, with the second 5 overwriting the first in its
            // slot.
            byId_[kept - 1] = byId_[i];
        } else {
            byId_[kept++] = byId_[i];
        }
    }
    byId_.resize(kept);
    byId_.shrink_to_fit();
    idsSorted_ = true;
}

void FullSyncSnapshot::indexPaths() const {
    if (pathsIndexed_) return;
    for (const ListedItem& item : serverFiles) {
        // For items sharing an id, pathOf answers for the one added last, which also writes the
        // entry last as the deque is read in order.
        const std::string path = pathOf(item.id);
        if (!path.empty()) serverByPath_[path] = &item;
    }
    pathsIndexed_ = true;
}

// Climbs from the item to the root, then joins the names in reverse: "a.txt" with parent "docs"
// under id 0 gives "docs/a.txt". Id 0 itself gives an empty path.
std::string FullSyncSnapshot::pathOf(int64_t id) const {
    std::vector<const std::string*> names;
    int64_t current = id;
    // A parent chain longer than the number of items is a cycle.
    while (current != 0) {
        const ListedItem* found = findById(current);
        if (!found || names.size() > byId_.size() + addedById_.size()) return std::string();
        const ListedItem& item = *found;
        if (!isValidServerName(item.fname) || isNeverSyncedName(item.fname)) return std::string();
        // The item asked for may be a file, but everything above it must be a folder.
        if (!names.empty() && item.ftype != "folder") return std::string();
        names.push_back(&item.fname);
        current = item.parentid;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path = joinRelative(path, **it);
    return path;
}

const ListedItem* FullSyncSnapshot::findByPath(const std::string& path) const {
    indexPaths();
    const auto it = serverByPath_.find(path);
    return it == serverByPath_.end() ? nullptr : it->second;
}

ListedItem* FullSyncSnapshot::findById(int64_t id) const {
    sortIds();
    // Looked up first, so an item added after the sort takes the place of a sorted one with the
    // same id.
    if (const auto added = addedById_.find(id); added != addedById_.end()) return added->second;
    const auto it = std::lower_bound(byId_.begin(), byId_.end(), id,
                                     [](const ListedItem* item, int64_t i) { return item->id < i; });
    return it != byId_.end() && (*it)->id == id ? *it : nullptr;
}
