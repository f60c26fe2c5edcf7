#include "qorwork/src/shell/kxmainwindow.h"

#include <QCoreApplication>

#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kcontext.h"
#include "qorwork/src/context/knetwork.h"
#include "qorwork/src/context/ksettings.h"

KxMainWindow::KxMainWindow() : KxBrowserWindow(true) {
    kind_ = MainKind;
    hideOnClose_ = true;
    // A second client instance hands over its command line: show this window.
    if (QCoreApplication::instance()->metaObject()->indexOfSignal("messageReceived(QString)") >= 0) {
        connect(QCoreApplication::instance(), SIGNAL(messageReceived(QString)), this, SLOT(onAppReopen(QString)));
    }
}

void KxMainWindow::ShowAndActivate() {
    firstLoad_ = true;
    if (KContext* context = KContext::Instance()) context->Settings()->RestoreMainWindowGeometry();
}

void KxMainWindow::onAppReopen(const QString&) { Show(0); }

void KxMainWindow::OnBrowserLoadStart() {
    if (KContext* context = KContext::Instance(); context && context->Network()) context->Network()->StopCheckNetwork();
}

void KxMainWindow::OnBrowserLoadEnd() {
    KContext* context = KContext::Instance();
    if (context && firstLoad_ && (context->IsLoggedIn() || !context->Configs()->IsLoginWindow())) {
        if (!context->IsSilent() && !context->IsSilentLogin()) Show(0);
        firstLoad_ = false;
        context->CloseSplash();
        if (context->IsOnline()) context->SetSilentLogin(false);
    }
    KxBrowserWindow::OnBrowserLoadEnd();
    if (context && context->Network()) context->Network()->StartCheckNetwork();
}

void KxMainWindow::OnBrowserLoadError(int code, const QString& text, const QString& url) {
    KxBrowserWindow::OnBrowserLoadError(code, text, url);
    if (KContext* context = KContext::Instance(); context && context->Network()) context->Network()->StartCheckNetwork();
}
