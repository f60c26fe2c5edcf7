/*
 * Pages report logins and logouts here, and the host is told first. After a plain login or a
 * logout the sync-engine client then receives the session id as a small JSON text. The calls
 * answer 0 even when there is no host.
 */
#include "qorwork/src/api/kapisession.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/addons/syncservice/ksyncservice.h"
#include "qorwork/src/api/kapifunction.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/context/kcookies.h"

namespace {

// Hands the session id to the sync-engine client, when there is one.
void tellSyncEngine(KApiHost* host, const QString& sid) {
    KSyncService* sync = host && host->Addons() ? host->Addons()->SyncService() : nullptr;
    if (sync) sync->OnSessionChange(QString::fromUtf8(QJsonDocument(QJsonObject{{"sid", sid}}).toJson()));
}

// A missing or non-text "redirect" gives an empty string.
QString redirectOf(const QJsonObject& args) { return args.value(QStringLiteral("redirect")).toString(); }

}  // namespace

void KApiSession::Register(KApiHandlerProxy* proxy) {
    KApiFunction::Add(proxy, "session.login", [](const QJsonObject&, int, QJsonObject*) {
        if (KApiHost* host = KApiHost::Instance()) {
            host->OnLogin();
            // Read after OnLogin has run, so the id is the one the cookies hold at that point;
            // without a cookie store the engine gets an empty id.
            tellSyncEngine(host, host->Cookies() ? host->Cookies()->GetSid() : QString());
        }
        return int(S_API_OK);
    });
    KApiFunction::Add(proxy, "session.loginFromLanding", [](const QJsonObject& args, int, QJsonObject*) {
        if (KApiHost* host = KApiHost::Instance()) host->OnLoginFromLanding(redirectOf(args));
        return int(S_API_OK);
    });
    KApiFunction::Add(proxy, "session.logout", [](const QJsonObject& args, int, QJsonObject*) {
        if (KApiHost* host = KApiHost::Instance()) {
            host->OnLogout(redirectOf(args));
            // An empty id tells the engine that the session is over: it receives {"sid": ""}.
            tellSyncEngine(host, QString());
        }
        return int(S_API_OK);
    });
}
