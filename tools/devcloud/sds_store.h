#pragma once
// SdsStore: the state of the security-document service (sign-in accounts and their
// sessions, documents with their versions and tickets, per-principal permissions, the
// request-signing settings), kept in its own SQLite file beside the cloud's.
//
// Every method is thread-safe and runs as one transaction.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace devcloud {

// Principal type of a user.
constexpr int kPrincipalUser = 1;

struct SdsDocument {
    int64_t id = 0;
    std::string guid;
    int version = 0;
    std::string name;
    std::string secretKey;
    std::string sign;
    std::string extDataSign;
    int64_t owner = 0;
};

struct SdsRight {
    int principalType = kPrincipalUser;
    int64_t principalId = 0;
    std::vector<int> operationIds;
};

class SdsStore {
public:
    SdsStore() = default;
    ~SdsStore();
    SdsStore(const SdsStore&) = delete;
    SdsStore& operator=(const SdsStore&) = delete;

    bool open(const std::string& path, std::string* error);

    bool setSetting(const std::string& name, const std::string& value);
    std::string setting(const std::string& name);

    // An account signs in with its password; `sid`, when not empty, is a session of it
    // from the start.
    bool putAccount(const std::string& account, const std::string& password, int64_t userId,
                    const std::string& sid);
    // Whether some account belongs to the user.
    bool hasAccount(int64_t userId);
    // The user of a matching account and password; 0 when there is none.
    int64_t checkPassword(const std::string& account, const std::string& password);
    // A new session of the user.
    std::string newSession(int64_t userId);
    // The user of a session; 0 when unknown.
    int64_t userOfSession(const std::string& sid);

    // A new document, version 1, whose owner holds every right.
    bool createDocument(SdsDocument* doc);
    bool documentByGuid(const std::string& guid, SdsDocument* doc);
    bool documentById(int64_t id, SdsDocument* doc);
    // Stores the document's next version (doc->version is advanced).
    bool saveVersion(SdsDocument* doc, int64_t userId);
    // True when `sign` is the sign of one of the document's versions.
    bool hasVersionSign(int64_t docId, const std::string& sign);

    // A new ticket of `kind` ("online", "offline") for the document.
    std::string newTicket(int64_t docId, const std::string& kind);
    // The document a ticket of that kind belongs to; 0 when none.
    int64_t ticketDocument(const std::string& ticket, const std::string& kind);

    std::vector<SdsRight> rights(int64_t docId);
    bool replaceRights(int64_t docId, const std::vector<SdsRight>& rights);

private:
    bool exec(const char* sql);
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

}  // namespace devcloud
