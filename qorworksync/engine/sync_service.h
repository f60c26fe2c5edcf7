#pragma once
// The engine's COM server: the class factory registered on the main thread, the lock
// count that ends the engine, and SyncService, whose methods translate JSON texts into
// calls on the SyncApplication. Every call runs on the main thread (its apartment).
//
// Request texts are read as JSON objects; a text that is not one reads as an empty
// object. Replies are compact JSON (members ordered by name) followed by one line feed.
// The methods return S_OK, or an engine result code (qorworksync/errors.h) for a request
// they refuse: kSyncInvalidArguments for a malformed one, and, from the getters,
// kSyncNetworkError (with a null text) while a session is known whose user's profile has
// not been loaded in time (SyncApplication::waitForProfile).

#include <cstdint>
#include <string>

#include "platform/com/object.h"
#include "qorworksync/engine/isync_service.h"

class SyncApplication;
class SyncService;

// Created with no reference: its creator takes the first.
class ClassFactory final : public qor::ClassFactory<SyncService> {
public:
    ClassFactory() : qor::ClassFactory<SyncService>(0) {}

    // Counts locks; the unlock that takes the count from 1 to 0 posts the quit message
    // to the calling thread, which ends the engine's message loop.
    qor::HRESULT LockServer(bool lock) override;

private:
    // A new SyncService on SyncApplication::instance(); E_UNEXPECTED without one.
    qor::HRESULT create(SyncService** service) override;
};

// The process's lock count (changed only by ClassFactory::LockServer).
int32_t serverLockCount();

// The class object registration of the engine.
class ComServer {
public:
    // Enters the calling thread into a single-threaded apartment and registers a new
    // ClassFactory for CLSID_SyncService (local server, multiple use). Returns the
    // registration's result, or the apartment's failure; on failure the factory is
    // released and the apartment left again.
    [[nodiscard]] qor::HRESULT registerClassObject();
    // Releases the factory, revokes the registration and leaves the apartment. Returns
    // the revocation's result (S_OK when nothing was registered).
    qor::HRESULT revokeClassObject();

private:
    uint32_t cookie_ = 0;
    ClassFactory* factory_ = nullptr;
    bool apartment_ = false;
};

// Created with no reference: its creator takes the first. The last Release releases the
// held notify handler.
class SyncService final : public qor::ComObject<ISyncService> {
public:
    explicit SyncService(SyncApplication& app) : ComObject(0), app_(app) {}

    qor::HRESULT QueryInterface(const qor::IID& iid, void** out) override;

    // {"sid": text}: the session; missing or empty clears it.
    qor::HRESULT OnSessionChange(qor::BSTR jsonData) override;
    // {"default": bool, "err": 0, "path": text}.
    qor::HRESULT GetSyncLocation(qor::BSTR* jsonData) override;
    // {"path": text}: the folder, given the default folder name as its last component.
    // kSyncInvalidArguments when "path" is not a text, or is empty or not absolute.
    qor::HRESULT SetSyncLocation(qor::BSTR jsonData) override;
    // {"groupid": int64}. A request that is not JSON, lacks the member or holds another
    // type changes nothing: kSyncInvalidArguments.
    qor::HRESULT AddSyncGroup(qor::BSTR jsonData) override;
    qor::HRESULT RemoveSyncGroup(qor::BSTR jsonData) override;
    // {"err": 0, "groupids": [ascending ids]}.
    qor::HRESULT GetSyncGroups(qor::BSTR* jsonData) override;
    // Exactly {"sync": true} or {"sync": false}, without a line feed.
    qor::HRESULT GetSync(qor::BSTR* jsonData) override;
    // {"sync": bool}. A request that is not JSON, lacks the member or holds another
    // type changes nothing: kSyncInvalidArguments.
    qor::HRESULT SetSync(qor::BSTR jsonData) override;
    qor::HRESULT IsAlive() override;
    // Replaces this object's and the application's handler (null clears both).
    qor::HRESULT SetNotifyHandler(ISyncNotifyHandler* handler) override;
    qor::HRESULT GetSyncState(qor::BSTR path, uint32_t* state) override;
    // The engine keeps no per-file history: *jsonData = null.
    qor::HRESULT GetFileHistory(qor::BSTR path, qor::BSTR* jsonData) override;
    // Clears the session and asks the application to exit.
    qor::HRESULT OnExit() override;

private:
    ~SyncService() override;

    SyncApplication& app_;
    qor::ComPtr<ISyncNotifyHandler> handler_;
};

// The data root a SetSyncLocation path asks for: separators collapsed, a trailing one
// dropped, and the default folder name appended unless it is the last component
// already. Empty stays empty.
std::u16string syncLocationFromRequest(std::u16string_view path);
