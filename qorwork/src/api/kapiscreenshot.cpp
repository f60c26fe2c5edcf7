#include "qorwork/src/api/kapiscreenshot.h"

#include "qorwork/src/addons/screenshot/kscreenshot.h"
#include "qorwork/src/api/kapihandlerproxy.h"

namespace {

class KApiScreenshotGetEnable : public KApiServiceImpl<KScreenshot> {
public:
    explicit KApiScreenshotGetEnable(KApiService<KScreenshot> service)
        : KApiServiceImpl(QStringLiteral("screenshot.getEnable"), std::move(service)) {}

protected:
    void Run(KScreenshot* service, const QJsonObject&, int browserId, qint64 queryId) override {
        CallbackResult(browserId, queryId, S_API_OK, QJsonObject{{QStringLiteral("enable"), service->IsEnabled()}});
    }
};

class KApiScreenshotSetEnable : public KApiServiceImpl<KScreenshot> {
public:
    explicit KApiScreenshotSetEnable(KApiService<KScreenshot> service)
        : KApiServiceImpl(QStringLiteral("screenshot.setEnable"), std::move(service)) {}

protected:
    void Run(KScreenshot* service, const QJsonObject& args, int browserId, qint64 queryId) override {
        if (!args.contains(QStringLiteral("enable"))) {
            CallbackResult(browserId, queryId, E_API_INVALIDARGS);
            return;
        }
        const bool enable = args.value(QStringLiteral("enable")).toBool();
        service->SetEnabled(enable);
        CallbackResult(browserId, queryId, S_API_OK, QJsonObject{{QStringLiteral("enable"), enable}});
    }
};

// Answers a started screenshot when the dialog ends; one pending shot at a time.
class KApiScreenshotShot : public KApiServiceImpl<KScreenshot> {
public:
    explicit KApiScreenshotShot(KApiService<KScreenshot> service)
        : KApiServiceImpl(QStringLiteral("screenshot.shot"), std::move(service)) {}

protected:
    void Run(KScreenshot* service, const QJsonObject& args, int browserId, qint64 queryId) override {
        if (!connected_) {
            connected_ = true;
            connect(service, &KScreenshot::Finished, this, [this](bool ok) { OnFinished(ok); });
        }
        if (!service->Shot(args.value(QStringLiteral("hideCurWin")).toBool())) {
            CallbackResult(browserId, queryId, S_API_OK, QJsonObject{{QStringLiteral("ok"), false}});
            return;
        }
        pending_ = true;
        browserId_ = browserId;
        queryId_ = queryId;
    }

private:
    void OnFinished(bool ok) {
        if (!pending_) return;
        pending_ = false;
        CallbackResult(browserId_, queryId_, S_API_OK, QJsonObject{{QStringLiteral("ok"), ok}});
    }

    bool connected_ = false;
    bool pending_ = false;
    int browserId_ = 0;
    qint64 queryId_ = 0;
};

}  // namespace

void KApiScreenshot::Register(KApiHandlerProxy* proxy, KApiService<KScreenshot> service) {
    if (!service) service = KHostAddon(&KAddons::Screenshot);
    proxy->Register(new KApiScreenshotGetEnable(service));
    proxy->Register(new KApiScreenshotSetEnable(service));
    proxy->Register(new KApiScreenshotShot(service));
}
