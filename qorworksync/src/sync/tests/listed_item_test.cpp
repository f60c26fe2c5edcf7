// A listed item holds its hashes packed where it can: what it gives back, and what it
// compares equal to, is exactly the text the service sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorworksync/src/sync/discovery.h"

using namespace qorsync;

namespace {

// Round trips through the compact value types behind listed items and compared records: a text
// goes in, the same text must come out, and equality has to agree with plain string equality. The
// hash test and the listed item test share these texts, most of them near misses of a 40-digit
// lower-case hash that must not be altered on the way. The word test does the same for type words,
// and the last test changes one column at a time to show that it counts in a comparison.
const std::vector<std::string> kTexts = {
    "",
    "da39a3ee5e6b4b0d3255bfef95601890afd80709",   // packed
    "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",   // upper case: kept as it is
    "da39a3ee5e6b4b0d3255bfef95601890afd8070",    // 39 digits
    "da39a3ee5e6b4b0d3255bfef95601890afd807090",  // 41 digits
    "da39a3ee5e6b4b0d3255bfef95601890afd8070g",   // not hexadecimal
    "0000000000000000000000000000000000000000",
    "s1",
    std::string("da39a3ee5e6b4b0d3255bfef95601890afd8\0\0\0\0", 40),
};

TEST(HashTextTest, GivesBackAndEqualsExactlyItsText) {
    for (const std::string& text : kTexts) {
        SCOPED_TRACE(text);
        const HashText hash(text);
        // Whole strings are compared, so the last text counts with its length of 40: 36 digits and
        // four NUL bytes. A conversion that stopped at the first NUL would give back only 36
        // characters.
        EXPECT_EQ(hash.str(), text);
        EXPECT_EQ(hash.empty(), text.empty());
        // Comparing all pairs catches two texts that fall together once stored, such as the
        // lower-case hash and its upper-case twin.
        for (const std::string& other : kTexts) {
            EXPECT_EQ(hash == other, text == other) << other;
            EXPECT_EQ(other != hash, text != other) << other;
            EXPECT_EQ(hash == HashText(other), text == other) << other;
        }
        HashText copy;
        copy = hash;
        EXPECT_EQ(copy.str(), text);
        HashText moved(std::move(copy));
        EXPECT_TRUE(moved == hash);
        // Assigning over a held value has to replace it whatever form it had, and must not reach
        // the hash it was copied from.
        moved = "s2";
        EXPECT_EQ(moved.str(), "s2");
        EXPECT_EQ(hash.str(), text);
    }
}

TEST(HashTextTest, AListedItemGivesBackTheHashesItWasListedWith) {
    for (const std::string& text : kTexts) {
        SCOPED_TRACE(text);
        CloudFile file;
        file.id = 7;
        file.fname = "a.txt";
        file.ftype = "file";
        file.fsha = text;
        // The extra letter makes this text differ from fsha, so swapped fields would show. It also
        // turns the 39-digit text into one of 40 characters that is still no hash.
        file.storeid = text + "x";
        // The item is built from a temporary copy, which leaves file whole for the comparisons
        // below.
        const ListedItem item{CloudFile(file)};
        const CloudFile back = item.cloudFile();
        EXPECT_EQ(back.fsha, text);
        EXPECT_EQ(back.storeid, text + "x");
        EXPECT_TRUE(item.fsha == file.fsha);
        EXPECT_TRUE(file.fsha == item.fsha);
    }
}

TEST(WordTextTest, GivesBackAndEqualsExactlyItsText) {
    // The near misses matter here: "File" differs from "file" only in case, and "folders" is
    // "folder" with one letter more.
    const std::vector<std::string> texts = {"", "file", "folder", "sharefile", "File", "folders", "doc", "{guid-1}"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const WordText word(text);
        EXPECT_EQ(word.str(), text);
        for (const std::string& other : texts) {
            EXPECT_EQ(word == other, text == other) << other;
            EXPECT_EQ(other != word, text != other) << other;
        }
        WordText copy;
        copy = word;
        EXPECT_EQ(copy.view(), text);
        WordText moved(std::move(copy));
        EXPECT_EQ(moved.view(), text);
        moved = "folder";
        EXPECT_EQ(moved.view(), "folder");
        EXPECT_EQ(word.view(), text);
    }
    // A listed item gives back its type and secure document id as listed.
    for (const std::string& text : texts) {
        CloudFile file;
        file.id = 7;
        file.fname = "a.txt";
        file.ftype = text;
        file.secure_guid = text + "-guid";
        const CloudFile back = ListedItem{CloudFile(file)}.cloudFile();
        EXPECT_EQ(back.ftype, text);
        EXPECT_EQ(back.secure_guid, text + "-guid");
    }
}

TEST(ComparedRecordTest, HoldsWhatTheSyncComparesOfARecord) {
    SyncedFile row;
    row.id = 11;
    row.fileId = 1011;
    row.parentId = 3;
    row.fname = "a long file name of a report.docx";
    // Larger than 32 bits can hold: cut to 32 bits, 5000000000 would come back as 705032704.
    row.fsize = 5000000000LL;
    row.ftype = "file";
    row.fsha = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    row.localPath = "d/a long file name of a report.docx";
    row.localSyncedDate = 133000000000000000LL;
    row.localSyncedStatus = kSyncedUpdatePending;
    const ComparedRecord compared(row);
    EXPECT_EQ(compared.id, 11);
    EXPECT_EQ(compared.fileId, 1011);
    EXPECT_EQ(compared.parentId, 3);
    EXPECT_EQ(compared.name(), row.fname);
    EXPECT_EQ(compared.fsize, 5000000000LL);
    EXPECT_FALSE(compared.folder);
    EXPECT_EQ(compared.fsha.str(), row.fsha);
    EXPECT_EQ(compared.localPath, row.localPath);
    EXPECT_EQ(compared.localSyncedDate, 133000000000000000LL);
    EXPECT_EQ(compared.localSyncedStatus, kSyncedUpdatePending);
    EXPECT_TRUE(ComparedRecord(row) == compared);

    // A record differing in any column compared is another.
    const std::vector<void (*)(SyncedFile&)> changes = {
        [](SyncedFile& r) { r.id = 12; },
        [](SyncedFile& r) { r.fileId = 1; },
        [](SyncedFile& r) { r.parentId = 4; },
        [](SyncedFile& r) { r.fname = "b"; },
        [](SyncedFile& r) { r.fsize = 1; },
        [](SyncedFile& r) { r.ftype = "folder"; },
        [](SyncedFile& r) { r.fsha = "s2"; },
        [](SyncedFile& r) { r.localPath = "d/b"; },
        [](SyncedFile& r) { r.localSyncedDate = 1; },
        [](SyncedFile& r) { r.localSyncedStatus = kSyncedComplete; },
    };
    // Each change is applied to a fresh copy of row, so exactly one column differs, and the
    // printed index names the change that went unnoticed (0 is id, 9 is localSyncedStatus).
    for (size_t i = 0; i < changes.size(); ++i) {
        SyncedFile other = row;
        changes[i](other);
        EXPECT_FALSE(ComparedRecord(other) == compared) << i;
    }
    row.ftype = "folder";
    EXPECT_TRUE(ComparedRecord(row).folder);

    // A name that is not the last part of the path, or is empty, is held as it is.
    for (const char* name : {"other.docx", "", "d", "report.docx/"}) {
        row.fname = name;
        const ComparedRecord named(row);
        EXPECT_EQ(named.name(), name);
        EXPECT_TRUE(ComparedRecord(named) == named);
        EXPECT_FALSE(named == compared);
    }
    // With no folder in the path, the name is the whole path.
    row.localPath = "a.txt";
    row.fname = "a.txt";
    EXPECT_EQ(ComparedRecord(row).name(), "a.txt");
}

}  // namespace
