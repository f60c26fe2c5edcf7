/*
 * Opens a directory picker for a page and answers with the chosen path, or with S_API_FALSE and no
 * "path" when nothing was chosen.
 */
#include "qorwork/src/api/kapidialog.h"

#include <QDir>

#include "qorwork/src/api/kapifunction.h"
#include "qorwork/src/common/khelper.h"

void KApiDialog::Register(KApiHandlerProxy* proxy) {
    KApiFunction::Add(proxy, "dialog.showSelectDirectoryDialog", [](const QJsonObject& args, int, QJsonObject* result) {
        const QString chosen = KHelper::SelectDirectory(args.value(QStringLiteral("title")).toString(),
                                                        args.value(QStringLiteral("defaultPath")).toString(), false);
        if (chosen.isEmpty()) return int(S_API_FALSE);
        // Qt paths use forward slashes; on Windows "C:/a/b" reaches the page as "C:\a\b".
        result->insert(QStringLiteral("path"), QDir::toNativeSeparators(chosen));
        return int(S_API_OK);
    });
}
