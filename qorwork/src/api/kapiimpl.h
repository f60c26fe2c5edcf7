#pragma once
// KApiImpl: the base of every native API object a page reaches with an "invoke" query.
// An object is found by its dotted name (group "." method), called on the Qt main thread
// and answers exactly once through CallbackResult, from any thread.

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "qorwork/src/common/kapiresult.h"

class KApiImpl : public QObject {
    Q_OBJECT
public:
    explicit KApiImpl(const QString& name);

    QString Name() const { return name_; }

    // Does the work for one page query. Qt main thread. Must lead to exactly one
    // CallbackResult with the same browserId and queryId, now or later, from any thread.
    virtual void Call(const QString& name, const QJsonObject& args, int browserId, qint64 queryId) = 0;

    // Answers the query: `result` (the API's own keys) plus "err" = err and, when err is
    // not 0, "msg" = ErrorName(err) in place of any "msg" of its own. Any thread.
    void CallbackResult(int browserId, qint64 queryId, int err, QJsonObject result = QJsonObject());

    // The name of a result code; empty for 0 and for codes without one. Any thread.
    static QString ErrorName(int code);

private:
    const QString name_;
};
