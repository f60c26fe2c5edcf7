#pragma once
// The sync engine's COM interfaces, shared by the engine, its clients and synctl:
// ISyncService (served by the engine) and ISyncNotifyHandler (the client's sink for
// notification bubbles), their identifiers and the type library that lets both cross
// processes.
//
// Every text is a JSON document in a BSTR; see the engine's SyncService for the
// members each method reads and writes.

#include <cstdint>

#include "platform/com/bstr.h"
#include "platform/com/comtypes.h"
#include "platform/com/typelib.h"

// {EB31467F-03E5-4F2E-A0A4-CF8A6B8030D9}: the class registered and served by the engine.
constexpr qor::CLSID CLSID_SyncService = {
    0xEB31467F, 0x03E5, 0x4F2E, {0xA0, 0xA4, 0xCF, 0x8A, 0x6B, 0x80, 0x30, 0xD9}};
// {154DB060-E00E-4E81-AC06-52DE3D76E441}: the type library's coclass; never registered.
constexpr qor::CLSID CLSID_SyncServiceCoclass = {
    0x154DB060, 0xE00E, 0x4E81, {0xAC, 0x06, 0x52, 0xDE, 0x3D, 0x76, 0xE4, 0x41}};
constexpr qor::IID IID_ISyncService = {
    0x7B996508, 0x96DE, 0x4541, {0x94, 0xAE, 0x7A, 0xDC, 0x1C, 0xE8, 0x7B, 0x58}};
constexpr qor::IID IID_ISyncNotifyHandler = {
    0x8AC3D4B8, 0x8AFC, 0x4C3F, {0xBD, 0x08, 0x95, 0xC2, 0x72, 0x11, 0xF7, 0x92}};
// {72F05F73-FA14-4E05-8BCD-D9007FFF5760}, version 1.0.
constexpr qor::GUID LIBID_SyncServicelib = {
    0x72F05F73, 0xFA14, 0x4E05, {0x8B, 0xCD, 0xD9, 0x00, 0x7F, 0xFF, 0x57, 0x60}};

constexpr char16_t kSyncServiceProgId[] = u"QorWork.SyncService";

class ISyncNotifyHandler : public qor::IUnknown {
public:
    // {"title", "message", "path"}: each member present only when the engine has it.
    virtual qor::HRESULT ShowMessage(qor::BSTR jsonData) = 0;
};

class ISyncService : public qor::IUnknown {
public:
    virtual qor::HRESULT OnSessionChange(qor::BSTR jsonData) = 0;
    virtual qor::HRESULT GetSyncLocation(qor::BSTR* jsonData) = 0;
    virtual qor::HRESULT SetSyncLocation(qor::BSTR jsonData) = 0;
    virtual qor::HRESULT AddSyncGroup(qor::BSTR jsonData) = 0;
    virtual qor::HRESULT RemoveSyncGroup(qor::BSTR jsonData) = 0;
    virtual qor::HRESULT GetSyncGroups(qor::BSTR* jsonData) = 0;
    virtual qor::HRESULT GetSync(qor::BSTR* jsonData) = 0;
    virtual qor::HRESULT SetSync(qor::BSTR jsonData) = 0;
    virtual qor::HRESULT IsAlive() = 0;
    virtual qor::HRESULT SetNotifyHandler(ISyncNotifyHandler* handler) = 0;
    virtual qor::HRESULT GetSyncState(qor::BSTR path, uint32_t* state) = 0;
    virtual qor::HRESULT GetFileHistory(qor::BSTR path, qor::BSTR* jsonData) = 0;
    virtual qor::HRESULT OnExit() = 0;
};

// The type library "SyncServicelib" 1.0 describing both interfaces, method by method
// in the order declared above.
const qor::TypeLibDesc& syncServiceTypeLib();
