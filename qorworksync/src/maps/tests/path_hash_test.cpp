/*
 * Pins pathHash to fixed results, so a change in folding, multiplier or unit handling shows at
 * once.
 */
#include "qorworksync/include/qorworksync/path_hash.h"

#include <gtest/gtest.h>

#include "platform/text/text.h"

using namespace qorsync;

// "ab" is 97 * 31 + 98 = 3105; the two Report paths differ in ASCII case alone and must agree.
TEST(PathHash, KnownValues) {
    const struct {
        std::u16string path;
        uint32_t hash;
    } cases[] = {
        {u"", 0},
        {u"A", 97},
        {u"a", 97},
        {u"ab", 3105},
        {u"同", 21516},
        {u"É", 201},  // only A-Z fold
        {u"é", 233},
        {u"\U0001F600", 1772899},  // hashed as its two surrogate units
        {u"/home/u/同步目录/Report 2026.docx", 2343834004u},
        {u"/HOME/U/同步目录/report 2026.DOCX", 2343834004u},
        {u"/home/user/qorwork/group-1/a/b/c/d/e/f/g/h/i/j/k.txt", 2041248469u},
    };
    for (const auto& c : cases) EXPECT_EQ(pathHash(c.path), c.hash) << qor::u8(c.path);
}
