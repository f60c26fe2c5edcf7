/*
 * Document conversion is moved off the calling thread: the API function finds the service, queues
 * a job on the global pool and returns, and the job later answers the query by its browser and
 * query ids.
 */
#include "qorwork/src/api/kapisds.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>

#include "qorwork/src/addons/sds/ksds.h"

namespace {

// Pool thread; conversions run one at a time.
void convert(KApiImpl& api, KSDS* sds, const QJsonObject& args, int browserId, qint64 queryId) {
    // Shared by all calls; a second job blocks its pool thread here until the first has answered.
    static QMutex lock;
    QMutexLocker locker(&lock);
    QString name = args.value(QStringLiteral("name")).toString();
    QString data = args.value(QStringLiteral("data")).toString();
    // The data-URL prefix, when there is one.
    const int comma = data.indexOf(',');
    // Keeps what follows the first comma: "data:text/plain;base64,QUJD" becomes "QUJD". Base64
    // itself has no comma, so bare data passes unchanged.
    if (comma >= 0) data = data.mid(comma + 1);
    QString secured, guid;
    const int code = sds->Convert_Base64(name, data, secured, guid);
    QJsonObject result;
    // A failed conversion answers its code with an empty object.
    if (code == 0) {
        result = QJsonObject{{QStringLiteral("name"), name},
                             {QStringLiteral("data"), secured},
                             {QStringLiteral("guid"), guid},
                             {QStringLiteral("macaddress"), KSDS::_MacAddress()}};
    }
    api.CallbackResult(browserId, queryId, code, result);
}

}  // namespace

void KApiSds::Register(KApiHandlerProxy* proxy, KApiService<KSDS> service) {
    if (!service) service = KHostAddon(&KAddons::SDS);
    KApiFunction::AddLater(
        proxy, "sds.convert", [service](KApiImpl& api, const QJsonObject& args, int browserId, qint64 queryId) {
            KSDS* sds = service ? service() : nullptr;
            if (!sds) {
                api.CallbackResult(browserId, queryId, E_API_UNKNOWN);
                return;
            }
            // The job holds plain pointers to the API object and the service, so both must outlive
            // it; the arguments are copied.
            QThreadPool::globalInstance()->start(
                [api = &api, sds, args, browserId, queryId] { convert(*api, sds, args, browserId, queryId); });
        });
}
