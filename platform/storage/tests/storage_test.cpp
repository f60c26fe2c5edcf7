/*
 * Exercises the storage library through its COM-style interfaces: compound files are built in
 * memory or on disk, reopened, and compared with what went in. Stream contents come from
 * pattern(size, seed), so a reader can rebuild the expected bytes, and listing() yields
 * name:type:size strings in which 1 is a storage and 2 a stream. Changes reach the backing bytes
 * when the root is committed or, in direct mode, released, which is why writers sit in inner
 * blocks or are reset before a file is reopened. The later tests also compare whole file images
 * with cfb::serialize and cover streams whose bytes stay in another stream.
 */
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/storage/cfb.h"
#include "platform/storage/storage.h"
#include "platform/storage/tests/storage_test_util.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"

namespace qor {
namespace {

using namespace testing_storage;

// Two different ids are used so that a root's class cannot be mistaken for that of a storage
// inside it.
constexpr CLSID kWordClass = {0x00020906, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The bytes within each field all differ, so a swapped field would not compare equal.
constexpr CLSID kOtherClass = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(StorageRoundTrip, EmptyStorageReopensEmpty) {
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    // The returned storage is a temporary, released at the end of this statement, so the file is
    // finished before it is opened below.
    createOn(lkb.get());
    ComPtr<IStorage> stg = openOn(lkb.get());
    EXPECT_TRUE(listing(stg.get()).empty());
    STATSTG st;
    ASSERT_EQ(S_OK, stg->Stat(&st, STATFLAG_DEFAULT));
    EXPECT_EQ(STGTY_STORAGE, st.type);
    EXPECT_EQ(CLSID_NULL, st.clsid);
}

// Streams on both sides of the mini-stream cutoff and across sector boundaries,
// at the root and in nested storages, all in one file.
TEST(StorageRoundTrip, StreamSizesAndNestingSurvive) {
    // The last size also stresses the allocation tables. With 512-byte sectors, 3145733 bytes take
    // 6145 sectors, and three such streams take 18435. At 128 entries per FAT sector that needs at
    // least 145 FAT sectors, more than the 109 a compound-file header can list, so the overflow
    // list is needed too.
    const size_t sizes[] = {0, 1, 63, 64, 65, 511, 512, 4095, 4096, 4097, 3 * 1024 * 1024 + 5};
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    {
        ComPtr<IStorage> root = createOn(lkb.get());
        ComPtr<IStorage> a, b;
        ASSERT_EQ(S_OK, root->CreateStorage(u"A", kRW, 0, 0, a.put()));
        ASSERT_EQ(S_OK, a->CreateStorage(u"B", kRW, 0, 0, b.put()));
        // The same streams go into all three levels, and the index serves as the seed. The reading
        // loop must therefore use the same sizes in the same order.
        IStorage* levels[] = {root.get(), a.get(), b.get()};
        for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
            for (IStorage* level : levels)
                writeStream(level, (u"s" + u16(std::to_string(sizes[i]))).c_str(), pattern(sizes[i], i));
        ComPtr<IStorage> empty;
        ASSERT_EQ(S_OK, b->CreateStorage(u"Empty", kRW, 0, 0, empty.put()));
        // The nested storages are still open and have not been committed themselves; committing
        // the root has to include what was written through them.
        ASSERT_EQ(S_OK, root->Commit(STGC_DEFAULT));
    }
    ComPtr<IStorage> root = openOn(lkb.get());
    ComPtr<IStorage> a, b, empty;
    ASSERT_EQ(S_OK, root->OpenStorage(u"A", nullptr, kRO, nullptr, 0, a.put()));
    ASSERT_EQ(S_OK, a->OpenStorage(u"B", nullptr, kRO, nullptr, 0, b.put()));
    ASSERT_EQ(S_OK, b->OpenStorage(u"Empty", nullptr, kRO, nullptr, 0, empty.put()));
    EXPECT_TRUE(listing(empty.get()).empty());
    IStorage* levels[] = {root.get(), a.get(), b.get()};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        for (IStorage* level : levels) {
            Bytes got;
            ASSERT_EQ(S_OK, readStream(level, (u"s" + u16(std::to_string(sizes[i]))).c_str(), &got));
            EXPECT_EQ(pattern(sizes[i], i), got) << "size " << sizes[i];
        }
    }
}

TEST(StorageRoundTrip, ClassIdsStateBitsAndTimes) {
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    {
        ComPtr<IStorage> root = createOn(lkb.get());
        ASSERT_EQ(S_OK, root->SetClass(kWordClass));
        ComPtr<IStorage> sub;
        ASSERT_EQ(S_OK, root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()));
        ASSERT_EQ(S_OK, sub->SetClass(kOtherClass));
        // The second argument is a mask: bits outside it keep their old value. Starting from zero,
        // 0xF0F0 under 0xFF00 leaves 0xF000, which is what Stat must report after reopening.
        ASSERT_EQ(S_OK, sub->SetStateBits(0xF0F0, 0xFF00));
        const FILETIME when = 132000000000000000ull;
        // The arguments are creation, access and modification time. Null leaves a time alone, and
        // access time is not checked because a compound-file entry has no field for it.
        ASSERT_EQ(S_OK, root->SetElementTimes(u"Sub", &when, nullptr, &when));
    }
    ComPtr<IStorage> root = openOn(lkb.get());
    STATSTG st;
    // With STATFLAG_NONAME the name must come back empty, while the other fields are still filled
    // in.
    ASSERT_EQ(S_OK, root->Stat(&st, STATFLAG_NONAME));
    EXPECT_EQ(kWordClass, st.clsid);
    EXPECT_TRUE(st.pwcsName.empty());
    ComPtr<IStorage> sub;
    ASSERT_EQ(S_OK, root->OpenStorage(u"Sub", nullptr, kRO, nullptr, 0, sub.put()));
    ASSERT_EQ(S_OK, sub->Stat(&st, STATFLAG_DEFAULT));
    EXPECT_EQ(u"Sub", st.pwcsName);
    EXPECT_EQ(kOtherClass, st.clsid);
    EXPECT_EQ(0xF000u, st.grfStateBits);
    EXPECT_EQ(132000000000000000ull, st.mtime);
    EXPECT_EQ(132000000000000000ull, st.ctime);
}

// Gives each test a compound file on disk that holds one 10-byte stream, "Kept". The tests then
// open it in different modes and watch when the file itself changes.
class TransactedFile : public ::testing::Test {
protected:
    // The storage is released when this function returns, so the file is written and closed before
    // the test body opens it.
    void SetUp() override {
        path_ = u16(std::string(env_.root()) + "/doc.stg");
        ComPtr<IStorage> stg;
        ASSERT_EQ(S_OK, StgCreateDocfile(path_.c_str(), kRW | STGM_CREATE, 0, stg.put()));
        writeStream(stg.get(), u"Kept", pattern(10, 1));
    }

    // Uses EXPECT because a gtest ASSERT needs a function returning void. After a failed open the
    // returned pointer is null.
    ComPtr<IStorage> open(uint32_t mode) {
        ComPtr<IStorage> stg;
        EXPECT_EQ(S_OK, StgOpenStorage(path_.c_str(), nullptr, mode, nullptr, 0, stg.put()));
        return stg;
    }

    // Lists the file through a fresh read-only root, which shows what has been written and not
    // what another open root holds in memory. That root is released before the function returns.
    std::vector<std::string> onDisk() { return listing(open(kRO).get()); }

    qor::testing::ScopedTestEnv env_;
    std::u16string path_;
};

TEST_F(TransactedFile, CommitWritesRevertAndReleaseDrop) {
    // Denying just other writers lets onDisk open the file for reading while this root stays open.
    const uint32_t mode = STGM_READWRITE | STGM_TRANSACTED | STGM_SHARE_DENY_WRITE;
    {
        ComPtr<IStorage> stg = open(mode);
        writeStream(stg.get(), u"Dropped", pattern(5, 2));
        ASSERT_EQ(S_OK, stg->Revert());
        // Revert must change the open object itself, not merely skip the write, so the same
        // pointer is listed again.
        EXPECT_EQ(std::vector<std::string>{"Kept:2:10"}, listing(stg.get()));
        writeStream(stg.get(), u"Added", pattern(5, 3));
        // The new stream is visible through stg but must not be in the file yet.
        EXPECT_EQ(std::vector<std::string>{"Kept:2:10"}, onDisk());
        ASSERT_EQ(S_OK, stg->Commit(STGC_DEFAULT));
        // "Kept" comes first though "Added" precedes it in the alphabet, because shorter names
        // sort first.
        EXPECT_EQ((std::vector<std::string>{"Kept:2:10", "Added:2:5"}), onDisk());
        ASSERT_EQ(S_OK, stg->DestroyElement(u"Kept"));
        // Revert goes back to the last commit and not to the state at opening, so "Added" survives
        // and "Kept" returns.
        ASSERT_EQ(S_OK, stg->Revert());
        EXPECT_EQ((std::vector<std::string>{"Kept:2:10", "Added:2:5"}), listing(stg.get()));
        // Repeated so that an uncommitted change is pending when the root is released.
        ASSERT_EQ(S_OK, stg->DestroyElement(u"Kept"));
    }
    // Released without Commit: the last destroy is gone.
    EXPECT_EQ((std::vector<std::string>{"Kept:2:10", "Added:2:5"}), onDisk());
}

TEST_F(TransactedFile, DirectModeWritesOnReleaseWithoutCommit) {
    {
        // In direct mode leaving this block is what saves the stream; compare the transacted test
        // above, where release drops changes.
        ComPtr<IStorage> stg = open(kRW);
        writeStream(stg.get(), u"Late", pattern(3, 4));
    }
    EXPECT_EQ((std::vector<std::string>{"Kept:2:10", "Late:2:3"}), onDisk());
}

TEST_F(TransactedFile, DirectModeWritesOnRootCommit) {
    ComPtr<IStorage> stg = open(kRW);
    writeStream(stg.get(), u"Now", pattern(3, 4));
    // The root stays open, so the file must be up to date after Commit and not just after release.
    ASSERT_EQ(S_OK, stg->Commit(STGC_DEFAULT));
    EXPECT_EQ((std::vector<std::string>{"Now:2:3", "Kept:2:10"}), onDisk());
}

TEST_F(TransactedFile, ReadOnlyRootRefusesChanges) {
    // Being transacted does not make a read-only root writable: changes are refused at once and
    // not put off until Commit.
    ComPtr<IStorage> stg = open(STGM_READ | STGM_TRANSACTED | STGM_SHARE_DENY_NONE);
    ComPtr<IStream> s;
    EXPECT_EQ(STG_E_ACCESSDENIED, stg->CreateStream(u"X", kRW, 0, 0, s.put()));
    EXPECT_EQ(STG_E_ACCESSDENIED, stg->OpenStream(u"Kept", nullptr, kRW, 0, s.put()));
    // A refused call must leave the out pointer null.
    EXPECT_EQ(nullptr, s.get());
    EXPECT_EQ(STG_E_ACCESSDENIED, stg->DestroyElement(u"Kept"));
    EXPECT_EQ(STG_E_ACCESSDENIED, stg->SetClass(kWordClass));
    ASSERT_EQ(S_OK, stg->OpenStream(u"Kept", nullptr, kRO, 0, s.put()));
    // The read-only stream opens, but the refusal also applies to writes through it.
    EXPECT_EQ(STG_E_ACCESSDENIED, s->Write("x", 1, nullptr));
    // With nothing changed, Commit on a read-only root succeeds.
    EXPECT_EQ(S_OK, stg->Commit(STGC_DEFAULT));
}

TEST_F(TransactedFile, CreateAndOpenErrors) {
    ComPtr<IStorage> stg;
    // Without STGM_CREATE an existing file is never replaced.
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, StgCreateDocfile(path_.c_str(), kRW, 0, stg.put()));
    const std::u16string missing = u16(std::string(env_.root()) + "/missing.stg");
    EXPECT_EQ(STG_E_FILENOTFOUND, StgOpenStorage(missing.c_str(), nullptr, kRO, nullptr, 0, stg.put()));
    // A missing folder is told apart from a missing file: the first gives STG_E_PATHNOTFOUND, the
    // second STG_E_FILENOTFOUND.
    const std::u16string noFolder = u16(std::string(env_.root()) + "/no/such.stg");
    EXPECT_EQ(STG_E_PATHNOTFOUND, StgCreateDocfile(noFolder.c_str(), kRW | STGM_CREATE, 0, stg.put()));
    // Creating needs write access, and STGM_CREATE has no place in an open call, so both
    // combinations are rejected as bad flags even though the file exists.
    EXPECT_EQ(STG_E_INVALIDFLAG, StgCreateDocfile(path_.c_str(), kRO | STGM_CREATE, 0, stg.put()));
    EXPECT_EQ(STG_E_INVALIDFLAG, StgOpenStorage(path_.c_str(), nullptr, kRW | STGM_CREATE, nullptr, 0, stg.put()));
    EXPECT_EQ(nullptr, stg.get());
    EXPECT_EQ(S_OK, StgIsStorageFile(path_.c_str()));
    EXPECT_EQ(STG_E_FILENOTFOUND, StgIsStorageFile(missing.c_str()));

    const std::string plain = std::string(env_.root()) + "/plain.txt";
    FILE* f = fopen(plain.c_str(), "w");
    fputs("not a compound file", f);
    fclose(f);
    // A readable file of another kind is an answer (S_FALSE) and not an error when asked about,
    // but opening it fails.
    EXPECT_EQ(S_FALSE, StgIsStorageFile(u16(plain).c_str()));
    EXPECT_EQ(STG_E_INVALIDHEADER, StgOpenStorage(u16(plain).c_str(), nullptr, kRO, nullptr, 0, stg.put()));
    // Replacing needs STGM_CREATE and leaves an empty compound file.
    ASSERT_EQ(S_OK, StgCreateDocfile(u16(plain).c_str(), kRW | STGM_CREATE, 0, stg.put()));
    // Closes the new file before it is examined again by name.
    stg.reset();
    EXPECT_EQ(S_OK, StgIsStorageFile(u16(plain).c_str()));
}

// Shows that a transacted storage inside another one buffers its changes: they reach the parent's
// tree on its own Commit, with no write of the root involved.
TEST(TransactedSubStorage, ChangesReachParentOnlyOnCommit) {
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    ComPtr<IStorage> root = createOn(lkb.get());
    ComPtr<IStorage> sub;
    ASSERT_EQ(S_OK, root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()));
    // The storage was created in direct mode, so that object is let go before the element is
    // opened again as transacted.
    sub.reset();
    ASSERT_EQ(S_OK, root->OpenStorage(u"Sub", nullptr, kRW | STGM_TRANSACTED, nullptr, 0, sub.put()));
    writeStream(sub.get(), u"Inner", pattern(7, 5));
    ComPtr<IStorage> view;
    // A second, read-only object on the same element shows the parent's state, which must still be
    // empty.
    ASSERT_EQ(S_OK, root->OpenStorage(u"Sub", nullptr, kRO, nullptr, 0, view.put()));
    EXPECT_TRUE(listing(view.get()).empty());
    ASSERT_EQ(S_OK, sub->Commit(STGC_DEFAULT));
    // Opened afresh after the commit, so the check does not depend on what the earlier view would
    // show.
    view.reset();
    ASSERT_EQ(S_OK, root->OpenStorage(u"Sub", nullptr, kRO, nullptr, 0, view.put()));
    EXPECT_EQ(std::vector<std::string>{"Inner:2:7"}, listing(view.get()));
}

TEST(StorageElements, EnumerationOrderCountsAndClones) {
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    ComPtr<IStorage> root = createOn(lkb.get());
    // Added out of order on purpose; the listing must come out sorted.
    writeStream(root.get(), u"bb", pattern(3, 0));
    writeStream(root.get(), u"A", pattern(1, 0));
    ComPtr<IStorage> sub;
    ASSERT_EQ(S_OK, root->CreateStorage(u"Ab", kRW, 0, 0, sub.put()));
    // Compound-file order: shorter names first, then case-blind.
    EXPECT_EQ((std::vector<std::string>{"A:2:1", "Ab:1:0", "bb:2:3"}), listing(root.get()));

    ComPtr<IEnumSTATSTG> e;
    ASSERT_EQ(S_OK, root->EnumElements(0, nullptr, 0, e.put()));
    STATSTG items[5];
    uint32_t fetched = 0;
    // Steps over "A", so both the enumerator and the clone taken next stand at "Ab".
    EXPECT_EQ(S_OK, e->Skip(1));
    ComPtr<IEnumSTATSTG> copy;
    ASSERT_EQ(S_OK, e->Clone(copy.put()));
    // Five are asked for and two are left: the items are delivered, the count is 2, and S_FALSE
    // reports the shortfall.
    EXPECT_EQ(S_FALSE, e->Next(5, items, &fetched));
    EXPECT_EQ(2u, fetched);
    EXPECT_EQ(u"Ab", items[0].pwcsName);
    // At the end the result is S_FALSE with a count of 0, which overwrites the earlier 2.
    EXPECT_EQ(S_FALSE, e->Next(1, items, &fetched));
    EXPECT_EQ(0u, fetched);
    // The clone has its own position, so it still delivers "Ab" and "bb". Exactly as many as asked
    // for gives S_OK.
    EXPECT_EQ(S_OK, copy->Next(2, items, &fetched));
    EXPECT_EQ(u"bb", items[1].pwcsName);
    EXPECT_EQ(S_OK, e->Reset());
    // After Reset there are three elements, so skipping four runs off the end.
    EXPECT_EQ(S_FALSE, e->Skip(4));
    // The count pointer may be null only when one item is requested, since otherwise a short
    // result could not be told.
    EXPECT_EQ(STG_E_INVALIDPARAMETER, e->Next(2, items, nullptr));
    // The reserved arguments must be zero and null.
    EXPECT_EQ(STG_E_INVALIDPARAMETER, root->EnumElements(1, nullptr, 0, copy.put()));
}

TEST(StorageElements, NamesAreCheckedAndCaseBlind) {
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    ComPtr<IStorage> root = createOn(lkb.get());
    // A compound-file name field holds 32 UTF-16 units including the terminator, so 31 is the
    // longest name and 32 must fail.
    const std::u16string longest(31, u'x');
    const std::u16string tooLong(32, u'x');
    const char16_t* bad[] = {u"", tooLong.c_str(), u"a/b", u"a\\b", u"a:b", u"a!b"};
    ComPtr<IStream> s;
    for (const char16_t* name : bad)
        EXPECT_EQ(STG_E_INVALIDNAME, root->CreateStream(name, kRW, 0, 0, s.put())) << u8(name);
    // A null name is a pointer error, unlike the empty name in the list above, which is an invalid
    // name.
    EXPECT_EQ(STG_E_INVALIDPOINTER, root->CreateStream(nullptr, kRW, 0, 0, s.put()));
    writeStream(root.get(), longest.c_str(), pattern(2, 0));
    writeStream(root.get(), u"\u0421\u0442\u0440\u0438\u043c", pattern(4, 0));  // Cyrillic
    ASSERT_EQ(S_OK, root->CreateStream(u"Data", kRW, 0, 0, s.put()));
    // Names that differ just in letter case are the same element, so this collides with "Data".
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, root->CreateStream(u"DATA", kRW, 0, 0, s.put()));
    EXPECT_EQ(S_OK, root->OpenStream(u"data", nullptr, kRO, 0, s.put()));
    // Case folding has to work beyond ASCII: the stream was stored with a capital first letter and
    // is looked up in lower case.
    EXPECT_EQ(S_OK, root->OpenStream(u"\u0441\u0442\u0440\u0438\u043c", nullptr, kRO, 0, s.put()));
    STATSTG st;
    ASSERT_EQ(S_OK, s->Stat(&st, STATFLAG_DEFAULT));
    // Stat reports the spelling stored at creation, not the one used to open the stream.
    EXPECT_EQ(u"\u0421\u0442\u0440\u0438\u043c", st.pwcsName);
    EXPECT_EQ(STGTY_STREAM, st.type);
    EXPECT_EQ(4u, st.cbSize);
}

TEST(StorageElements, ModeAndExistenceErrors) {
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    ComPtr<IStorage> root = createOn(lkb.get());
    ComPtr<IStorage> sub;
    ASSERT_EQ(S_OK, root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()));
    writeStream(root.get(), u"Str", pattern(1, 0));
    ComPtr<IStream> s;
    // Each row opens a stream by name. An element must be opened share-exclusive, so both deny
    // modes fail although "Str" exists. An access value of 3 is none of read (0), write (1) or
    // read-write (2). "Sub" exists, but as a storage, so it is not found as a stream. The last row
    // shows that the plain mode works.
    struct Case {
        const char16_t* name;
        uint32_t mode;
        HRESULT expected;
    } cases[] = {
        {u"Str", STGM_READ | STGM_SHARE_DENY_NONE, STG_E_INVALIDFLAG},
        {u"Str", STGM_READ | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG},
        {u"Str", kRO | STGM_CREATE, STG_E_INVALIDFLAG},
        {u"Str", kRO | STGM_DELETEONRELEASE, STG_E_INVALIDFLAG},
        {u"Str", 3 | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG},
        {u"Str", kRO | 0x80000000u, STG_E_INVALIDFLAG},
        {u"Missing", kRO, STG_E_FILENOTFOUND},
        {u"Sub", kRO, STG_E_FILENOTFOUND},
        {u"Str", kRO, S_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, root->OpenStream(c.name, nullptr, c.mode, 0, s.put())) << u8(c.name) << c.mode;
    // The same rule the other way round: a stream is not found when a storage is asked for.
    EXPECT_EQ(STG_E_FILENOTFOUND, root->OpenStorage(u"Str", nullptr, kRO, nullptr, 0, sub.put()));
    // Streams and storages share one set of names, so a stream blocks a new storage of that name.
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, root->CreateStorage(u"Str", kRW, 0, 0, sub.put()));
    // STGM_CREATE replaces an element of either kind.
    ASSERT_EQ(S_OK, root->CreateStorage(u"Str", kRW | STGM_CREATE, 0, 0, sub.put()));
    // The stream's single byte is gone with it: "Str" is now an empty storage, listed with type 1.
    EXPECT_EQ((std::vector<std::string>{"Str:1:0", "Sub:1:0"}), listing(root.get()));
    // A non-zero reserved argument is refused even though the name and mode are fine.
    EXPECT_EQ(STG_E_INVALIDPARAMETER, root->CreateStream(u"X", kRW, 1, 0, s.put()));
    EXPECT_EQ(STG_E_INVALIDFLAG, root->Commit(16));
}

TEST(StorageElements, DestroyRenameAndMove) {
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    ComPtr<IStorage> root = createOn(lkb.get());
    ComPtr<IStorage> sub, other;
    ASSERT_EQ(S_OK, root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()));
    ASSERT_EQ(S_OK, root->CreateStorage(u"Other", kRW, 0, 0, other.put()));
    writeStream(sub.get(), u"Leaf", pattern(100, 1));
    writeStream(root.get(), u"One", pattern(5, 2));

    EXPECT_EQ(STG_E_FILENOTFOUND, root->RenameElement(u"Nope", u"X"));
    // Renaming never replaces another element, whatever its kind.
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, root->RenameElement(u"One", u"Sub"));
    // A change of letter case finds the element itself under the new name, and that must not count
    // as a collision.
    ASSERT_EQ(S_OK, root->RenameElement(u"One", u"ONE"));
    ASSERT_EQ(S_OK, root->RenameElement(u"ONE", u"Two"));
    // A move takes a storage with everything in it, even while sub is still open on it.
    ASSERT_EQ(S_OK, root->MoveElementTo(u"Sub", other.get(), u"Moved", STGMOVE_MOVE));
    ASSERT_EQ(S_OK, root->MoveElementTo(u"Two", other.get(), u"Copied", STGMOVE_COPY));
    // 2 is neither STGMOVE_MOVE (0) nor STGMOVE_COPY (1).
    EXPECT_EQ(STG_E_INVALIDFLAG, root->MoveElementTo(u"Two", other.get(), u"X", 2));
    // "Two" was copied and stays; "Sub" was moved and is gone.
    EXPECT_EQ((std::vector<std::string>{"Two:2:5", "Other:1:0"}), listing(root.get()));
    EXPECT_EQ((std::vector<std::string>{"Moved:1:0", "Copied:2:5"}), listing(other.get()));
    // A listing shows a storage's size as 0, so the moved one is opened to prove that its stream
    // came along.
    ComPtr<IStorage> moved;
    ASSERT_EQ(S_OK, other->OpenStorage(u"Moved", nullptr, kRO, nullptr, 0, moved.put()));
    Bytes leaf;
    ASSERT_EQ(S_OK, readStream(moved.get(), u"Leaf", &leaf));
    EXPECT_EQ(pattern(100, 1), leaf);

    // Destroying works on a storage that is not empty and that is still open through other.
    ASSERT_EQ(S_OK, root->DestroyElement(u"Other"));
    EXPECT_EQ(STG_E_FILENOTFOUND, root->DestroyElement(u"Other"));
    EXPECT_EQ(std::vector<std::string>{"Two:2:5"}, listing(root.get()));
}

// Moving an element onto its own name (in any letter case) in the same storage,
// through this object or a second one open on it, keeps it, as a rename would.
TEST(StorageElements, MoveOntoItselfKeepsTheElement) {
    // listed is the expected line after the call: a move takes on the spelling of the new name.
    // Losing the element would be easy here, by deleting the target of that name before copying or
    // the source afterwards.
    const struct {
        const char16_t* newName;
        uint32_t flags;
        bool secondObject;
        const char* listed;
    } cases[] = {
        {u"Data", STGMOVE_MOVE, false, "Data:2:7"},
        {u"DATA", STGMOVE_MOVE, false, "DATA:2:7"},
        {u"Data", STGMOVE_COPY, false, "Data:2:7"},
        {u"data", STGMOVE_MOVE, true, "data:2:7"},
    };
    for (const auto& c : cases) {
        ComPtr<ILockBytes> lkb = memoryLockBytes();
        ComPtr<IStorage> root = createOn(lkb.get());
        ComPtr<IStorage> sub, again;
        ASSERT_EQ(S_OK, root->CreateStorage(u"Sub", kRW, 0, 0, sub.put()));
        // A second object on the same storage. Comparing the object pointers would not reveal that
        // source and target are one place.
        ASSERT_EQ(S_OK, root->OpenStorage(u"Sub", nullptr, kRW, nullptr, 0, again.put()));
        writeStream(sub.get(), u"Data", pattern(7, 4));
        ASSERT_EQ(S_OK, sub->MoveElementTo(u"Data", c.secondObject ? again.get() : sub.get(), c.newName, c.flags));
        EXPECT_EQ(std::vector<std::string>{c.listed}, listing(sub.get()));
        Bytes data;
        ASSERT_EQ(S_OK, readStream(sub.get(), c.newName, &data));
        EXPECT_EQ(pattern(7, 4), data);
    }
}

// Builds a source with a class id, one stream above and one below the 4096-byte cutoff, and a
// storage with its own class and stream. The target starts out empty.
class CopyToTest : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = createOn(srcBytes_.get());
        ASSERT_EQ(S_OK, src_->SetClass(kWordClass));
        writeStream(src_.get(), u"Top", pattern(10, 1));
        writeStream(src_.get(), u"Big", pattern(5000, 2));
        ComPtr<IStorage> sub;
        ASSERT_EQ(S_OK, src_->CreateStorage(u"Sub", kRW, 0, 0, sub.put()));
        ASSERT_EQ(S_OK, sub->SetClass(kOtherClass));
        writeStream(sub.get(), u"Inner", pattern(20, 3));
        dst_ = createOn(dstBytes_.get());
    }

    // Members are destroyed in reverse order, so the storages declared below are released before
    // these pointers to their backing bytes.
    ComPtr<ILockBytes> srcBytes_ = memoryLockBytes();
    ComPtr<ILockBytes> dstBytes_ = memoryLockBytes();
    ComPtr<IStorage> src_;
    ComPtr<IStorage> dst_;
};

TEST_F(CopyToTest, CopiesWholeTreeWithClassIds) {
    // Neither the source root nor its storage has been committed, so CopyTo has to work from the
    // current tree and not from the written bytes.
    ASSERT_EQ(S_OK, src_->CopyTo(0, nullptr, nullptr, dst_.get()));
    ASSERT_EQ(S_OK, dst_->Commit(STGC_DEFAULT));
    // Releasing the target and reopening it from its bytes checks what was written, not what was
    // in memory.
    dst_.reset();
    ComPtr<IStorage> copy = openOn(dstBytes_.get());
    EXPECT_EQ((std::vector<std::string>{"Big:2:5000", "Sub:1:0", "Top:2:10"}), listing(copy.get()));
    STATSTG st;
    ASSERT_EQ(S_OK, copy->Stat(&st, STATFLAG_NONAME));
    EXPECT_EQ(kWordClass, st.clsid);
    ComPtr<IStorage> sub;
    ASSERT_EQ(S_OK, copy->OpenStorage(u"Sub", nullptr, kRO, nullptr, 0, sub.put()));
    ASSERT_EQ(S_OK, sub->Stat(&st, STATFLAG_NONAME));
    EXPECT_EQ(kOtherClass, st.clsid);
    Bytes inner;
    ASSERT_EQ(S_OK, readStream(sub.get(), u"Inner", &inner));
    EXPECT_EQ(pattern(20, 3), inner);
}

TEST_F(CopyToTest, ExclusionsAndMerging) {
    // A stream of the same name with other contents: the copy must replace it, giving 10 bytes
    // where there were 3.
    writeStream(dst_.get(), u"Top", pattern(3, 9));
    ComPtr<IStorage> dstSub;
    ASSERT_EQ(S_OK, dst_->CreateStorage(u"Sub", kRW, 0, 0, dstSub.put()));
    // A stream the source lacks. Storages are merged and not replaced, so it must survive beside
    // the copied "Inner".
    writeStream(dstSub.get(), u"Kept", pattern(4, 9));
    dstSub.reset();

    // The list of excluded names ends with a null pointer. Matching ignores case, so "big" keeps
    // "Big" from being copied.
    const char16_t* exclude[] = {u"big", nullptr};
    ASSERT_EQ(S_OK, src_->CopyTo(0, nullptr, exclude, dst_.get()));
    EXPECT_EQ((std::vector<std::string>{"Sub:1:0", "Top:2:10"}), listing(dst_.get()));
    ASSERT_EQ(S_OK, dst_->OpenStorage(u"Sub", nullptr, kRO, nullptr, 0, dstSub.put()));
    EXPECT_EQ((std::vector<std::string>{"Kept:2:4", "Inner:2:20"}), listing(dstSub.get()));

    // The lock bytes are a temporary that ends with this statement, so the storage must hold its
    // own reference to them.
    ComPtr<IStorage> streamsOnly = createOn(memoryLockBytes().get());
    // Excluding an interface leaves out the elements of that kind: without IStorage just the
    // streams at the top are copied.
    const IID noStorages[] = {IID_IStorage};
    ASSERT_EQ(S_OK, src_->CopyTo(1, noStorages, nullptr, streamsOnly.get()));
    EXPECT_EQ((std::vector<std::string>{"Big:2:5000", "Top:2:10"}), listing(streamsOnly.get()));
    ComPtr<IStorage> storagesOnly = createOn(memoryLockBytes().get());
    const IID noStreams[] = {IID_IStream};
    ASSERT_EQ(S_OK, src_->CopyTo(1, noStreams, nullptr, storagesOnly.get()));
    EXPECT_EQ(std::vector<std::string>{"Sub:1:0"}, listing(storagesOnly.get()));
}

// Copying a storage into one of its own children could feed on its own output without end. The
// source has to be taken as it was before the copy began.
TEST_F(CopyToTest, CopyIntoOwnDescendantCopiesTheTreeOnce) {
    ComPtr<IStorage> sub;
    ASSERT_EQ(S_OK, src_->OpenStorage(u"Sub", nullptr, kRW, nullptr, 0, sub.put()));
    ASSERT_EQ(S_OK, src_->CopyTo(0, nullptr, nullptr, sub.get()));
    // "Inner" was there before and stays; the other three came from the root. It is last because
    // its name is longer.
    EXPECT_EQ((std::vector<std::string>{"Big:2:5000", "Sub:1:0", "Top:2:10", "Inner:2:20"}), listing(sub.get()));
    ComPtr<IStorage> nested;
    ASSERT_EQ(S_OK, sub->OpenStorage(u"Sub", nullptr, kRO, nullptr, 0, nested.put()));
    // The inner "Sub" holds the original stream and none of the elements just copied in, so the
    // copy stopped after one pass.
    EXPECT_EQ(std::vector<std::string>{"Inner:2:20"}, listing(nested.get()));
}

// Memory lock bytes whose writes can be made to fail.
class FailingLockBytes : public ILockBytes {
public:
    // The test switches this between calls to make the medium fail and recover.
    bool failWrites = false;

    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    // References are not counted, since the test keeps this object on the stack. It must therefore
    // outlive each storage opened on it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT ReadAt(uint64_t o, void* p, uint32_t n, uint32_t* got) override { return inner_->ReadAt(o, p, n, got); }
    HRESULT WriteAt(uint64_t o, const void* p, uint32_t n, uint32_t* done) override {
        // A failing write leaves the inner bytes as they were. SetSize is not affected by the
        // switch.
        return failWrites ? STG_E_MEDIUMFULL : inner_->WriteAt(o, p, n, done);
    }
    HRESULT Flush() override { return S_OK; }
    HRESULT SetSize(uint64_t n) override { return inner_->SetSize(n); }
    // Region locking is reported as unsupported, so the storage code must cope without it.
    HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(STATSTG* st, uint32_t flags) override { return inner_->Stat(st, flags); }

private:
    ComPtr<ILockBytes> inner_ = memoryLockBytes();
};

TEST(StorageLifetime, FailedWritesAreReported) {
    // Declared before the storage, so it is destroyed after it.
    FailingLockBytes lkb;
    lkb.failWrites = true;
    ComPtr<IStorage> stg;
    // Creating already writes an empty compound file, so a full medium shows up here and not first
    // at Commit.
    EXPECT_EQ(STG_E_MEDIUMFULL, StgCreateDocfileOnILockBytes(&lkb, kRW | STGM_CREATE, 0, stg.put()));
    EXPECT_EQ(nullptr, stg.get());
    lkb.failWrites = false;
    stg = createOn(&lkb);
    writeStream(stg.get(), u"S", pattern(10, 1));
    lkb.failWrites = true;
    EXPECT_EQ(STG_E_MEDIUMFULL, stg->Commit(STGC_DEFAULT));
    lkb.failWrites = false;
    // The failed commit must keep the pending change: with the medium working again, a second
    // commit writes the stream, and the reopened file proves it.
    EXPECT_EQ(S_OK, stg->Commit(STGC_DEFAULT));
    stg.reset();
    EXPECT_EQ(std::vector<std::string>{"S:2:10"}, listing(openOn(&lkb).get()));
}

TEST(StorageLifetime, ElementsOutlivingTheRootAreReverted) {
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    ComPtr<IStorage> root = createOn(lkb.get());
    ComPtr<IStream> s;
    ASSERT_EQ(S_OK, root->CreateStream(u"S", kRW, 0, 0, s.put()));
    ASSERT_EQ(S_OK, s->Write("abc", 3, nullptr));
    // Releasing the root saves "abc" although s is still held. From then on the stream is cut off,
    // and its calls return STG_E_REVERTED instead of touching freed data.
    root.reset();
    EXPECT_EQ(STG_E_REVERTED, s->Write("d", 1, nullptr));
    STATSTG st;
    EXPECT_EQ(STG_E_REVERTED, s->Stat(&st, STATFLAG_NONAME));
    Bytes got;
    // The refused "d" must not have reached the file.
    ASSERT_EQ(S_OK, readStream(openOn(lkb.get()).get(), u"S", &got));
    EXPECT_EQ((Bytes{'a', 'b', 'c'}), got);
}

TEST(StorageStream, SeekSizeCloneAndCopy) {
    ComPtr<IStream> s;
    ASSERT_EQ(S_OK, createMemoryStream(s.put()));
    uint64_t pos = 0;
    ASSERT_EQ(S_OK, s->Seek(5, STREAM_SEEK_SET, &pos));
    // 5 - 6 would be before the start, so the seek is refused. The position must stay at 5, which
    // is checked after the other bad seeks.
    EXPECT_EQ(STG_E_INVALIDFUNCTION, s->Seek(-6, STREAM_SEEK_CUR, &pos));
    EXPECT_EQ(STG_E_INVALIDFUNCTION, s->Seek(0, 3, &pos));
    // INT64_MIN has no positive counterpart, so code that negates the offset to compare it would
    // overflow.
    EXPECT_EQ(STG_E_INVALIDFUNCTION, s->Seek(INT64_MIN, STREAM_SEEK_CUR, &pos));
    ASSERT_EQ(S_OK, s->Seek(0, STREAM_SEEK_CUR, &pos));
    EXPECT_EQ(5u, pos);
    // Writing past the end fills the gap with zeros.
    ASSERT_EQ(S_OK, s->Write("xy", 2, nullptr));
    // Taken at position 7, after five zero bytes and "xy".
    ComPtr<IStream> clone;
    ASSERT_EQ(S_OK, s->Clone(clone.put()));
    ASSERT_EQ(S_OK, s->Seek(0, STREAM_SEEK_SET, nullptr));
    char buf[16] = {};
    uint32_t got = 0;
    ASSERT_EQ(S_OK, s->Read(buf, sizeof buf, &got));
    EXPECT_EQ(7u, got);
    EXPECT_EQ(0, memcmp(buf, "\0\0\0\0\0xy", 7));
    // Reading at the end is not an error: S_OK with a count of 0.
    ASSERT_EQ(S_OK, s->Read(buf, sizeof buf, &got));
    EXPECT_EQ(0u, got);

    // The clone shares data, keeps its own position (7).
    ASSERT_EQ(S_OK, s->SetSize(9));
    // The clone sees the size set through s: from position 7 to the new end at 9 there are two
    // bytes to read.
    ASSERT_EQ(S_OK, clone->Read(buf, sizeof buf, &got));
    EXPECT_EQ(2u, got);
    ASSERT_EQ(S_OK, s->SetSize(3));
    // After the cut to 3 bytes the clone's position is past the end. Seeking from the end must use
    // the new size.
    ASSERT_EQ(S_OK, clone->Seek(0, STREAM_SEEK_END, &pos));
    EXPECT_EQ(3u, pos);

    ComPtr<IStream> target;
    ASSERT_EQ(S_OK, createMemoryStream(target.put()));
    ASSERT_EQ(S_OK, s->Seek(1, STREAM_SEEK_SET, nullptr));
    uint64_t read = 0, written = 0;
    // A count of UINT64_MAX means all that is left: from position 1 in 3 bytes, that is 2. The
    // count must not be added to the position without care for wrapping.
    ASSERT_EQ(S_OK, s->CopyTo(target.get(), UINT64_MAX, &read, &written));
    EXPECT_EQ(2u, read);
    EXPECT_EQ(2u, written);
    STATSTG st;
    ASSERT_EQ(S_OK, target->Stat(&st, STATFLAG_DEFAULT));
    EXPECT_EQ(2u, st.cbSize);
    // A free-standing stream is not an element, so it has no name to report.
    EXPECT_TRUE(st.pwcsName.empty());
    EXPECT_EQ(STG_E_INVALIDPOINTER, s->CopyTo(nullptr, 1, nullptr, nullptr));
}

// Writes that build a stream: each at a position (kAtEnd: where the last one
// ended) with `size` bytes. Together they append in odd sizes, run over the
// end from inside, overwrite inside, and seek past the end to leave a gap.
struct WriteStep {
    uint64_t at;
    uint32_t size;
};
// Marks a step that carries on from the current position. It lies far beyond any offset the steps
// reach.
constexpr uint64_t kAtEnd = UINT64_MAX;

// Produces a fixed sequence without randomness, so a failure repeats and the same steps can be
// applied to several streams.
std::vector<WriteStep> manyWrites() {
    std::vector<WriteStep> steps;
    uint64_t end = 0;
    for (uint32_t i = 0; i < 600; ++i) {
        // Sizes run from 1 to 9000 in a scattered order: i = 1 gives 7920 and i = 2 gives 6839.
        WriteStep step{kAtEnd, 1 + (i * 7919u) % 9000};
        // When several of these rules match, the last one wins. At i = 38 both this and the next
        // match (38 % 7 is 3, 38 % 11 is 5), so the step lands at end / 2.
        if (i % 7 == 3 && end > 100) step.at = end - 100;       // runs over the end
        if (i % 11 == 5 && end > 5000) step.at = end / 2;       // inside
        if (i % 13 == 8) step.at = end + 1 + i % 700;           // past the end
        // A write of zero bytes must succeed and report 0 written.
        if (i % 50 == 0) step.size = 0;
        steps.push_back(step);
        const uint64_t from = step.at == kAtEnd ? end : step.at;
        end = std::max(end, from + step.size);
    }
    return steps;
}

// Applies the steps to the stream and to a plain array; the array.
Bytes applyWrites(IStream* s, const std::vector<WriteStep>& steps) {
    Bytes model;
    uint64_t pos = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const WriteStep& step = steps[i];
        // Without an offset of its own, the step goes on from where the previous one stopped.
        if (step.at != kAtEnd) pos = step.at;
        EXPECT_EQ(S_OK, s->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, nullptr));
        // The step's index is the seed, so bytes left over from another step can be noticed.
        const Bytes data = pattern(step.size, static_cast<uint32_t>(i));
        uint32_t written = 0;
        EXPECT_EQ(S_OK, s->Write(data.data(), step.size, &written));
        EXPECT_EQ(step.size, written);
        // resize fills with zeros, which is how the model stands for a gap left by seeking past
        // the end.
        if (model.size() < pos + step.size) model.resize(pos + step.size);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(pos));
        pos += step.size;
    }
    return model;
}

// Takes the size from Stat and expects one Read to deliver all of it. The stream's position is at
// the end afterwards. The size has to fit in 32 bits.
Bytes wholeStream(IStream* s) {
    STATSTG st;
    EXPECT_EQ(S_OK, s->Stat(&st, STATFLAG_NONAME));
    EXPECT_EQ(S_OK, s->Seek(0, STREAM_SEEK_SET, nullptr));
    Bytes out(st.cbSize);
    uint32_t got = 0;
    EXPECT_EQ(S_OK, s->Read(out.data(), static_cast<uint32_t>(out.size()), &got));
    EXPECT_EQ(out.size(), got);
    return out;
}

// Reads the file directly, without the storage code, so images can be compared byte for byte. A
// file that cannot be opened gives an empty result.
Bytes fileBytes(const std::u16string& path) {
    std::ifstream in(utf16ToUtf8(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Supplies file paths below the test environment's root folder.
class StreamGrowth : public ::testing::Test {
protected:
    std::u16string path(const char* name) { return u16(std::string(env_.root()) + "/" + name); }

    qor::testing::ScopedTestEnv env_;
};

// A stream grown by many writes holds exactly what they wrote, gaps as zeros:
// free-standing, as an element, and read back from its file in each open mode.
TEST_F(StreamGrowth, ManyWritesReadBackExactly) {
    const std::vector<WriteStep> steps = manyWrites();
    ComPtr<IStream> memory;
    ASSERT_EQ(S_OK, createMemoryStream(memory.put()));
    const Bytes model = applyWrites(memory.get(), steps);
    // Guards the test itself: a sequence that stayed small would not exercise growth over many
    // sectors.
    ASSERT_GT(model.size(), 1000000u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(wholeStream(memory.get()) == model);

    const std::u16string file = path("grown.stg");
    {
        ComPtr<IStorage> stg;
        ASSERT_EQ(S_OK, StgCreateDocfile(file.c_str(), kRW | STGM_CREATE, 0, stg.put()));
        ComPtr<IStream> s;
        ASSERT_EQ(S_OK, stg->CreateStream(u"Grown", kRW, 0, 0, s.put()));
        EXPECT_TRUE(applyWrites(s.get(), steps) == model);
        EXPECT_TRUE(wholeStream(s.get()) == model);
    }
    // Read-only and read-write, each once direct and once transacted.
    for (uint32_t mode : {kRO, STGM_READ | STGM_TRANSACTED | STGM_SHARE_DENY_NONE, kRW,
                          STGM_READWRITE | STGM_TRANSACTED | STGM_SHARE_DENY_WRITE}) {
        SCOPED_TRACE(mode);
        ComPtr<IStorage> stg;
        ASSERT_EQ(S_OK, StgOpenStorage(file.c_str(), nullptr, mode, nullptr, 0, stg.put()));
        Bytes back;
        ASSERT_EQ(S_OK, readStream(stg.get(), u"Grown", &back));
        EXPECT_TRUE(back == model);
        // Reverting with no changes pending must still leave the stream readable, so it is read a
        // second time.
        EXPECT_EQ(S_OK, stg->Revert());
        ASSERT_EQ(S_OK, readStream(stg.get(), u"Grown", &back));
        EXPECT_TRUE(back == model);
    }
}

// A tree with streams on each side of the mini-stream cutoff and of sector
// boundaries, nested storages and class ids.
void fillMixedTree(IStorage* stg) {
    // "Mini" is the largest size kept in the mini stream and "Cutoff" the smallest outside it.
    // "Sectors" fills nine 512-byte sectors exactly, leaving no partial one, while "Odd" spills a
    // single byte over a boundary.
    const struct {
        const char16_t* name;
        size_t size;
    } kStreams[] = {{u"Empty", 0},   {u"One", 1},          {u"Mini", 4095},      {u"Cutoff", 4096},
                    {u"Odd", 4097},  {u"Sectors", 512 * 9}, {u"Large", 300001}, {u"Huge", (1u << 20) + 3}};
    uint32_t seed = 1;
    for (const auto& s : kStreams) writeStream(stg, s.name, pattern(s.size, seed++));
    ComPtr<IStorage> sub;
    ASSERT_EQ(S_OK, stg->CreateStorage(u"Sub", kRW, 0, 0, sub.put()));
    ASSERT_EQ(S_OK, sub->SetClass(kOtherClass));
    writeStream(sub.get(), u"Inner", pattern(70000, 20));
    writeStream(sub.get(), u"Small", pattern(100, 21));
    ASSERT_EQ(S_OK, stg->SetClass(kWordClass));
}

// The file written through file lock bytes is byte for byte the image the
// format writer makes of the same tree; opening it and writing it again (in
// each writable mode) gives the same bytes, and so does a memory copy.
TEST_F(StreamGrowth, OpeningAFileAndRewritingItRoundTrips) {
    const std::u16string file = path("mixed.stg");
    {
        ComPtr<IStorage> stg;
        ASSERT_EQ(S_OK, StgCreateDocfile(file.c_str(), kRW | STGM_CREATE, 0, stg.put()));
        fillMixedTree(stg.get());
    }
    const Bytes written = fileBytes(file);
    // The two largest streams alone need more than this, so a truncated file cannot pass.
    ASSERT_GT(written.size(), (1u << 20) + 300001u);
    // The parser gets its own copy, which keeps the original bytes as the reference for all
    // comparisons below.
    Bytes copy = written;
    cfb::NodePtr tree;
    ASSERT_EQ(S_OK, cfb::parse(copy, &tree));
    Bytes image;
    ASSERT_EQ(S_OK, cfb::serialize(*tree, 0, &image));
    EXPECT_TRUE(image == written);

    for (uint32_t mode : {kRW, STGM_READWRITE | STGM_TRANSACTED | STGM_SHARE_DENY_WRITE}) {
        SCOPED_TRACE(mode);
        ComPtr<IStorage> stg;
        ASSERT_EQ(S_OK, StgOpenStorage(file.c_str(), nullptr, mode, nullptr, 0, stg.put()));
        // The class is the one the root already has, so the tree is marked as changed while the
        // expected bytes stay the same.
        ASSERT_EQ(S_OK, stg->SetClass(kWordClass));  // a change, so Commit writes
        ASSERT_EQ(S_OK, stg->Commit(STGC_DEFAULT));
        stg.reset();
        EXPECT_TRUE(fileBytes(file) == written);
    }

    ComPtr<ILockBytes> lkb = memoryLockBytes();
    {
        ComPtr<IStorage> source;
        ASSERT_EQ(S_OK, StgOpenStorage(file.c_str(), nullptr, kRO, nullptr, 0, source.put()));
        // The target is released at the end of the block, which writes the copy before its bytes
        // are compared.
        ComPtr<IStorage> target = createOn(lkb.get());
        ASSERT_EQ(S_OK, source->CopyTo(0, nullptr, nullptr, target.get()));
    }
    EXPECT_TRUE(lockBytesContent(lkb.get()) == written);
}

// A file shorter than it was: rewriting a smaller tree leaves no old tail.
TEST_F(StreamGrowth, RewritingASmallerTreeTruncates) {
    const std::u16string file = path("shrink.stg");
    {
        ComPtr<IStorage> stg;
        ASSERT_EQ(S_OK, StgCreateDocfile(file.c_str(), kRW | STGM_CREATE, 0, stg.put()));
        fillMixedTree(stg.get());
    }
    {
        ComPtr<IStorage> stg;
        ASSERT_EQ(S_OK, StgOpenStorage(file.c_str(), nullptr, kRW, nullptr, 0, stg.put()));
        // No Commit: the smaller tree is written when stg is released at the end of the block.
        ASSERT_EQ(S_OK, stg->DestroyElement(u"Huge"));
    }
    Bytes copy = fileBytes(file);
    cfb::NodePtr tree;
    ASSERT_EQ(S_OK, cfb::parse(copy, &tree));
    Bytes image;
    // The expected image is made from the tree found in the file. Leftover bytes after the new end
    // would make the file longer than this image.
    ASSERT_EQ(S_OK, cfb::serialize(*tree, 0, &image));
    EXPECT_TRUE(fileBytes(file) == image);
    // "Huge" alone is larger than 1 MiB. The streams that remain add up to 386998 bytes, so the
    // limit tells the two cases apart clearly.
    EXPECT_LT(image.size(), 1u << 20);
}

// Returns a stream holding the bytes, with its position at their end and not at the start.
ComPtr<IStream> memoryStreamOf(const Bytes& bytes) {
    ComPtr<IStream> s;
    EXPECT_EQ(S_OK, createMemoryStream(s.put()));
    uint32_t written = 0;
    EXPECT_EQ(S_OK, s->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written));
    return s;
}

// A stream whose bytes stay in their source is written exactly as a copied one,
// reads and copies as one, and leaves the source and its position alone; an
// element changed after it was made keeps the source intact.
TEST(StorageStreamOnSource, WritesReadsAndCopiesAsACopiedStream) {
    const Bytes large = pattern(300001, 5);
    const Bytes huge = pattern((1u << 20) + 3, 6);
    // The reference file, built in the ordinary way by writing the bytes into each stream.
    ComPtr<ILockBytes> copied = memoryLockBytes();
    {
        ComPtr<IStorage> stg = createOn(copied.get());
        writeStream(stg.get(), u"Mini", pattern(100, 4));
        writeStream(stg.get(), u"Large", large);
        writeStream(stg.get(), u"Huge", huge);
    }
    ComPtr<IStream> largeSource = memoryStreamOf(large);
    ComPtr<IStream> hugeSource = memoryStreamOf(huge);
    // An odd position that reading must restore or never touch; it is checked after the file has
    // been written.
    ASSERT_EQ(S_OK, hugeSource->Seek(17, STREAM_SEEK_SET, nullptr));
    ComPtr<ILockBytes> held = memoryLockBytes();
    {
        ComPtr<IStorage> stg = createOn(held.get());
        writeStream(stg.get(), u"Mini", pattern(100, 4));
        // 4095 bytes is below the mini-stream cutoff. The answer S_FALSE means that no element was
        // made, and the failed read of "Small" below confirms it.
        EXPECT_EQ(S_FALSE, CreateStreamOnSource(stg.get(), u"Small", memoryStreamOf(pattern(4095, 1)).get()));
        EXPECT_EQ(S_OK, CreateStreamOnSource(stg.get(), u"Large", largeSource.get()));
        EXPECT_EQ(S_OK, CreateStreamOnSource(stg.get(), u"Huge", hugeSource.get()));
        ComPtr<ILockBytes> other = memoryLockBytes();
        ComPtr<IStorage> copy = createOn(other.get());
        // Copies elements whose bytes are still in their source, before anything has been
        // committed.
        ASSERT_EQ(S_OK, stg->CopyTo(0, nullptr, nullptr, copy.get()));
        Bytes back;
        ASSERT_EQ(S_OK, readStream(copy.get(), u"Huge", &back));
        EXPECT_TRUE(back == huge);
        EXPECT_EQ(STG_E_FILENOTFOUND, readStream(stg.get(), u"Small", &back));
    }
    // The elements were added in the same order with the same contents, so even the layout must
    // agree.
    EXPECT_TRUE(lockBytesContent(held.get()) == lockBytesContent(copied.get()));
    uint64_t position = 0;
    ASSERT_EQ(S_OK, hugeSource->Seek(0, STREAM_SEEK_CUR, &position));
    EXPECT_EQ(17u, position);

    ComPtr<ILockBytes> changed = memoryLockBytes();
    {
        ComPtr<IStorage> stg = createOn(changed.get());
        ASSERT_EQ(S_OK, CreateStreamOnSource(stg.get(), u"Large", largeSource.get()));
        ComPtr<IStream> element;
        ASSERT_EQ(S_OK, stg->OpenStream(u"Large", nullptr, kRW, 0, element.put()));
        uint32_t written = 0;
        // The write starts at the beginning of the element and must go to its own data, not
        // through to the source.
        ASSERT_EQ(S_OK, element->Write("xyz", 3, &written));
    }
    Bytes expected = large;
    std::copy_n("xyz", 3, expected.begin());
    ComPtr<IStorage> reopened = openOn(changed.get());
    Bytes back;
    ASSERT_EQ(S_OK, readStream(reopened.get(), u"Large", &back));
    EXPECT_TRUE(back == expected);
    // The source still has its first three bytes, although the element made from it was changed
    // and saved.
    EXPECT_TRUE(wholeStream(largeSource.get()) == large);
}

// A source cut short before the file is written fails the write; it is never
// written as a shorter or padded stream.
TEST(StorageStreamOnSource, ASourceCutShortFailsTheWrite) {
    ComPtr<IStream> source = memoryStreamOf(pattern(100000, 3));
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    ComPtr<IStorage> stg = createOn(lkb.get());
    ASSERT_EQ(S_OK, CreateStreamOnSource(stg.get(), u"Content", source.get()));
    // The element was made when the source had 100000 bytes; now just 5000 can be read. Commit has
    // to notice the difference and report a read fault.
    ASSERT_EQ(S_OK, source->SetSize(5000));
    EXPECT_EQ(STG_E_READFAULT, stg->Commit(STGC_DEFAULT));
}

TEST(StorageInterfaces, QueryInterfaceAnswersOwnInterfacesOnly) {
    ComPtr<IStorage> stg = createOn(memoryLockBytes().get());
    ComPtr<IStream> s;
    ASSERT_EQ(S_OK, stg->CreateStream(u"S", kRW, 0, 0, s.put()));
    void* p = nullptr;
    EXPECT_EQ(S_OK, s->QueryInterface(IID_ISequentialStream, &p));
    // A successful query adds a reference, which is given back here.
    static_cast<IUnknown*>(p)->Release();
    // p still holds the earlier pointer at this call, so the null check that follows proves that a
    // failed query clears it.
    EXPECT_EQ(E_NOINTERFACE, s->QueryInterface(IID_IStorage, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(S_OK, stg->QueryInterface(IID_IUnknown, &p));
    static_cast<IUnknown*>(p)->Release();
    EXPECT_EQ(E_NOINTERFACE, stg->QueryInterface(IID_ILockBytes, &p));
    // With nowhere to put the answer, the call fails even for an interface the object has.
    EXPECT_EQ(E_POINTER, stg->QueryInterface(IID_IStorage, nullptr));
}

TEST(StorageLockBytes, MemoryLockBytesGrowAndReadBounds) {
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    uint32_t n = 0;
    // Writing at offset 10 of empty lock bytes extends them to 12 bytes.
    ASSERT_EQ(S_OK, lkb->WriteAt(10, "ab", 2, &n));
    EXPECT_EQ(2u, n);
    char buf[20];
    // Of the 20 bytes asked for from offset 11, one exists. A short read is a success and the
    // count tells how much came.
    ASSERT_EQ(S_OK, lkb->ReadAt(11, buf, sizeof buf, &n));
    EXPECT_EQ(1u, n);
    // Starting beyond the end is also a success, with a count of 0.
    ASSERT_EQ(S_OK, lkb->ReadAt(100, buf, sizeof buf, &n));
    EXPECT_EQ(0u, n);
    // The end of this write, UINT64_MAX - 1 + 2, wraps to 0 in 64 bits. It must be refused and not
    // taken for a small size.
    EXPECT_EQ(STG_E_MEDIUMFULL, lkb->WriteAt(UINT64_MAX - 1, "ab", 2, &n));
    EXPECT_EQ(STG_E_INVALIDFUNCTION, lkb->LockRegion(0, 1, 1));
    // The refused write changed nothing: the size is still 12.
    EXPECT_EQ(12u, lockBytesContent(lkb.get()).size());
}

}  // namespace
}  // namespace qor
