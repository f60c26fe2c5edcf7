/*
 * Converts between compound files, whose sectors are chained through allocation tables, and a tree
 * of Node objects. For parse(), a Reader loads header, FAT, directory and mini stream in that
 * order, then builds the tree; stream and directory chains go through a ChainWalker. For
 * serialize(), a Writer flattens the tree into directory entries, sizes the tables, assigns
 * sectors and passes the bytes to a sink. Stream nodes may hold their bytes or read them from a
 * source, which forEachPiece() hides and settle() ends. parse() and serialize() turn allocation
 * failures into STG_E_INSUFFICIENTMEMORY.
 */
#include "platform/storage/cfb.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace qor {
namespace cfb {
namespace {

// These table values mark how a sector is used instead of naming the next sector of a chain.
// ChainWalker accepts kEndOfChain alone as a proper end.
constexpr uint32_t kDifSect = 0xFFFFFFFC;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSect = 0xFFFFFFFF;
// Equal to kFreeSect in value, but it stands in the links between directory entries, not in a
// sector table.
constexpr uint32_t kNoStream = 0xFFFFFFFF;

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kHeaderSize = 512;
// The list starts at offset 76 and has 4 bytes per entry: 76 + 109 * 4 = 512, the end of the
// header.
constexpr uint32_t kHeaderDifatEntries = 109;
// A 512-byte sector holds 4 entries and a 4096-byte sector 32, so entries do not cross sector
// borders.
constexpr uint32_t kDirEntrySize = 128;
constexpr uint32_t kMiniSectorSize = 64;

// Type 0 marks an unused directory slot, which writeDirectory() gets from its zero fill.
constexpr uint8_t kTypeStorage = 1;
constexpr uint8_t kTypeStream = 2;
constexpr uint8_t kTypeRoot = 5;
constexpr uint8_t kRed = 0;
constexpr uint8_t kBlack = 1;
// Copying, writing and freeing a tree recurse once per storage level, so a
// crafted file nesting storages a hundred thousand deep would exhaust the
// stack. Real documents nest a few levels.
constexpr int kMaxStorageDepth = 256;

// The file is little-endian. Assembling numbers byte by byte works on any host and at any
// alignment.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    // Widening before the shift matters: a top byte of 0x80 or more, shifted by 24 as an int,
    // would overflow into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Folds ASCII, Latin-1, Greek and Cyrillic letters to upper case for comparing names; other
// characters compare as they are. The division sign 0xF7 and the final sigma 0x3C2 sit inside the
// ranges but have no capital 0x20 below, so they are left out.
char16_t foldUpper(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F))
        return static_cast<char16_t>(c - 0x20);
    // This Cyrillic block has its capitals 0x50 lower: 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    if (c == 0xFF) return 0x178;
    return c;
}

// Rounds up: 513 bytes in 512-byte sectors give 2, and 0 gives 0. b must not be zero, and a + b -
// 1 must fit into 64 bits.
uint64_t divCeil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Follows chains through an allocation table. Every sector belongs to at most one
// chain: a sector met twice (a cycle or two chains sharing sectors) is corrupt,
// which also bounds everything a file can make us allocate by its own size.
class ChainWalker {
public:
    // The table is held by reference, so it has to have its final size and outlive the walker. The
    // limit is the smaller of table length and sector count, since a table's last sector usually
    // has entries for sectors the file does not have.
    ChainWalker(const std::vector<uint32_t>& table, uint64_t sectorCount)
        : table_(table), limit_(std::min<uint64_t>(table.size(), sectorCount)), claimed_(limit_) {}

    // The sectors of the chain starting at start, which must hold at least
    // minBytes in sectors of unit bytes.
    HRESULT walk(uint32_t start, uint64_t minBytes, uint32_t unit, std::vector<uint32_t>* out) {
        out->clear();
        for (uint32_t cur = start; cur != kEndOfChain; cur = table_[cur]) {
            if (cur >= limit_ || claimed_[cur]) return STG_E_DOCFILECORRUPT;
            // Claims last for the walker's lifetime and are not undone on failure, so after an
            // error the parse has to be given up.
            claimed_[cur] = true;
            out->push_back(cur);
        }
        // An empty chain passes only when minBytes is 0, so a caller that needs at least one
        // sector asks for 1 byte. A chain longer than needed is accepted.
        return out->size() * unit >= minBytes ? S_OK : STG_E_DOCFILECORRUPT;
    }

private:
    const std::vector<uint32_t>& table_;
    uint64_t limit_;
    std::vector<bool> claimed_;
};

// Parses one file once. The steps in read() fill the members that later steps use, so they cannot
// be reordered.
class Reader {
public:
    // The callback is held by reference and must outlive the reader.
    Reader(uint64_t fileSize, const ReadAt& readAt) : fileSize_(fileSize), readAt_(readAt) {}

    HRESULT read(NodePtr* root) {
        HRESULT hr = readHeader();
        if (SUCCEEDED(hr)) hr = readFat();
        // The directory is itself a chain in the FAT, and its root entry tells readMini() where
        // the mini stream lies, hence this order.
        if (SUCCEEDED(hr)) hr = readDirectory();
        if (SUCCEEDED(hr)) hr = readMini();
        if (SUCCEEDED(hr)) hr = buildTree(root);
        return hr;
    }

private:
    // n bytes at offset `at`; what lies past the end of the file reads as zeros.
    HRESULT readBytes(uint64_t at, uint8_t* out, size_t n) {
        // Zero covers the case where nothing is read. If the callback delivers less than asked,
        // the rest is zeroed too, so out is filled to n bytes on success.
        size_t got = 0;
        if (at < fileSize_) {
            HRESULT hr = readAt_(at, out, static_cast<size_t>(std::min<uint64_t>(n, fileSize_ - at)), &got);
            if (FAILED(hr)) return hr;
        }
        std::memset(out + got, 0, n - got);
        return S_OK;
    }

    // The header takes up the first sector, so sector 0 starts at offset 512 in a version 3 file
    // and at 4096 in a version 4 file.
    uint64_t sectorOffset(uint32_t n) const { return (static_cast<uint64_t>(n) + 1) * sectorSize_; }

    // The first `bytes` bytes of the chain's sectors into out; runs of
    // consecutive sectors are read at once.
    HRESULT readSectors(const std::vector<uint32_t>& chain, uint64_t bytes, uint8_t* out) {
        uint64_t done = 0;
        for (size_t i = 0; i < chain.size() && done < bytes;) {
            // For the chain 5, 6, 7, 10 this makes two reads: three sectors from 5, then one from
            // 10. The last read is cut to the bytes still wanted.
            size_t run = 1;
            while (i + run < chain.size() && chain[i + run] == chain[i] + run) ++run;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(run * uint64_t(sectorSize_), bytes - done));
            HRESULT hr = readBytes(sectorOffset(chain[i]), out + done, n);
            if (FAILED(hr)) return hr;
            done += n;
            i += run;
        }
        return S_OK;
    }

    HRESULT readHeader() {
        if (fileSize_ < kHeaderSize) return STG_E_INVALIDHEADER;
        HRESULT hr = readBytes(0, header_, kHeaderSize);
        if (FAILED(hr)) return hr;
        const uint8_t* h = header_;
        if (!hasSignature(h, kHeaderSize)) return STG_E_INVALIDHEADER;
        version_ = get16(h + 26);
        uint16_t shift = get16(h + 30);
        // Accepts two layouts, version 3 with 512-byte sectors (shift 9) and version 4 with
        // 4096-byte sectors (shift 12). The mini sector shift must be 6, for 64 bytes, because the
        // rest of the code uses fixed constants for mini sectors and the cutoff.
        if (get16(h + 28) != 0xFFFE || !((version_ == 3 && shift == 9) || (version_ == 4 && shift == 12)) ||
            get16(h + 32) != 6 || get32(h + 56) != kMiniStreamCutoff)
            return STG_E_INVALIDHEADER;
        sectorSize_ = 1u << shift;
        fatSectorCount_ = get32(h + 44);
        firstDirSector_ = get32(h + 48);
        firstMiniFatSector_ = get32(h + 60);
        firstDifatSector_ = get32(h + 68);
        // A version 4 header fills a 4096-byte sector, so a file may have its 512 header bytes and
        // still be too short. The subtraction below would then wrap around.
        if (fileSize_ < sectorSize_) return STG_E_INVALIDHEADER;
        // A short last sector reads as zero-padded.
        sectorCount_ = divCeil(fileSize_ - sectorSize_, sectorSize_);
        // Holding the count to the sectors present keeps the buffers in readFat() in proportion to
        // the file.
        if (fatSectorCount_ == 0 || fatSectorCount_ > sectorCount_) return STG_E_INVALIDHEADER;
        return S_OK;
    }

    // Collects the numbers of the FAT's own sectors, up to 109 from the header and the rest from
    // the DIFAT chain, then loads those sectors as one table.
    HRESULT readFat() {
        const uint32_t perSector = sectorSize_ / 4;
        std::vector<uint32_t> fatSectors;
        fatSectors.reserve(fatSectorCount_);
        const uint8_t* h = header_;
        for (uint32_t i = 0; i < kHeaderDifatEntries && fatSectors.size() < fatSectorCount_; ++i)
            fatSectors.push_back(get32(h + 76 + 4 * i));
        uint32_t next = firstDifatSector_;
        std::vector<uint8_t> d(sectorSize_);
        for (uint64_t steps = 0; fatSectors.size() < fatSectorCount_; ++steps) {
            // The DIFAT chain is followed before there is a FAT or a walker, so a step count stops
            // a chain that loops.
            if (next >= sectorCount_ || steps >= sectorCount_) return STG_E_DOCFILECORRUPT;
            HRESULT hr = readBytes(sectorOffset(next), d.data(), sectorSize_);
            if (FAILED(hr)) return hr;
            // The last entry of a DIFAT sector links to the next one, so a 512-byte sector lists
            // 127 FAT sectors, not 128.
            for (uint32_t i = 0; i + 1 < perSector && fatSectors.size() < fatSectorCount_; ++i)
                fatSectors.push_back(get32(d.data() + 4 * i));
            next = get32(d.data() + 4 * (perSector - 1));
        }
        for (uint32_t s : fatSectors)
            if (s >= sectorCount_) return STG_E_DOCFILECORRUPT;
        std::vector<uint8_t> bytes(static_cast<size_t>(fatSectorCount_) * sectorSize_);
        HRESULT hr = readSectors(fatSectors, bytes.size(), bytes.data());
        if (FAILED(hr)) return hr;
        fat_.resize(static_cast<size_t>(fatSectorCount_) * perSector);
        for (size_t i = 0; i < fat_.size(); ++i) fat_[i] = get32(bytes.data() + 4 * i);
        // Made only once fat_ has its final size, because the walker takes its limit from the
        // table and keeps a reference to it.
        walker_.reset(new ChainWalker(fat_, sectorCount_));
        return S_OK;
    }

    HRESULT readDirectory() {
        std::vector<uint32_t> chain;
        // Asking for one byte rules out an empty chain, so entry(0) below exists.
        HRESULT hr = walker_->walk(firstDirSector_, 1, sectorSize_, &chain);
        if (FAILED(hr)) return hr;
        dir_.resize(chain.size() * sectorSize_);
        hr = readSectors(chain, dir_.size(), dir_.data());
        if (FAILED(hr)) return hr;
        entryCount_ = static_cast<uint32_t>(dir_.size() / kDirEntrySize);
        if (entry(0)[66] != kTypeRoot) return STG_E_DOCFILECORRUPT;
        return S_OK;
    }

    // There is no range check here; ids have to be below entryCount_, which push() in buildTree()
    // ensures for links read from the file.
    const uint8_t* entry(uint32_t id) const { return dir_.data() + static_cast<size_t>(id) * kDirEntrySize; }

    uint64_t entrySize(const uint8_t* e) const {
        // Version 3 files may leave garbage in the high half.
        return version_ == 3 ? get32(e + 120) : get64(e + 120);
    }

    HRESULT readMini() {
        const uint8_t* rootEntry = entry(0);
        // The root entry's start and size describe the mini stream. With size 0 miniWalker_ stays
        // null, and readStream() then refuses a small stream that is not empty.
        if (entrySize(rootEntry) == 0) return S_OK;
        std::vector<uint32_t> chain;
        HRESULT hr = walker_->walk(get32(rootEntry + 116), entrySize(rootEntry), sectorSize_, &chain);
        if (FAILED(hr)) return hr;
        miniStream_.resize(chain.size() * sectorSize_);
        hr = readSectors(chain, miniStream_.size(), miniStream_.data());
        if (FAILED(hr)) return hr;
        // Both markers are taken to mean that there is no mini FAT. The table then stays empty,
        // and a walk through it fails at its first sector.
        if (firstMiniFatSector_ != kEndOfChain && firstMiniFatSector_ != kFreeSect) {
            hr = walker_->walk(firstMiniFatSector_, 1, sectorSize_, &chain);
            if (FAILED(hr)) return hr;
            std::vector<uint8_t> bytes(chain.size() * sectorSize_);
            hr = readSectors(chain, bytes.size(), bytes.data());
            if (FAILED(hr)) return hr;
            miniFat_.resize(bytes.size() / 4);
            for (size_t i = 0; i < miniFat_.size(); ++i) miniFat_[i] = get32(bytes.data() + 4 * i);
        }
        // The limit comes from the mini stream actually loaded, so sector numbers that pass the
        // walker lie inside miniStream_.
        miniWalker_.reset(new ChainWalker(miniFat_, miniStream_.size() / kMiniSectorSize));
        return S_OK;
    }

    // A regular stream is read from the file straight into its node.
    HRESULT readStream(const uint8_t* e, ByteBuffer* data) {
        uint64_t size = entrySize(e);
        if (size == 0) return S_OK;
        std::vector<uint32_t> chain;
        // The size alone decides where the bytes live; a stream of exactly kMiniStreamCutoff bytes
        // is a regular one.
        const bool mini = size < kMiniStreamCutoff;
        if (mini && !miniWalker_) return STG_E_DOCFILECORRUPT;
        const uint32_t unit = mini ? kMiniSectorSize : sectorSize_;
        // The chain is checked against the size before the buffer is made, so a false size in the
        // directory cannot ask for more memory than the file has sectors for.
        HRESULT hr = (mini ? miniWalker_ : walker_)->walk(get32(e + 116), size, unit, &chain);
        if (FAILED(hr)) return hr;
        data->resize(size);
        if (!mini) return readSectors(chain, size, data->data());
        uint64_t done = 0;
        for (uint32_t s : chain) {
            // The chain may have more sectors than the size needs; the rest are ignored.
            if (done == size) break;
            const uint8_t* src = miniStream_.data() + static_cast<size_t>(s) * kMiniSectorSize;
            // A 100-byte stream copies 64 bytes from its first mini sector and 36 from its second.
            uint64_t n = std::min<uint64_t>(unit, size - done);
            std::memcpy(data->data() + done, src, n);
            done += n;
        }
        return S_OK;
    }

    // Called for the root and for storages; the class id, state bits and times of stream entries
    // are not read.
    static void readMeta(const uint8_t* e, Node* node) {
        node->clsid = guidFromBytes(e + 80);
        node->stateBits = get32(e + 96);
        node->ctime = get64(e + 100);
        node->mtime = get64(e + 108);
    }

    // Walks the directory with an explicit stack, because sibling links can form a list as long as
    // the directory and recursion would go as deep. The stored colours and order are not checked:
    // children go into the parent's map, which orders them itself. *rootOut is set only when the
    // whole tree was built.
    HRESULT buildTree(NodePtr* rootOut) {
        NodePtr root = std::make_shared<Node>(true);
        readMeta(entry(0), root.get());
        std::vector<bool> visited(entryCount_);
        // The root is marked at the start so that a link back to entry 0 counts as a second visit.
        visited[0] = true;
        // Entry id, the storage node it belongs to and that node's depth.
        struct Pending {
            uint32_t id;
            // The raw pointer stays valid because a parent is already held by the tree under root
            // before its children are pushed.
            Node* parent;
            int depth;
        };
        std::vector<Pending> pending;
        // Answers true when there is no entry to visit and false when the link is bad. Marking an
        // id on push, not on pop, keeps two links from queuing the same entry.
        auto push = [&](uint32_t id, Node* parent, int depth) {
            if (id == kNoStream) return true;
            if (id >= entryCount_ || visited[id] || depth > kMaxStorageDepth) return false;
            visited[id] = true;
            pending.push_back({id, parent, depth});
            return true;
        };
        if (!push(get32(entry(0) + 76), root.get(), 1)) return STG_E_DOCFILECORRUPT;
        while (!pending.empty()) {
            auto [id, parent, depth] = pending.back();
            pending.pop_back();
            const uint8_t* e = entry(id);
            uint8_t type = e[66];
            uint16_t nameBytes = get16(e + 64);
            // The name length counts bytes with the terminator: 4 is a single character, 64 is 31
            // characters, and an odd count cannot be UTF-16.
            if ((type != kTypeStorage && type != kTypeStream) || nameBytes < 4 || nameBytes > 64 || nameBytes % 2)
                return STG_E_DOCFILECORRUPT;
            std::u16string name;
            // Stops before the terminator: a length of 6 gives the units at offsets 0 and 2.
            for (uint16_t i = 0; i + 2 < nameBytes; i += 2) name += static_cast<char16_t>(get16(e + i));
            auto node = std::make_shared<Node>(type == kTypeStorage);
            if (node->isStorage) {
                readMeta(e, node.get());
            } else {
                HRESULT hr = readStream(e, &node->data);
                if (FAILED(hr)) return hr;
            }
            // Two children whose names the map treats as equal make the file corrupt; otherwise
            // one of them would be lost silently.
            if (!parent->children.emplace(std::move(name), node).second) return STG_E_DOCFILECORRUPT;
            // Siblings belong to the same storage and keep its depth; the child link below is what
            // goes one level down.
            if (!push(get32(e + 68), parent, depth) || !push(get32(e + 72), parent, depth)) return STG_E_DOCFILECORRUPT;
            if (node->isStorage && !push(get32(e + 76), node.get(), depth + 1)) return STG_E_DOCFILECORRUPT;
        }
        *rootOut = std::move(root);
        return S_OK;
    }

    const uint64_t fileSize_;
    const ReadAt& readAt_;
    uint8_t header_[kHeaderSize] = {};
    uint16_t version_ = 0;
    uint32_t sectorSize_ = 0;
    uint64_t sectorCount_ = 0;
    uint32_t fatSectorCount_ = 0;
    uint32_t firstDirSector_ = 0;
    uint32_t firstMiniFatSector_ = 0;
    uint32_t firstDifatSector_ = 0;
    std::vector<uint32_t> fat_;
    std::unique_ptr<ChainWalker> walker_;
    std::vector<uint8_t> dir_;
    uint32_t entryCount_ = 0;
    std::vector<uint8_t> miniStream_;
    std::vector<uint32_t> miniFat_;
    std::unique_ptr<ChainWalker> miniWalker_;
};

// One directory entry to write.
struct OutEntry {
    // Name and node are borrowed from the tree being written, the name from the key in its
    // parent's map. The tree must stay unchanged until write() has returned.
    const std::u16string* name;
    const Node* node;
    uint8_t type;
    uint8_t color = kBlack;
    uint32_t left = kNoStream;
    uint32_t right = kNoStream;
    uint32_t child = kNoStream;
    uint32_t start = kEndOfChain;
    uint64_t size = 0;
};

// Lays out one file for one tree. The constructor fixes the directory entries and their links;
// write() then assigns sectors and fills in starts and sizes.
class Writer {
public:
    Writer(const Node& root, uint32_t sectorShift) : sectorSize_(1u << sectorShift), shift_(sectorShift) {
        // Static because the entry keeps a pointer to it. The root has to be entry 0, where
        // readers look for it and where write() puts the mini stream's start and size.
        static const std::u16string kRootName = u"Root Entry";
        entries_.push_back(OutEntry{&kRootName, &root, kTypeRoot});
        addChildren(0);
    }

    // Hands the file to `sink` in pieces at their offsets, which together cover
    // it: first everything before the regular streams (header, tables,
    // directory, mini stream), then each regular stream's bytes from the tree
    // itself and the zeros that end its last sector.
    HRESULT write(const Sink& sink) {
        const uint32_t perSector = sectorSize_ / 4;
        // Mini streams, in entry order, then the regular streams.
        uint64_t miniSectors = 0;
        uint64_t streamSectors = 0;
        // This pass only counts. The size of the FAT must be known before the first sector is
        // given out, because the FAT comes first in the file.
        for (const OutEntry& e : entries_) {
            const uint64_t size = e.type == kTypeStream ? e.node->size() : 0;
            if (size == 0) continue;
            if (size < kMiniStreamCutoff)
                miniSectors += divCeil(size, kMiniSectorSize);
            else
                streamSectors += divCeil(size, sectorSize_);
        }
        const uint64_t dirSectors = divCeil(entries_.size() * kDirEntrySize, sectorSize_);
        const uint64_t miniFatSectors = divCeil(miniSectors, perSector);
        const uint64_t miniStreamSectors = divCeil(miniSectors * kMiniSectorSize, sectorSize_);
        const uint64_t dataSectors = dirSectors + miniFatSectors + miniStreamSectors + streamSectors;
        uint64_t fatSectors = 1;
        uint64_t difatSectors = 0;
        // The FAT also has to describe its own sectors and the DIFAT's, so it grows until it
        // covers everything. With 128 entries per sector and 200 data sectors, one FAT sector
        // fails (128 < 201) and two are enough (256 >= 202). A DIFAT sector is added from the
        // 110th FAT sector on.
        for (;;) {
            difatSectors = fatSectors > kHeaderDifatEntries ? divCeil(fatSectors - kHeaderDifatEntries, perSector - 1) : 0;
            if (fatSectors * perSector >= dataSectors + fatSectors + difatSectors) break;
            ++fatSectors;
        }
        // Regular streams come last, each in consecutive sectors: the head is
        // everything before them.
        const uint64_t headSectors = fatSectors + difatSectors + dirSectors + miniFatSectors + miniStreamSectors;
        // The extra sector is the header, padded to a full sector in version 4.
        std::vector<uint8_t> head((headSectors + 1) * sectorSize_, 0);
        out_ = head.data();
        fat_.assign(fatSectors * perSector, kFreeSect);
        for (uint64_t i = 0; i < fatSectors; ++i) fat_[i] = kFatSect;
        for (uint64_t i = 0; i < difatSectors; ++i) fat_[fatSectors + i] = kDifSect;
        next_ = static_cast<uint32_t>(fatSectors + difatSectors);

        // What is allocated from here to the mini stream has to match the sum in headSectors,
        // because copyChain() writes these sectors into head. Regular streams are allocated later
        // and fall outside it.
        const uint32_t firstDir = allocate(dirSectors);
        // allocate(0) would return the number of the next free sector, so an absent chain gets its
        // end marker here.
        const uint32_t firstMiniFat = miniFatSectors ? allocate(miniFatSectors) : kEndOfChain;
        entries_[0].start = miniStreamSectors ? allocate(miniStreamSectors) : kEndOfChain;
        entries_[0].size = miniSectors * kMiniSectorSize;

        std::vector<uint32_t> miniFat(miniFatSectors * perSector, kFreeSect);
        // The pointers stay valid because entries_ does not grow after the constructor.
        std::vector<const OutEntry*> regular;
        uint32_t nextMini = 0;
        for (OutEntry& e : entries_) {
            if (e.type != kTypeStream || e.node->size() == 0) continue;
            // A small stream is copied from data, so one that still reads from a source has to go
            // through settle() first.
            const ByteBuffer& data = e.node->data;
            e.size = e.node->size();
            if (e.size < kMiniStreamCutoff) {
                uint32_t count = static_cast<uint32_t>(divCeil(data.size(), kMiniSectorSize));
                e.start = nextMini;
                // A 150-byte stream needs 3 mini sectors. With nextMini at 4 the table gets 4 ->
                // 5, 5 -> 6 and 6 -> end.
                for (uint32_t i = 0; i < count; ++i) miniFat[nextMini + i] = i + 1 < count ? nextMini + i + 1 : kEndOfChain;
                // The mini stream is an ordinary chain of the root entry, and mini sector k starts
                // at byte k * 64 in it.
                copyChain(entries_[0].start, static_cast<uint64_t>(nextMini) * kMiniSectorSize, data.data(),
                          data.size());
                nextMini += count;
            } else {
                e.start = allocate(divCeil(e.size, sectorSize_));
                regular.push_back(&e);
            }
        }
        // The mini FAT, the directory and the FAT are written after the loop because it fills in
        // their links, starts and sizes.
        if (!miniFat.empty()) copyChain(firstMiniFat, 0, tableBytes(miniFat));
        writeDirectory(firstDir);
        // The FAT occupies sectors 0..fatSectors-1, which no chain links.
        std::vector<uint8_t> fatBytes = tableBytes(fat_);
        std::memcpy(sectorAt(0), fatBytes.data(), fatBytes.size());
        writeHeader(fatSectors, difatSectors, dirSectors, firstDir, firstMiniFat, miniFatSectors);
        out_ = nullptr;

        HRESULT hr = sink(0, head.data(), head.size());
        // 4096 is the larger of the two sector sizes, so the zeros cover the longest tail.
        static const uint8_t kZeros[4096] = {};
        for (const OutEntry* e : regular) {
            // allocate() gives out consecutive sectors, so the start alone places the whole stream
            // and no links need following.
            const uint64_t at = (static_cast<uint64_t>(e->start) + 1) * sectorSize_;
            uint64_t done = 0;
            if (SUCCEEDED(hr)) {
                hr = forEachPiece(*e->node, [&](const uint8_t* bytes, size_t n) {
                    const uint64_t piece = done;
                    done += n;
                    return sink(at + piece, bytes, n);
                });
            }
            // 5000 bytes in 512-byte sectors take 10 sectors, or 5120 bytes, which leaves a tail
            // of 120. A stream that ends on a sector border has none.
            const size_t tail = static_cast<size_t>(divCeil(e->size, sectorSize_) * sectorSize_ - e->size);
            if (SUCCEEDED(hr) && tail) hr = sink(at + e->size, kZeros, tail);
            if (FAILED(hr)) break;
        }
        return hr;
    }

private:
    // Appends the children of one storage as a block in map order, links them into a search tree,
    // then descends into the storages among them. Entries are addressed by index because push_back
    // may move the vector; the loop itself runs over the node's map, which does not move.
    void addChildren(uint32_t parent) {
        std::vector<uint32_t> ids;
        for (const auto& [name, child] : entries_[parent].node->children) {
            ids.push_back(static_cast<uint32_t>(entries_.size()));
            entries_.push_back(OutEntry{&name, child.get(), child->isStorage ? kTypeStorage : kTypeStream});
        }
        if (ids.empty()) return;
        std::vector<std::pair<uint32_t, int>> depths;
        entries_[parent].child = balance(ids, 0, ids.size(), 0, &depths);
        int deepest = 0;
        for (const auto& d : depths) deepest = std::max(deepest, d.second);
        // A middle-split tree has every null link at depth `deepest` or below, so
        // colouring the deepest level red (when below the root) keeps the black
        // height equal on every path.
        for (const auto& [id, depth] : depths) entries_[id].color = depth == deepest && deepest > 0 ? kRed : kBlack;
        // Descending only now keeps the indices in ids consecutive. The recursion goes one call
        // deeper per storage level.
        for (uint32_t id : ids)
            if (entries_[id].type == kTypeStorage) addChildren(id);
    }

    // Builds a balanced tree from ids[lo, hi) and returns its top. The ids are in name order, so
    // smaller names end up on the left. For four children the top is ids[1], with ids[0] on the
    // left and ids[2] on the right; ids[3] hangs below ids[2] at depth 2, and as the deepest it
    // becomes red.
    uint32_t balance(const std::vector<uint32_t>& ids, size_t lo, size_t hi, int depth,
                     std::vector<std::pair<uint32_t, int>>* depths) {
        if (lo >= hi) return kNoStream;
        size_t mid = lo + (hi - lo - 1) / 2;
        uint32_t id = ids[mid];
        depths->emplace_back(id, depth);
        entries_[id].left = balance(ids, lo, mid, depth + 1, depths);
        entries_[id].right = balance(ids, mid + 1, hi, depth + 1, depths);
        return id;
    }

    // Takes the next count sectors and links them into one chain. fat_ must already have room for
    // them. A count of 0 takes nothing and returns the number that the next call will use.
    uint32_t allocate(uint64_t count) {
        uint32_t first = next_;
        for (uint64_t i = 0; i < count; ++i, ++next_) fat_[next_] = i + 1 < count ? next_ + 1 : kEndOfChain;
        return first;
    }

    // Valid for sectors of the head and while out_ points to it; write() clears out_ before it
    // starts on the regular streams.
    uint8_t* sectorAt(uint32_t n) { return out_ + (static_cast<uint64_t>(n) + 1) * sectorSize_; }

    // Copies bytes to offset `at` of the chain starting at `start`.
    void copyChain(uint32_t start, uint64_t at, const uint8_t* bytes, size_t size) {
        uint32_t s = start;
        // Follows links to the sector that holds the offset: with 512-byte sectors, at = 1000
        // skips one link and starts at byte 488 of the second sector.
        for (uint64_t skip = at / sectorSize_; skip > 0; --skip) s = fat_[s];
        uint64_t inSector = at % sectorSize_;
        for (uint64_t done = 0; done < size;) {
            uint64_t n = std::min<uint64_t>(sectorSize_ - inSector, size - done);
            std::memcpy(sectorAt(s) + inSector, bytes + done, n);
            done += n;
            inSector = 0;
            if (done < size) s = fat_[s];
        }
    }

    void copyChain(uint32_t start, uint64_t at, const std::vector<uint8_t>& bytes) {
        copyChain(start, at, bytes.data(), bytes.size());
    }

    static std::vector<uint8_t> tableBytes(const std::vector<uint32_t>& table) {
        std::vector<uint8_t> bytes(table.size() * 4);
        for (size_t i = 0; i < table.size(); ++i) put32(bytes.data() + 4 * i, table[i]);
        return bytes;
    }

    void writeDirectory(uint32_t firstDir) {
        std::vector<uint8_t> bytes(divCeil(entries_.size() * kDirEntrySize, sectorSize_) * sectorSize_, 0);
        // Runs over the padding slots too: 5 entries take 640 bytes, so two 512-byte sectors with
        // 8 slots are written. Unused slots need kNoStream in their links, since a zero would
        // point to the root.
        for (size_t i = 0; i < bytes.size() / kDirEntrySize; ++i) {
            uint8_t* p = bytes.data() + i * kDirEntrySize;
            put32(p + 68, kNoStream);
            put32(p + 72, kNoStream);
            put32(p + 76, kNoStream);
            if (i >= entries_.size()) continue;
            const OutEntry& e = entries_[i];
            for (size_t c = 0; c < e.name->size(); ++c) put16(p + 2 * c, (*e.name)[c]);
            // The stored length is in bytes and includes the terminator: "Root Entry" gives (10 +
            // 1) * 2 = 22. A name may have at most 31 units, or it would run into this field.
            put16(p + 64, static_cast<uint16_t>((e.name->size() + 1) * 2));
            p[66] = e.type;
            p[67] = e.color;
            put32(p + 68, e.left);
            put32(p + 72, e.right);
            put32(p + 76, e.child);
            // Streams keep zeros in these fields. The root gets its class id, state bits and
            // modification time, but its creation time stays zero.
            if (e.type != kTypeStream) {
                guidToBytes(e.node->clsid, p + 80);
                put32(p + 96, e.node->stateBits);
                if (e.type == kTypeStorage) put64(p + 100, e.node->ctime);
                put64(p + 108, e.node->mtime);
            }
            // For the root these are the mini stream's start and size, set by write(); a plain
            // storage has no bytes of its own and keeps zeros.
            if (e.type != kTypeStorage) {
                put32(p + 116, e.start);
                put64(p + 120, e.size);
            }
        }
        copyChain(firstDir, 0, bytes);
    }

    void writeHeader(uint64_t fatSectors, uint64_t difatSectors, uint64_t dirSectors, uint32_t firstDir,
                     uint32_t firstMiniFat, uint64_t miniFatSectors) {
        uint8_t* h = out_;
        std::memcpy(h, kSignature, sizeof kSignature);
        put16(h + 24, 0x003E);
        put16(h + 26, shift_ == 9 ? 3 : 4);
        put16(h + 28, 0xFFFE);
        put16(h + 30, static_cast<uint16_t>(shift_));
        put16(h + 32, 6);
        // Version 3 has no directory sector count, so the field must be zero there.
        put32(h + 40, shift_ == 9 ? 0 : static_cast<uint32_t>(dirSectors));
        put32(h + 44, static_cast<uint32_t>(fatSectors));
        put32(h + 48, firstDir);
        put32(h + 56, kMiniStreamCutoff);
        put32(h + 60, firstMiniFat);
        put32(h + 64, static_cast<uint32_t>(miniFatSectors));
        // The DIFAT sectors come straight after the FAT, so the first one's number equals the
        // count of FAT sectors.
        put32(h + 68, difatSectors ? static_cast<uint32_t>(fatSectors) : kEndOfChain);
        put32(h + 72, static_cast<uint32_t>(difatSectors));
        // FAT sector locations: 109 in the header, the rest in DIFAT sectors whose
        // last entry links to the next one.
        const uint32_t perDifat = sectorSize_ / 4 - 1;
        // The FAT starts at sector 0, so its i-th sector is sector i, and the list simply counts
        // up.
        for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) put32(h + 76 + 4 * i, i < fatSectors ? i : kFreeSect);
        for (uint64_t d = 0; d < difatSectors; ++d) {
            uint8_t* s = sectorAt(static_cast<uint32_t>(fatSectors + d));
            for (uint32_t i = 0; i < perDifat; ++i) {
                // With 512-byte sectors the first DIFAT sector lists FAT sectors 109 to 235 and
                // the second starts at 109 + 127 = 236.
                uint64_t fatIndex = kHeaderDifatEntries + d * perDifat + i;
                put32(s + 4 * i, fatIndex < fatSectors ? static_cast<uint32_t>(fatIndex) : kFreeSect);
            }
            put32(s + 4 * perDifat, d + 1 < difatSectors ? static_cast<uint32_t>(fatSectors + d + 1) : kEndOfChain);
        }
    }

    uint32_t sectorSize_;
    uint32_t shift_;
    std::vector<OutEntry> entries_;
    std::vector<uint32_t> fat_;
    uint32_t next_ = 0;
    uint8_t* out_ = nullptr;
};

// One stream above the version 3 limit anywhere in the tree decides, and the search stops there.
bool needsV4(const Node& node) {
    if (!node.isStorage) return node.size() > kMaxV3StreamSize;
    for (const auto& child : node.children)
        if (needsV4(*child.second)) return true;
    return false;
}

}  // namespace

// Shorter names come first whatever their letters, so "zz" precedes "abc"; names of equal length
// compare by folded characters. "Data" and "DATA" are therefore equal. The directory format
// requires this order in its sibling trees.
bool NameLess::operator()(const std::u16string& a, const std::u16string& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = foldUpper(a[i]), y = foldUpper(b[i]);
        if (x != y) return x < y;
    }
    return false;
}

// Copies the whole subtree, one level of recursion per storage level. A source that cannot be
// cloned is reported as std::bad_alloc, so callers need to handle that exception.
NodePtr cloneTree(const Node& node) {
    auto copy = std::make_shared<Node>(node.isStorage);
    copy->data = node.data;
    if (node.source) {
        // Each copy reads through its own position.
        if (FAILED(node.source->Clone(copy->source.put())) || !copy->source) throw std::bad_alloc();
        copy->sourceSize = node.sourceSize;
    }
    copy->clsid = node.clsid;
    copy->stateBits = node.stateBits;
    copy->ctime = node.ctime;
    copy->mtime = node.mtime;
    for (const auto& [name, child] : node.children) copy->children.emplace(name, cloneTree(*child));
    return copy;
}

// Passes the stream's bytes to take in order, from memory in one call or from the source in pieces
// of at most 1 MiB. An empty stream makes no call. Reading a source moves its position, and the
// first failure from the source or from take ends the run.
HRESULT forEachPiece(const Node& stream, const std::function<HRESULT(const uint8_t*, size_t)>& take) {
    if (!stream.source) return stream.data.empty() ? S_OK : take(stream.data.data(), stream.data.size());
    HRESULT hr = stream.source->Seek(0, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    constexpr uint64_t kPiece = 1u << 20;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[std::min(kPiece, stream.sourceSize)]);
    for (uint64_t done = 0; done < stream.sourceSize;) {
        const uint32_t want = static_cast<uint32_t>(std::min(kPiece, stream.sourceSize - done));
        uint32_t got = 0;
        // Read may deliver less than asked without being at the end, so the piece is filled in a
        // loop.
        while (got < want) {
            uint32_t n = 0;
            hr = stream.source->Read(buffer.get() + got, want - got, &n);
            if (FAILED(hr)) return hr;
            // The source ended before sourceSize. That has to be an error, because the Writer has
            // already laid out sectors for the full size.
            if (n == 0) return STG_E_READFAULT;
            got += n;
        }
        if (FAILED(hr = take(buffer.get(), got))) return hr;
        done += got;
    }
    return S_OK;
}

// Moves a source's bytes into the node and lets go of the source. They are gathered in a local
// buffer first, so a failed read leaves the node's data and source in place. A node without a
// source is left as it is.
HRESULT settle(Node& stream) {
    if (!stream.source) return S_OK;
    ByteBuffer bytes;
    bytes.reserve(static_cast<size_t>(stream.sourceSize));
    HRESULT hr = forEachPiece(stream, [&](const uint8_t* piece, size_t n) {
        bytes.insert(bytes.end(), piece, piece + n);
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    stream.data = std::move(bytes);
    stream.source.reset();
    stream.sourceSize = 0;
    return S_OK;
}

bool hasSignature(const uint8_t* bytes, size_t size) {
    return size >= sizeof kSignature && std::memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

bool isValidName(const char16_t* name) {
    if (!name) return false;
    size_t n = 0;
    for (; name[n]; ++n) {
        // A character at index 31 would be the 32nd. The directory field has 32 units, one of them
        // for the terminator.
        if (n >= 31) return false;
        char16_t c = name[n];
        if (c == u'/' || c == u'\\' || c == u':' || c == u'!') return false;
    }
    return n > 0;
}

// Lengths from the file can make a container throw, so both exceptions become a result code here.
// *root is written only on success.
HRESULT parse(uint64_t fileSize, const ReadAt& readAt, NodePtr* root) {
    try {
        return Reader(fileSize, readAt).read(root);
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    } catch (const std::length_error&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
}

// The subtraction in the callback cannot wrap, because readBytes() does not call it for offsets at
// or past the end of the file.
HRESULT parse(const std::vector<uint8_t>& file, NodePtr* root) {
    return parse(file.size(), [&file](uint64_t at, uint8_t* out, size_t n, size_t* got) {
        *got = static_cast<size_t>(std::min<uint64_t>(n, file.size() - at));
        std::memcpy(out, file.data() + at, *got);
        return S_OK;
    }, root);
}

// Version 0 picks version 3 unless a stream is too large for it. Asking for version 3 with such a
// stream fails before the sink is called. Values other than 3 are written as version 4, with
// 4096-byte sectors.
HRESULT serialize(const Node& root, int version, const Sink& sink) {
    const bool large = needsV4(root);
    if (version == 0) version = large ? 4 : 3;
    if (version == 3 && large) return STG_E_DOCFILETOOLARGE;
    try {
        return Writer(root, version == 3 ? 9 : 12).write(sink);
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    } catch (const std::length_error&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
}

// If writing fails midway, out keeps the pieces that had already arrived, so its content counts
// only when the call succeeds.
HRESULT serialize(const Node& root, int version, std::vector<uint8_t>* out) {
    out->clear();
    return serialize(root, version, [out](uint64_t at, const uint8_t* data, size_t size) {
        // Pieces arrive in file order; a gap between them stays zero.
        if (out->size() < at + size) out->resize(at + size);
        std::memcpy(out->data() + at, data, size);
        return S_OK;
    });
}

}  // namespace cfb
}  // namespace qor
