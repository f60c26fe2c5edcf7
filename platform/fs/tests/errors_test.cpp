// errno mapping, error texts, FILETIME conversion and path conversion.

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fs/fs.h"

namespace qor {
namespace {

// Pins down the conversions callers of the file layer depend on: errno to Win32 code, code to
// message text, timespec to and from FILETIME, and path text to native bytes. The tests compare
// against literal values and share no state, so they can run in any order. FILETIME counts 100 ns
// ticks from 1601 and timespec counts from 1970, so 116444736000000000, the tick count at 1970, is
// the offset that ties the time cases together.
TEST(Win32FromErrno, MapsEveryListedErrno) {
    struct Case {
        int err;
        uint32_t code;
    } cases[] = {
        {0, 0},           {ENOENT, 2},        {ENOTDIR, 3},       {EACCES, 5},
        {EPERM, 5},       {EISDIR, 5},        {EMFILE, 4},        {ENFILE, 4},
        {EBADF, 6},       {ENOMEM, 8},        {EXDEV, 17},        {EROFS, 19},
        {EBUSY, 32},      {ETXTBSY, 32},      {ENOTSUP, 50},      {ENOSYS, 50},
        {EEXIST, 80},     {EINVAL, 87},       {ENOSPC, 112},      {EDQUOT, 112},
        {EILSEQ, 123},    {ENOTEMPTY, 145},   {ENAMETOOLONG, 206}, {EFBIG, 223},
        {EIO, 1117},      {ELOOP, 1921},      {EPIPE, 31},        {ECONNRESET, 31},
    };
    // Several errnos share a code (EACCES, EPERM and EISDIR all give 5), so the message names the
    // errno to tell which row failed.
    for (const Case& c : cases) EXPECT_EQ(win32FromErrno(c.err), c.code) << "errno " << c.err;
}

TEST(Win32ErrorText, KnownAndUnknownCodes) {
    EXPECT_EQ(win32ErrorText(2), "The system cannot find the file specified.");
    EXPECT_EQ(win32ErrorText(32),
              "The process cannot access the file because it is being used by another process.");
    EXPECT_EQ(win32ErrorText(183), "Cannot create a file when that file already exists.");
    EXPECT_EQ(win32ErrorText(4242), "Error 4242");
}

TEST(Filetime, ConvertsTimespecs) {
    struct Case {
        time_t sec;
        long nsec;
        uint64_t filetime;
    } cases[] = {
        {0, 0, 116444736000000000ULL},
        {1, 500, 116444736010000005ULL},        // sub-100 ns parts are dropped
        {-1, 999999900, 116444735999999999ULL},  // just before 1970
        {-11644473600, 0, 0},                     // 1601-01-01 itself
        {-11644473601, 0, 0},                     // before 1601 clamps
        {1700000000, 123456700, 133444736001234567ULL},
    };
    // For {1, 500}, one second is 10000000 ticks and 500 ns is 5, which gives the offset plus
    // 10000005. For {-1, 999999900}, -10000000 + 9999999 is one tick below the offset.
    for (const Case& c : cases) {
        struct timespec ts {};
        ts.tv_sec = c.sec;
        ts.tv_nsec = c.nsec;
        EXPECT_EQ(filetimeFromTimespec(ts), c.filetime) << c.sec;
    }
}

TEST(Filetime, RoundTripsThroughTimespec) {
    // The value one tick before 1970 must come back as second -1 with 999999900 ns, not as second
    // 0 with a negative part, since tv_nsec has to stay within 0 to 999999999.
    for (uint64_t ft : {0ULL, 1ULL, 116444735999999999ULL, 116444736000000000ULL,
                        133444736001234567ULL, 0x7fffffffffffffffULL}) {
        struct timespec ts = timespecFromFiletime(ft);
        EXPECT_GE(ts.tv_nsec, 0);
        EXPECT_LT(ts.tv_nsec, 1000000000);
        EXPECT_EQ(filetimeFromTimespec(ts), ft);
    }
}

TEST(FsPath, ConvertsAndChecksPaths) {
    // A bad path is reported through error(), while native() still holds the converted text: an
    // unpaired surrogate becomes U+FFFD (ef bf bd) and gives 123. A path that is empty, or empty
    // once the prefix is taken off, gives 3. The strings with a NUL pass their length of 6,
    // because a plain literal would end at the NUL.
    struct Case {
        FsPath path;
        std::string native;
        uint32_t error;
    } cases[] = {
        {u"/home/u/a.txt", "/home/u/a.txt", 0},
        {u"\\\\?\\/home/u/a.txt", "/home/u/a.txt", 0},
        {"\\\\?\\/home/u/a.txt", "/home/u/a.txt", 0},
        {u"/g/caf\u00e9 \U0001F600", "/g/caf\xc3\xa9 \xf0\x9f\x98\x80", 0},
        {u"/g/back\\slash", "/g/back\\slash", 0},  // "\" is an ordinary name character
        {"/g/\xff", "/g/\xff", 0},                  // native bytes pass as they are
        {u"", "", 3},
        {u"\\\\?\\", "", 3},
        {std::u16string(u"/g/a\0b", 6), std::string("/g/a\0b", 6), 123},
        {std::u16string(u"/g/") + char16_t(0xD800), "/g/\xef\xbf\xbd", 123},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.path.native(), c.native);
        EXPECT_EQ(c.path.error(), c.error) << c.native;
    }
}

}  // namespace
}  // namespace qor
