/*
 * Lets a client drive the engine over COM. ComServer opens the apartment and registers a class
 * factory; the factory makes service objects tied to the one SyncApplication, which must already
 * exist. The service objects turn JSON requests into application calls and its settings into JSON
 * replies, keeping nothing themselves but a notify handler. Getters for location, groups and the
 * sync switch wait for the user's profile before reading; their setters check the field's type
 * before changing anything. The engine's message loop ends through OnExit or when the last server
 * lock goes.
 */
#include "qorworksync/engine/sync_service.h"

#include <new>

#include "platform/com/com.h"
#include "platform/msgqueue/msgqueue.h"
#include "platform/text/text.h"
#include "qorworksync/engine/json_text.h"
#include "qorworksync/engine/sync_application.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/file_utils.h"
#include "qorworksync/src/logger.h"
#include "qorworksync/src/path_utils.h"

namespace {

// Counts LockServer calls alone; creating a service object does not raise it.
qor::ModuleCount gLockCount;

qor::HRESULT answerText(qor::BSTR* out, const std::u16string& text) {
    if (out) *out = qor::allocBstr(text);
    return qor::S_OK;
}

// A getter asked while the session's user is not known yet: what the engine holds then is
// not that user's profile, so it answers nothing rather than those values.
qor::HRESULT answerProfileUnknown(qor::BSTR* out) {
    SYNC_LOG_INFO("The user's profile is not loaded yet");
    // Nulled so that the caller never reads or frees a stale pointer after the error.
    if (out) *out = nullptr;
    return qorsync::kSyncNetworkError;
}

}  // namespace

int32_t serverLockCount() { return gLockCount.value(); }

// ---- ClassFactory -----------------------------------------------------------------

qor::HRESULT ClassFactory::create(SyncService** service) {
    SyncApplication* app = SyncApplication::instance();
    if (!app) return qor::E_UNEXPECTED;
    *service = new (std::nothrow) SyncService(*app);
    // The non-throwing new turns lack of memory into a result code, so no exception leaves a COM
    // call.
    if (!*service) return qor::E_OUTOFMEMORY;
    (*service)->AddRef();
    return qor::S_OK;
}

qor::HRESULT ClassFactory::LockServer(bool lock) {
    if (lock) {
        gLockCount.add();
    } else if (gLockCount.remove() == 0) {
        qor::MessageQueue::current().post({qor::kQuitMessage, 0, 0, nullptr});
    }
    return qor::S_OK;
}

// ---- ComServer --------------------------------------------------------------------

qor::HRESULT ComServer::registerClassObject() {
    qor::HRESULT hr = qor::CoInitializeEx(nullptr, qor::COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return hr;
    // Set only once COM is initialised, so that revokeClassObject balances it with exactly one
    // CoUninitialize.
    apartment_ = true;
    factory_ = new (std::nothrow) ClassFactory;
    if (!factory_) {
        hr = qor::E_OUTOFMEMORY;
    } else {
        factory_->AddRef();
        hr = qor::CoRegisterClassObject(CLSID_SyncService, factory_, qor::CLSCTX_LOCAL_SERVER,
                                        qor::REGCLS_MULTIPLEUSE, &cookie_);
    }
    if (FAILED(hr)) {
        cookie_ = 0;
        revokeClassObject();  // a failed start keeps neither the factory nor the apartment
    }
    return hr;
}

// Each step is guarded by its own field and resets it, so this serves a half-finished start as
// well as shutdown, and a second call does nothing. The apartment closes last because revoking the
// class object still needs COM.
qor::HRESULT ComServer::revokeClassObject() {
    if (factory_) factory_->Release();
    factory_ = nullptr;
    qor::HRESULT hr = qor::S_OK;
    if (cookie_ != 0) hr = qor::CoRevokeClassObject(cookie_);
    cookie_ = 0;
    if (apartment_) qor::CoUninitialize();
    apartment_ = false;
    return hr;
}

// ---- SyncService ------------------------------------------------------------------

SyncService::~SyncService() = default;

qor::HRESULT SyncService::QueryInterface(const qor::IID& iid, void** out) {
    return answer(iid, out, {IID_ISyncService});
}

qor::HRESULT SyncService::OnSessionChange(qor::BSTR jsonData) {
    const Json::Value request = parseJsonObject(qor::bstrView(jsonData));
    const Json::Value& sid = request["sid"];
    // A missing or non-string "sid" counts as an empty session id, which ends the session and
    // clears the sync states instead of being refused.
    app_.setSid(sid.isString() ? sid.asString() : std::string());
    return qor::S_OK;
}

qor::HRESULT SyncService::GetSyncLocation(qor::BSTR* jsonData) {
    // Must come before lockSettings: the wait takes the same non-recursive mutex, and the sync
    // thread needs it to name the user.
    if (!app_.waitForProfile()) return answerProfileUnknown(jsonData);
    std::u16string root;
    bool isDefault = false;
    {
        auto lock = app_.lockSettings();
        root = app_.settings().dataRoot();
        if (root.empty()) {
            root = app_.settings().defaultDataRoot();
            isDefault = true;
        }
    }
    Json::Value reply(Json::objectValue);
    reply["default"] = isDefault;
    reply["err"] = 0;
    reply["path"] = qor::u8(root);
    return answerText(jsonData, compactJsonLine(reply));
}

qor::HRESULT SyncService::SetSyncLocation(qor::BSTR jsonData) {
    const Json::Value request = parseJsonObject(qor::bstrView(jsonData));
    const Json::Value& path = request["path"];
    if (!path.isString()) {
        SYNC_LOG_ERROR("Malformed request, sync location unchanged");
        return qorsync::kSyncInvalidArguments;
    }
    return app_.setSyncLocation(syncLocationFromRequest(qor::u16(path.asString())));
}

namespace {

// The request's "groupid" when it holds a 64-bit integer.
std::optional<int64_t> requestedGroup(qor::BSTR jsonData) {
    const Json::Value request = parseJsonObject(qor::bstrView(jsonData));
    const Json::Value& id = request["groupid"];
    // A whole number such as 5 or 5.0 passes; 5.5, the string "5" and a missing member do not.
    if (!id.isInt64()) return std::nullopt;
    return id.asInt64();
}

}  // namespace

qor::HRESULT SyncService::AddSyncGroup(qor::BSTR jsonData) {
    const auto id = requestedGroup(jsonData);
    if (!id) {
        SYNC_LOG_ERROR("Malformed request, no group added");
        return qorsync::kSyncInvalidArguments;
    }
    app_.addSyncGroup(*id);
    return qor::S_OK;
}

qor::HRESULT SyncService::RemoveSyncGroup(qor::BSTR jsonData) {
    const auto id = requestedGroup(jsonData);
    if (!id) {
        SYNC_LOG_ERROR("Malformed request, no group removed");
        return qorsync::kSyncInvalidArguments;
    }
    app_.removeSyncGroup(*id);
    return qor::S_OK;
}

qor::HRESULT SyncService::GetSyncGroups(qor::BSTR* jsonData) {
    if (!app_.waitForProfile()) return answerProfileUnknown(jsonData);
    Json::Value ids(Json::arrayValue);
    {
        // Held through the loop because the sync thread can reload the settings, and with them
        // this list, in setUserId.
        auto lock = app_.lockSettings();
        for (int64_t id : app_.settings().groups()) ids.append(Json::Int64(id));
    }
    Json::Value reply(Json::objectValue);
    reply["err"] = 0;
    reply["groupids"] = ids;
    return answerText(jsonData, compactJsonLine(reply));
}

qor::HRESULT SyncService::GetSync(qor::BSTR* jsonData) {
    if (!app_.waitForProfile()) return answerProfileUnknown(jsonData);
    return answerText(jsonData, app_.syncEnabled() ? u"{\"sync\": true}" : u"{\"sync\": false}");
}

qor::HRESULT SyncService::SetSync(qor::BSTR jsonData) {
    const Json::Value request = parseJsonObject(qor::bstrView(jsonData));
    const Json::Value& sync = request["sync"];
    // Only a JSON true or false is taken; 1 or "true" is refused.
    if (!sync.isBool()) {
        SYNC_LOG_ERROR("Malformed request, sync setting unchanged");
        return qorsync::kSyncInvalidArguments;
    }
    app_.setSyncEnabled(sync.asBool());
    return qor::S_OK;
}

qor::HRESULT SyncService::IsAlive() { return qor::S_OK; }

qor::HRESULT SyncService::SetNotifyHandler(ISyncNotifyHandler* handler) {
    handler_ = qor::ComPtr<ISyncNotifyHandler>(handler);
    // The application has a single handler slot, so the latest call from any service object
    // decides who gets the bubbles, and null silences them for all.
    app_.setNotifyHandler(nullptr);
    if (!handler) {
        SYNC_LOG_DEBUG("Clear notify handler");
        return qor::S_OK;
    }
    SYNC_LOG_DEBUG("Set notify handler");
    app_.setNotifyHandler(handler);
    return qor::S_OK;
}

// Does not wait for the profile: without a session, or for a path shorter than the data root, the
// answer is kStateNotSynced (100), still with S_OK.
qor::HRESULT SyncService::GetSyncState(qor::BSTR path, uint32_t* state) {
    if (!state) return qor::S_OK;
    *state = 0;
    *state = app_.getSyncState(qor::bstrView(path));
    return qor::S_OK;
}

qor::HRESULT SyncService::GetFileHistory(qor::BSTR, qor::BSTR* jsonData) {
    if (jsonData) *jsonData = nullptr;
    return qor::S_OK;
}

qor::HRESULT SyncService::OnExit() {
    SYNC_LOG_INFO("SyncSevice exit");
    app_.setSid({});
    // Only sets a flag that run tests before fetching its next message; the sync thread and
    // watcher are stopped there, after this call has returned.
    app_.requestExit();
    return qor::S_OK;
}

std::u16string syncLocationFromRequest(std::u16string_view path) {
    std::u16string location = normalizePath(path);
    // An empty path stays empty so that setSyncLocation refuses it; a path already ending in the
    // default folder name is kept, so sending a stored location back does not nest a second
    // folder. Any other, such as "/data", gets that folder appended.
    if (location.empty() || baseName(location) == AppSettings::kDefaultFolderName) return location;
    return joinPath(location, AppSettings::kDefaultFolderName);
}
