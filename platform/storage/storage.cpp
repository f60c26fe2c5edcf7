/*
 * Implements compound-file storages and streams as a tree of nodes in memory. Opening a root
 * parses its backing into such a tree, and the objects opened from it hold pointers to nodes and
 * share one Document. Edits change the nodes and mark the document dirty; the backing changes when
 * the root writes the whole tree, on Commit or, in direct mode, also when it is destroyed. A
 * transacted storage edits a clone, which Commit copies back to the node it came from. Once the
 * root is gone the document is closed, and interface calls that would touch the tree return
 * STG_E_REVERTED.
 */
#include "platform/storage/storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/com/object.h"
#include "platform/storage/cfb.h"
#include "platform/text/text.h"

namespace qor {
namespace {

using cfb::Node;
using cfb::NodePtr;

// Mode for the elements that copying creates or opens; checkElementMode accepts no other sharing
// than exclusive.
constexpr uint32_t kElementMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
// Commit accepts these flags but does not act on them; another bit gives STG_E_INVALIDFLAG.
constexpr uint32_t kValidCommitFlags =
    STGC_OVERWRITE | STGC_ONLYIFCURRENT | STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE | STGC_CONSOLIDATE;
// Largest count handed to one Read/Write/ReadAt/WriteAt call.
constexpr uint32_t kChunk = 1u << 20;

// Runs f, turning allocation failures into an HRESULT.
template <class F>
HRESULT guarded(F f) {
    // Interface methods report by HRESULT, so running out of memory and asking a container for
    // more than it can hold come back as one code. Other exceptions pass through.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    } catch (const std::length_error&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
}

// The low two bits are a number, not flags: STGM_READ is 0, STGM_WRITE 1 and STGM_READWRITE 2.
// Reading cannot be tested as a bit, so each function compares with the one value it rules out.
// The value 3 passes both and is refused by validModeBits.
bool canRead(uint32_t mode) { return (mode & 3) != STGM_WRITE; }
bool canWrite(uint32_t mode) { return (mode & 3) != STGM_READ; }

bool validModeBits(uint32_t mode) {
    constexpr uint32_t known = 0x3 | 0x70 | STGM_TRANSACTED | STGM_PRIORITY | STGM_NOSCRATCH | STGM_NOSNAPSHOT |
                               STGM_SIMPLE | STGM_DIRECT_SWMR | STGM_CREATE | STGM_CONVERT | STGM_DELETEONRELEASE;
    // The share mode is a field as well, running from 0 to STGM_SHARE_DENY_NONE, which is 0x40;
    // 0x50 lies inside the mask but is refused.
    const uint32_t share = mode & 0x70;
    return (mode & ~known) == 0 && (mode & 3) != 3 && share <= STGM_SHARE_DENY_NONE;
}

// Creating needs a writable parent even when the new element is opened for reading, because the
// parent's list of children changes. Opening for reading works under a read-only parent. Bad flags
// are reported before missing access.
HRESULT checkElementMode(uint32_t mode, bool creating, uint32_t parentMode) {
    if (!validModeBits(mode) || (mode & 0x70) != STGM_SHARE_EXCLUSIVE ||
        (mode & (STGM_CONVERT | STGM_DELETEONRELEASE | STGM_PRIORITY | STGM_SIMPLE)) ||
        (!creating && (mode & STGM_CREATE)))
        return STG_E_INVALIDFLAG;
    if ((creating || canWrite(mode)) && !canWrite(parentMode)) return STG_E_ACCESSDENIED;
    return S_OK;
}

// A root is freer than an element: it may use the other share modes, STGM_PRIORITY and
// STGM_SIMPLE. A new root must be writable, since its empty tree is written to the backing at
// once.
HRESULT checkRootMode(uint32_t mode, bool creating) {
    if (!validModeBits(mode) || (mode & (STGM_CONVERT | STGM_DELETEONRELEASE)) || (creating && !canWrite(mode)) ||
        (!creating && (mode & STGM_CREATE)))
        return STG_E_INVALIDFLAG;
    return S_OK;
}

// Replaces dst's contents by a deep copy of src's.
void assignContents(Node& dst, const Node& src) {
    // Cloned before dst is touched, so running out of memory here leaves dst as it was. Objects
    // opened earlier on dst's children keep their old nodes, which no longer belong to the tree.
    NodePtr copy = cloneTree(src);
    dst.children = std::move(copy->children);
    dst.data = std::move(copy->data);
    dst.source = std::move(copy->source);
    dst.sourceSize = copy->sourceSize;
    dst.clsid = src.clsid;
    dst.stateBits = src.stateBits;
    dst.ctime = src.ctime;
    dst.mtime = src.mtime;
}

// A node does not know its own name, so the caller passes the one it was found or opened under.
// Copying the name can throw, which is why callers run this inside guarded.
STATSTG statOf(const Node& node, const std::u16string& name, uint32_t mode, uint32_t flags) {
    STATSTG st;
    if (!(flags & STATFLAG_NONAME)) st.pwcsName = name;
    st.type = node.isStorage ? STGTY_STORAGE : STGTY_STREAM;
    st.cbSize = node.isStorage ? 0 : node.size();
    st.mtime = node.mtime;
    st.ctime = node.ctime;
    st.grfMode = mode;
    st.clsid = node.clsid;
    st.grfStateBits = node.stateBits;
    return st;
}

HRESULT writeAll(ISequentialStream* stream, const Node& node) {
    return cfb::forEachPiece(node, [stream](const uint8_t* data, size_t size) {
        for (size_t done = 0; done < size;) {
            // Write takes a 32-bit count, so a piece is cut up: 2.5 MiB goes out as 1 MiB, 1 MiB
            // and 512 KiB. A short count is an error here even when Write reports success.
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(kChunk, size - done));
            uint32_t written = 0;
            HRESULT hr = stream->Write(data + done, n, &written);
            if (FAILED(hr)) return hr;
            if (written != n) return STG_E_WRITEFAULT;
            done += n;
        }
        return S_OK;
    });
}

// State shared by a root storage and everything opened from it.
struct Document {
    ComPtr<ILockBytes> backing;  // null for a free-standing memory stream
    NodePtr root;                // the tree the root storage works on
    // True for a root opened without STGM_TRANSACTED. Destroying such a root saves pending
    // changes, while a transacted root drops what was not committed.
    bool directRoot = false;
    bool writable = false;
    // Set when the root storage is destroyed. A free-standing memory stream has no root, so its
    // document stays open.
    bool closed = false;
    // Tells the root that there may be something to save. Edits in a transacted child set it even
    // before that child commits, and Revert leaves it set; the price is a rewrite of an unchanged
    // tree.
    bool dirty = false;

    HRESULT write() {
        // Without a backing, or with a read-only one, there is nothing to save, and that counts as
        // success.
        if (!backing || !writable) return S_OK;
        uint64_t end = 0;
        HRESULT hr = cfb::serialize(*root, 0, [&](uint64_t at, const uint8_t* data, size_t size) {
            for (size_t done = 0; done < size;) {
                uint32_t n = static_cast<uint32_t>(std::min<size_t>(kChunk, size - done));
                uint32_t written = 0;
                HRESULT hr = backing->WriteAt(at + done, data + done, n, &written);
                if (SUCCEEDED(hr) && written != n) hr = STG_E_WRITEFAULT;
                if (FAILED(hr)) return hr;
                done += n;
            }
            // The highest byte written, whatever order the pieces come in. SetSize then cuts off
            // what a longer earlier version left: if the old file had 9216 bytes and the new
            // pieces end at 7168, the last 2048 go.
            end = std::max(end, at + size);
            return S_OK;
        });
        if (SUCCEEDED(hr)) hr = backing->SetSize(end);
        if (SUCCEEDED(hr)) hr = backing->Flush();
        // Cleared last, so that after a failed write, resize or flush the next Commit tries again.
        if (SUCCEEDED(hr)) dirty = false;
        return hr;
    }
};
using DocPtr = std::shared_ptr<Document>;

// A position over a node. Clones and other opens of the same element share the node and see each
// other's writes, but move separately. Holding the node keeps its bytes alive even after the
// element is destroyed or replaced in its storage; writes then no longer reach the tree.
class StreamImpl : public ComObject<IStream> {
public:
    StreamImpl(DocPtr doc, NodePtr node, std::u16string name, uint32_t mode, uint64_t position = 0)
        : doc_(std::move(doc)), node_(std::move(node)), name_(std::move(name)), mode_(mode), pos_(position) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return answer(iid, out, {IID_ISequentialStream, IID_IStream});
    }

    HRESULT Read(void* pv, uint32_t cb, uint32_t* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (doc_->closed) return STG_E_REVERTED;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        if (!canRead(mode_)) return STG_E_ACCESSDENIED;
        // Must come before data is used: after takeSource the vector is empty and the bytes are
        // still with the source.
        if (HRESULT hr = settled(); FAILED(hr)) return hr;
        const ByteBuffer& data = node_->data;
        // Seek may have put the position past the end; reading there gives 0 bytes and S_OK.
        uint32_t n = pos_ < data.size() ? static_cast<uint32_t>(std::min<uint64_t>(cb, data.size() - pos_)) : 0;
        if (n) std::memcpy(pv, data.data() + pos_, n);
        pos_ += n;
        if (pcbRead) *pcbRead = n;
        return S_OK;
    }

    HRESULT Write(const void* pv, uint32_t cb, uint32_t* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (doc_->closed) return STG_E_REVERTED;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        if (!canWrite(mode_)) return STG_E_ACCESSDENIED;
        if (cb == 0) return S_OK;
        if (HRESULT hr = settled(); FAILED(hr)) return hr;
        ByteBuffer& data = node_->data;
        // Written as a subtraction so that pos_ + cb cannot wrap.
        if (pos_ > data.max_size() - cb) return STG_E_MEDIUMFULL;
        return guarded([&] {
            // Bytes past the end are appended rather than zeroed first and
            // then overwritten: a stream is mostly built by writes at its end.
            const uint8_t* bytes = static_cast<const uint8_t*>(pv);
            // A position past the end first fills the gap with zeros. After this line pos_ is at
            // most the size, which the subtraction below needs.
            if (pos_ > data.size()) data.resize(pos_);
            // The part that falls on existing bytes. With 10 bytes, position 8 and cb 5, over is
            // 2: two bytes are overwritten, three appended, and the size becomes 13.
            const size_t over = static_cast<size_t>(std::min<uint64_t>(cb, data.size() - pos_));
            if (over != 0) std::memcpy(data.data() + pos_, bytes, over);  // an empty vector's data() may be null
            data.insert(data.end(), bytes + over, bytes + cb);
            pos_ += cb;
            doc_->dirty = true;
            if (pcbWritten) *pcbWritten = cb;
            return S_OK;
        });
    }

    HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPosition) override {
        if (doc_->closed) return STG_E_REVERTED;
        uint64_t base;
        switch (origin) {
        case STREAM_SEEK_SET:
            base = 0;
            break;
        case STREAM_SEEK_CUR:
            base = pos_;
            break;
        case STREAM_SEEK_END:
            // Asked of the node and not of data, which takeSource leaves empty.
            base = node_->size();
            break;
        default:
            return STG_E_INVALIDFUNCTION;
        }
        uint64_t target;
        if (move < 0) {
            // Negated as an unsigned number, because -INT64_MIN does not fit an int64_t. From base
            // 10, a move of -4 gives 6, and -11 is refused as lying before the start.
            uint64_t back = 0 - static_cast<uint64_t>(move);
            if (back > base) return STG_E_INVALIDFUNCTION;
            target = base - back;
        } else {
            target = base + static_cast<uint64_t>(move);
            // The first test catches a sum that wrapped, the second keeps the position within a
            // signed 64-bit value. Going past the end of the stream is allowed and changes no
            // size; a later write does.
            if (target < base || target > static_cast<uint64_t>(INT64_MAX)) return STG_E_INVALIDFUNCTION;
        }
        pos_ = target;
        if (newPosition) *newPosition = pos_;
        return S_OK;
    }

    HRESULT SetSize(uint64_t size) override {
        if (doc_->closed) return STG_E_REVERTED;
        if (!canWrite(mode_)) return STG_E_ACCESSDENIED;
        // Checked here because resize would throw length_error, which guarded reports as lack of
        // memory rather than a full medium.
        if (size > node_->data.max_size()) return STG_E_MEDIUMFULL;
        if (HRESULT hr = settled(); FAILED(hr)) return hr;
        return guarded([&] {
            // Growing adds zeros. The position stays where it is, even if shrinking leaves it past
            // the end.
            node_->data.resize(size);
            doc_->dirty = true;
            return S_OK;
        });
    }

    HRESULT CopyTo(IStream* target, uint64_t cb, uint64_t* pcbRead, uint64_t* pcbWritten) override {
        if (pcbRead) *pcbRead = 0;
        if (pcbWritten) *pcbWritten = 0;
        if (doc_->closed) return STG_E_REVERTED;
        if (!target) return STG_E_INVALIDPOINTER;
        if (!canRead(mode_)) return STG_E_ACCESSDENIED;
        if (HRESULT hr = settled(); FAILED(hr)) return hr;
        return guarded([&] {
            std::vector<uint8_t> buffer;
            uint64_t read = 0, written = 0;
            HRESULT hr = S_OK;
            // The size is read again in each round, since the target may be writing to this same
            // node.
            while (read < cb && pos_ < node_->data.size()) {
                uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({kChunk, cb - read, node_->data.size() - pos_}));
                // Copied out first: the target may be this very stream.
                buffer.assign(node_->data.begin() + pos_, node_->data.begin() + pos_ + n);
                // Advanced before the write, so bytes taken from here count as read even when the
                // target fails to accept them. Read and written may therefore differ, and both are
                // reported on failure too.
                pos_ += n;
                read += n;
                uint32_t w = 0;
                hr = target->Write(buffer.data(), n, &w);
                written += w;
                if (FAILED(hr) || w < n) break;
            }
            if (pcbRead) *pcbRead = read;
            if (pcbWritten) *pcbWritten = written;
            // A target that takes fewer bytes but reports success still makes the copy fail.
            return SUCCEEDED(hr) && written < read ? STG_E_MEDIUMFULL : hr;
        });
    }

    // Writes go straight to the node, so a stream has nothing to publish. Getting the bytes to the
    // backing is up to the root, after a Commit by each transacted storage in between.
    HRESULT Commit(uint32_t flags) override {
        if (flags & ~kValidCommitFlags) return STG_E_INVALIDFLAG;
        return doc_->closed ? STG_E_REVERTED : S_OK;
    }

    HRESULT Revert() override { return doc_->closed ? STG_E_REVERTED : S_OK; }
    HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }

    HRESULT Stat(STATSTG* st, uint32_t flags) override {
        if (!st) return STG_E_INVALIDPOINTER;
        if (doc_->closed) return STG_E_REVERTED;
        return guarded([&] {
            *st = statOf(*node_, name_, mode_, flags);
            return S_OK;
        });
    }

    HRESULT Clone(IStream** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        if (doc_->closed) return STG_E_REVERTED;
        return guarded([&] {
            *out = new StreamImpl(doc_, node_, name_, mode_, pos_);
            return S_OK;
        });
    }

    // Makes the stream hold the bytes of `source`, its own clone, without a copy.
    void takeSource(ComPtr<IStream> source, uint64_t size) {
        // Called right after the stream is created. The node holds the clone until settled fetches
        // the bytes, so size must be the length of what the clone delivers.
        node_->data.clear();
        node_->source = std::move(source);
        node_->sourceSize = size;
        doc_->dirty = true;
    }

private:
    // A stream still held by its source gets its own bytes before they are used.
    HRESULT settled() { return node_->source ? guarded([&] { return cfb::settle(*node_); }) : S_OK; }

    DocPtr doc_;
    NodePtr node_;
    // The name given when the stream was opened; renaming the element later does not change it.
    std::u16string name_;
    uint32_t mode_;
    uint64_t pos_;
};

// Walks a list taken when EnumElements was called, so later changes to the storage do not show and
// closing the document does not matter. Clones share the list, which is constant, but keep their
// own place in it.
class EnumImpl : public ComObject<IEnumSTATSTG> {
public:
    EnumImpl(std::shared_ptr<const std::vector<STATSTG>> items, size_t next) : items_(std::move(items)), next_(next) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return answer(iid, out, {IID_IEnumSTATSTG});
    }

    HRESULT Next(uint32_t celt, STATSTG* rgelt, uint32_t* fetched) override {
        if (fetched) *fetched = 0;
        if (!rgelt && celt) return STG_E_INVALIDPOINTER;
        // Without a count the caller has the result alone to go by, which is enough for one item
        // but not for several.
        if (!fetched && celt != 1) return STG_E_INVALIDPARAMETER;
        return guarded([&] {
            uint32_t n = 0;
            for (; n < celt && next_ < items_->size(); ++n) rgelt[n] = (*items_)[next_++];
            if (fetched) *fetched = n;
            // S_FALSE means fewer than asked, not none: of 5 items, Next(4) gives 4 and S_OK, and
            // a second Next(4) gives 1 and S_FALSE.
            return n == celt ? S_OK : S_FALSE;
        });
    }

    HRESULT Skip(uint32_t celt) override {
        size_t left = items_->size() - next_;
        // Limited to what is left, so next_ stays at or below the size and the subtraction above
        // cannot wrap.
        next_ += std::min<size_t>(celt, left);
        return celt <= left ? S_OK : S_FALSE;
    }

    HRESULT Reset() override {
        next_ = 0;
        return S_OK;
    }

    HRESULT Clone(IEnumSTATSTG** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = new (std::nothrow) EnumImpl(items_, next_);
        return *out ? S_OK : STG_E_INSUFFICIENTMEMORY;
    }

private:
    std::shared_ptr<const std::vector<STATSTG>> items_;
    size_t next_;
};

// The list ends with a null pointer, and a null list excludes nothing. Two names count as the same
// when neither sorts before the other.
bool inSnb(SNB snb, const std::u16string& name) {
    if (!snb) return false;
    cfb::NameLess less;
    for (; *snb; ++snb) {
        std::u16string excluded(*snb);
        if (!less(excluded, name) && !less(name, excluded)) return true;
    }
    return false;
}

// The two switches hold at every depth, the list of names for the first level alone.
struct CopyFilter {
    bool streams = true;
    bool storages = true;
    SNB excludeTopLevel = nullptr;
};

// Copies src's elements, class id and state bits into dest through its public
// interface, so dest may be any storage. Same-named streams are replaced and
// same-named storages merged.
HRESULT copyInto(const Node& src, IStorage* dest, const CopyFilter& filter) {
    for (const auto& [name, child] : src.children) {
        if (inSnb(filter.excludeTopLevel, name)) continue;
        if (!child->isStorage) {
            if (!filter.streams) continue;
            ComPtr<IStream> stream;
            // STGM_CREATE makes dest replace a stream of that name instead of refusing.
            HRESULT hr = dest->CreateStream(name.c_str(), kElementMode | STGM_CREATE, 0, 0, stream.put());
            if (SUCCEEDED(hr)) hr = writeAll(stream.get(), *child);
            if (FAILED(hr)) return hr;
            continue;
        }
        if (!filter.storages) continue;
        ComPtr<IStorage> sub;
        // Opened first so that an existing storage keeps its other elements. A StorageImpl also
        // answers STG_E_FILENOTFOUND when the name belongs to a stream, and the create then
        // replaces that stream by a storage.
        HRESULT hr = dest->OpenStorage(name.c_str(), nullptr, kElementMode, nullptr, 0, sub.put());
        if (hr == STG_E_FILENOTFOUND)
            hr = dest->CreateStorage(name.c_str(), kElementMode | STGM_CREATE, 0, 0, sub.put());
        CopyFilter inner = filter;
        inner.excludeTopLevel = nullptr;
        if (SUCCEEDED(hr)) hr = copyInto(*child, sub.get(), inner);
        // For a StorageImpl this does nothing, as kElementMode is not transacted, but dest may be
        // another implementation.
        if (SUCCEEDED(hr)) hr = sub->Commit(STGC_DEFAULT);
        if (FAILED(hr)) return hr;
    }
    HRESULT hr = dest->SetClass(src.clsid);
    // The full mask replaces the old state bits of dest instead of merging with them.
    return SUCCEEDED(hr) ? dest->SetStateBits(src.stateBits, ~0u) : hr;
}

// Works on node_ and passes its Document on to the elements it opens. In direct mode an edit is in
// the parent's tree at once; in transacted mode it stays in a clone until Commit. A root differs
// in two ways: its Commit writes to the backing, and its destruction closes the document for the
// others.
class StorageImpl : public ComObject<IStorage> {
public:
    // base is null in direct mode; in transacted mode it is the node that Commit
    // publishes to (the parent's element, or the committed tree of a root).
    StorageImpl(DocPtr doc, NodePtr node, NodePtr base, std::u16string name, uint32_t mode, bool isRoot)
        : doc_(std::move(doc)),
          node_(std::move(node)),
          base_(std::move(base)),
          name_(std::move(name)),
          mode_(mode),
          isRoot_(isRoot) {}

    ~StorageImpl() override {
        if (!isRoot_) return;
        // Has to run before the backing is let go. A destructor cannot return the result, so a
        // caller who must know whether saving worked calls Commit before releasing the root.
        if (doc_->directRoot && doc_->dirty) guarded([&] { return doc_->write(); });
        doc_->closed = true;
        // Dropped here because streams may keep the Document alive long after the root, and the
        // file should not stay open for them.
        doc_->backing.reset();
    }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return answer(iid, out, {IID_IStorage});
    }

    HRESULT CreateStream(const char16_t* name, uint32_t mode, uint32_t reserved1, uint32_t reserved2,
                         IStream** out) override {
        return createElement(name, mode, reserved1 | reserved2, false, reinterpret_cast<void**>(out));
    }

    HRESULT OpenStream(const char16_t* name, void* reserved1, uint32_t mode, uint32_t reserved2,
                       IStream** out) override {
        return openElement(name, mode, reserved1 != nullptr || reserved2 != 0, false, reinterpret_cast<void**>(out));
    }

    HRESULT CreateStorage(const char16_t* name, uint32_t mode, uint32_t reserved1, uint32_t reserved2,
                          IStorage** out) override {
        return createElement(name, mode, reserved1 | reserved2, true, reinterpret_cast<void**>(out));
    }

    HRESULT OpenStorage(const char16_t* name, IStorage* priority, uint32_t mode, SNB exclude, uint32_t reserved,
                        IStorage** out) override {
        // A priority storage or an exclusion list is treated like a used reserved argument and
        // gives STG_E_INVALIDPARAMETER.
        return openElement(name, mode, priority || exclude || reserved, true, reinterpret_cast<void**>(out));
    }

    HRESULT CopyTo(uint32_t ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* dest) override {
        if (!dest || (ciidExclude && !rgiidExclude)) return STG_E_INVALIDPOINTER;
        if (doc_->closed) return STG_E_REVERTED;
        CopyFilter filter;
        for (uint32_t i = 0; i < ciidExclude; ++i) {
            if (rgiidExclude[i] == IID_IStream) filter.streams = false;
            if (rgiidExclude[i] == IID_IStorage) filter.storages = false;
        }
        filter.excludeTopLevel = snbExclude;
        return guarded([&] {
            // dest may be this storage or one inside it; walking the live tree would then meet the
            // elements being added.
            NodePtr snapshot = cloneTree(*node_);
            return copyInto(*snapshot, dest, filter);
        });
    }

    HRESULT MoveElementTo(const char16_t* name, IStorage* dest, const char16_t* newName, uint32_t flags) override {
        if (!dest) return STG_E_INVALIDPOINTER;
        if (flags != STGMOVE_MOVE && flags != STGMOVE_COPY) return STG_E_INVALIDFLAG;
        HRESULT hr = checkName(name);
        if (SUCCEEDED(hr)) hr = checkName(newName);
        if (FAILED(hr)) return hr;
        // Copying leaves this storage unchanged and so works on a read-only one.
        if (flags == STGMOVE_MOVE && !canWrite(mode_)) return STG_E_ACCESSDENIED;
        return guarded([&] {
            auto it = node_->children.find(name);
            if (it == node_->children.end()) return STG_E_FILENOTFOUND;
            // Moving onto itself would replace the element and then destroy the replacement.
            auto* destImpl = dynamic_cast<StorageImpl*>(dest);
            // Nodes are compared and not objects, because two objects may be open on one storage.
            // Names that differ in spelling but are equal in the map's order land here too, and
            // the rename stores the new spelling.
            if (flags == STGMOVE_MOVE && destImpl && destImpl->node_ == node_ &&
                !node_->children.key_comp()(it->first, newName) && !node_->children.key_comp()(newName, it->first))
                return RenameElement(name, newName);
            // Taken before the create call, which may erase this very element when dest is the
            // same storage.
            NodePtr snapshot = cloneTree(*it->second);
            HRESULT hr;
            if (snapshot->isStorage) {
                ComPtr<IStorage> sub;
                hr = dest->CreateStorage(newName, kElementMode | STGM_CREATE, 0, 0, sub.put());
                if (SUCCEEDED(hr)) hr = copyInto(*snapshot, sub.get(), CopyFilter());
                if (SUCCEEDED(hr)) hr = sub->Commit(STGC_DEFAULT);
            } else {
                ComPtr<IStream> stream;
                hr = dest->CreateStream(newName, kElementMode | STGM_CREATE, 0, 0, stream.put());
                if (SUCCEEDED(hr)) hr = writeAll(stream.get(), *snapshot);
            }
            // Done last, so a failed copy does not remove the original through this call. It looks
            // the name up afresh, since the iterator may be stale by now.
            if (SUCCEEDED(hr) && flags == STGMOVE_MOVE) hr = DestroyElement(name);
            return hr;
        });
    }

    HRESULT Commit(uint32_t flags) override {
        if (flags & ~kValidCommitFlags) return STG_E_INVALIDFLAG;
        if (doc_->closed) return STG_E_REVERTED;
        // A read-only storage has nothing to publish, so this succeeds.
        if (!canWrite(mode_)) return S_OK;
        return guarded([&] {
            if (!isRoot_) {
                // A transacted child publishes to its parent's node and no further; the file
                // changes when the root saves. A direct child has no base_ and nothing to do.
                if (base_) {
                    assignContents(*base_, *node_);
                    doc_->dirty = true;
                }
                return S_OK;
            }
            HRESULT hr = doc_->dirty ? doc_->write() : S_OK;
            // Follows the write, so that base_ remains the last state saved in full. If the write
            // fails, Revert can still go back to it.
            if (SUCCEEDED(hr) && base_) assignContents(*base_, *node_);
            return hr;
        });
    }

    HRESULT Revert() override {
        if (doc_->closed) return STG_E_REVERTED;
        // A direct storage has no earlier state to return to. A read-only transacted root uses one
        // tree for both pointers, and there is nothing to undo.
        if (!base_ || base_ == node_) return S_OK;
        return guarded([&] {
            assignContents(*node_, *base_);
            return S_OK;
        });
    }

    HRESULT EnumElements(uint32_t reserved1, void* reserved2, uint32_t reserved3, IEnumSTATSTG** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        if (reserved1 || reserved2 || reserved3) return STG_E_INVALIDPARAMETER;
        if (doc_->closed) return STG_E_REVERTED;
        return guarded([&] {
            // Copied out in full, so the enumerator needs no access to the tree. The mode is
            // reported as 0 because the elements are not open.
            auto items = std::make_shared<std::vector<STATSTG>>();
            for (const auto& [name, child] : node_->children)
                items->push_back(statOf(*child, name, 0, STATFLAG_DEFAULT));
            *out = new EnumImpl(std::move(items), 0);
            return S_OK;
        });
    }

    HRESULT DestroyElement(const char16_t* name) override {
        HRESULT hr = checkWritableName(name);
        if (FAILED(hr)) return hr;
        return guarded([&] {
            // Takes the element out of the tree, a storage with its whole content. Objects still
            // open on it keep the node alive and go on working, but what they write is not saved.
            if (node_->children.erase(name) == 0) return STG_E_FILENOTFOUND;
            doc_->dirty = true;
            return S_OK;
        });
    }

    HRESULT RenameElement(const char16_t* oldName, const char16_t* newName) override {
        HRESULT hr = checkWritableName(oldName);
        if (SUCCEEDED(hr)) hr = checkName(newName);
        if (FAILED(hr)) return hr;
        return guarded([&] {
            auto& children = node_->children;
            auto from = children.find(oldName);
            if (from == children.end()) return STG_E_FILENOTFOUND;
            auto to = children.find(newName);
            // Finding the element itself is no conflict: the new name may differ from the old one
            // in spelling alone.
            if (to != children.end() && to != from) return STG_E_FILEALREADYEXISTS;
            // Held here because erasing may drop the last other reference. Map keys cannot be
            // changed in place, so the node is put back under a new key, and objects open on it
            // stay attached.
            NodePtr node = from->second;
            children.erase(from);
            children.emplace(newName, std::move(node));
            doc_->dirty = true;
            return S_OK;
        });
    }

    HRESULT SetElementTimes(const char16_t* name, const FILETIME* ctime, const FILETIME*,
                            const FILETIME* mtime) override {
        if (doc_->closed) return STG_E_REVERTED;
        if (!canWrite(mode_)) return STG_E_ACCESSDENIED;
        // A null name means this storage itself. A null time leaves that time as it is, and the
        // access time is ignored because nodes do not keep one.
        Node* target = node_.get();
        if (name) {
            HRESULT hr = checkName(name);
            if (FAILED(hr)) return hr;
            hr = guarded([&] {
                auto it = node_->children.find(name);
                if (it == node_->children.end()) return STG_E_FILENOTFOUND;
                target = it->second.get();
                return S_OK;
            });
            if (FAILED(hr)) return hr;
        }
        if (ctime) target->ctime = *ctime;
        if (mtime) target->mtime = *mtime;
        doc_->dirty = true;
        return S_OK;
    }

    HRESULT SetClass(const CLSID& clsid) override {
        if (doc_->closed) return STG_E_REVERTED;
        if (!canWrite(mode_)) return STG_E_ACCESSDENIED;
        node_->clsid = clsid;
        doc_->dirty = true;
        return S_OK;
    }

    HRESULT SetStateBits(uint32_t bits, uint32_t mask) override {
        if (doc_->closed) return STG_E_REVERTED;
        if (!canWrite(mode_)) return STG_E_ACCESSDENIED;
        // Bits outside the mask survive: with state 0xF0, bits 0x0F and mask 0x3C, 0xC0 is kept,
        // 0x0C is added, and the result is 0xCC.
        node_->stateBits = (node_->stateBits & ~mask) | (bits & mask);
        doc_->dirty = true;
        return S_OK;
    }

    HRESULT Stat(STATSTG* st, uint32_t flags) override {
        if (!st) return STG_E_INVALIDPOINTER;
        if (doc_->closed) return STG_E_REVERTED;
        return guarded([&] {
            *st = statOf(*node_, name_, mode_, flags);
            return S_OK;
        });
    }

private:
    // Also makes the closed check for its callers, so methods that begin with it do not repeat
    // that test.
    HRESULT checkName(const char16_t* name) const {
        if (!name) return STG_E_INVALIDPOINTER;
        if (doc_->closed) return STG_E_REVERTED;
        return cfb::isValidName(name) ? S_OK : STG_E_INVALIDNAME;
    }

    HRESULT checkWritableName(const char16_t* name) const {
        HRESULT hr = checkName(name);
        if (SUCCEEDED(hr) && !canWrite(mode_)) hr = STG_E_ACCESSDENIED;
        return hr;
    }

    // out receives an IStream* or IStorage*.
    HRESULT wrap(NodePtr node, const char16_t* name, uint32_t mode, void** out) {
        // The pointer is cast to the interface before it is stored, because the caller's variable
        // is an IStream* or IStorage* behind the void**. A stream ignores STGM_TRANSACTED, and its
        // writes go directly to the node.
        if (!node->isStorage) {
            *out = static_cast<IStream*>(new StreamImpl(doc_, std::move(node), name, mode));
            return S_OK;
        }
        NodePtr base;
        if (mode & STGM_TRANSACTED) {
            // The element in the parent's tree becomes the target of Commit, and the new storage
            // edits a clone. Until then, others who open the element see the old content.
            base = node;
            node = cloneTree(*base);
        }
        *out = static_cast<IStorage*>(new StorageImpl(doc_, std::move(node), std::move(base), name, mode, false));
        return S_OK;
    }

    HRESULT createElement(const char16_t* name, uint32_t mode, uint32_t reserved, bool storage, void** out) {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        HRESULT hr = checkName(name);
        if (SUCCEEDED(hr)) hr = checkElementMode(mode, true, mode_);
        if (SUCCEEDED(hr) && reserved) hr = STG_E_INVALIDPARAMETER;
        if (FAILED(hr)) return hr;
        return guarded([&] {
            auto& children = node_->children;
            auto it = children.find(name);
            if (it != children.end()) {
                // With STGM_CREATE the old element goes, whether stream or storage, together with
                // its children. The new one gets a fresh node, so objects open on the old one do
                // not see it.
                if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
                children.erase(it);
            }
            auto node = std::make_shared<Node>(storage);
            // The tree and the new object share this node, which is how later writes reach the
            // document.
            children.emplace(name, node);
            doc_->dirty = true;
            return wrap(std::move(node), name, mode, out);
        });
    }

    HRESULT openElement(const char16_t* name, uint32_t mode, bool reserved, bool storage, void** out) {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        HRESULT hr = checkName(name);
        if (SUCCEEDED(hr)) hr = checkElementMode(mode, false, mode_);
        if (SUCCEEDED(hr) && reserved) hr = STG_E_INVALIDPARAMETER;
        if (FAILED(hr)) return hr;
        return guarded([&] {
            auto it = node_->children.find(name);
            // A name of the other kind counts as not found, and copyInto relies on that.
            if (it == node_->children.end() || it->second->isStorage != storage) return STG_E_FILENOTFOUND;
            // Passes the stored spelling of the name, which can differ from the caller's.
            return wrap(it->second, it->first.c_str(), mode, out);
        });
    }

    DocPtr doc_;
    NodePtr node_;
    NodePtr base_;
    std::u16string name_;
    uint32_t mode_;
    bool isRoot_;
};

// writeNow: write the tree to the backing at once (a newly created file).
HRESULT openRoot(ILockBytes* backing, NodePtr tree, uint32_t mode, bool writeNow, IStorage** out) {
    return guarded([&] {
        auto doc = std::make_shared<Document>();
        doc->backing = ComPtr<ILockBytes>(backing);
        doc->directRoot = !(mode & STGM_TRANSACTED);
        doc->writable = canWrite(mode);
        NodePtr base;
        // For a transacted root, base is the committed state and tree the copy being edited, which
        // is also what write saves.
        if (!doc->directRoot) {
            base = tree;
            // A read-only root changes nothing, so it needs no copy of its own.
            if (doc->writable) tree = cloneTree(*base);
        }
        doc->root = tree;
        // Done before the storage object exists, so on failure *out is still null and no
        // destructor tries to write again.
        HRESULT hr = writeNow ? doc->write() : S_OK;
        STATSTG st;
        // The root takes its name from the backing: the path for a file, an empty name for memory.
        if (SUCCEEDED(hr)) hr = backing->Stat(&st, STATFLAG_DEFAULT);
        if (FAILED(hr)) return hr;
        *out = new StorageImpl(doc, tree, base, st.pwcsName, mode, true);
        return S_OK;
    });
}

HRESULT checkOut(IStorage** out) {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    return S_OK;
}

}  // namespace

HRESULT StgCreateDocfileOnILockBytes(ILockBytes* lockBytes, uint32_t mode, uint32_t reserved, IStorage** out) {
    HRESULT hr = checkOut(out);
    if (FAILED(hr)) return hr;
    if (!lockBytes) return STG_E_INVALIDPOINTER;
    if (reserved) return STG_E_INVALIDPARAMETER;
    hr = checkRootMode(mode & ~STGM_CREATE, true);
    if (FAILED(hr)) return hr;
    // The empty tree is written over whatever lockBytes held, with or without STGM_CREATE.
    return openRoot(lockBytes, std::make_shared<Node>(true), mode, true, out);
}

HRESULT StgOpenStorageOnILockBytes(ILockBytes* lockBytes, IStorage* priority, uint32_t mode, SNB exclude,
                                   uint32_t reserved, IStorage** out) {
    HRESULT hr = checkOut(out);
    if (FAILED(hr)) return hr;
    if (!lockBytes) return STG_E_INVALIDPOINTER;
    if (priority || exclude || reserved) return STG_E_INVALIDPARAMETER;
    hr = checkRootMode(mode, false);
    if (FAILED(hr)) return hr;
    // Anything else, such as a plain file of any size, is refused before it is read.
    hr = StgIsStorageILockBytes(lockBytes);
    // S_FALSE is a success code and would pass the FAILED test below, so it becomes an error
    // first.
    if (hr == S_FALSE) hr = STG_E_INVALIDHEADER;
    if (FAILED(hr)) return hr;
    STATSTG st;
    hr = lockBytes->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    NodePtr tree;
    hr = cfb::parse(st.cbSize, [lockBytes](uint64_t at, uint8_t* out, size_t n, size_t* got) {
        *got = 0;
        // Gathers n bytes in chunks that fit the 32-bit count. A short chunk means the end of the
        // data; the call still succeeds, and *got tells the parser how much there was.
        while (*got < n) {
            const uint32_t want = static_cast<uint32_t>(std::min<size_t>(kChunk, n - *got));
            uint32_t read = 0;
            HRESULT hr = lockBytes->ReadAt(at + *got, out + *got, want, &read);
            if (FAILED(hr)) return hr;
            *got += read;
            if (read < want) break;
        }
        return S_OK;
    }, &tree);
    if (FAILED(hr)) return hr;
    return openRoot(lockBytes, std::move(tree), mode, false, out);
}

HRESULT StgCreateDocfile(const char16_t* path, uint32_t mode, uint32_t reserved, IStorage** out) {
    HRESULT hr = checkOut(out);
    if (FAILED(hr)) return hr;
    if (!path) return STG_E_INVALIDPOINTER;
    if (reserved) return STG_E_INVALIDPARAMETER;
    hr = checkRootMode(mode & ~STGM_CREATE, true);
    if (FAILED(hr)) return hr;
    struct stat st;
    // lstat looks at a symbolic link itself, so a link without a target counts as an existing file
    // too.
    if (!(mode & STGM_CREATE) && ::lstat(utf16ToUtf8(path).c_str(), &st) == 0) return STG_E_FILEALREADYEXISTS;
    ComPtr<ILockBytes> file;
    // Opening empties an existing file, so the arguments and the mode have to be checked before
    // this point.
    hr = createFileLockBytes(path, STGM_READWRITE | STGM_CREATE, file.put());
    if (FAILED(hr)) return hr;
    return StgCreateDocfileOnILockBytes(file.get(), mode, 0, out);
}

HRESULT StgOpenStorage(const char16_t* path, IStorage* priority, uint32_t mode, SNB exclude, uint32_t reserved,
                       IStorage** out) {
    HRESULT hr = checkOut(out);
    if (FAILED(hr)) return hr;
    if (!path) return STG_E_INVALIDPOINTER;
    hr = checkRootMode(mode, false);
    if (FAILED(hr)) return hr;
    ComPtr<ILockBytes> file;
    // A write-only root is opened for reading as well, because the existing content must be parsed
    // first.
    hr = createFileLockBytes(path, canWrite(mode) ? STGM_READWRITE : STGM_READ, file.put());
    if (FAILED(hr)) return hr;
    return StgOpenStorageOnILockBytes(file.get(), priority, mode, exclude, reserved, out);
}

HRESULT StgIsStorageILockBytes(ILockBytes* lockBytes) {
    if (!lockBytes) return STG_E_INVALIDPOINTER;
    uint8_t head[8];
    uint32_t got = 0;
    // A file of fewer than 8 bytes is no error here; the count goes along with the bytes.
    HRESULT hr = lockBytes->ReadAt(0, head, sizeof head, &got);
    if (FAILED(hr)) return hr;
    return cfb::hasSignature(head, got) ? S_OK : S_FALSE;
}

// S_OK and S_FALSE are answers about a readable regular file. A path that cannot be opened, a
// directory or a null path gives an error code, so callers must tell S_FALSE from failure.
HRESULT StgIsStorageFile(const char16_t* path) {
    ComPtr<ILockBytes> file;
    HRESULT hr = createFileLockBytes(path, STGM_READ, file.put());
    return FAILED(hr) ? hr : StgIsStorageILockBytes(file.get());
}

HRESULT CreateStreamOnSource(IStorage* storage, const char16_t* name, IStream* source) {
    if (!storage || !source) return STG_E_INVALIDPOINTER;
    STATSTG st;
    HRESULT hr = source->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    ComPtr<IStream> clone;
    // S_FALSE means that nothing was created and the caller has to copy the bytes itself. That
    // happens for a foreign storage, for content below the mini stream cutoff and for a source
    // that cannot be cloned. The clone gives the node a position of its own, apart from the
    // caller's.
    if (!dynamic_cast<StorageImpl*>(storage) || st.cbSize < cfb::kMiniStreamCutoff ||
        FAILED(source->Clone(clone.put())) || !clone) {
        return S_FALSE;
    }
    ComPtr<IStream> stream;
    hr = storage->CreateStream(name, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.put());
    if (FAILED(hr)) return hr;
    // The cast holds because the storage was found to be a StorageImpl, whose CreateStream makes
    // StreamImpl objects.
    static_cast<StreamImpl*>(stream.get())->takeSource(std::move(clone), st.cbSize);
    return S_OK;
}

HRESULT createMemoryStream(IStream** out) {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    // The stream gets a Document of its own with no backing and no root. Nothing is written
    // anywhere, and it stays usable until its last reference goes.
    return guarded([&] {
        *out = new StreamImpl(std::make_shared<Document>(), std::make_shared<Node>(false), u"",
                              STGM_READWRITE | STGM_SHARE_EXCLUSIVE);
        return S_OK;
    });
}

}  // namespace qor
