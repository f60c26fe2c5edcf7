/*
 * Builds the table of native APIs and dispatches page calls to it by name. RegisterAll has each
 * group add its objects through Register, and InvokeApi later looks one up and runs it. The table
 * must be filled before calls arrive, because an unknown name is dropped without an answer.
 */
#include "qorwork/src/api/kapihandlerproxy.h"

#include <QDebug>

#include "qorwork/src/api/kapibrowserwindow.h"
#include "qorwork/src/api/kapidialog.h"
#include "qorwork/src/api/kapidownloads.h"
#include "qorwork/src/api/kapiglobalshortcut.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/api/kapinimbokit.h"
#include "qorwork/src/api/kapinotification.h"
#include "qorwork/src/api/kapiqorgate.h"
#include "qorwork/src/api/kapiscreenshot.h"
#include "qorwork/src/api/kapisds.h"
#include "qorwork/src/api/kapisession.h"
#include "qorwork/src/api/kapisettings.h"
#include "qorwork/src/api/kapishell.h"
#include "qorwork/src/api/kapisync.h"
#include "qorwork/src/api/kapisystray.h"

KApiHandlerProxy::KApiHandlerProxy(QObject* parent) : QObject(parent) {}

// The API objects have no QObject parent, so the map is their sole owner and must delete them
// here.
KApiHandlerProxy::~KApiHandlerProxy() { qDeleteAll(apis_); }

// The order matters if two groups use one name: the first to register keeps it.
void KApiHandlerProxy::RegisterAll() {
    KApiDialog::Register(this);
    KApiSession::Register(this);
    KApiSync::Register(this);
    KApiSettings::Register(this);
    KApiScreenshot::Register(this);
    KApiShell::Register(this);
    KApiSds::Register(this);
    KApiBrowserWindow::Register(this);
    KApiDownloads::Register(this);
    KApiSystray::Register(this);
    KApiGlobalShortcut::Register(this);
    KApiNotification::Register(this);
    KApiQorgate::Register(this);
    KApiNimbokit::Register(this);
}

bool KApiHandlerProxy::Register(KApiImpl* api) {
    if (!api) return false;
    // Checked before inserting because QMap::insert would overwrite the old pointer, and that
    // object would never be deleted.
    if (apis_.contains(api->Name())) {
        qWarning() << "API registered twice:" << api->Name();
        delete api;
        return false;
    }
    apis_.insert(api->Name(), api);
    return true;
}

bool KApiHandlerProxy::Find(const QString& name) const { return apis_.contains(name); }

void KApiHandlerProxy::InvokeApi(const QString& name, const QJsonObject& args, int browserId, qint64 queryId) {
    // For an unknown name value() gives a null pointer and, unlike operator[], adds no entry.
    KApiImpl* api = apis_.value(name);
    if (!api) return;
    qInfo() << "[" << name << "]";
    api->Call(name, args, browserId, queryId);
}
