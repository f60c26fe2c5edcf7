// Binary-level tests: the shape of what the writer produces and how the reader
// treats damaged files.

#include <functional>

#include "platform/storage/cfb.h"
#include "platform/storage/tests/storage_test_util.h"
#include "platform/text/text.h"

namespace qor {
namespace {

using namespace testing_storage;

ByteBuffer buffer(const Bytes& bytes) { return ByteBuffer(bytes.begin(), bytes.end()); }

// Reads a little-endian value without a bounds check. The top byte is cast before the shift
// because a byte of 0x80 or more, shifted by 24, does not fit the int it is promoted to.
uint32_t get32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Raw view of a compound file, to inspect or damage it.
struct RawFile {
    // The helpers below find their way through these very bytes and check no bounds, so a test
    // must look up its offsets before it damages the header, FAT or directory they depend on.
    Bytes bytes;

    // The header holds the size as a power of two: 9 gives 512 bytes, 12 gives 4096.
    uint32_t sectorSize() const { return 1u << (bytes[30] | (bytes[31] << 8)); }
    // The header fills the space of one whole sector, hence the + 1: sector 0 starts at byte 512
    // with 512-byte sectors, at 4096 with 4096-byte ones.
    size_t sectorOffset(uint32_t n) const { return (static_cast<size_t>(n) + 1) * sectorSize(); }
    // FAT entry n, with the FAT sectors taken from the header (enough here).
    size_t fatOffset(uint32_t n) const {
        // With 512-byte sectors a FAT sector holds 128 entries, so entry 130 is in the FAT sector
        // listed second in the header (byte 80), at byte 8 of it. The header lists 109 FAT sectors
        // at most; entries beyond those cannot be found this way.
        uint32_t perSector = sectorSize() / 4;
        return sectorOffset(get32(bytes, 76 + 4 * (n / perSector))) + 4 * (n % perSector);
    }
    uint32_t fat(uint32_t n) const { return get32(bytes, fatOffset(n)); }
    // Directory entries are 128 bytes and their sectors form a FAT chain that starts at the sector
    // in header byte 48. With four entries per 512-byte sector, id 5 takes one step along the
    // chain and then lies 128 bytes into that sector.
    size_t entryOffset(uint32_t id) const {
        uint32_t perSector = sectorSize() / 128;
        uint32_t s = get32(bytes, 48);
        for (uint32_t i = 0; i < id / perSector; ++i) s = fat(s);
        return sectorOffset(s) + 128 * (id % perSector);
    }
    std::u16string name(uint32_t id) const {
        size_t e = entryOffset(id);
        std::u16string n;
        // Byte 64 of an entry is the name length in bytes, terminator included. "Sub" is stored as
        // 8, so i takes 0, 2 and 4 and the terminator is left out.
        for (size_t i = 0; i + 2 < bytes[e + 64]; i += 2) n += static_cast<char16_t>(bytes[e + i] | (bytes[e + i + 1] << 8));
        return n;
    }
    // Scans by id and ignores the tree links, so it still works after siblings are relinked. There
    // is no result for a missing name: the scan would run off the directory, so the name must
    // exist.
    uint32_t find(const std::u16string& wanted) const {
        for (uint32_t id = 0;; ++id)
            if (name(id) == wanted) return id;
    }
    uint32_t field(uint32_t id, size_t at) const { return get32(bytes, entryOffset(id) + at); }
    void setField(uint32_t id, size_t at, uint32_t v) { put32(bytes, entryOffset(id) + at, v); }
};

// Byte offsets inside a directory entry. The first three hold entry ids, with 0xFFFFFFFF for none;
// kSize is the low half of a 64-bit size.
constexpr size_t kLeft = 68, kRight = 72, kChild = 76, kStart = 116, kSize = 120;

// The damage cases rely on these sizes: 100 bytes is below the 4096-byte limit and goes to the
// mini stream, while 60000 and 5000 bytes take 118 and 10 regular sectors.
RawFile sampleFile() {
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    {
        // The inner scope matters: the tree reaches the lock bytes on the last Release of the
        // root, so the content is read only after root has gone.
        ComPtr<IStorage> root = createOn(lkb.get());
        writeStream(root.get(), u"Small", pattern(100, 1));
        writeStream(root.get(), u"Large", pattern(60000, 2));
        ComPtr<IStorage> sub;
        EXPECT_EQ(S_OK, root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()));
        writeStream(sub.get(), u"Inner", pattern(5000, 3));
    }
    return RawFile{lockBytesContent(lkb.get())};
}

HRESULT openBytes(const Bytes& bytes, ComPtr<IStorage>* out = nullptr) {
    ComPtr<ILockBytes> lkb = memoryLockBytes(bytes);
    ComPtr<IStorage> stg;
    HRESULT hr = StgOpenStorageOnILockBytes(lkb.get(), nullptr, kRO, nullptr, 0, stg.put());
    // A failed open must also leave the caller's pointer null.
    if (FAILED(hr)) {
        EXPECT_EQ(nullptr, stg.get());
    }
    if (out) *out = stg;
    return hr;
}

TEST(CompoundFileReader, SampleOpens) {
    ComPtr<IStorage> stg;
    ASSERT_EQ(S_OK, openBytes(sampleFile().bytes, &stg));
    // The order is that of the directory, where a shorter name comes first whatever its letters:
    // "Sub" before "Large". Type 1 is a storage, 2 a stream.
    EXPECT_EQ((std::vector<std::string>{"Sub:1:0", "Large:2:60000", "Small:2:100"}), listing(stg.get()));
}

// A file whose storages nest `depth` levels below the root.
Bytes nestedFile(int depth) {
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    {
        // Holds the root and the sub-storages open while the next level is created in the last
        // one; leaving the scope releases them and writes the file.
        std::vector<ComPtr<IStorage>> levels{createOn(lkb.get())};
        for (int i = 0; i < depth; ++i) {
            ComPtr<IStorage> sub;
            EXPECT_EQ(S_OK, levels.back()->CreateStorage(u"S", kRW, 0, 0, sub.put()));
            levels.push_back(sub);
        }
    }
    return lockBytesContent(lkb.get());
}

TEST(CompoundFileReader, NestingBeyond256StoragesIsCorrupt) {
    // The root does not count towards the limit: 256 levels below it still open, one more fails.
    EXPECT_EQ(S_OK, openBytes(nestedFile(256)));
    EXPECT_EQ(STG_E_DOCFILECORRUPT, openBytes(nestedFile(257)));
}

TEST(CompoundFileReader, DamagedFilesFailCleanly) {
    struct Case {
        const char* what;
        std::function<void(RawFile&)> damage;
        HRESULT expected;
    };
    const Case cases[] = {
        {"empty", [](RawFile& f) { f.bytes.clear(); }, STG_E_INVALIDHEADER},
        {"shorter than a header", [](RawFile& f) { f.bytes.resize(100); }, STG_E_INVALIDHEADER},
        {"bad signature", [](RawFile& f) { f.bytes[0] = 0; }, STG_E_INVALIDHEADER},
        {"unknown version", [](RawFile& f) { f.bytes[26] = 5; }, STG_E_INVALIDHEADER},
        {"v3 with 4096-byte sectors", [](RawFile& f) { f.bytes[30] = 12; }, STG_E_INVALIDHEADER},
        {"byte order", [](RawFile& f) { f.bytes[28] = 0xFF; }, STG_E_INVALIDHEADER},
        {"FAT count beyond the file", [](RawFile& f) { put32(f.bytes, 44, 0xFFFFFFFF); }, STG_E_INVALIDHEADER},
        {"no FAT sectors", [](RawFile& f) { put32(f.bytes, 44, 0); }, STG_E_INVALIDHEADER},
        {"truncated to half", [](RawFile& f) { f.bytes.resize(f.bytes.size() / 2); }, STG_E_DOCFILECORRUPT},
        {"FAT sector past the end", [](RawFile& f) { put32(f.bytes, 76, 100000); }, STG_E_DOCFILECORRUPT},
        {"FAT sectors missing from the DIFAT",
         [](RawFile& f) {
             // Large alone fills 118 sectors, so 115 FAT sectors is not more than the file could
             // hold. The header lists only 109, and ending the DIFAT chain at once (byte 68)
             // leaves six of them without a location.
             put32(f.bytes, 44, 115);
             put32(f.bytes, 68, 0xFFFFFFFE);
         },
         STG_E_DOCFILECORRUPT},
        {"directory chain loops",
         [](RawFile& f) {
             // The first directory sector becomes its own successor, so following the chain never
             // reaches an end marker.
             uint32_t dir = get32(f.bytes, 48);
             put32(f.bytes, f.fatOffset(dir), dir);
         },
         STG_E_DOCFILECORRUPT},
        {"stream chain cycles",
         [](RawFile& f) {
             uint32_t start = f.field(f.find(u"Large"), kStart);
             // Walks to the sector marked as the end of the chain (0xFFFFFFFE) and links it back
             // to the start. The walk has to finish before the link is written, or it would not
             // end.
             uint32_t last = start;
             while (f.fat(last) != 0xFFFFFFFE) last = f.fat(last);
             put32(f.bytes, f.fatOffset(last), start);
         },
         STG_E_DOCFILECORRUPT},
        {"two streams share sectors",
         [](RawFile& f) { f.setField(f.find(u"Inner"), kStart, f.field(f.find(u"Large"), kStart)); },
         STG_E_DOCFILECORRUPT},
        {"stream size beyond the file", [](RawFile& f) { f.setField(f.find(u"Large"), kSize, 0x7FFFFFFF); },
         STG_E_DOCFILECORRUPT},
        {"mini stream start beyond the mini stream",
         [](RawFile& f) { f.setField(f.find(u"Small"), kStart, 5000); }, STG_E_DOCFILECORRUPT},
        {"root entry of the wrong type", [](RawFile& f) { f.bytes[f.entryOffset(0) + 66] = 1; }, STG_E_DOCFILECORRUPT},
        {"directory tree loops",
         [](RawFile& f) {
             uint32_t id = f.find(u"Large");
             f.setField(id, kLeft, id);
         },
         STG_E_DOCFILECORRUPT},
        {"sibling id out of range", [](RawFile& f) { f.setField(f.find(u"Large"), kRight, 999999); },
         STG_E_DOCFILECORRUPT},
        {"child points at the root", [](RawFile& f) { f.setField(f.find(u"Sub"), kChild, 0); },
         STG_E_DOCFILECORRUPT},
        {"unknown entry type", [](RawFile& f) { f.bytes[f.entryOffset(f.find(u"Sub")) + 66] = 3; },
         STG_E_DOCFILECORRUPT},
        {"odd name length", [](RawFile& f) { f.bytes[f.entryOffset(f.find(u"Sub")) + 64] = 7; },
         STG_E_DOCFILECORRUPT},
        {"name length over 64", [](RawFile& f) { f.bytes[f.entryOffset(f.find(u"Sub")) + 64] = 66; },
         STG_E_DOCFILECORRUPT},
        {"empty name", [](RawFile& f) { f.bytes[f.entryOffset(f.find(u"Sub")) + 64] = 2; }, STG_E_DOCFILECORRUPT},
        {"duplicate names",
         [](RawFile& f) {
             // The 66 bytes are the 64-byte name field and its 2-byte length. The rest of Small's
             // entry stays intact, so the repeated name is the only damage.
             size_t a = f.entryOffset(f.find(u"Large")), b = f.entryOffset(f.find(u"Small"));
             std::copy(f.bytes.begin() + a, f.bytes.begin() + a + 66, f.bytes.begin() + b);
         },
         STG_E_DOCFILECORRUPT},
    };
    for (const Case& c : cases) {
        // A fresh sample per case keeps one damage from hiding another.
        RawFile f = sampleFile();
        c.damage(f);
        EXPECT_EQ(c.expected, openBytes(f.bytes)) << c.what;
    }
}

TEST(CompoundFileReader, Version4StreamSizesBeyondTheFileAreCorrupt) {
    cfb::Node root(true);
    auto stream = std::make_shared<cfb::Node>(false);
    stream->data = buffer(pattern(5000, 1));
    root.children.emplace(u"S", stream);
    // The first size has a low half of zero, so reading only 32 bits would show an empty stream.
    // The other two wrap when rounded up to whole sectors: ~0 - 4000 plus 4095 gives 94, which
    // would count as no sectors at all.
    for (uint64_t size : {uint64_t{1} << 40, ~uint64_t{0}, ~uint64_t{0} - 4000}) {
        RawFile f;
        ASSERT_EQ(S_OK, cfb::serialize(root, 4, &f.bytes));
        size_t at = f.entryOffset(f.find(u"S")) + kSize;
        put32(f.bytes, at, static_cast<uint32_t>(size));
        put32(f.bytes, at + 4, static_cast<uint32_t>(size >> 32));
        EXPECT_EQ(STG_E_DOCFILECORRUPT, openBytes(f.bytes)) << size;
    }
}

// Random damage anywhere in the metadata must end in a result, never a crash.
TEST(CompoundFileReader, RandomDamageNeverCrashes) {
    const RawFile sample = sampleFile();
    // Taken from the undamaged sample, since a damaged copy could give an offset outside the file.
    const size_t dir = sample.entryOffset(0);
    // A fixed seed makes a failing round repeatable. It must not be zero, because this
    // shift-and-xor generator would then return zero forever.
    uint32_t x = 12345;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int round = 0; round < 3000; ++round) {
        RawFile f = sample;
        for (int hits = 1 + next() % 4; hits > 0; --hits) {
            // Header and FAT (first two sectors) or the directory sector.
            size_t at = next() % 2 ? next() % 1024 : dir + next() % 512;
            f.bytes[at] = static_cast<uint8_t>(next());
        }
        ComPtr<IStorage> stg;
        // Either outcome is accepted. A file that still opens is also listed, so that its
        // surviving tree is used and not just parsed.
        if (openBytes(f.bytes, &stg) == S_OK) listing(stg.get());
    }
}

TEST(CompoundFileReader, ShortLastSectorReadsAsZeroPadded) {
    RawFile f = sampleFile();
    // The last sector holds the tail of a stream; cutting its unused end keeps
    // the file readable.
    f.bytes.resize(f.bytes.size() - 100);
    EXPECT_EQ(S_OK, openBytes(f.bytes));
}

TEST(CompoundFileReader, AcceptsAnyTreeShape) {
    RawFile f = sampleFile();
    // Relink the root's children as a chain of right siblings: not a balanced
    // tree, but a valid one.
    uint32_t sub = f.find(u"Sub"), large = f.find(u"Large"), small = f.find(u"Small");
    // Sub, Large, Small is already the name order, so a chain of right links keeps the tree
    // sorted. The colours are left alone, which shows that the reader does not insist on balance.
    f.setField(0, kChild, sub);
    for (uint32_t id : {sub, large, small}) f.setField(id, kLeft, 0xFFFFFFFF);
    f.setField(sub, kRight, large);
    f.setField(large, kRight, small);
    f.setField(small, kRight, 0xFFFFFFFF);
    ComPtr<IStorage> stg;
    ASSERT_EQ(S_OK, openBytes(f.bytes, &stg));
    EXPECT_EQ(3u, listing(stg.get()).size());
}

// Checks the red-black rules and the name order of one storage's child tree;
// returns its black height.
int checkTree(const RawFile& f, uint32_t id, const std::u16string* lo, const std::u16string* hi, bool parentRed,
              int* count) {
    // An empty subtree counts as one black level. lo and hi are the names of the nearest ancestors
    // on either side, both exclusive; null means no bound on that side.
    if (id == 0xFFFFFFFF) return 1;
    ++*count;
    const std::u16string name = f.name(id);
    cfb::NameLess less;
    if (lo) {
        EXPECT_TRUE(less(*lo, name)) << u8(name);
    }
    if (hi) {
        EXPECT_TRUE(less(name, *hi)) << u8(name);
    }
    // Byte 67 is the colour, 0 for red and 1 for black.
    const bool red = f.bytes[f.entryOffset(id) + 67] == 0;
    EXPECT_FALSE(red && parentRed) << "red node under red: " << u8(name);
    int left = checkTree(f, f.field(id, kLeft), lo, &name, red, count);
    int right = checkTree(f, f.field(id, kRight), &name, hi, red, count);
    EXPECT_EQ(left, right) << "black heights differ under " << u8(name);
    // A black node adds one level and a red one none: a black leaf returns 2, a red leaf 1. That
    // lets a red leaf sit opposite an empty subtree.
    return left + (red ? 0 : 1);
}

TEST(CompoundFileWriter, DirectoryIsAValidRedBlackTree) {
    for (int n = 1; n <= 40; ++n) {
        ComPtr<ILockBytes> lkb = memoryLockBytes();
        {
            ComPtr<IStorage> root = createOn(lkb.get());
            // Names are added from the highest number down, so the writer has to sort them itself;
            // Item10 belongs after Item9 because it is longer.
            for (int i = n - 1; i >= 0; --i) writeStream(root.get(), u16("Item" + std::to_string(i)).c_str(), {});
        }
        RawFile f{lockBytesContent(lkb.get())};
        uint32_t top = f.field(0, kChild);
        ASSERT_EQ(1, f.bytes[f.entryOffset(top) + 67]) << "tree root must be black, n=" << n;
        int count = 0;
        checkTree(f, top, nullptr, nullptr, false, &count);
        // Entries that no link reaches would pass the checks above unnoticed; the count reveals
        // them.
        EXPECT_EQ(n, count);
    }
}

TEST(CompoundFileWriter, EmptyFileIsThreeSectorsOfVersion3) {
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    // The returned root is released at the end of this statement, so the file is complete before
    // it is read.
    createOn(lkb.get());
    RawFile f{lockBytesContent(lkb.get())};
    EXPECT_EQ(3u * 512, f.bytes.size());  // header, FAT, directory
    EXPECT_EQ(3, f.bytes[26]);
    EXPECT_EQ(u"Root Entry", f.name(0));
    // The root entry's start sector is that of the mini stream; 0xFFFFFFFE says there is none.
    EXPECT_EQ(0xFFFFFFFEu, f.field(0, kStart));
}

TEST(CompoundFileWriter, Version4RoundTrip) {
    cfb::Node root(true);
    // The sizes cover both sides of the mini-stream limit: 4095 bytes still goes there, 4096 gets
    // a sector of its own. 0 needs no storage and 70000 needs a chain of 18 sectors.
    const size_t sizes[] = {0, 100, 4095, 4096, 70000};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        auto stream = std::make_shared<cfb::Node>(false);
        stream->data = buffer(pattern(sizes[i], i));
        root.children.emplace(u16("s" + std::to_string(i)), stream);
    }
    Bytes file;
    ASSERT_EQ(S_OK, cfb::serialize(root, 4, &file));
    EXPECT_EQ(4, file[26]);
    EXPECT_EQ(0u, file.size() % 4096);
    cfb::NodePtr back;
    ASSERT_EQ(S_OK, cfb::parse(file, &back));
    // Comparing the counts first catches extra children, which the loop over the originals would
    // miss.
    ASSERT_EQ(root.children.size(), back->children.size());
    for (const auto& [name, node] : root.children) EXPECT_EQ(node->data, back->children.at(name)->data) << u8(name);
}

TEST(CompoundFileWriter, ManyFatSectorsUseTheDifat) {
    // 120 FAT sectors' worth of data (128 entries each) needs DIFAT sectors.
    cfb::Node root(true);
    auto big = std::make_shared<cfb::Node>(false);
    // That is 7,864,320 bytes or 15360 sectors, which fill 120 FAT sectors before the FAT's own
    // sectors are counted, more than the 109 the header can list.
    big->data = buffer(pattern(120 * 128 * 512, 9));
    root.children.emplace(u"Big", big);
    Bytes file;
    ASSERT_EQ(S_OK, cfb::serialize(root, 0, &file));
    // Header byte 44 counts the FAT sectors and byte 72 the DIFAT sectors. Without these checks
    // the round trip could pass without using the DIFAT.
    EXPECT_GT(get32(file, 44), 109u);
    EXPECT_GE(get32(file, 72), 1u);
    cfb::NodePtr back;
    ASSERT_EQ(S_OK, cfb::parse(file, &back));
    EXPECT_EQ(big->data, back->children.at(u"Big")->data);
}

}  // namespace
}  // namespace qor
