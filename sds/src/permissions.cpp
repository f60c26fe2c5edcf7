/*
 * Keeps permission records in memory and converts between a rights mask and operation ids. Both
 * directions read one table, so they stay inverse for single bits.
 */
#include "sds/src/permissions.h"

namespace sds {

namespace {

// Indexed by operation id; slot 0 means no right.
constexpr int kRightsOfId[] = {0, 127, 64, 1, 2, 16, 4, 8, 32};

}  // namespace

tagSDDocumentPermission SDDocumentPermissions::GetPermission(int, int) { return {0, 0, 0}; }

int SDDocumentPermissions::SetPermission(int, int, int) { return SD_E_Server_Unreachable; }

int SDDocumentPermissions::GetCount() { return static_cast<int>(records_.size()); }

tagSDDocumentPermission SDDocumentPermissions::GetAt(int index) {
    if (index < 0 || static_cast<size_t>(index) >= records_.size()) return {0, 0, 0};
    return records_[static_cast<size_t>(index)];
}

void SDDocumentPermissions::Add(int principalType, int principalId, int rights) {
    records_.push_back({principalType, principalId, rights});
}

int OperationIdToRight(unsigned int id) { return id < 9 ? kRightsOfId[id] : 0; }

unsigned int RightToOperationId(int bit) {
    // Id 1 (every right) is never produced: 127 is not a single bit.
    for (unsigned int id = 2; id < 9; ++id) {
        if (kRightsOfId[id] == bit) return id;
    }
    return 0;
}

// Ids 3 and 5 give 1 | 16 = 17; an unknown id adds nothing.
int RightsFromOperationIds(const Json::Value& ids) {
    if (!ids.isArray()) return 0;
    int rights = 0;
    for (const Json::Value& id : ids) {
        if (id.isNull()) continue;
        rights |= OperationIdToRight(id.isUInt() ? id.asUInt() : 0);
    }
    return rights;
}

// Mask 65 gives [3, 2]. Mask 127 gives seven ids, not id 1, and bits above 64 are ignored.
Json::Value OperationIdsFromRights(int rights) {
    Json::Value ids(Json::arrayValue);
    for (int bit = 1; bit <= 64; bit <<= 1) {
        if (rights & bit) ids.append(RightToOperationId(bit));
    }
    return ids;
}

}  // namespace sds
