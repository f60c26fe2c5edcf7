/*
 * Converts text between UTF-16 and UTF-8, wraps Crypto++ digests, Base64 and random bytes, and
 * reads the machine's network adapters. Binary results travel in std::string, so they may hold
 * zero bytes and must be measured by size(). The digest functions share one template, and their
 * raw output goes through HexEncodeString where text is wanted. State that outlives a call is
 * limited to a random pool per thread and one constant id string.
 */
#include "sds/src/helpers.h"

// Must come before md5.h, which warns when included without it; MD5 sits in the Weak namespace.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <set>

#include "platform/text/text.h"

namespace sds {

std::string WideToUtf8(const char16_t* text) {
    return text ? WideToUtf8String(text) : std::string();
}

// Validity is checked on the whole text first, so a caller gets a full conversion or "", never a
// truncated one.
std::string WideToUtf8String(std::u16string_view text) {
    return qor::isValidUtf16(text) ? qor::utf16ToUtf8(text) : std::string();
}

std::u16string Utf8ToWide(std::string_view bytes) {
    return qor::isValidUtf8(bytes) ? qor::utf8ToUtf16(bytes) : std::u16string();
}

// The trailing parentheses zero the array, and nothrow turns a failed allocation into null.
char16_t* AllocWchar(size_t n) {
    return new (std::nothrow) char16_t[n]();
}

// The extra unit stays zero from AllocWchar and ends the text: "abc" copies 6 bytes into an 8-byte
// array.
char16_t* CopyToWchar(std::u16string_view text) {
    char16_t* out = AllocWchar(text.size() + 1);
    if (out) std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
    return out;
}

namespace {

template <class Hash>
std::string digest(std::string_view bytes) {
    Hash hash;
    std::string out(Hash::DIGESTSIZE, '\0');
    hash.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(out.data()),
                         reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
    return out;
}

// Crypto++ pools are not safe to share between threads; one per thread keeps
// callers on different threads independent.
CryptoPP::AutoSeededRandomPool& randomPool() {
    thread_local CryptoPP::AutoSeededRandomPool pool;
    return pool;
}

}  // namespace

std::string Md5HexString(std::string_view bytes) { return digest<CryptoPP::Weak::MD5>(bytes); }
std::string Sha1HexString(std::string_view bytes) { return digest<CryptoPP::SHA1>(bytes); }
std::string Sha512String(std::string_view bytes) { return digest<CryptoPP::SHA512>(bytes); }

std::string HexEncodeString(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned bytes keep the shift from giving a negative index. 0xAF gives 10 and 15, so "af".
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string Base64EncodeString(std::string_view bytes) {
    std::string out;
    // The true argument pumps the whole input and the end-of-message signal inside the
    // constructor, so out is complete when the temporary dies. Each filter owns the one attached
    // to it and deletes it.
    CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size(), true,
                           new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
}

std::string Base64DecodeString(std::string_view text) {
    std::string out;
    CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(), true,
                           new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
    return out;
}

std::string RandomBytes(size_t n) {
    std::string out(n, '\0');
    if (n) randomPool().GenerateBlock(reinterpret_cast<CryptoPP::byte*>(out.data()), n);
    return out;
}

std::string RandomHexString() { return HexEncodeString(RandomBytes(16)); }

const std::u16string& GetDefaultTransformGuid() {
    static const std::u16string guid = u"{64419DEF-FF3A-40CB-A659-B9CD7E922CBD}";
    return guid;
}

std::u16string GetTransformAliasGuid() { return u"{ED1FA402-65C7-4B5E-99E4-41C5BC3FD077}"; }

std::string GetMacAddressString() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "-";
    // getifaddrs lists each interface once per address family, in interface
    // order: remember which interfaces carry IPv4, then take the first of them
    // whose link-layer entry has a non-empty address.
    std::set<std::string> ipv4;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && !(a->ifa_flags & IFF_LOOPBACK)) {
            ipv4.insert(a->ifa_name);
        }
    }
    std::string text;
    for (ifaddrs* a = list; a && text.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !ipv4.count(a->ifa_name)) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // sll_halen may exceed the eight bytes that sll_addr holds, so the length is clamped
        // before reading.
        size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
        for (size_t i = 0; i < n; ++i) {
            if (i) text += '-';
            text += qor::format("%.2X", ll->sll_addr[i]);
        }
    }
    ::freeifaddrs(list);
    return text;
}

bool IsHttpUrl(std::u16string_view text) {
    auto startsWith = [&](std::u16string_view prefix) {
        return text.size() > prefix.size() && qor::foldAsciiCase(text.substr(0, prefix.size())) == prefix;
    };
    return startsWith(u"http:") || startsWith(u"https:");
}

// '%' is among the kept characters, so text already escaped passes unchanged: "%20" stays "%20",
// while "é" becomes "%C3%A9". The test on c matters because strchr also finds the terminator,
// which would let a zero byte through unescaped.
std::u16string UrlEscape(std::u16string_view text) {
    static const char kKept[] = ".-_~!$&'()*+,;=:/?#@%";
    std::string out;
    for (unsigned char c : WideToUtf8String(text)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            (c && std::strchr(kKept, c))) {
            out.push_back(static_cast<char>(c));
        } else {
            out += qor::format("%%%.2X", c);
        }
    }
    return qor::u16(out);
}

}  // namespace sds
