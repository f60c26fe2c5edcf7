/*
 * Turns interface descriptions into registry keys and back, with one line of text per method.
 * Registration validates a description and writes it in one batch; lookup follows the interface's
 * link to its library and parses each method again, so a damaged entry counts as not registered.
 * Removal scans the registered interfaces for that same link. The three share the key and version
 * helpers, so a change to those forms must suit keys already stored.
 */
#include "platform/com/typelib.h"

#include <set>

#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace qor {

namespace {

constexpr reg::Hive kRoot = reg::Hive::ClassesRoot;

struct KindText {
    ParamKind kind;
    const char* text;
};

// Drives both writing and parsing, so the two agree. A kind missing here would be written as
// nothing and could not be read back, and changing a text makes stored entries that use it
// unreadable.
constexpr KindText kKinds[] = {
    {ParamKind::InBstr, "in bstr"},       {ParamKind::OutBstr, "out bstr"},
    {ParamKind::InInt32, "in int32"},     {ParamKind::OutInt32, "out int32"},
    {ParamKind::InInt64, "in int64"},     {ParamKind::OutInt64, "out int64"},
    {ParamKind::InInterface, "in iface"}, {ParamKind::OutInterface, "out iface"},
};

bool isInterfaceKind(ParamKind kind) {
    return kind == ParamKind::InInterface || kind == ParamKind::OutInterface;
}

// Plain ASCII whatever the locale. Keeping brackets and commas out of names lets methodFromText
// end the name at the first bracket.
bool validName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool validMethod(const MethodDesc& method) {
    if (!validName(method.name) || method.params.size() > kMaxMethodParams) return false;
    for (const ParamDesc& p : method.params) {
        if (isInterfaceKind(p.kind) && p.iid == GUID_NULL) return false;
    }
    return true;
}

std::u16string interfaceKey(const IID& iid) { return u"Interface\\" + guidToString(iid); }

// Plain decimal without padding, so 1 and 0 give "1.0". unregisterTypeLib compares this text as it
// stands.
std::u16string versionText(uint16_t major, uint16_t minor) {
    return u16(std::to_string(major) + "." + std::to_string(minor));
}

std::u16string typeLibVersionKey(const GUID& libid, uint16_t major, uint16_t minor) {
    return u"TypeLib\\" + guidToString(libid) + u"\\" + versionText(major, minor);
}

}  // namespace

std::string methodToText(const MethodDesc& method) {
    std::string text = method.name + "(";
    for (size_t i = 0; i < method.params.size(); ++i) {
        const ParamDesc& p = method.params[i];
        if (i > 0) text += ",";
        for (const KindText& k : kKinds) {
            if (k.kind == p.kind) text += k.text;
        }
        if (isInterfaceKind(p.kind)) text += " " + guidToString8(p.iid);
    }
    return text + ")";
}

HRESULT methodFromText(const std::string& text, MethodDesc* method) {
    const size_t open = text.find('(');
    if (open == std::string::npos || text.empty() || text.back() != ')') return E_INVALIDARG;
    MethodDesc parsed;
    parsed.name = text.substr(0, open);
    // The last character is ")", so the bracket at open lies before it and the length cannot fall
    // below zero: "M(x)" has size 4 and open 1, which leaves 1 character.
    const std::string list = text.substr(open + 1, text.size() - open - 2);
    size_t start = 0;
    // The <= lets a trailing comma be seen: "in bstr," has 8 characters, so a second pass starts
    // at 8 with an empty item and is refused. Without the comma, start becomes 8 against a size of
    // 7 and the loop ends. An empty list means no parameters.
    while (!list.empty() && start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(start, end - start);
        ParamDesc param;
        bool known = false;
        for (const KindText& k : kKinds) {
            const std::string kindText = k.text;
            if (item.compare(0, kindText.size(), kindText) != 0) continue;
            const std::string rest = item.substr(kindText.size());
            if (isInterfaceKind(k.kind)) {
                // 39 is one blank plus the 38 characters of an IID in braces. The other kinds
                // allow nothing after their text.
                known = rest.size() == 39 && rest[0] == ' ' && parseGuid(rest.substr(1), &param.iid);
            } else {
                known = rest.empty();
            }
            param.kind = k.kind;
            if (known) break;
        }
        if (!known) return E_INVALIDARG;
        parsed.params.push_back(param);
        start = end + 1;
    }
    // Catches what the loop lets through: a bad name, a null IID or too many parameters. The
    // output is written only after this, so a refused text leaves it unchanged.
    if (!validMethod(parsed)) return E_INVALIDARG;
    *method = std::move(parsed);
    return S_OK;
}

HRESULT validateTypeLib(const TypeLibDesc& lib) {
    if (lib.libid == GUID_NULL || !validName(lib.name)) return E_INVALIDARG;
    std::set<GUID> seen;
    for (const InterfaceDesc& itf : lib.interfaces) {
        // The insert both records the IID and reports a repeat. IUnknown is refused because
        // lookupInterface answers it before reading the registry. An empty list of interfaces, or
        // of methods, passes.
        if (itf.iid == GUID_NULL || itf.iid == IID_IUnknown || itf.iid == IID_IClassFactory ||
            !validName(itf.name) || itf.methods.size() > kMaxInterfaceMethods ||
            !seen.insert(itf.iid).second) {
            return E_INVALIDARG;
        }
        for (const MethodDesc& m : itf.methods) {
            if (!validMethod(m)) return E_INVALIDARG;
        }
    }
    return S_OK;
}

HRESULT registerTypeLib(const TypeLibDesc& lib) {
    const HRESULT valid = validateTypeLib(lib);
    if (FAILED(valid)) return valid;
    const std::u16string libText = guidToString(lib.libid);
    const std::u16string version = versionText(lib.majorVersion, lib.minorVersion);
    reg::Batch batch;
    batch.setValue(kRoot, typeLibVersionKey(lib.libid, lib.majorVersion, lib.minorVersion), u"",
                   reg::makeStringValue(u16(lib.name)));
    for (const InterfaceDesc& itf : lib.interfaces) {
        const std::u16string key = interfaceKey(itf.iid);
        // Queued before the new values, so nothing of an earlier registration stays behind, such
        // as a "Methods" value when the interface now has none. It also takes the IID over from
        // another library that had registered it.
        batch.deleteTree(kRoot, key);
        batch.setValue(kRoot, key, u"", reg::makeStringValue(u16(itf.name)));
        if (!itf.methods.empty()) {
            std::vector<std::u16string> texts;
            for (const MethodDesc& m : itf.methods) texts.push_back(u16(methodToText(m)));
            reg::Value methods;
            // Returning here leaves the registry as it was, since the batch is not yet committed.
            if (reg::makeMultiStringValue(texts, &methods) != reg::kErrorSuccess) return E_INVALIDARG;
            batch.setValue(kRoot, key, u"Methods", methods);
        }
        batch.setValue(kRoot, key + u"\\TypeLib", u"", reg::makeStringValue(libText));
        batch.setValue(kRoot, key + u"\\TypeLib", u"Version", reg::makeStringValue(version));
    }
    return batch.commit() == reg::kErrorSuccess ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT unregisterTypeLib(const GUID& libid, uint16_t majorVersion, uint16_t minorVersion) {
    const std::u16string libText = guidToString(libid);
    const std::u16string version = versionText(majorVersion, minorVersion);
    std::vector<std::u16string> interfaces;
    int rc = reg::enumSubkeys(kRoot, std::u16string_view(u"Interface"), &interfaces);
    // A missing "Interface" key just means no interfaces; the library's own keys are still
    // removed.
    if (rc != reg::kErrorSuccess && rc != reg::kErrorFileNotFound) return TYPE_E_REGISTRYACCESS;
    reg::Batch batch;
    for (const std::u16string& name : interfaces) {
        const std::u16string key = u"Interface\\" + name + u"\\TypeLib";
        std::u16string owner, ownerVersion;
        if (reg::getString(kRoot, key, u"", &owner) != reg::kErrorSuccess ||
            reg::getString(kRoot, key, u"Version", &ownerVersion) != reg::kErrorSuccess) {
            continue;
        }
        GUID ownerId;
        // The owner is compared as a parsed id, the version as text. Interfaces since taken over
        // by another library or version do not match and stay.
        if (parseGuid(owner, &ownerId) && ownerId == libid && ownerVersion == version) {
            batch.deleteTree(kRoot, u"Interface\\" + name);
        }
    }
    batch.deleteTree(kRoot, typeLibVersionKey(libid, majorVersion, minorVersion));
    if (batch.commit() != reg::kErrorSuccess) return TYPE_E_REGISTRYACCESS;
    // Listed after the commit, so the version just deleted no longer counts and any other version
    // keeps the library key.
    std::vector<std::u16string> versions;
    const std::u16string libKey = u"TypeLib\\" + libText;
    if (reg::enumSubkeys(kRoot, std::u16string_view(libKey), &versions) == reg::kErrorSuccess &&
        versions.empty()) {
        // The version is gone; an empty library key that stays behind is harmless.
        (void)reg::deleteTree(kRoot, std::u16string_view(libKey));
    }
    return S_OK;
}

HRESULT lookupInterface(const IID& iid, InterfaceDesc* desc) {
    if (iid == IID_IUnknown) {
        *desc = InterfaceDesc{IID_IUnknown, "IUnknown", {}};
        return S_OK;
    }
    const std::u16string key = interfaceKey(iid);
    std::u16string name, owner, version;
    if (reg::getString(kRoot, key, u"", &name) != reg::kErrorSuccess ||
        reg::getString(kRoot, key + u"\\TypeLib", u"", &owner) != reg::kErrorSuccess ||
        reg::getString(kRoot, key + u"\\TypeLib", u"Version", &version) != reg::kErrorSuccess) {
        return REGDB_E_IIDNOTREG;
    }
    GUID libid;
    // Checks that the stored owner is an id before its text becomes part of a key path.
    if (!parseGuid(owner, &libid)) return REGDB_E_IIDNOTREG;
    if (reg::openKey(kRoot, std::u16string_view(u"TypeLib\\" + owner + u"\\" + version)) !=
        reg::kErrorSuccess) {
        return REGDB_E_IIDNOTREG;
    }
    InterfaceDesc result{iid, u8(name), {}};
    std::vector<std::u16string> texts;
    const int rc = reg::getMultiString(kRoot, key, u"Methods", &texts);
    // Not found is accepted because registerTypeLib writes no "Methods" value for an interface
    // without methods.
    if (rc != reg::kErrorSuccess && rc != reg::kErrorFileNotFound) return REGDB_E_IIDNOTREG;
    if (texts.size() > kMaxInterfaceMethods) return REGDB_E_IIDNOTREG;
    for (const std::u16string& text : texts) {
        MethodDesc method;
        // A method's place in the list is its place in the virtual table, so skipping an
        // unreadable entry would shift those after it.
        if (FAILED(methodFromText(u8(text), &method))) return REGDB_E_IIDNOTREG;
        result.methods.push_back(std::move(method));
    }
    *desc = std::move(result);
    return S_OK;
}

}  // namespace qor
