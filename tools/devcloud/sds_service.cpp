// The security-document service, below its own base URLs on the service port:
//   account server  <url>/securitydoc/account   POST /api/signin (signed "QOR-2:")
//   document server <url>/securitydoc/docs      POST /api/v4/doc/new, /open, /save;
//                                               GET /doc/<id>/rights, /doc/<id>/rights/me;
//                                               PUT /doc/<id>/rights
// Success answers 200 {"code": 0, ...}; refusals answer the service's codes: 400000 (401,
// sign-in or session refused), 400003 (403, the user lacks the right), 410000 (400,
// malformed request), 410001 (404, no such document), 410002 (400, ticket or sign that
// does not belong to the document).
//
// Rights are operation ids: 1 every right, 3 read (open), 4 edit (save); pushing rights
// needs id 1. The creator of a document holds id 1 and keeps every right. Golden-key tickets are encrypted for
// the service's golden key, an RSA key pair made on first use in the data folder
// (GET /control/securitydoc names its private-key file).

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "tools/devcloud/sds_store.h"
#include "tools/devcloud/services.h"

namespace devcloud {

// Kept outside the unnamed namespace because the portal settings build "securitydoc_host" from it;
// the routes below use the same text, so the two stay in step.
const char kSecurityDocServerPath[] = "/securitydoc/docs";

namespace {

const char kAccountPrefix[] = "/securitydoc/account";
// Signed requests older or newer than this are refused.
constexpr int64_t kDateSkewSeconds = 15 * 60;

enum Code { kAuth = 400000, kNoRight = 400003, kBadParam = 410000, kNoDocument = 410001, kBadEncData = 410002 };

struct Service {
    Context* ctx = nullptr;
    SdsStore store;
    std::string goldenKeyPath;
    std::mutex goldenKeyMutex;
    // Guarded by goldenKeyMutex. goldenKey() lends the pointer out, which works because a key that
    // has once been returned is not replaced.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> goldenKey{nullptr, EVP_PKEY_free};
};

// The golden key, loaded from the data folder or made there (0600) on first use; null
// when neither works.
EVP_PKEY* goldenKey(Service& s) {
    // Held through reading and generating, so that concurrent first requests end up with one key
    // and one file.
    std::lock_guard<std::mutex> lock(s.goldenKeyMutex);
    if (s.goldenKey) return s.goldenKey.get();
    if (FILE* in = std::fopen(s.goldenKeyPath.c_str(), "r")) {
        // A file that opens but holds no readable key gives null and is not overwritten; the next
        // call tries to read it again.
        s.goldenKey.reset(PEM_read_PrivateKey(in, nullptr, nullptr, nullptr));
        std::fclose(in);
        return s.goldenKey.get();
    }
    s.goldenKey.reset(EVP_RSA_gen(2048));
    // fopen asks for 0666, which this mask reduces to 0600. The mask belongs to the whole process,
    // hence the restore right after the file is opened.
    mode_t old = ::umask(077);
    FILE* out = s.goldenKey ? std::fopen(s.goldenKeyPath.c_str(), "w") : nullptr;
    ::umask(old);
    bool written = out && PEM_write_PrivateKey(out, s.goldenKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first in the expression so that the file is closed even after a failed write.
    // Its result counts because buffered bytes may reach the disk only then.
    if (out) written = std::fclose(out) == 0 && written;
    // A key that was not saved is dropped, because its tickets could not be opened with the
    // private-key file that describe() names.
    if (!written) s.goldenKey.reset();
    return s.goldenKey.get();
}

// The HTTP status follows from the code. Codes without a case of their own, kBadParam and
// kBadEncData, go out as 400.
Reply refuse(int code, const std::string& msg) {
    Reply r;
    switch (code) {
        case kAuth: r.status = 401; break;
        case kNoRight: r.status = 403; break;
        case kNoDocument: r.status = 404; break;
        default: r.status = 400; break;
    }
    r.body["code"] = code;
    r.body["msg"] = msg;
    return r;
}

Reply success() {
    Reply r;
    r.body["code"] = 0;
    return r;
}

std::string digestHex(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    size_t length = 0;
    // The '\0' separator means no separator, so the text has two digits per byte: 32 for MD5, 40
    // for SHA-1. OpenSSL writes capitals, which are lowered below because signatures are compared
    // as exact text.
    if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1 ||
        OPENSSL_buf2hexstr_ex(hex, sizeof hex, &length, out, n, '\0') != 1) {
        return std::string();
    }
    std::string text(hex);
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string base64(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 characters for each group of up to 3 bytes plus a terminator. 256
    // bytes make 86 groups, so 344 characters and 1 more for the terminator, which the resize then
    // removes.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// Parses the HTTP date form "Sat, 06 Mar 2021 09:05:07 GMT"; -1 when malformed.
int64_t parseHttpDate(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Text left over after "GMT" makes the date malformed. timegm reads the fields as UTC, where
    // mktime would shift them by the machine's time zone.
    return end && *end == '\0' ? int64_t(timegm(&tm)) : -1;
}

// Checks the "QOR-2:" signature of a sign-in request.
bool signatureValid(Service& s, const httplib::Request& req) {
    const std::string accessId = s.store.setting("accessId");
    const std::string secret = s.store.setting("signingSecret");
    const std::string date = req.get_header_value("Date");
    const std::string md5 = req.get_header_value("Content-Md5");
    const int64_t when = parseHttpDate(date);
    // Both settings come from seed(); until they are stored, each sign-in is refused, whatever its
    // signature.
    if (accessId.empty() || secret.empty() || when < 0) return false;
    const int64_t now = int64_t(std::time(nullptr));
    // The window is 900 seconds both ways: a date exactly 900 seconds off passes, one 901 seconds
    // off is refused.
    if (when < now - kDateSkewSeconds || when > now + kDateSkewSeconds) return false;
    // This ties the body to the signature: the signed text holds the header, and the header must
    // match the body. With an empty body the header must be empty or absent.
    if (md5 != (req.body.empty() ? std::string() : digestHex(EVP_md5(), req.body))) return false;
    // The signed text is joined without separators in this order: secret, body digest, content
    // type, date. The date goes in as received, so a client has to sign the very text it sends;
    // the content type is fixed and not read from the request.
    const std::string expected =
        "QOR-2:" + accessId + ":" + digestHex(EVP_sha1(), secret + md5 + "application/json" + date);
    return req.get_header_value("Authorization") == expected;
}

// The value of cookie `name`, empty when absent.
std::string cookie(const httplib::Request& req, const std::string& name) {
    const std::string text = req.get_header_value("Cookie");
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string pair = text.substr(start, end - start);
        pair.erase(0, pair.find_first_not_of(' '));
        // The "=" is part of the comparison, so "qor_sid2=x" is not taken for "qor_sid". A pair of
        // spaces alone was erased whole above and cannot match.
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
        start = end + 1;
    }
    return std::string();
}

// String members of a JSON object body; false when the body or a member is not one.
bool stringMembers(const std::string& text, std::initializer_list<const char*> names, Json::Value* body) {
    if (!parseObject(text, body)) return false;
    for (const char* name : names) {
        // An absent member reads as null and fails here. Empty strings pass, so callers that need
        // text check for it themselves.
        if (!(*body)[name].isString()) return false;
    }
    return true;
}

// The user's rights on a document; its creator keeps every right whatever the list says.
int rightsOf(Service& s, int64_t docId, int64_t userId) {
    // Indexed by operation id, giving the bits that callers test: id 3 gives 1 (open), id 4 gives
    // 2 (save), id 1 gives all seven bits, 127. A user with ids 3 and 4 gets 1 | 2 = 3.
    static const int kBits[] = {0, 127, 64, 1, 2, 16, 4, 8, 32};
    SdsDocument doc;
    if (s.store.documentById(docId, &doc) && doc.owner == userId) return 127;
    int rights = 0;
    for (const SdsRight& r : s.store.rights(docId)) {
        // Entries for other principal types do not count towards the user. Several entries for the
        // same user add up.
        if (r.principalType != kPrincipalUser || r.principalId != userId) continue;
        // The range check also guards the table; an id outside 1 to 8 adds nothing.
        for (int id : r.operationIds) rights |= id > 0 && id < 9 ? kBits[id] : 0;
    }
    return rights;
}

// The golden-key ticket of a secret key: one part, encrypted for the golden key.
std::string goldenTicket(Service& s, const std::string& secretKey) {
    EVP_PKEY* key = goldenKey(s);
    if (!key) return std::string();
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    size_t n = 0;
    // The first EVP_PKEY_encrypt has no output buffer and just asks for the size. A secret key too
    // long for OAEP with this RSA key fails in the second call, and the ticket is then empty.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(secretKey.data()),
                         secretKey.size()) != 1) {
        return std::string();
    }
    std::string cipher(n, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n,
                         reinterpret_cast<const unsigned char*>(secretKey.data()), secretKey.size()) != 1) {
        return std::string();
    }
    cipher.resize(n);
    const std::string part = base64(cipher);
    // The length in front tells a reader where the part ends. With the 2048-bit key made here the
    // cipher is 256 bytes and the part 344 characters, so "344:" and the part, 348 characters, are
    // encoded again into 464.
    return base64(std::to_string(part.size()) + ":" + part);
}

// Fresh tickets of the document's current version into the reply.
void addTickets(Service& s, const SdsDocument& doc, Reply* r) {
    r->body["docguid"] = doc.guid;
    r->body["docid"] = jsonInt(doc.id);
    // The two kinds are not interchangeable: ticketRequest() accepts the online one, and
    // saveDocument() asks for the offline one as well. The document must already be stored, since
    // its id goes into both calls.
    r->body["docencdata"] = s.store.newTicket(doc.id, "online");
    r->body["offlinedocencdata"] = s.store.newTicket(doc.id, "offline");
    const std::string golden = goldenTicket(s, doc.secretKey);
    // Without a usable golden key the member is left out and the call still succeeds with the
    // other two tickets.
    if (!golden.empty()) r->body["goldenkeyencdata"] = golden;
}

Reply signin(Service& s, const httplib::Request& req) {
    Json::Value body;
    // Checked on the raw body before any parsing, so an unsigned request gets 401 even when its
    // JSON is malformed.
    if (!signatureValid(s, req)) return refuse(kAuth, "signature");
    if (!stringMembers(req.body, {"account", "password"}, &body)) return refuse(kBadParam, "account and password");
    const int64_t user = s.store.checkPassword(body["account"].asString(), body["password"].asString());
    if (user == 0) return refuse(kAuth, "account or password");
    const std::string sid = s.store.newSession(user);
    // Storage failures answer 500 with "result" and "msg", unlike the refusals, which carry a
    // numeric "code".
    if (sid.empty()) return resultReply(500, "serverError", "session");
    Reply r = success();
    r.body["qor_sid"] = sid;
    return r;
}

// The user behind the request's session cookie: a session of this service, or a portal
// session of a user who holds an account here (one sign-on, as the desktop client hands
// its portal session over). 0 (and a refusal) without one.
int64_t sessionUser(Service& s, const httplib::Request& req, Reply* refusal) {
    const std::string sid = cookie(req, "qor_sid");
    int64_t user = s.store.userOfSession(sid);
    User portalUser;
    // A portal user's id serves as the user id here too, so the account check and the result both
    // use it. An empty cookie is not looked up in the portal.
    if (user == 0 && !sid.empty() && s.ctx->store->userBySession(sid, &portalUser) &&
        s.store.hasAccount(portalUser.id)) {
        user = portalUser.id;
    }
    if (user == 0) *refusal = refuse(kAuth, "session");
    return user;
}

Reply newDocument(Service& s, const httplib::Request& req) {
    Reply r;
    Json::Value body;
    const int64_t user = sessionUser(s, req, &r);
    if (user == 0) return r;
    // All four members must be strings, but only the sign and the secret key must have text; the
    // name and "extdatasign" may be empty.
    if (!stringMembers(req.body, {"docsign", "docsecretkey", "docname", "extdatasign"}, &body) ||
        body["docsign"].asString().empty() || body["docsecretkey"].asString().empty()) {
        return refuse(kBadParam, "document members");
    }
    SdsDocument doc;
    doc.owner = user;
    doc.name = body["docname"].asString();
    doc.secretKey = body["docsecretkey"].asString();
    doc.sign = body["docsign"].asString();
    doc.extDataSign = body["extdatasign"].asString();
    // Takes a pointer because the id and guid that addTickets() reads are filled in here; the
    // tickets have to come after it.
    if (!s.store.createDocument(&doc)) return resultReply(500, "serverError", "document");
    r = success();
    addTickets(s, doc, &r);
    return r;
}

// The session user and the document of a request whose body holds the string `members`
// ("docguid" and "docencdata" among them), checked against the user's rights; false
// with the refusal in *r.
struct TicketRequest {
    Json::Value body;
    int64_t user = 0;
    SdsDocument doc;
    Reply refusal;
};

// Each check builds on the one before: the ticket is compared with the document found by guid, and
// the rights need both user and document. `right` is a bit as rightsOf() returns it, not an
// operation id: 1 for open, 2 for save.
bool ticketRequest(Service& s, const httplib::Request& req, std::initializer_list<const char*> members, int right,
                   TicketRequest* t) {
    Json::Value* body = &t->body;
    SdsDocument* doc = &t->doc;
    Reply* r = &t->refusal;
    t->user = sessionUser(s, req, r);
    if (t->user == 0) return false;
    if (!stringMembers(req.body, members, body) || (*body)["docguid"].asString().empty()) {
        *r = refuse(kBadParam, "members");
        return false;
    }
    if (!s.store.documentByGuid((*body)["docguid"].asString(), doc)) {
        *r = refuse(kNoDocument, "no such document");
        return false;
    }
    // A genuine ticket of another document is refused as well: one issued for document 7 does not
    // open document 8, even if the user has rights on both.
    if (s.store.ticketDocument((*body)["docencdata"].asString(), "online") != doc->id) {
        *r = refuse(kBadEncData, "ticket");
        return false;
    }
    if (!(rightsOf(s, doc->id, t->user) & right)) {
        *r = refuse(kNoRight, "permission");
        return false;
    }
    return true;
}

Reply openDocument(Service& s, const httplib::Request& req) {
    TicketRequest t;
    if (!ticketRequest(s, req, {"docguid", "docencdata", "docsign"}, 1, &t)) return t.refusal;
    // After a save the stored sign is a new one, so a copy of the earlier version is refused
    // although its guid is right.
    if (t.body["docsign"].asString() != t.doc.sign) return refuse(kBadEncData, "not the current version");
    Reply r = success();
    r.body["docsecretkey"] = t.doc.secretKey;
    r.body["docid"] = jsonInt(t.doc.id);
    return r;
}

Reply saveDocument(Service& s, const httplib::Request& req) {
    TicketRequest t;
    if (!ticketRequest(s, req,
                       {"docencdata", "docguid", "docname", "docnewsign", "docoldsign", "docsecretkey",
                        "extdatanewsign", "extdatasign", "offlinedocencdata"},
                       2, &t)) {
        return t.refusal;
    }
    const Json::Value& body = t.body;
    SdsDocument& doc = t.doc;
    // "modifyrights" is the one member that is not a string, so stringMembers() cannot check it.
    // The names may stay empty, the new sign and the secret key may not.
    if (!body["modifyrights"].isBool() || body["docnewsign"].asString().empty() ||
        body["docsecretkey"].asString().empty()) {
        return refuse(kBadParam, "members");
    }
    if (s.store.ticketDocument(body["offlinedocencdata"].asString(), "offline") != doc.id) {
        return refuse(kBadEncData, "offline ticket");
    }
    // Keeps a save from replacing a version its client has not seen. If two clients start from
    // sign A and one has saved B, the other still sends A as "docoldsign" and is refused.
    if (body["docoldsign"].asString() != doc.sign) return refuse(kBadEncData, "not the current version");
    // These lines change the request's own copy of the document; the store learns of them through
    // saveVersion().
    doc.name = body["docname"].asString();
    doc.secretKey = body["docsecretkey"].asString();
    doc.sign = body["docnewsign"].asString();
    doc.extDataSign = body["extdatanewsign"].asString();
    if (!s.store.saveVersion(&doc, t.user)) return resultReply(500, "serverError", "version");
    Reply r = success();
    addTickets(s, doc, &r);
    return r;
}

Json::Value rightJson(const SdsRight& right) {
    Json::Value v;
    // The id is written as text, the same form putRights() demands, so a list that was read can be
    // sent back.
    v["principalid"] = std::to_string(right.principalId);
    v["principaltype"] = right.principalType;
    // Set first so that an entry without operations shows [] and not null.
    v["operationids"] = Json::Value(Json::arrayValue);
    for (int id : right.operationIds) v["operationids"].append(id);
    return v;
}

// A request on the document of the path's id: the session user and its rights there.
struct PathRequest {
    int64_t user = 0;
    int64_t docId = 0;
    int rights = 0;
    Reply refusal;
};

bool pathDocument(Service& s, const httplib::Request& req, PathRequest* p) {
    SdsDocument doc;
    p->user = sessionUser(s, req, &p->refusal);
    if (p->user == 0) return false;
    // The route's pattern lets digits alone through, so parseInt can fail only for a number beyond
    // int64, which answers like an unknown document.
    if (!parseInt(req.matches[1], &p->docId) || !s.store.documentById(p->docId, &doc)) {
        p->refusal = refuse(kNoDocument, "no such document");
        return false;
    }
    // Having no rights is not a refusal here. The callers decide: getRights() refuses 0,
    // putRights() asks for 127.
    p->rights = rightsOf(s, p->docId, p->user);
    return true;
}

Reply getRights(Service& s, const httplib::Request& req) {
    PathRequest p;
    if (!pathDocument(s, req, &p)) return p.refusal;
    if (p.rights == 0) return refuse(kNoRight, "permission");
    Reply r = success();
    r.body["docrights"] = Json::Value(Json::arrayValue);
    for (const SdsRight& right : s.store.rights(p.docId)) r.body["docrights"].append(rightJson(right));
    return r;
}

Reply getMyRights(Service& s, const httplib::Request& req) {
    PathRequest p;
    if (!pathDocument(s, req, &p)) return p.refusal;
    // Answers from the stored list and not from p.rights, because the client gets the entry
    // itself. If the user has several entries, the first one is sent.
    for (const SdsRight& right : s.store.rights(p.docId)) {
        if (right.principalType == kPrincipalUser && right.principalId == p.user) {
            Reply r = success();
            const Json::Value members = rightJson(right);
            // The entry's members are placed beside "code" at the top level, not nested: {"code":
            // 0, "operationids": [3], ...}.
            for (const auto& name : members.getMemberNames()) r.body[name] = members[name];
            return r;
        }
    }
    return refuse(kNoRight, "no rights");
}

Reply putRights(Service& s, const httplib::Request& req) {
    PathRequest p;
    Json::Value body;
    if (!pathDocument(s, req, &p)) return p.refusal;
    // All seven bits are needed, which the owner has by rightsOf() and another user by operation
    // id 1.
    if (p.rights != 127) return refuse(kNoRight, "permission");
    if (!parseObject(req.body, &body) || (body.isMember("docrights") && !body["docrights"].isArray())) {
        return refuse(kBadParam, "docrights");
    }
    // The list is built whole before the store is touched, so a bad entry leaves the old rights as
    // they were. A body without "docrights" gives an empty list, which replaces the old one.
    std::vector<SdsRight> list;
    for (const Json::Value& entry : body["docrights"]) {
        SdsRight right;
        if (!entry.isObject() || !entry["principalid"].isString() || !entry["principaltype"].isInt() ||
            !entry["operationids"].isArray() || !parseInt(entry["principalid"].asString(), &right.principalId)) {
            return refuse(kBadParam, "docrights entry");
        }
        right.principalType = entry["principaltype"].asInt();
        for (const Json::Value& id : entry["operationids"]) {
            // The same range as the table in rightsOf(), so each stored id has its bits there.
            if (!id.isInt() || id.asInt() < 1 || id.asInt() > 8) return refuse(kBadParam, "operation id");
            right.operationIds.push_back(id.asInt());
        }
        list.push_back(right);
    }
    return s.store.replaceRights(p.docId, list) ? success() : resultReply(500, "serverError", "rights");
}

Reply seed(Service& s, const httplib::Request& req) {
    Json::Value body;
    if (!parseObject(req.body, &body) || !(body["accounts"].isNull() || body["accounts"].isArray())) {
        return badRequest("seed is not a JSON object with an accounts list");
    }
    for (const char* name : {"accessId", "signingSecret"}) {
        // A setting that is absent or not a string keeps its stored value, so a seed can add
        // accounts without touching the signing data.
        if (body[name].isString() && !s.store.setSetting(name, body[name].asString())) {
            return resultReply(500, "serverError", name);
        }
    }
    for (const Json::Value& a : body["accounts"]) {
        if (!a.isObject() || !a["account"].isString() || !a["password"].isString() || !a["userid"].isInt64() ||
            !(a["sid"].isNull() || a["sid"].isString())) {
            return badRequest("account entry");
        }
        // Entries are stored one by one, so those ahead of a refused entry stay. A null or absent
        // "sid" arrives here as empty text.
        if (!s.store.putAccount(a["account"].asString(), a["password"].asString(), a["userid"].asInt64(),
                                a["sid"].asString())) {
            return resultReply(500, "serverError", "account");
        }
    }
    return okReply();
}

Reply describe(Service& s) {
    Reply r = okReply();
    r.body["accountServer"] = s.ctx->baseUrl + kAccountPrefix;
    r.body["docServer"] = s.ctx->baseUrl + kSecurityDocServerPath;
    // Asking for the description also makes the key on first use, so the path that is returned
    // names an existing file. It is empty when there is no key.
    r.body["goldenKey"] = goldenKey(s) ? s.goldenKeyPath : std::string();
    return r;
}

Reply document(Service& s, const httplib::Request& req) {
    int64_t id = 0;
    SdsDocument doc;
    // A missing id is looked up as 0, and a malformed one is not looked up at all; both failures
    // answer the same 404.
    if (!queryInt(req, "id", 0, &id) || !s.store.documentById(id, &doc)) return resultReply(404, "notFound", "id");
    Reply r = okReply();
    r.body["guid"] = doc.guid;
    r.body["version"] = doc.version;
    r.body["name"] = doc.name;
    r.body["secretkey"] = doc.secretKey;
    r.body["sign"] = doc.sign;
    r.body["extdatasign"] = doc.extDataSign;
    return r;
}

}  // namespace

bool registerSecurityDocRoutes(httplib::Server& service, httplib::Server& control, Context& ctx,
                               const std::string& dataDir, std::string* error) {
    // Lives as long as the servers: until the process ends.
    static Service s;
    s.ctx = &ctx;
    s.goldenKeyPath = dataDir + "/securitydoc-goldenkey.pem";
    // Opened before any route is added, so a failure leaves both servers without routes that would
    // use a closed store.
    if (!s.store.open(dataDir + "/securitydoc.db", error)) return false;
    Service* p = &s;
    using Fn = Reply (*)(Service&, const httplib::Request&);
    const std::string docs = kSecurityDocServerPath;
    const struct {
        const char* method;
        std::string pattern;
        const char* call;
        const char* member;
        Fn fn;
    } routes[] = {
        {"POST", std::string(kAccountPrefix) + "/api/signin", "sdsSignin", "qor_sid", signin},
        {"POST", docs + "/api/v4/doc/new", "sdsNewDoc", "docguid", newDocument},
        {"POST", docs + "/api/v4/doc/open", "sdsOpenDoc", "docsecretkey", openDocument},
        {"POST", docs + "/api/v4/doc/save", "sdsSaveDoc", "docguid", saveDocument},
        {"GET", docs + R"(/doc/(\d+)/rights)", "sdsGetRights", "docrights", getRights},
        {"GET", docs + R"(/doc/(\d+)/rights/me)", "sdsGetMyRights", "operationids", getMyRights},
        {"PUT", docs + R"(/doc/(\d+)/rights)", "sdsPutRights", "code", putRights},
    };
    // The table is gone when this function returns, so the closure takes copies of the function
    // pointer and the service pointer. httplib matches a pattern against the whole path, so
    // ".../rights" does not catch ".../rights/me" and their order is free.
    for (const auto& route : routes) {
        Fn fn = route.fn;
        addRoute(service, ctx, {route.method, route.pattern, route.call, route.member},
                 [p, fn](const httplib::Request& req, const CallOptions&) { return fn(*p, req); });
    }
    // Control handlers check member types before reading them; httplib answers 500 for
    // anything they let through.
    control.Post("/control/securitydoc/seed", [p](const httplib::Request& req, httplib::Response& res) {
        // Control calls are registered directly and not through addRoute(), so faults set for the
        // service do not reach them.
        writeReply(res, seed(*p, req), false);
    });
    control.Get("/control/securitydoc", [p](const httplib::Request&, httplib::Response& res) {
        writeReply(res, describe(*p), false);
    });
    control.Get("/control/securitydoc/document", [p](const httplib::Request& req, httplib::Response& res) {
        writeReply(res, document(*p, req), false);
    });
    return true;
}

}  // namespace devcloud
