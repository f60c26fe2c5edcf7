// The template documents security documents start from: they open here, and a
// copy of one with our own elements added stays readable.

#include "platform/storage/tests/storage_test_util.h"
#include "platform/text/text.h"

namespace qor {
namespace {

using namespace testing_storage;

struct Template {
    // File name below sds/templates. The suite's name generator at the end drops its first 15
    // characters, so a new entry needs the same prefix and an ending of its own.
    const char* file;
    const char16_t* mainStream;
};

class TemplateDocument : public ::testing::TestWithParam<Template> {
protected:
    ComPtr<IStorage> openTemplate() {
        const std::u16string path = u16(std::string(QOR_SOURCE_DIR "/sds/templates/") + GetParam().file);
        ComPtr<IStorage> stg;
        // Read-only and denying nothing to others, so the file in the source tree can be open
        // elsewhere at the same time.
        EXPECT_EQ(S_OK, StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_TRANSACTED | STGM_SHARE_DENY_NONE,
                                       nullptr, 0, stg.put()));
        return stg;
    }
};

TEST_P(TemplateDocument, OpensAndListsItsStreams) {
    ComPtr<IStorage> stg = openTemplate();
    ASSERT_TRUE(stg);
    ComPtr<IEnumSTATSTG> e;
    ASSERT_EQ(S_OK, stg->EnumElements(0, nullptr, 0, e.put()));
    std::vector<std::u16string> names;
    STATSTG st;
    while (e->Next(1, &st, nullptr) == S_OK) names.push_back(st.pwcsName);
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), GetParam().mainStream));
    // The literal is in two parts because C is a hex digit: written as one, the escape would take
    // it in and name another character.
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), u"\x0001" u"CompObj"));
    Bytes main;
    ASSERT_EQ(S_OK, readStream(stg.get(), GetParam().mainStream, &main));
    EXPECT_FALSE(main.empty());
}

TEST_P(TemplateDocument, CopyWithAddedElementsKeepsTheTemplate) {
    ComPtr<IStorage> base = openTemplate();
    ASSERT_TRUE(base);
    ComPtr<ILockBytes> lkb = memoryLockBytes();
    {
        // Both storages of this block are released at its end, before openOn opens the same bytes.
        // They hold them exclusively, so the check below has to come after that.
        ComPtr<IStorage> doc = createOn(lkb.get());
        // Nothing is excluded from the copy. It also carries the class id, which is compared after
        // reopening.
        ASSERT_EQ(S_OK, base->CopyTo(0, nullptr, nullptr, doc.get()));
        // The two added sizes fall on either side of the format's 4096-byte limit for small
        // streams: 20000 bytes take regular sectors, 44 go into the mini stream.
        writeStream(doc.get(), u"QorContent", pattern(20000, 1));
        ComPtr<IStorage> transform;
        ASSERT_EQ(S_OK, doc->CreateStorage(u"QorTransform", kRW | STGM_CREATE, 0, 0, transform.put()));
        writeStream(transform.get(), u"Version", pattern(44, 2));
        ASSERT_EQ(S_OK, doc->Commit(STGC_DEFAULT));
    }
    ComPtr<IStorage> doc = openOn(lkb.get());
    STATSTG a, b;
    ASSERT_EQ(S_OK, base->Stat(&a, STATFLAG_NONAME));
    ASSERT_EQ(S_OK, doc->Stat(&b, STATFLAG_NONAME));
    EXPECT_EQ(a.clsid, b.clsid);
    Bytes original, copied;
    ASSERT_EQ(S_OK, readStream(base.get(), GetParam().mainStream, &original));
    ASSERT_EQ(S_OK, readStream(doc.get(), GetParam().mainStream, &copied));
    EXPECT_EQ(original, copied);
    Bytes content;
    ASSERT_EQ(S_OK, readStream(doc.get(), u"QorContent", &content));
    // The same size and seed give the same bytes again, so the expected content need not be kept.
    EXPECT_EQ(pattern(20000, 1), content);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TemplateDocument,
                         ::testing::Values(Template{"secdoctemplate.doc", u"WordDocument"},
                                           Template{"secdoctemplate.xls", u"Workbook"},
                                           Template{"secdoctemplate.ppt", u"PowerPoint Document"}),
                         [](const ::testing::TestParamInfo<Template>& info) {
                             // "secdoctemplate." is 15 characters long, so the tests are named
                             // doc, xls and ppt. GoogleTest wants such names unique and without
                             // dots.
                             return std::string(info.param.file).substr(15);
                         });

}  // namespace
}  // namespace qor
