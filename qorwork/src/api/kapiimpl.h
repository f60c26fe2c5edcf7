#pragma once
// KApiImpl: the base of every native API object a page reaches with an "invoke" query.
// An object is found by its dotted name (group "." method), called on the Qt main thread
// and answers exactly once through CallbackResult, from any thread.

#include <QJsonObject>
#include <QObject>
#include <QString>

// API result codes: the "err" of every reply; the name ErrorName gives is its "msg".
enum KApiResult : int {
    S_API_OK = 0,
    S_API_FALSE = 1,
    E_API_UNKNOWN = -9999,
    E_API_SERVER_CONFIG_ERROR = -3,
    E_API_INVALIDARGS = -2,
    E_API_NOTIMPL = -1,
    E_API_SYNC_ServiceNotAvailable = 1001,
    E_API_SYNC_ServiceTimeout = 1002,
    E_API_SYNC_ServiceBusy = 1003,
    E_API_DOWNLOADS_IDNotExist = 2001,
    E_API_SDS_FileNameTooLong = 2101,
    E_API_SDS_WriteBase64ToFileFailed = 2102,
    E_API_SDS_ReadBase64FromFileFailed = 2103,
    E_API_SETTINGS_UnsupportedLanguage = 3001,
    E_API_EXTENSIONS_ORLA_DesFuncNotResolved = 4001,
    E_API_EXTENSIONS_ORLA_DesFuncEncryptFailed = 4002,
    E_API_NIMBOKIT_InitFailed = 5002,
    E_API_NIMBOKIT_ParamMissing = 5003,
    E_API_NIMBOKIT_InvalidTaskId = 5004,
    E_API_NIMBOKIT_InvalidTaskType = 5005,
    E_API_NIMBOKIT_InvalidTaskStatus = 5006,
};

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
