#include "qorwork/src/api/kapisync.h"

#include <QJsonDocument>

#include "qorwork/src/addons/kaddons.h"
#include "qorwork/src/addons/syncservice/ksyncservice.h"
#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kapihost.h"
#include "qorwork/src/api/kapiimpl.h"

namespace {

// One sync API: its kind decides whether Call goes through Set or Get; the base answers
// E_API_NOTIMPL to both and each API overrides the one of its kind.
class KApiSyncBase : public KApiImpl {
public:
    enum class Kind { Set, Get };

    KApiSyncBase(const QString& name, Kind kind, KApiSync::ServiceGetter service)
        : KApiImpl(name), kind_(kind), service_(std::move(service)) {}

    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        QJsonObject result;
        long code = E_API_SYNC_ServiceNotAvailable;
        if (Service()) {
            if (kind_ == Kind::Set) {
                code = Set(QString::fromUtf8(QJsonDocument(args).toJson()));
                if (code == 0) result = args;
            } else {
                QString text;
                code = Get(text);
                const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
                if (code == 0 && doc.isObject()) result = doc.object();
            }
        }
        CallbackResult(browserId, queryId, static_cast<int>(code), result);
    }

    virtual long Set(const QString&) { return E_API_NOTIMPL; }
    virtual long Get(QString&) { return E_API_NOTIMPL; }

protected:
    KSyncService* Service() const { return service_ ? service_() : nullptr; }

private:
    const Kind kind_;
    const KApiSync::ServiceGetter service_;
};

class KApiSyncAddSyncGroup : public KApiSyncBase {
public:
    explicit KApiSyncAddSyncGroup(KApiSync::ServiceGetter s)
        : KApiSyncBase(QStringLiteral("sync.addSyncGroup"), Kind::Set, std::move(s)) {}
    long Set(const QString& json) override { return Service()->AddSyncGroup(json); }
};

class KApiSyncRemoveSyncGroup : public KApiSyncBase {
public:
    explicit KApiSyncRemoveSyncGroup(KApiSync::ServiceGetter s)
        : KApiSyncBase(QStringLiteral("sync.removeSyncGroup"), Kind::Set, std::move(s)) {}
    long Set(const QString& json) override { return Service()->RemoveSyncGroup(json); }
};

class KApiSyncSetSync : public KApiSyncBase {
public:
    explicit KApiSyncSetSync(KApiSync::ServiceGetter s)
        : KApiSyncBase(QStringLiteral("sync.setSync"), Kind::Set, std::move(s)) {}
    long Set(const QString& json) override { return Service()->SetSync(json); }
};

class KApiSyncSetSyncLocation : public KApiSyncBase {
public:
    explicit KApiSyncSetSyncLocation(KApiSync::ServiceGetter s)
        : KApiSyncBase(QStringLiteral("sync.setSyncLocation"), Kind::Set, std::move(s)) {}
    long Set(const QString& json) override { return Service()->SetSyncLocation(json); }
};

class KApiSyncGetSync : public KApiSyncBase {
public:
    explicit KApiSyncGetSync(KApiSync::ServiceGetter s)
        : KApiSyncBase(QStringLiteral("sync.getSync"), Kind::Get, std::move(s)) {}
    long Get(QString& json) override { return Service()->GetSync(json); }
};

class KApiSyncGetSyncGroups : public KApiSyncBase {
public:
    explicit KApiSyncGetSyncGroups(KApiSync::ServiceGetter s)
        : KApiSyncBase(QStringLiteral("sync.getSyncGroups"), Kind::Get, std::move(s)) {}
    long Get(QString& json) override { return Service()->GetSyncGroups(json); }
};

class KApiSyncGetSyncLocation : public KApiSyncBase {
public:
    explicit KApiSyncGetSyncLocation(KApiSync::ServiceGetter s)
        : KApiSyncBase(QStringLiteral("sync.getSyncLocation"), Kind::Get, std::move(s)) {}
    long Get(QString& json) override { return Service()->GetSyncLocation(json); }
};

}  // namespace

void KApiSync::Register(KApiHandlerProxy* proxy) {
    Register(proxy, [] {
        const KApiHost* host = KApiHost::Instance();
        return host && host->Addons() ? host->Addons()->SyncService() : nullptr;
    });
}

void KApiSync::Register(KApiHandlerProxy* proxy, ServiceGetter service) {
    proxy->Register(new KApiSyncAddSyncGroup(service));
    proxy->Register(new KApiSyncRemoveSyncGroup(service));
    proxy->Register(new KApiSyncSetSync(service));
    proxy->Register(new KApiSyncSetSyncLocation(service));
    proxy->Register(new KApiSyncGetSync(service));
    proxy->Register(new KApiSyncGetSyncGroups(service));
    proxy->Register(new KApiSyncGetSyncLocation(service));
}
