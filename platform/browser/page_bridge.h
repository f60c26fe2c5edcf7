#pragma once
// The object a page's side of the message router talks to over the page's web channel.
// One per attached browser, owned by its page. Its methods are the page side's messages;
// their arguments come from page script and are checked before use.

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

namespace qor::browser {

class RouterCore;

// Name of the bridge object on every page channel.
extern const char kPageBridgeObjectName[];

class PageBridge : public QObject {
    Q_OBJECT
public:
    PageBridge(std::weak_ptr<RouterCore> core, int browserId, QObject* parent);
    ~PageBridge() override;

    int browserId() const { return browserId_; }
    // The page's current script context (main frame document); empty while none.
    QString context;
    // Frame identifiers of the current context, by frame key ("" is the main frame).
    QHash<QString, qint64> frames;

    // A main-frame document announces itself; queries of earlier documents end.
    Q_INVOKABLE void hello(const QString& context);
    Q_INVOKABLE void query(const QString& context, const QString& frameKey, const QString& origin, double id,
                           const QString& request, bool persistent);
    Q_INVOKABLE void cancel(const QString& context, const QString& frameKey, double id);
    // A sub-frame's document went away.
    Q_INVOKABLE void frameGone(const QString& context, const QString& frameKey);

signals:
    void reply(const QString& context, const QString& frameKey, double id, bool ok, int code, const QString& text);

private:
    std::weak_ptr<RouterCore> core_;
    int browserId_;
};

}  // namespace qor::browser
