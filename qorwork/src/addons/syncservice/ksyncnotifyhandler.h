#pragma once
// KSyncNotifyHandler: the client's ISyncNotifyHandler sink, through which the sync engine
// shows notification bubbles. A plain COM object (count starting at 0); its owner holds
// one reference. ShowMessage runs on the Qt main thread, the apartment that registered
// the sink.

#include <QJsonObject>

#include <functional>

#include "platform/com/object.h"
#include "qorworksync/engine/isync_service.h"

class KSyncNotifyHandler final : public qor::ComObject<ISyncNotifyHandler> {
public:
    using BubbleHandler = std::function<void(const QJsonObject& bubble)>;
    // Called, on the thread of that Release, when the last reference but its owner's goes:
    // the engine let go of the sink (its connection closed, or it took another client's).
    using LetGoHandler = std::function<void()>;

    KSyncNotifyHandler(BubbleHandler handler, LetGoHandler letGo)
        : ComObject(0), handler_(std::move(handler)), letGo_(std::move(letGo)) {}

    qor::HRESULT QueryInterface(const qor::IID& iid, void** out) override;
    uint32_t Release() override;

    // A null text: E_INVALIDARG. Otherwise S_OK; a JSON object ({"title", "message",
    // "path"}) goes to the handler, any other text is dropped.
    qor::HRESULT ShowMessage(qor::BSTR jsonData) override;

    // After this no bubble and no let-go reaches the old handlers (the engine may still
    // hold the sink).
    void Detach() {
        handler_ = nullptr;
        letGo_ = nullptr;
    }

private:
    ~KSyncNotifyHandler() override = default;

    BubbleHandler handler_;
    LetGoHandler letGo_;
};
