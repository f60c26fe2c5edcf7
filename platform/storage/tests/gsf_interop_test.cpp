// Interoperability with libgsf, an independent compound-file implementation:
// what we write must read there, and what it writes must read here.

#include <gsf/gsf.h>

#include <map>

#include "platform/storage/cfb.h"
#include "platform/storage/tests/storage_test_util.h"
#include "platform/text/text.h"

namespace qor {
namespace {

using namespace testing_storage;

// A tree as paths: "a/b/" for a storage, "a/b" for a stream with its bytes.
using Tree = std::map<std::string, Bytes>;

// Class id that our writer gives the root in the first test and gsfWrite gives it in the other
// direction. It passes through each library's raw 16-byte form, so a byte-order slip in the first
// field would show.
constexpr CLSID kClass = {0x00020820, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The sizes sit around the 64-byte mini sector and the 4096-byte mini-stream cutoff. Streams of
// equal size at the root and in Dir get different seeds (i and i + 100), so that content read from
// the wrong one can be told apart.
Tree sampleTree(bool withLarge = true) {
    Tree t;
    const size_t sizes[] = {0, 1, 64, 4095, 4096, 4097, 1024 * 1024 + 3};
    // Dropping the large stream means stopping one short, so the largest size has to stay last in
    // the array: 7 rounds with it, 6 without.
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0] - (withLarge ? 0 : 1); ++i) {
        t["s" + std::to_string(sizes[i])] = pattern(sizes[i], i);
        t["Dir/s" + std::to_string(sizes[i])] = pattern(sizes[i], i + 100);
    }
    // Insertion order does not matter. The map sorts "Dir/" before "Dir/s0" because a prefix sorts
    // first, and both writers rely on meeting a parent before its children.
    t["Dir/"] = {};
    t["Dir/Deeper/"] = {};
    t["Dir/Deeper/Leaf"] = pattern(300, 7);
    t["Empty/"] = {};
    t["\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0/"] = {};  // Cyrillic storage name
    return t;
}

// One path of a Tree: its parent's path ("" or ending in '/') and its name.
struct Entry {
    bool isDir;
    std::string parent;
    std::string name;
};

// "Dir/Deeper/Leaf" gives parent "Dir/Deeper/" and name "Leaf"; "Dir/Deeper/" gives parent "Dir/"
// and name "Deeper". The path must not be empty, since its last character is read first.
Entry splitPath(const std::string& path) {
    const bool isDir = path.back() == '/';
    // The closing slash goes before the search, or rfind would find it and leave a storage with an
    // empty name.
    const std::string trimmed = isDir ? path.substr(0, path.size() - 1) : path;
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return {isDir, "", trimmed};
    return {isDir, trimmed.substr(0, slash + 1), trimmed.substr(slash + 1)};
}

// --- libgsf side ---------------------------------------------------------

struct GsfInit {
    GsfInit() { gsf_init(); }
};

// Takes over one reference without adding its own and gives it up at scope end. Null is allowed.
// Copying is off because two holders would release the same reference twice.
template <class T>
struct GObjectPtr {
    T* p;
    explicit GObjectPtr(T* ptr) : p(ptr) {}
    ~GObjectPtr() {
        if (p) g_object_unref(p);
    }
    GObjectPtr(const GObjectPtr&) = delete;
};

// Adds everything below dir to out, keyed as in Tree. The prefix is "" or ends in '/', so plain
// concatenation gives the full path.
void gsfWalk(GsfInfile* dir, const std::string& prefix, Tree* out) {
    for (int i = 0; i < gsf_infile_num_children(dir); ++i) {
        GObjectPtr<GsfInput> child(gsf_infile_child_by_index(dir, i));
        std::string path = prefix + gsf_input_name(child.p);
        // The type test alone does not settle it: libgsf reports -1 children for an input that
        // cannot have any, while an empty folder reports 0 and must still be listed.
        if (GSF_IS_INFILE(child.p) && gsf_infile_num_children(GSF_INFILE(child.p)) >= 0) {
            (*out)[path + "/"] = {};
            gsfWalk(GSF_INFILE(child.p), path + "/", out);
        } else {
            Bytes data(gsf_input_size(child.p));
            if (!data.empty()) {
                // A failed ASSERT leaves just this call, so outer levels of the walk continue with
                // the failure recorded.
                ASSERT_NE(nullptr, gsf_input_read(child.p, data.size(), data.data())) << path;
            }
            (*out)[path] = data;
        }
    }
}

// Reads a file with libgsf; false when libgsf refuses it.
bool gsfRead(const Bytes& file, Tree* tree, CLSID* rootClass) {
    GsfInit init;
    // FALSE leaves the bytes with the caller, so file has to outlive the input.
    GObjectPtr<GsfInput> input(gsf_input_memory_new(file.data(), file.size(), FALSE));
    GError* err = nullptr;
    GObjectPtr<GsfInfile> ole(gsf_infile_msole_new(input.p, &err));
    if (!ole.p) {
        ADD_FAILURE() << "libgsf: " << (err ? err->message : "?");
        if (err) g_error_free(err);
        return false;
    }
    uint8_t clsid[16];
    EXPECT_TRUE(gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(ole.p), clsid));
    *rootClass = guidFromBytes(clsid);
    gsfWalk(ole.p, "", tree);
    return true;
}

// Builds the tree with libgsf in a memory sink, using bigBlock-byte sectors and 64-byte mini
// sectors, and returns a copy of the bytes.
Bytes gsfWrite(const Tree& tree, unsigned bigBlock) {
    GsfInit init;
    GObjectPtr<GsfOutput> sink(gsf_output_memory_new());
    Bytes result;
    {
        GObjectPtr<GsfOutfile> root(gsf_outfile_msole_new_full(sink.p, bigBlock, 64));
        uint8_t clsid[16];
        guidToBytes(kClass, clsid);
        gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(root.p), clsid);
        // dirs borrows its pointers; the references to folders are held through openDirs and
        // dropped there. at() throws if a parent was not created earlier, which the map order
        // prevents.
        std::map<std::string, GsfOutfile*> dirs{{"", root.p}};
        std::vector<GsfOutput*> openDirs;
        for (const auto& [path, data] : tree) {
            const Entry e = splitPath(path);
            GsfOutput* out = gsf_outfile_new_child(dirs.at(e.parent), e.name.c_str(), e.isDir);
            if (e.isDir) {
                dirs[path] = GSF_OUTFILE(out);
                openDirs.push_back(out);
                continue;
            }
            // libgsf writes one stream at a time straight to the sink.
            if (!data.empty()) gsf_output_write(out, data.size(), data.data());
            gsf_output_close(out);
            g_object_unref(out);
        }
        // Folders close after their children (paths sort parents first).
        for (auto it = openDirs.rbegin(); it != openDirs.rend(); ++it) {
            gsf_output_close(*it);
            g_object_unref(*it);
        }
        // Closing the root makes libgsf write the directory and allocation tables, so it must come
        // before the sink's bytes are taken.
        gsf_output_close(GSF_OUTPUT(root.p));
    }
    const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink.p));
    result.assign(bytes, bytes + gsf_output_size(sink.p));
    return result;
}

// --- our side ------------------------------------------------------------

void ourWrite(IStorage* root, const Tree& tree) {
    std::map<std::string, ComPtr<IStorage>> dirs{{"", ComPtr<IStorage>(root)}};
    for (const auto& [path, data] : tree) {
        const Entry e = splitPath(path);
        const std::u16string name = u16(e.name);
        if (e.isDir) {
            // Making the slot for the new storage cannot disturb the parent found by at(), because
            // map entries stay in place when others are inserted.
            ASSERT_EQ(S_OK, dirs.at(e.parent)->CreateStorage(name.c_str(), kRW, 0, 0, dirs[path].put()));
        } else {
            writeStream(dirs.at(e.parent).get(), name.c_str(), data);
        }
    }
}

// Our counterpart of gsfWalk: it yields the same kind of keys, so both results compare directly
// with the sample tree.
void ourWalk(IStorage* stg, const std::string& prefix, Tree* out) {
    ComPtr<IEnumSTATSTG> e;
    ASSERT_EQ(S_OK, stg->EnumElements(0, nullptr, 0, e.put()));
    STATSTG st;
    while (e->Next(1, &st, nullptr) == S_OK) {
        std::string path = prefix + u8(st.pwcsName);
        if (st.type == STGTY_STORAGE) {
            (*out)[path + "/"] = {};
            ComPtr<IStorage> sub;
            ASSERT_EQ(S_OK, stg->OpenStorage(st.pwcsName.c_str(), nullptr, kRO, nullptr, 0, sub.put()));
            ourWalk(sub.get(), path + "/", out);
        } else {
            // Indexing creates the entry before the read, so a zero-length stream also appears in
            // the result.
            ASSERT_EQ(S_OK, readStream(stg, st.pwcsName.c_str(), &(*out)[path]));
        }
    }
}

TEST(GsfInterop, OurFilesReadInLibgsf) {
    const Tree tree = sampleTree();
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    {
        // There is no Commit here: the file is complete once root is released at the end of this
        // block, and the bytes are fetched after that.
        ComPtr<IStorage> root = createOn(lkb.get());
        ASSERT_EQ(S_OK, root->SetClass(kClass));
        ourWrite(root.get(), tree);
    }
    Tree seen;
    CLSID clsid = CLSID_NULL;
    ASSERT_TRUE(gsfRead(lockBytesContent(lkb.get()), &seen, &clsid));
    EXPECT_EQ(tree, seen);
    EXPECT_EQ(kClass, clsid);
}

TEST(GsfInterop, OurVersion4FilesReadInLibgsf) {
    const Tree tree = sampleTree();
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    {
        ComPtr<IStorage> root = createOn(lkb.get());
        ourWrite(root.get(), tree);
    }
    Bytes v3 = lockBytesContent(lkb.get());
    cfb::NodePtr parsed;
    ASSERT_EQ(S_OK, cfb::parse(v3, &parsed));
    Bytes v4;
    // The tree is written again as format version 4, which uses 4096-byte sectors. No class id was
    // set, so just the tree is compared.
    ASSERT_EQ(S_OK, cfb::serialize(*parsed, 4, &v4));
    Tree seen;
    CLSID clsid;
    ASSERT_TRUE(gsfRead(v4, &seen, &clsid));
    EXPECT_EQ(tree, seen);
}

// The parameter is the sector size handed to gsfWrite.
class GsfWritten : public ::testing::TestWithParam<unsigned> {};

TEST_P(GsfWritten, ReadsHere) {
    // libgsf's 4096-byte writer miscounts FAT sectors once a file needs more
    // than a few hundred sectors (libgsf cannot read those files back either),
    // so the large stream is left out there.
    const Tree tree = sampleTree(GetParam() == 512);
    ComPtr<ILockBytes> lkb = memoryLockBytes(gsfWrite(tree, GetParam()));
    ComPtr<IStorage> root = openOn(lkb.get());
    ASSERT_TRUE(root);
    Tree seen;
    ourWalk(root.get(), "", &seen);
    EXPECT_EQ(tree, seen);
    STATSTG st;
    ASSERT_EQ(S_OK, root->Stat(&st, STATFLAG_NONAME));
    EXPECT_EQ(kClass, st.clsid);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, GsfWritten, ::testing::Values(512u, 4096u));

}  // namespace
}  // namespace qor
