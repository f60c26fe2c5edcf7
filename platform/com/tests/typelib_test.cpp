/*
 * Checks the text form of methods, the validation of library descriptions and their trip through
 * the registry. sampleLib supplies one valid library, which the validation test spoils one field
 * at a time and the registry tests store, read back and remove. The registry tests hold a
 * ScopedTestEnv for their whole run.
 */
#include "platform/com/typelib.h"

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "platform/testing/test_env.h"

namespace qor {
namespace {

constexpr GUID kLib = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr IID kFirst = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr IID kSecond = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};

// The version stays at the default 1.0, which an unregister call must name to have any effect.
// Attach takes kFirst as a parameter, so an IID inside a method's text also goes through the
// registry.
TypeLibDesc sampleLib() {
    TypeLibDesc lib;
    lib.libid = kLib;
    lib.name = "SampleLib";
    lib.interfaces = {
        {kFirst, "IFirst", {{"Ping", {}}, {"State", {{ParamKind::InBstr}, {ParamKind::OutInt32}}}}},
        {kSecond, "ISecond", {{"Attach", {{ParamKind::InInterface, kFirst}}}}},
    };
    return lib;
}

TEST(MethodText, RoundTripsEveryKind) {
    const MethodDesc method{"All",
                            {{ParamKind::InBstr},
                             {ParamKind::OutBstr},
                             {ParamKind::InInt64},
                             {ParamKind::OutInt64},
                             {ParamKind::OutInterface, kFirst}}};
    const std::string text = methodToText(method);
    EXPECT_EQ(text, "All(in bstr,out bstr,in int64,out int64,out iface " + guidToString8(kFirst) + ")");
    MethodDesc parsed;
    ASSERT_EQ(methodFromText(text, &parsed), S_OK);
    // Comparing texts covers the name, the kinds and the IID at once.
    EXPECT_EQ(methodToText(parsed), text);
    // parsed still holds five parameters here, so the empty list below shows that success replaces
    // the whole description.
    ASSERT_EQ(methodFromText("IsAlive()", &parsed), S_OK);
    EXPECT_EQ(parsed.name, "IsAlive");
    EXPECT_TRUE(parsed.params.empty());
}

TEST(MethodText, RefusesWhatItCannotRead) {
    const std::string iid = guidToString8(kFirst);
    // The trailing comma leaves an empty second item, which matches no kind. The IID ending in G
    // has the right length and fails only in parseGuid. The row with no name and the one with six
    // parameters are read to the end and refused by the final check.
    const char* bad[] = {
        "",
        "NoParens",
        "(in bstr)",                                              // no name
        "Bad-Name()",
        "M(in text)",                                             // unknown kind
        "M(in bstr,)",                                            // empty parameter
        "M(in iface)",                                            // interface without IID
        "M(in iface {00000000-0000-0000-0000-00000000000G})",
        "M(in int32,in int32,in int32,in int32,in int32,in int32)",  // six parameters
        "M(in bstr",
    };
    for (const char* text : bad) {
        // Filled beforehand to show that a refused text leaves the output untouched.
        MethodDesc parsed{"kept", {}};
        EXPECT_EQ(methodFromText(text, &parsed), E_INVALIDARG) << text;
        EXPECT_EQ(parsed.name, "kept") << text;
    }
    MethodDesc parsed;
    EXPECT_EQ(methodFromText("M(out iface " + iid + ")", &parsed), S_OK);
}

TEST(TypeLibDescription, InvalidDescriptionsAreRefused) {
    std::vector<TypeLibDesc> bad(5, sampleLib());
    bad[0].libid = GUID_NULL;
    bad[1].interfaces[1].iid = kFirst;  // described twice
    bad[2].interfaces[0].iid = IID_IUnknown;
    bad[3].interfaces[0].methods[0].name = "";
    // Makes 65 methods, one over the limit of 64. The repeated name M is not what gets refused, as
    // method names need not differ.
    bad[4].interfaces[0].methods.resize(kMaxInterfaceMethods + 1, MethodDesc{"M", {}});
    for (const TypeLibDesc& lib : bad) EXPECT_EQ(validateTypeLib(lib), E_INVALIDARG);
    EXPECT_EQ(validateTypeLib(sampleLib()), S_OK);
}

class TypeLibRegistry : public ::testing::Test {
protected:
    qor::testing::ScopedTestEnv env_;
};

TEST_F(TypeLibRegistry, RegisteredInterfacesReadBackAndUnregisterRemovesThem) {
    InterfaceDesc desc;
    EXPECT_EQ(lookupInterface(kFirst, &desc), REGDB_E_IIDNOTREG);
    ASSERT_EQ(registerTypeLib(sampleLib()), S_OK);
    ASSERT_EQ(registerTypeLib(sampleLib()), S_OK);  // again: same keys
    ASSERT_EQ(lookupInterface(kFirst, &desc), S_OK);
    EXPECT_EQ(desc.name, "IFirst");
    ASSERT_EQ(desc.methods.size(), 2u);
    EXPECT_EQ(methodToText(desc.methods[1]), "State(in bstr,out int32)");
    ASSERT_EQ(lookupInterface(kSecond, &desc), S_OK);
    EXPECT_EQ(desc.methods[0].params[0].iid, kFirst);
    ASSERT_EQ(lookupInterface(IID_IUnknown, &desc), S_OK);  // built in

    ASSERT_EQ(unregisterTypeLib(kLib, 1, 0), S_OK);
    EXPECT_EQ(lookupInterface(kFirst, &desc), REGDB_E_IIDNOTREG);
    EXPECT_EQ(lookupInterface(kSecond, &desc), REGDB_E_IIDNOTREG);
    // 1.0 was the only version, so the library's own key goes too.
    EXPECT_EQ(reg::openKey(reg::Hive::ClassesRoot, u"TypeLib\\" + guidToString(kLib)), reg::kErrorFileNotFound);
    EXPECT_EQ(unregisterTypeLib(kLib, 1, 0), S_OK);  // nothing left: still fine
}

TEST_F(TypeLibRegistry, InterfaceNeedsItsLibraryAndAReadableEntry) {
    ASSERT_EQ(registerTypeLib(sampleLib()), S_OK);
    InterfaceDesc desc;
    // Another version's removal leaves this one.
    ASSERT_EQ(unregisterTypeLib(kLib, 2, 0), S_OK);
    // The interfaces record version 1.0, which does not match 2.0.
    EXPECT_EQ(lookupInterface(kFirst, &desc), S_OK);
    // The interface key without its library cannot be used.
    ASSERT_EQ(reg::deleteTree(reg::Hive::ClassesRoot, u"TypeLib\\" + guidToString(kLib)), 0);
    // The interface keys are still there; the lookup fails on opening the library's version key.
    EXPECT_EQ(lookupInterface(kFirst, &desc), REGDB_E_IIDNOTREG);
    // Nor can a damaged method entry.
    ASSERT_EQ(registerTypeLib(sampleLib()), S_OK);
    ASSERT_EQ(reg::setMultiString(reg::Hive::ClassesRoot, u"Interface\\" + guidToString(kFirst), u"Methods",
                                  {u"Ping()", u"Broken(in nothing)"}),
              0);
    // Ping() is readable, but one bad entry refuses the whole interface.
    EXPECT_EQ(lookupInterface(kFirst, &desc), REGDB_E_IIDNOTREG);
}

}  // namespace
}  // namespace qor
