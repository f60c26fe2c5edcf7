/*
 * Passes a JSON text through a function looked up by name in an optional library and returns what
 * that function left in the buffer. The path is fixed at construction, while the lookup is
 * repeated in each call.
 */
#include "qorwork/src/addons/extensions/kloginhook.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLibrary>

#include <algorithm>
#include <vector>

namespace {

using HookFn = int (*)(char16_t* json, int capacity);

QString programFolder(const QString& folder) {
    return folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder;
}

}  // namespace

KLoginHook::KLoginHook(const QString& folder)
    : libraryPath_(QDir(programFolder(folder)).absoluteFilePath(QStringLiteral("libqorgate.so"))) {}

int KLoginHook::Call(const char* exportName, QString& json) {
    // The cast is unchecked: an export must really have the HookFn signature. A failed lookup
    // returns before json is touched.
    const auto hook = reinterpret_cast<HookFn>(QLibrary::resolve(libraryPath_, exportName));
    if (!hook) {
        qWarning() << "[qorgate]" << exportName << "not available in" << libraryPath_;
        return kHookMissing;
    }
    std::vector<char16_t> buffer(kBufferUnits, u'\0');
    // A text of 5000 units is cut to 4095, which keeps the last unit zero for the hook.
    const int units = std::min<int>(json.size(), kBufferUnits - 1);
    std::copy_n(reinterpret_cast<const char16_t*>(json.utf16()), units, buffer.begin());
    const int result = hook(buffer.data(), kBufferUnits);
    // A hook that fills the whole buffer leaves no zero: the text ends with the buffer.
    const auto end = std::find(buffer.begin(), buffer.end(), u'\0');
    json = QString::fromUtf16(buffer.data(), static_cast<int>(end - buffer.begin()));
    return result;
}
