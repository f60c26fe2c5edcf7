/*
 * Adapts plain functions to API objects. Add wraps work that answers at once in the more general
 * form AddLater takes, and AddLater hands a new object to the proxy.
 */
#include "qorwork/src/api/kapifunction.h"

#include "qorwork/src/api/kapihandlerproxy.h"

KApiFunction::KApiFunction(const QString& name, Work work) : KApiImpl(name), work_(std::move(work)) {}

// The object passes itself along so the work can answer through CallbackResult.
void KApiFunction::Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) {
    work_(*this, args, browserId, queryId);
}

void KApiFunction::Add(KApiHandlerProxy* proxy, const char* name, Answer answer) {
    AddLater(proxy, name,
             [answer = std::move(answer)](KApiImpl& api, const QJsonObject& args, int browserId, qint64 queryId) {
                 // The result lives only for this call, so `answer` must not keep its pointer.
                 QJsonObject result;
                 const int code = answer(args, browserId, &result);
                 api.CallbackResult(browserId, queryId, code, result);
             });
}

void KApiFunction::AddLater(KApiHandlerProxy* proxy, const char* name, Work work) {
    proxy->Register(new KApiFunction(QString::fromLatin1(name), std::move(work)));
}
