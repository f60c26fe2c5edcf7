#pragma once
// SDDocumentPermissions, the library's permission list, and the conversion
// between the rights bit mask and the service's operation ids:
//   operation id 1 2  3 4 5  6 7 8
//   rights bit 127 64 1 2 16 4 8 32
// Other ids give 0; other bit values give id 0.

#include <json/json.h>

#include <vector>

#include "sds/include/sds/sds.h"

namespace sds {

class SDDocumentPermissions : public ISDDocumentPermissions {
public:
    // Three zeros.
    tagSDDocumentPermission GetPermission(int principalType, int principalId) override;
    // 6000.
    [[nodiscard]] int SetPermission(int principalType, int principalId, int rights) override;
    int GetCount() override;
    // Three zeros outside the list.
    tagSDDocumentPermission GetAt(int index) override;
    void Add(int principalType, int principalId, int rights) override;

private:
    std::vector<tagSDDocumentPermission> records_;
};

int OperationIdToRight(unsigned int id);
unsigned int RightToOperationId(int bit);

// OR of the rights of the array's non-null elements read as unsigned integers;
// 0 for a value that is not an array. An element that is not an unsigned
// integer counts as id 0.
int RightsFromOperationIds(const Json::Value& ids);
// The operation ids of the set bits, walked in the order 1, 2, 4, ..., 64.
Json::Value OperationIdsFromRights(int rights);

}  // namespace sds
