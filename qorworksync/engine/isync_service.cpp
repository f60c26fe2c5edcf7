/*
 * Describes the two COM interfaces as data, so that calls can cross between processes without
 * hand-written marshalling, and gives registration the library to register. The table is built on
 * the first call and shared by all later ones.
 */
#include "qorworksync/engine/isync_service.h"

const qor::TypeLibDesc& syncServiceTypeLib() {
    using qor::ParamKind;
    // A function-local static: initialised once even when threads race for it, and the returned
    // reference stays valid until the program's static objects are destroyed.
    static const qor::TypeLibDesc lib = [] {
        const qor::ParamDesc inBstr{ParamKind::InBstr, qor::GUID_NULL};
        const qor::ParamDesc outBstr{ParamKind::OutBstr, qor::GUID_NULL};
        qor::TypeLibDesc desc;
        desc.libid = LIBID_SyncServicelib;
        desc.name = "SyncServicelib";
        desc.majorVersion = 1;
        desc.minorVersion = 0;
        // Order and parameter kinds repeat the declarations in isync_service.h; change both
        // together.
        desc.interfaces.push_back(
            {IID_ISyncService,
             "ISyncService",
             {{"OnSessionChange", {inBstr}},
              {"GetSyncLocation", {outBstr}},
              {"SetSyncLocation", {inBstr}},
              {"AddSyncGroup", {inBstr}},
              {"RemoveSyncGroup", {inBstr}},
              {"GetSyncGroups", {outBstr}},
              {"GetSync", {outBstr}},
              {"SetSync", {inBstr}},
              {"IsAlive", {}},
              {"SetNotifyHandler", {{ParamKind::InInterface, IID_ISyncNotifyHandler}}},
              {"GetSyncState", {inBstr, {ParamKind::OutInt32, qor::GUID_NULL}}},
              {"GetFileHistory", {inBstr, outBstr}},
              {"OnExit", {}}}});
        desc.interfaces.push_back(
            {IID_ISyncNotifyHandler, "ISyncNotifyHandler", {{"ShowMessage", {inBstr}}}});
        return desc;
    }();
    return lib;
}
