/*
 * Finishes a page's call: the API's own keys are completed with the result code and its name,
 * logged, and handed to the query handler. The browser id and query id pass through untouched and
 * tie the answer to its query, so the API must give back the ones it was called with.
 */
#include "qorwork/src/api/kapiimpl.h"

#include <QDebug>
#include <QHash>

#include "qorwork/src/api/kinvokequeryhandler.h"

namespace {

// A code missing from this table still reaches the page in "err", but with an empty "msg", so a
// new code needs an entry here. Success has none.
QHash<int, QString> BuildErrorNames() {
    return {
        {S_API_FALSE, QStringLiteral("S_API_FALSE")},
        {E_API_UNKNOWN, QStringLiteral("E_API_UNKNOWN")},
        {E_API_SERVER_CONFIG_ERROR, QStringLiteral("E_API_SERVER_CONFIG_ERROR")},
        {E_API_INVALIDARGS, QStringLiteral("E_API_INVALIDARGS")},
        {E_API_NOTIMPL, QStringLiteral("E_API_NOTIMPL")},
        {E_API_SYNC_ServiceNotAvailable, QStringLiteral("E_API_SYNC_ServiceNotAvailable")},
        {E_API_SYNC_ServiceTimeout, QStringLiteral("E_API_SYNC_ServiceTimeout")},
        {E_API_SYNC_ServiceBusy, QStringLiteral("E_API_SYNC_ServiceBusy")},
        {E_API_DOWNLOADS_IDNotExist, QStringLiteral("E_API_DOWNLOADS_IDNotExist")},
        {E_API_SDS_FileNameTooLong, QStringLiteral("E_API_SDS_FileNameTooLong")},
        {E_API_SDS_WriteBase64ToFileFailed, QStringLiteral("E_API_SDS_WriteBase64ToFileFailed")},
        {E_API_SDS_ReadBase64FromFileFailed, QStringLiteral("E_API_SDS_ReadBase64FromFileFailed")},
        {E_API_SETTINGS_UnsupportedLanguage, QStringLiteral("E_API_SETTINGS_UnsupportedLanguage")},
        {E_API_EXTENSIONS_ORLA_DesFuncNotResolved, QStringLiteral("E_API_EXTENSIONS_ORLA_DesFuncNotResolved")},
        {E_API_EXTENSIONS_ORLA_DesFuncEncryptFailed, QStringLiteral("E_API_EXTENSIONS_ORLA_DesFuncEncryptFailed")},
        {E_API_NIMBOKIT_InitFailed, QStringLiteral("E_API_NIMBOKIT_InitFailed")},
        {E_API_NIMBOKIT_ParamMissing, QStringLiteral("E_API_NIMBOKIT_ParamMissing")},
        {E_API_NIMBOKIT_InvalidTaskId, QStringLiteral("E_API_NIMBOKIT_InvalidTaskId")},
        {E_API_NIMBOKIT_InvalidTaskType, QStringLiteral("E_API_NIMBOKIT_InvalidTaskType")},
        {E_API_NIMBOKIT_InvalidTaskStatus, QStringLiteral("E_API_NIMBOKIT_InvalidTaskStatus")},
    };
}

}  // namespace

KApiImpl::KApiImpl(const QString& name) : name_(name) {}

QString KApiImpl::ErrorName(int code) {
    // Filled once, thread-safely, on first use; read-only afterwards.
    static const QHash<int, QString> names = BuildErrorNames();
    // value() on the const hash only reads, and gives an empty string for an unlisted code.
    return names.value(code);
}

void KApiImpl::CallbackResult(int browserId, qint64 queryId, int err, QJsonObject result) {
    // The object is this call's own copy, so adding keys leaves the caller's untouched. A result
    // {"path": p} with code 0 becomes {"path": p, "err": 0}, and an "err" the API had set is
    // replaced.
    result.insert(QStringLiteral("err"), err);
    if (err != 0) result.insert(QStringLiteral("msg"), ErrorName(err));
    qInfo() << "[" << name_ << "][end] error:" << err;
    // Without a handler the answer is dropped and only the log line remains.
    if (KInvokeQueryHandler* handler = KInvokeQueryHandler::Instance()) {
        handler->DeliverResult(name_, browserId, queryId, &result);
    }
}
