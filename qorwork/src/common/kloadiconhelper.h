#pragma once
// KLoadIconHelper: fetches a small image over HTTP with a time-out. `finished` is
// emitted at most once: with the body, or with empty bytes on failure or time-out. A
// request still running at the time-out is aborted and the loader freed. Qt main thread.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QTimer>
#include <QUrl>

class KNetwork;
class QNetworkReply;

class KLoadIconHelper : public QObject {
    Q_OBJECT
public:
    // Starts the fetch through `network`; without one it finishes empty. The loader keeps
    // itself alive until its request has ended.
    static QSharedPointer<KLoadIconHelper> Load(const QUrl& url, int timeoutMs, KNetwork* network);
    ~KLoadIconHelper() override;

signals:
    void finished(const QByteArray& bytes);

private slots:
    void onReplyFinished();
    void onTimeout();
    void emitFinished(const QByteArray& bytes);

private:
    KLoadIconHelper() = default;

    QPointer<QNetworkReply> reply_;
    QSharedPointer<KLoadIconHelper> self_;
    QTimer timer_;
    bool done_ = false;
};
