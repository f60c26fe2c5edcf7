#include "qorwork/src/api/kapisystray.h"

#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/shell/kxsystemtray.h"

namespace {

KxSystemTray* tray() {
    KApiHost* host = KApiHost::Instance();
    return host ? host->Tray() : nullptr;
}

}  // namespace

// Never answers: the page's query stays open while the client exits.
class KApiSystrayExit : public KApiImpl {
public:
    KApiSystrayExit() : KApiImpl(QStringLiteral("systray.exit")) {}
    void Call(const QString&, const QJsonObject&, int, qint64) override {
        if (KApiHost* host = KApiHost::Instance()) host->OnExit();
    }
};

class KApiSystraySetToolTip : public KApiImpl {
public:
    KApiSystraySetToolTip() : KApiImpl(QStringLiteral("systray.setToolTip")) {}
    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        if (KxSystemTray* t = tray()) t->SetToolTip(args);
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

class KApiSystrayStartBlink : public KApiImpl {
public:
    KApiSystrayStartBlink() : KApiImpl(QStringLiteral("systray.startBlink")) {}
    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        if (KxSystemTray* t = tray()) t->StartBlink(args);
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

class KApiSystrayStopBlink : public KApiImpl {
public:
    KApiSystrayStopBlink() : KApiImpl(QStringLiteral("systray.stopBlink")) {}
    void Call(const QString&, const QJsonObject&, int browserId, qint64 queryId) override {
        if (KxSystemTray* t = tray()) t->StopBlink();
        CallbackResult(browserId, queryId, S_API_OK);
    }
};

void KApiSystray::Register(KApiHandlerProxy* proxy) {
    proxy->Register(new KApiSystrayExit);
    proxy->Register(new KApiSystraySetToolTip);
    proxy->Register(new KApiSystrayStartBlink);
    proxy->Register(new KApiSystrayStopBlink);
}
