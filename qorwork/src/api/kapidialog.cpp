#include "qorwork/src/api/kapidialog.h"

#include <QDir>

#include "qorwork/src/api/kapihandlerproxy.h"
#include "qorwork/src/api/kapiimpl.h"
#include "qorwork/src/common/khelper.h"

class KApiDialogShowSelectDirectoryDialog : public KApiImpl {
public:
    KApiDialogShowSelectDirectoryDialog() : KApiImpl(QStringLiteral("dialog.showSelectDirectoryDialog")) {}
    void Call(const QString&, const QJsonObject& args, int browserId, qint64 queryId) override {
        const QString chosen = KHelper::SelectDirectory(args.value(QStringLiteral("title")).toString(),
                                                        args.value(QStringLiteral("defaultPath")).toString(), false);
        if (chosen.isEmpty()) {
            CallbackResult(browserId, queryId, S_API_FALSE);
            return;
        }
        CallbackResult(browserId, queryId, S_API_OK, QJsonObject{{QStringLiteral("path"), QDir::toNativeSeparators(chosen)}});
    }
};

void KApiDialog::Register(KApiHandlerProxy* proxy) { proxy->Register(new KApiDialogShowSelectDirectoryDialog); }
