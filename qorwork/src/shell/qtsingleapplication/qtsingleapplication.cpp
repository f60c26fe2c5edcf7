/*
 * Connects the application object to its peer: calls are passed on to the peer, and its
 * messageReceived signal is repeated as the application's own.
 */
#include "qorwork/src/shell/qtsingleapplication/qtsingleapplication.h"

#include <QStandardPaths>
#include <QWidget>

#include "qorwork/src/shell/qtsingleapplication/qtlocalpeer.h"

QtSingleApplication::QtSingleApplication(int& argc, char** argv, bool gui)
    : QApplication(argc, argv, gui) {
    // This path contains the application's name, so set the name before constructing the object.
    peer_ = new QtLocalPeer(this, QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    connect(peer_, &QtLocalPeer::messageReceived, this, &QtSingleApplication::messageReceived);
}

bool QtSingleApplication::isRunning() { return peer_->isClient(); }

bool QtSingleApplication::sendMessage(const QString& message, int timeout) {
    return peer_->sendMessage(message, timeout);
}

void QtSingleApplication::activateWindow() {
    if (!activationWindow_) return;
    // Clears the minimized bit alone, so a maximized window comes back maximized.
    activationWindow_->setWindowState(activationWindow_->windowState() & ~Qt::WindowMinimized);
    activationWindow_->raise();
    activationWindow_->activateWindow();
}
