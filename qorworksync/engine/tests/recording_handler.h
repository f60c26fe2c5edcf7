#pragma once
// A client's notify sink for tests: records every bubble's JSON text. It lives on the
// test's stack; its count only shows the references others hold.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "qorworksync/engine/isync_service.h"

class RecordingHandler final : public ISyncNotifyHandler {
public:
    qor::HRESULT QueryInterface(const qor::IID& iid, void** out) override {
        if (iid == qor::IID_IUnknown || iid == IID_ISyncNotifyHandler) {
            AddRef();
            *out = static_cast<ISyncNotifyHandler*>(this);
            return qor::S_OK;
        }
        *out = nullptr;
        return qor::E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    qor::HRESULT ShowMessage(qor::BSTR json) override {
        messages.push_back(qor::u8(qor::bstrView(json)));
        if (onShow) onShow();
        return qor::S_OK;
    }

    std::atomic<uint32_t> refs{0};
    // Runs inside ShowMessage, as a call the engine dispatches while waiting would.
    std::function<void()> onShow;
    std::vector<std::string> messages;
};
