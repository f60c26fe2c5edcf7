/*
 * Pins down the translation of sync codes, server result texts and system errors into messages,
 * and the UTF-8 conversion used for them. Codes without a message share one fallback text, and
 * unrecognised server results share one error code.
 */
#include "qorworksync/include/qorworksync/errors.h"

#include <gtest/gtest.h>

using namespace qorsync;

TEST(ErrorMessage, KnownCodesHaveTheirMessages) {
    EXPECT_EQ(errorMessageUtf8(kSyncOk), "Success");
    EXPECT_EQ(errorMessageUtf8(kSyncInvalidSid), "Invalid qor_sid");
    EXPECT_EQ(errorMessageUtf8(kSyncParentFolderMissing), "Parent folder not exists");
    EXPECT_EQ(errorMessageUtf8(kSyncFilenameConflict), "Filename conflict");
    EXPECT_EQ(errorMessage(kSyncHttpError), u"HTTP error");
}

TEST(ErrorMessage, EveryCodeInRangeHasItsOwnMessage) {
    for (int32_t code = kSyncOk; code <= kSyncFilenameConflict; ++code) {
        EXPECT_NE(errorMessageUtf8(code), "Unknown error") << code;
        // Compares neighbours only, which catches an entry repeated by a slip in the table; code 0
        // has no predecessor.
        if (code > 0) {
            EXPECT_NE(errorMessageUtf8(code), errorMessageUtf8(code - 1)) << code;
        }
    }
}

TEST(ErrorMessage, CodesOutsideTheTableAreUnknown) {
    for (int32_t code : {-1, 30, kSyncHttpTransportBase + 7, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(errorMessage(code), u"Unknown error") << code;
    }
}

TEST(ServerResultToError, MapsResultTextsIgnoringCase) {
    // A null or empty result counts as success. Otherwise the whole text must match apart from
    // case, so "okay", "o" and a trailing blank all become server errors.
    const struct {
        const char* text;
        int32_t code;
    } cases[] = {
        {nullptr, kSyncOk},
        {"", kSyncOk},
        {"ok", kSyncOk},
        {"OK", kSyncOk},
        {"oK", kSyncOk},
        {"fileNotExist", kSyncFileNotFound},
        {"FILENOTEXIST", kSyncFileNotFound},
        {"PermissionDenied", kSyncPermissionDenied},
        {"fileNameConflict", kSyncFilenameConflict},
        {"okay", kSyncServerError},
        {"o", kSyncServerError},
        {"permissionDenied ", kSyncServerError},
        {"internalError", kSyncServerError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serverResultToError(c.text), c.code) << (c.text ? c.text : "(null)");
    }
}

TEST(FormatSystemError, EndsWithALineBreak) {
    EXPECT_EQ(formatSystemError(2), u"The system cannot find the file specified.\n");
    // A number without a system text still gives a readable line with the same ending.
    EXPECT_EQ(formatSystemError(99999), u"Error 99999\n");
}

TEST(ToUtf8, NullEmptyAndBadSurrogates) {
    EXPECT_EQ(toUtf8(static_cast<const char16_t*>(nullptr)), "");
    EXPECT_EQ(toUtf8(u""), "");
    EXPECT_EQ(toUtf8(u"同步目录"), "同步目录");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    // The unpaired surrogate becomes U+FFFD, three bytes in UTF-8. The literal is split because
    // "b" would otherwise be read as part of the hex escape.
    EXPECT_EQ(toUtf8(lone), "a\xEF\xBF\xBD" "b");
}
