#include "qorwork/src/api/kapisession.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/addons/syncservice/ksyncservice.h"

#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/context/kcookies.h"

namespace {

// Hands the session id to the sync-engine client, when there is one.
void tellSyncEngine(KApiHost* host, const QString& sid) {
    KSyncService* sync = host && host->Addons() ? host->Addons()->SyncService() : nullptr;
    if (sync) sync->OnSessionChange(QString::fromUtf8(QJsonDocument(QJsonObject{{"sid", sid}}).toJson()));
}

}  // namespace

class KApiSessionLogin : public KApiImpl {
public:
    KApiSessionLogin() : KApiImpl(QStringLiteral("session.login")) {}
    void Call(const QString&, const QJsonObject&, int browserId, qint64 queryId) override {
        if (KApiHost* host = KApiHost::Instance()) {
            host->OnLogin();
            tellSyncEngine(host, host->Cookies() ? host->Cookies()->GetSid() : QString());
        }
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

class KApiSessionLoginFromLanding : public KApiImpl {
public:
    KApiSessionLoginFromLanding() : KApiImpl(QStringLiteral("session.loginFromLanding")) {}
    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        if (KApiHost* host = KApiHost::Instance()) {
            host->OnLoginFromLanding(args.value(QStringLiteral("redirect")).toString());
        }
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

class KApiSessionLogout : public KApiImpl {
public:
    KApiSessionLogout() : KApiImpl(QStringLiteral("session.logout")) {}
    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        if (KApiHost* host = KApiHost::Instance()) {
            host->OnLogout(args.value(QStringLiteral("redirect")).toString());
            tellSyncEngine(host, QString());
        }
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

void KApiSession::Register(KApiHandlerProxy* proxy) {
    proxy->Register(new KApiSessionLogin);
    proxy->Register(new KApiSessionLoginFromLanding);
    proxy->Register(new KApiSessionLogout);
}
