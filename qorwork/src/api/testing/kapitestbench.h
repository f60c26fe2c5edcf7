#pragma once
// Drives native API objects without a browser: the bench owns a proxy and both query
// handlers, sends queries as the page bridge would and records every answer the page
// would get. Needs a QCoreApplication; waits run the Qt event loop, bounded.
//
//   KApiTestBench bench;
//   bench.Proxy().Register(new KApiSyncGetSync(...));
//   KApiTestBench::Reply r = bench.Invoke("sync.getSync", QJsonObject());
//   EXPECT_EQ(r.json["err"].toInt(), 0);

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QMutex>
#include <QVector>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/testing/eventually.h"
#include "platform/testing/process_events.h"

#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kinvokequeryhandler.h"
#include "qorwork/src/api/klistenerqueryhandler.h"

class KApiTestBench {
public:
    struct Answer {
        bool ok = false;  // success, or failure with code and text
        int code = 0;
        QString text;
    };

    // One query as the page sees it.
    class Query : public qor::browser::QueryCallback {
    public:
        qint64 id = 0;
        int browserId = 0;
        bool persistent = false;

        void success(const QString& response) override { Add({true, 0, response}); }
        void failure(int code, const QString& message) override { Add({false, code, message}); }

        QVector<Answer> Answers() const {
            QMutexLocker locker(&lock_);
            return answers_;
        }
        int Count() const { return count_; }

    private:
        void Add(const Answer& answer) {
            {
                QMutexLocker locker(&lock_);
                answers_ << answer;
            }
            ++count_;
            // Wakes a bench waiting in the event loop of the main thread.
            if (QCoreApplication* app = QCoreApplication::instance()) {
                QMetaObject::invokeMethod(app, [] {}, Qt::QueuedConnection);
            }
        }
        mutable QMutex lock_;
        QVector<Answer> answers_;
        std::atomic<int> count_{0};
    };

    // An invoke's outcome: `answered` false when nothing came in time.
    struct Reply {
        bool answered = false;
        Answer answer;
        QJsonObject json;  // the parsed success text
    };

    KApiTestBench() : invoke_(&proxy_) {
        auto any = [](const QUrl&) { return true; };
        invoke_.SetOriginFilter(any);
        listener_.SetOriginFilter(any);
    }

    KApiHandlerProxy& Proxy() { return proxy_; }
    KInvokeQueryHandler& InvokeHandler() { return invoke_; }
    KListenerQueryHandler& ListenerHandler() { return listener_; }

    // Sends a request text from the main frame of browser `browserId`; a query that no
    // handler takes fails with -1 as the router fails it.
    std::shared_ptr<Query> Send(const QString& request, bool persistent = false, int browserId = 1) {
        auto query = std::make_shared<Query>();
        query->id = ++lastId_;
        query->browserId = browserId;
        query->persistent = persistent;
        qor::browser::Frame frame;
        frame.url = QUrl(QStringLiteral("https://bench.invalid/"));
        if (!invoke_.onQuery(browserId, frame, query->id, request, persistent, query) &&
            !listener_.onQuery(browserId, frame, query->id, request, persistent, query)) {
            query->failure(qor::browser::kQueryFailedCode, QStringLiteral("Unhandled query"));
        }
        return query;
    }

    std::shared_ptr<Query> SendInvoke(const QString& name, const QJsonObject& args, int browserId = 1) {
        QJsonObject request{{QStringLiteral("query"), QStringLiteral("invoke")},
                            {QStringLiteral("args"), QJsonArray{name, args}}};
        return Send(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)), false, browserId);
    }

    std::shared_ptr<Query> AddListener(const QString& event, int browserId = 1) {
        QJsonObject request{{QStringLiteral("query"), QStringLiteral("addListener")},
                            {QStringLiteral("args"), QJsonArray{event}}};
        return Send(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)), true, browserId);
    }

    // The page cancels the query.
    void Cancel(const Query& query) {
        qor::browser::Frame frame;
        invoke_.onQueryCanceled(query.browserId, frame, query.id);
        listener_.onQueryCanceled(query.browserId, frame, query.id);
    }

    // Runs the event loop until `query` has `count` answers or `timeoutMs` passed.
    static bool WaitFor(const Query& query, int count = 1, int timeoutMs = 30000) {
        return qor::testing::eventually([&] { return query.Count() >= count; }, std::chrono::milliseconds(timeoutMs),
                                        qor::testing::processEvents);
    }

    // Invokes `name` and waits for its answer.
    Reply Invoke(const QString& name, const QJsonObject& args, int browserId = 1, int timeoutMs = 30000) {
        std::shared_ptr<Query> query = SendInvoke(name, args, browserId);
        Reply reply;
        if (!WaitFor(*query, 1, timeoutMs)) return reply;
        reply.answered = true;
        reply.answer = query->Answers().first();
        if (reply.answer.ok) reply.json = QJsonDocument::fromJson(reply.answer.text.toUtf8()).object();
        return reply;
    }

private:
    KApiHandlerProxy proxy_;
    KInvokeQueryHandler invoke_;
    KListenerQueryHandler listener_;
    qint64 lastId_ = 0;
};
