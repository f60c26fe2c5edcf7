#include "qorwork/src/api/kapisds.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>

#include "qorwork/src/addons/sds/ksds.h"
#include "qorwork/src/api/kapihandlerproxy.h"

namespace {

class KApiSdsConvert : public KApiServiceImpl<KSDS> {
public:
    explicit KApiSdsConvert(KApiService<KSDS> service)
        : KApiServiceImpl(QStringLiteral("sds.convert"), std::move(service)) {}

protected:
    void Run(KSDS* sds, const QJsonObject& args, int browserId, qint64 queryId) override {
        QThreadPool::globalInstance()->start([this, sds, args, browserId, queryId] {
            Convert(sds, args, browserId, queryId);
        });
    }

private:
    // Pool thread; conversions run one at a time.
    void Convert(KSDS* sds, const QJsonObject& args, int browserId, qint64 queryId) {
        static QMutex lock;
        QMutexLocker locker(&lock);
        QString name = args.value(QStringLiteral("name")).toString();
        QString data = args.value(QStringLiteral("data")).toString();
        // The data-URL prefix, when there is one.
        const int comma = data.indexOf(',');
        if (comma >= 0) data = data.mid(comma + 1);
        QString secured, guid;
        const int code = sds->Convert_Base64(name, data, secured, guid);
        QJsonObject result;
        if (code == 0) {
            result = QJsonObject{{QStringLiteral("name"), name},
                                 {QStringLiteral("data"), secured},
                                 {QStringLiteral("guid"), guid},
                                 {QStringLiteral("macaddress"), KSDS::_MacAddress()}};
        }
        CallbackResult(browserId, queryId, code, result);
    }
};

}  // namespace

void KApiSds::Register(KApiHandlerProxy* proxy, KApiService<KSDS> service) {
    if (!service) service = KHostAddon(&KAddons::SDS);
    proxy->Register(new KApiSdsConvert(service));
}
