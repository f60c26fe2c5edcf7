// How the exports write local files: through the platform file layer (faults
// injected there reach them), private temporaries, links written through, and
// a target left untouched by a failure at any step. The exports are linked in
// statically so that the test and the library share one file layer.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/fs/fault_fs.h"
#include "sds/tests/sds_test_util.h"

namespace {

using namespace sds_test;
using Exporter = int (*)(ISDSecurityDocument*, const char16_t*);

class SdsLocalFilesTest : public SdsFixture {
protected:
    void SetUp() override {
        SdsFixture::SetUp();
        doc_ = create("source.docx", "the new bytes");
        registerLocally(doc_);
    }
    void TearDown() override { SDCloseDocument(doc_); }

    // Names in the test folder that look like temporaries.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path(""))) {
            if (entry.path().extension() == ".tmp") out.push_back(entry.path().filename());
        }
        return out;
    }

    static mode_t modeOf(const std::string& file) {
        struct stat st;
        return ::lstat(file.c_str(), &st) == 0 ? st.st_mode : 0;
    }

    ISDSecurityDocument* doc_ = nullptr;
};

// What an export left at a path: the bytes of a plain export, or the GUID of a
// security document.
std::string writtenAt(const std::string& file, bool secured) {
    if (!secured) return readFile(file);
    ISDSecurityDocument* opened = nullptr;
    if (SDOpenDocumentOfFile(qor::u16(file).c_str(), &opened) != SD_OK) return "<not a security document>";
    const std::string guid = qor::utf16ToUtf8(opened->GetDocGuid());
    SDCloseDocument(opened);
    return guid;
}

TEST_F(SdsLocalFilesTest, DecryptedBytesArePrivateUntilTheRename) {
    qor::FaultInjectingFileSystem faults(qor::defaultFileSystem());
    qor::ScopedFileSystem use(&faults);
    std::vector<uint32_t> seen;
    faults.setHook([&](qor::FsOp op, const std::string& file) {
        if (op != qor::FsOp::Write || file.find("/.~") == std::string::npos) return;
        qor::FileInfo info;
        if (qor::defaultFileSystem()->getInfo(file, &info) == 0) seen.push_back(info.permissions);
    });
    writeFile(path("shared.docx"), "old");
    ASSERT_EQ(::chmod(path("shared.docx").c_str(), 0664), 0);
    ASSERT_EQ(SDExportPlainDocumentToFile(doc_, wpath("shared.docx").c_str()), SD_OK);
    ASSERT_EQ(SDExportPlainDocumentToFile(doc_, wpath("new.docx").c_str()), SD_OK);
    ASSERT_FALSE(seen.empty());
    for (uint32_t mode : seen) EXPECT_EQ(mode, 0600u);
    // The finished file has the mode of the file it replaced, or of a new file.
    EXPECT_EQ(modeOf(path("shared.docx")) & 07777, 0664u);
    EXPECT_EQ(modeOf(path("new.docx")) & 07777, qor::newFilePermissions());
    EXPECT_EQ(readFile(path("shared.docx")), "the new bytes");
}

TEST_F(SdsLocalFilesTest, LinksAreWrittenThrough) {
    ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
    const struct {
        const char* name;
        Exporter exporter;
        bool secured;
    } exports[] = {{"plain", SDExportPlainDocumentToFile, false}, {"secured", SDExportDocumentToFile, true}};
    const struct {
        const char* name;
        std::function<void(const std::string& link, const std::string& target)> make;
        bool targetExists;
    } links[] = {
        {"relative", [](const std::string& l, const std::string&) { ASSERT_EQ(::symlink("real/t", l.c_str()), 0); },
         true},
        {"absolute", [](const std::string& l, const std::string& t) { ASSERT_EQ(::symlink(t.c_str(), l.c_str()), 0); },
         true},
        {"chain",
         [](const std::string& l, const std::string& t) {
             ASSERT_EQ(::symlink(t.c_str(), (l + ".2").c_str()), 0);
             ASSERT_EQ(::symlink((l + ".2").c_str(), l.c_str()), 0);
         },
         true},
        {"dangling", [](const std::string& l, const std::string& t) { ASSERT_EQ(::symlink(t.c_str(), l.c_str()), 0); },
         false},
    };
    const std::string guid = qor::utf16ToUtf8(doc_->GetDocGuid());
    for (const auto& e : exports) {
        for (const auto& l : links) {
            SCOPED_TRACE(std::string(e.name) + " " + l.name);
            const std::string target = path("real/t");
            const std::string link = path("link");
            std::filesystem::remove(target);
            std::filesystem::remove(link);
            std::filesystem::remove(link + ".2");
            if (l.targetExists) writeFile(target, "old");
            l.make(link, target);
            ASSERT_EQ(e.exporter(doc_, qor::u16(link).c_str()), SD_OK);
            EXPECT_TRUE(S_ISLNK(modeOf(link)));
            EXPECT_EQ(writtenAt(target, e.secured), e.secured ? guid : "the new bytes");
        }
    }
    // A link loop is refused and stays as it was.
    ASSERT_EQ(::symlink("loop", path("loop").c_str()), 0);
    EXPECT_EQ(SDExportPlainDocumentToFile(doc_, wpath("loop").c_str()), SD_E_UnknowError);
    EXPECT_TRUE(S_ISLNK(modeOf(path("loop"))));
    // A hard link is a second name of the old file: it keeps the old bytes.
    writeFile(path("one.docx"), "old");
    ASSERT_EQ(::link(path("one.docx").c_str(), path("two.docx").c_str()), 0);
    ASSERT_EQ(SDExportPlainDocumentToFile(doc_, wpath("one.docx").c_str()), SD_OK);
    EXPECT_EQ(readFile(path("one.docx")), "the new bytes");
    EXPECT_EQ(readFile(path("two.docx")), "old");
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(SdsLocalFilesTest, AFailureAtAnyFileStepLeavesTheTarget) {
    qor::FaultInjectingFileSystem faults(qor::defaultFileSystem());
    qor::ScopedFileSystem use(&faults);
    const struct {
        const char* name;
        Exporter exporter;
        const char* target;
    } exports[] = {{"plain", SDExportPlainDocumentToFile, "t.docx"}, {"secured", SDExportDocumentToFile, "t.doc"}};
    const struct {
        qor::FsOp op;
        uint32_t error;
    } steps[] = {
        {qor::FsOp::Open, qor::winerr::AccessDenied},       {qor::FsOp::Write, qor::winerr::DiskFull},
        {qor::FsOp::Sync, qor::winerr::IoDevice},           {qor::FsOp::SetAttributes, qor::winerr::AccessDenied},
        {qor::FsOp::Replace, qor::winerr::SharingViolation}, {qor::FsOp::GetInfo, qor::winerr::AccessDenied},
    };
    for (const auto& e : exports) {
        for (const auto& s : steps) {
            SCOPED_TRACE(std::string(e.name) + " op " + std::to_string(static_cast<int>(s.op)));
            writeFile(path(e.target), "precious");
            faults.failNext(s.op, "", s.error);
            EXPECT_EQ(e.exporter(doc_, wpath(e.target).c_str()), SD_E_UnknowError);
            faults.clearFaults();
            EXPECT_EQ(readFile(path(e.target)), "precious");
            EXPECT_TRUE(temporaries().empty());
        }
    }
    // Reading a plain file goes through the layer too.
    writeFile(path("plain.docx"), "x");
    faults.failAlways(qor::FsOp::Read, path("plain.docx"), qor::winerr::IoDevice);
    ISDSecurityDocument* created = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(SDCreateDocumentOfFile(wpath("plain.docx").c_str(), &created), SD_E_UnknowError);
    faults.clearFaults();
    faults.failNext(qor::FsOp::Open, path("plain.docx"), qor::winerr::SharingViolation, 2);
    EXPECT_EQ(SDCreateDocumentOfFile(wpath("plain.docx").c_str(), &created), SD_E_IOError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open file fiald: " + path("plain.docx") + "\n");
    EXPECT_EQ(created, nullptr);
}

}  // namespace
