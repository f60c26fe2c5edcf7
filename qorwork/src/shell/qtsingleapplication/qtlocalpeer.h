#pragma once
// QtLocalPeer: one application instance per user. The first instance holds the write
// lock of "lockfile" in its id folder and listens on a local socket in the per-user
// namespace folder; a later instance finds the lock taken and sends its message there.
//
// Wire: a 32-bit big-endian length and that many bytes of UTF-8; the receiver answers
// "ack" (3 bytes). A receiver refuses a length over kMaxMessageBytes before it allocates
// anything, and serves every connection from the event loop without blocking: a peer
// that stalls is dropped after its time-out.

#include <QObject>
#include <QString>

#include "qorwork/src/shell/qtsingleapplication/qtlockedfile.h"

class QLocalServer;
class QLocalSocket;

class QtLocalPeer : public QObject {
    Q_OBJECT
public:
    static constexpr quint32 kMaxMessageBytes = 1u << 20;
    static constexpr int kFirstPartTimeoutMs = 30000;  // connection to the length field
    static constexpr int kNextPartTimeoutMs = 2000;    // each further part

    // `appId`: an absolute folder (the lock file lives in it; created when missing), or any
    // other text (the lock file then lives in the temporary folder); empty: the program's
    // path in lower case.
    explicit QtLocalPeer(QObject* parent = nullptr, const QString& appId = QString());

    // False when this peer holds the lock (and now listens); true when another instance
    // holds it.
    bool isClient();
    // Sends `message` to the instance that holds the lock; the whole exchange takes at
    // most about `timeout` ms. True only when the receiver answered "ack".
    bool sendMessage(const QString& message, int timeout);

    QString applicationId() const { return id_; }
    QString socketName() const { return socketName_; }

signals:
    void messageReceived(const QString& message);

protected slots:
    void receiveConnection();

private:
    void _Serve(QLocalSocket* socket);

    QString id_;
    QString socketName_;
    QLocalServer* server_;
    QtLP_Private::QtLockedFile lockFile_;
};
