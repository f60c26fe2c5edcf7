#include "qorwork/src/addons/syncservice/ksyncnotifyhandler.h"

#include <QJsonDocument>
#include <QString>

qor::HRESULT KSyncNotifyHandler::QueryInterface(const qor::IID& iid, void** out) {
    if (!out) return qor::E_POINTER;
    if (iid == qor::IID_IUnknown || iid == IID_ISyncNotifyHandler) {
        AddRef();
        *out = static_cast<ISyncNotifyHandler*>(this);
        return qor::S_OK;
    }
    *out = nullptr;
    return qor::E_NOINTERFACE;
}

uint32_t KSyncNotifyHandler::AddRef() { return ++refs_; }

uint32_t KSyncNotifyHandler::Release() {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
}

qor::HRESULT KSyncNotifyHandler::ShowMessage(qor::BSTR jsonData) {
    if (!jsonData) return qor::E_INVALIDARG;
    const std::u16string_view text = qor::bstrView(jsonData);
    const QString json = QString::fromUtf16(text.data(), static_cast<int>(text.size()));
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    if (doc.isObject() && handler_) handler_(doc.object());
    return qor::S_OK;
}
