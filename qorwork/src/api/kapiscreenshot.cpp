/*
 * Pages read and set the screenshot switch and start a screenshot here. The switch calls answer at
 * once, while a started screenshot is answered later from the service's Finished signal. The
 * shared PendingShot links the two halves: it remembers which browser and query to answer.
 */
#include "qorwork/src/api/kapiscreenshot.h"

#include <memory>

#include "qorwork/src/addons/screenshot/kscreenshot.h"

namespace {

// The one screenshot a page waits for, answered when the dialog ends.
struct PendingShot {
    // Stays true once set, so later screenshots reuse the one signal connection and a page is not
    // answered twice.
    bool connected = false;
    // True from a successful start until Finished has been answered.
    bool pending = false;
    int browserId = 0;
    qint64 queryId = 0;
};

}  // namespace

void KApiScreenshot::Register(KApiHandlerProxy* proxy, KApiService<KScreenshot> service) {
    if (!service) service = KHostAddon(&KAddons::Screenshot);
    KApiFunction::Add(proxy, "screenshot.getEnable",
                      KApiFunction::With<KScreenshot>(service, E_API_UNKNOWN,
                                                      [](KScreenshot& shots, const QJsonObject&, QJsonObject* result) {
                                                          result->insert(QStringLiteral("enable"), shots.IsEnabled());
                                                          return int(S_API_OK);
                                                      }));
    KApiFunction::Add(proxy, "screenshot.setEnable",
                      KApiFunction::With<KScreenshot>(
                          service, E_API_UNKNOWN, [](KScreenshot& shots, const QJsonObject& args, QJsonObject* result) {
                              // Only absence is refused; a value that is not a boolean reads as
                              // false through toBool and switches screenshots off.
                              if (!args.contains(QStringLiteral("enable"))) return int(E_API_INVALIDARGS);
                              const bool enable = args.value(QStringLiteral("enable")).toBool();
                              shots.SetEnabled(enable);
                              result->insert(QStringLiteral("enable"), enable);
                              return int(S_API_OK);
                          }));
    // Shared by the API function and the signal handler, so it lives as long as either of them
    // holds it.
    auto shot = std::make_shared<PendingShot>();
    KApiFunction::AddLater(
        proxy, "screenshot.shot",
        [service, shot](KApiImpl& api, const QJsonObject& args, int browserId, qint64 queryId) {
            KScreenshot* shots = service ? service() : nullptr;
            if (!shots) {
                api.CallbackResult(browserId, queryId, E_API_UNKNOWN);
                return;
            }
            if (!shot->connected) {
                shot->connected = true;
                // With the API object as context, Qt drops the connection when that object is
                // destroyed, which keeps the captured reference from being used afterwards.
                QObject::connect(shots, &KScreenshot::Finished, &api, [&api, shot](bool ok) {
                    // Finished may also come from a screenshot that no page asked for; there is no
                    // query to answer then.
                    if (!shot->pending) return;
                    shot->pending = false;
                    api.CallbackResult(shot->browserId, shot->queryId, S_API_OK,
                                       QJsonObject{{QStringLiteral("ok"), ok}});
                });
            }
            // A start that fails is still a successful call: code S_API_OK with "ok" false.
            if (!shots->Shot(args.value(QStringLiteral("hideCurWin")).toBool())) {
                api.CallbackResult(browserId, queryId, S_API_OK, QJsonObject{{QStringLiteral("ok"), false}});
                return;
            }
            *shot = PendingShot{true, true, browserId, queryId};
        });
}
