/*
 * Turns the engine's JSON text into bubbles for the handler, and tells the owner when its own
 * reference is the only one left.
 */
#include "qorwork/src/addons/syncservice/ksyncnotifyhandler.h"

#include <QJsonDocument>
#include <QString>

qor::HRESULT KSyncNotifyHandler::QueryInterface(const qor::IID& iid, void** out) {
    return answer(iid, out, {IID_ISyncNotifyHandler});
}

uint32_t KSyncNotifyHandler::Release() {
    // Read first: the last Release deletes the object.
    const LetGoHandler letGo = letGo_;
    const uint32_t left = ComObject::Release();
    // The count falls from 2 to 1 when the engine lets go; the owner's last Release gives 0 and
    // calls nothing.
    if (left == 1 && letGo) letGo();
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
