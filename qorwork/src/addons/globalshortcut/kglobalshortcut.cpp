/*
 * Maps normalised key texts to the grab objects that hold them and turns each activation into a
 * page event. Lookup, registration and release go through Normalize, so they agree on the map key.
 */
#include "qorwork/src/addons/globalshortcut/kglobalshortcut.h"

#include <QKeySequence>

#include "platform/hotkey/global_shortcut.h"
#include "qorwork/src/addons/kaddonshost.h"

KGlobalShortcut::KGlobalShortcut(QObject* parent) : QObject(parent) {}

KGlobalShortcut::~KGlobalShortcut() { UnregisterAll(); }

// For example, "ctrl+alt+k" and "Ctrl+Alt+K" both give "Ctrl+Alt+K".
QString KGlobalShortcut::Normalize(const QString& key) {
    return QKeySequence::fromString(key, QKeySequence::NativeText).toString(QKeySequence::PortableText);
}

bool KGlobalShortcut::IsRegistered(const QString& key) {
    const QString normalized = Normalize(key);
    if (normalized.isEmpty()) return false;
    if (shortcuts_.contains(normalized)) return true;
    // Keys held here were answered above, so a refusal now comes from outside this object. The
    // probe lets go of the key when it leaves scope.
    qor::GlobalShortcut probe;
    return !probe.setShortcut(QKeySequence(normalized, QKeySequence::PortableText));
}

QString KGlobalShortcut::Register(const QString& key) {
    const QString normalized = Normalize(key);
    if (normalized.isEmpty() || shortcuts_.contains(normalized)) return QString();
    auto* shortcut = new qor::GlobalShortcut;
    if (!shortcut->setShortcut(QKeySequence(normalized, QKeySequence::PortableText))) {
        delete shortcut;
        return QString();
    }
    shortcuts_.insert(normalized, shortcut);
    connect(shortcut, &qor::GlobalShortcut::activated, this, &KGlobalShortcut::OnShortcutActivated);
    return normalized;
}

void KGlobalShortcut::Unregister(const QString& key) {
    // take returns null for a key that is not held, which makes the call a no-op.
    qor::GlobalShortcut* shortcut = shortcuts_.take(Normalize(key));
    if (shortcut) _Release(shortcut);
}

void KGlobalShortcut::UnregisterAll() {
    const auto shortcuts = shortcuts_.values();
    // The map is emptied before the objects are deleted, so it does not hold dangling pointers.
    shortcuts_.clear();
    for (qor::GlobalShortcut* shortcut : shortcuts) _Release(shortcut);
}

void KGlobalShortcut::_Release(qor::GlobalShortcut* shortcut) {
    disconnect(shortcut, nullptr, this, nullptr);
    delete shortcut;
}

void KGlobalShortcut::OnShortcutActivated() {
    // sender() is null when the slot is called directly instead of through a signal.
    auto* shortcut = qobject_cast<qor::GlobalShortcut*>(sender());
    if (!shortcut) return;
    const QString key = shortcut->shortcut().toString(QKeySequence::PortableText);
    if (KAddonsHost* host = KAddonsHost::Instance()) {
        host->EmitEvent(QStringLiteral("%1.%2").arg(QStringLiteral("GlobalShortcut"), key), -1);
    }
}
