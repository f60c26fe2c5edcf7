#pragma once
// KApiHandlerProxy: the registry of native API objects by dotted name, and the slot that
// runs an "invoke" on the Qt main thread. Created and owned by KContext; owns the objects.
//
// Threads: the map is written only by RegisterAll/Register before any page exists; Find
// may then run on any thread without a lock. InvokeApi runs on the Qt main thread.

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class KApiImpl;

class KApiHandlerProxy : public QObject {
    Q_OBJECT
public:
    explicit KApiHandlerProxy(QObject* parent = nullptr);
    ~KApiHandlerProxy() override;

    // Creates every API object, group by group: dialog, session, sync, settings,
    // screenshot, shell, sds, browserWindow, downloads, systray, globalshortcut,
    // notification, extensions.Qorgate, nimbokit.
    void RegisterAll();

    // Adds `api` under its name and takes it over. A name already taken keeps its object;
    // `api` is deleted and false returned.
    bool Register(KApiImpl* api);

    bool Find(const QString& name) const;
    QStringList Names() const { return apis_.keys(); }

public slots:
    // Calls the API object of `name`; nothing happens (and nothing answers) when there is
    // none.
    void InvokeApi(const QString& name, const QJsonObject& args, int browserId, qint64 queryId);

private:
    QMap<QString, KApiImpl*> apis_;
};
