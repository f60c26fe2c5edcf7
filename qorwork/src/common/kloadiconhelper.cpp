/*
 * Races one HTTP request against a single-shot timer and reports whichever ends first. The loader
 * holds a shared pointer to itself, so a caller may drop its own; onReplyFinished releases it, and
 * onTimeout either aborts the reply to get there or releases it directly.
 */
#include "qorwork/src/common/kloadiconhelper.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include "qorwork/src/context/knetwork.h"

QSharedPointer<KLoadIconHelper> KLoadIconHelper::Load(const QUrl& url, int timeoutMs, KNetwork* network) {
    // The last reference may go inside one of the loader's own slots; deleteLater lets that slot
    // return before the object is destroyed.
    QSharedPointer<KLoadIconHelper> loader(new KLoadIconHelper, &QObject::deleteLater);
    loader->self_ = loader;
    if (network) {
        loader->reply_ = network->Get(QNetworkRequest(url), true);
        connect(loader->reply_, &QNetworkReply::finished, loader.data(), &KLoadIconHelper::onReplyFinished);
    }
    loader->timer_.setSingleShot(true);
    connect(&loader->timer_, &QTimer::timeout, loader.data(), &KLoadIconHelper::onTimeout);
    loader->timer_.start(timeoutMs);
    // Queued, so the caller can connect to the signal before the empty result is emitted.
    if (!network) QMetaObject::invokeMethod(loader.data(), &KLoadIconHelper::onReplyFinished, Qt::QueuedConnection);
    return loader;
}

KLoadIconHelper::~KLoadIconHelper() {
    if (reply_) reply_->deleteLater();
}

void KLoadIconHelper::emitFinished(const QByteArray& bytes) {
    if (done_) return;
    done_ = true;
    emit finished(bytes);
}

void KLoadIconHelper::onReplyFinished() {
    timer_.stop();
    if (!reply_ || reply_->error() != QNetworkReply::NoError) {
        qWarning() << "KLoadIconHelper::onReplyFinished error:"
                   << (reply_ ? reply_->error() : QNetworkReply::UnknownNetworkError);
        emitFinished(QByteArray());
    } else {
        emitFinished(reply_->readAll());
    }
    self_.reset();
}

void KLoadIconHelper::onTimeout() {
    qWarning() << "KLoadIconHelper::onTimeout";
    // Emitting before the abort sets done_, which swallows the second empty result that
    // onReplyFinished sends for the aborted reply.
    emitFinished(QByteArray());
    // A hung request would keep the loader and its connection forever: end it now. The
    // abort finishes the reply, which drops the self reference.
    if (reply_ && !reply_->isFinished()) reply_->abort();
    else self_.reset();
}
