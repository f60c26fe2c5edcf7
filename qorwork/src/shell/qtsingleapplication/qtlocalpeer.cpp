/*
 * Decides by a file-named lock which process is the first instance, and carries one message from a
 * later instance to it. Sender and receiver derive the same socket name from the same id, so they
 * meet without exchanging anything beforehand. sendMessage blocks its caller within one overall
 * deadline, while the receiving side runs on signals: receiveConnection hands each socket to
 * _Serve, whose lambdas keep the state of that connection.
 */
#include "qorwork/src/shell/qtsingleapplication/qtlocalpeer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <string>

#include "platform/folders/folders.h"

QtLocalPeer::QtLocalPeer(QObject* parent, const QString& appId) : QObject(parent), id_(appId) {
    if (id_.isEmpty()) id_ = QCoreApplication::applicationFilePath().toLower();
    QString digest = QString::fromLatin1(QCryptographicHash::hash(id_.toUtf8(), QCryptographicHash::Md5).toHex());
    // The per-user namespace folder keeps users and their instances apart.
    std::string folder;
    socketName_ = qor::namespaceFolder(folder) == 0 ? QString::fromStdString(folder) + QLatin1Char('/') + digest
                                                    : digest;
    server_ = new QLocalServer(this);

    QString lockName;
    // An id such as "demo" gives "<temp>/<digest>-lockfile", while "/home/u/data" gives
    // "/home/u/data/lockfile".
    if (QDir::isRelativePath(id_)) {
        lockName = QDir(QDir::tempPath()).absolutePath() + QLatin1Char('/') + digest + QStringLiteral("-lockfile");
    } else {
        QDir().mkpath(id_);
        lockName = id_ + QStringLiteral("/lockfile");
    }
    lockFile_.setFileName(lockName);
    // The file must be open before isClient() is called, because QtLockedFile refuses to lock a
    // closed one.
    lockFile_.open(QIODevice::ReadWrite);
}

bool QtLocalPeer::isClient() {
    // A repeated call by the holder stops here, so it neither listens again nor connects the
    // signal twice.
    if (lockFile_.isLocked()) return false;
    if (!lockFile_.lock(QtLP_Private::QtLockedFile::WriteLock, false)) return true;

    bool listening = server_->listen(socketName_);
    if (!listening && server_->serverError() == QAbstractSocket::AddressInUseError) {
        // We hold the lock, so the socket is a leftover of a crashed instance.
        QLocalServer::removeServer(socketName_);
        listening = server_->listen(socketName_);
    }
    // Holding the lock decides the result, so a failed listen is logged and this peer still counts
    // as the first instance.
    if (!listening) {
        qWarning("QtSingleCoreApplication: listen on local socket failed, %s", qPrintable(server_->errorString()));
    }
    connect(server_, &QLocalServer::newConnection, this, &QtLocalPeer::receiveConnection);
    return false;
}

bool QtLocalPeer::sendMessage(const QString& message, int timeout) {
    if (!isClient()) return false;
    QDeadlineTimer deadline(timeout);
    QLocalSocket socket;
    bool connected = false;
    // Two tries, for a holder that has the lock but does not listen yet. With 5000 ms, the first
    // may take 2500, the pause 250 and the second the remaining 2250.
    for (int attempt = 0; attempt < 2; ++attempt) {
        socket.connectToServer(socketName_);
        connected = socket.waitForConnected(int(qMin<qint64>(timeout / 2, deadline.remainingTime())));
        if (connected || attempt == 1 || deadline.remainingTime() <= 250) break;
        QThread::msleep(250);
    }
    if (!connected) return false;

    QByteArray utf8 = message.toUtf8();
    QByteArray block(4, '\0');
    qToBigEndian<quint32>(quint32(utf8.size()), block.data());
    block += utf8;
    socket.write(block);
    while (socket.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !socket.waitForBytesWritten(int(deadline.remainingTime()))) return false;
    }
    QByteArray answer;
    while (answer.size() < 3) {
        if (socket.bytesAvailable() == 0 &&
            (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))) {
            return false;
        }
        answer += socket.read(3 - answer.size());
    }
    return answer == "ack";
}

// One signal may stand for several waiting connections, so the queue is emptied.
void QtLocalPeer::receiveConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) _Serve(socket);
}

void QtLocalPeer::_Serve(QLocalSocket* socket) {
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    // Shared by the lambdas, which outlive this method: -1 waits for the length field, 0 or more
    // is the number of bytes expected, -2 means the message is complete.
    auto length = std::make_shared<qint64>(-1);
    auto drop = [socket] {
        socket->abort();
        socket->deleteLater();
    };
    connect(timer, &QTimer::timeout, socket, [drop] {
        qWarning("QtLocalPeer: Message reception failed %s", "timed out");
        drop();
    });
    connect(socket, &QLocalSocket::disconnected, socket, [socket, length] {
        if (*length != -2) qWarning("QtLocalPeer: Peer disconnected");
        socket->deleteLater();
    });
    auto readMore = [this, socket, timer, length, drop] {
        if (*length == -2) return;
        if (*length < 0) {
            if (socket->bytesAvailable() < 4) return;
            uchar raw[4];
            socket->read(reinterpret_cast<char*>(raw), 4);
            quint32 announced = qFromBigEndian<quint32>(raw);
            if (announced > kMaxMessageBytes) {
                qWarning("QtLocalPeer: Message reception failed %s", "message too long");
                drop();
                return;
            }
            *length = announced;
        }
        // The length field has been consumed, so a text of 2 bytes is ready after 6 on the wire; a
        // length of 0 passes at once as an empty message.
        if (socket->bytesAvailable() < *length) {
            timer->start(kNextPartTimeoutMs);
            return;
        }
        QString message = QString::fromUtf8(socket->read(*length));
        *length = -2;
        // The answer goes out before the signal, so a slow receiver of messageReceived does not
        // use up the sender's deadline.
        timer->stop();
        socket->write("ack", 3);
        socket->flush();
        socket->disconnectFromServer();
        emit messageReceived(message);
    };
    connect(socket, &QLocalSocket::readyRead, this, readMore);
    timer->start(kFirstPartTimeoutMs);
    // Data that came in before readyRead was connected raises no new signal, so it is looked for
    // once here.
    readMore();
}
