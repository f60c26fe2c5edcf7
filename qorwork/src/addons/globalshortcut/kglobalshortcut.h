#pragma once
// KGlobalShortcut: system-wide hot keys for the pages. Each registered key is held by one
// qor::GlobalShortcut; pressing it anywhere on the desktop sends every page the event
// "GlobalShortcut.<key>" (the key in Qt's portable text, e.g. "Ctrl+Alt+K").
//
// Keys are given as text in the native format and kept in Qt's portable format, so that
// different spellings of one key meet in one entry. A text that reads as no key at all
// is never registered and never reported as held.
//
// Qt main thread.

#include <QMap>
#include <QObject>
#include <QString>

namespace qor {
class GlobalShortcut;
}

class KGlobalShortcut : public QObject {
    Q_OBJECT
public:
    explicit KGlobalShortcut(QObject* parent = nullptr);
    // Releases every key.
    ~KGlobalShortcut() override;

    // True when this object holds the key, or when the system refuses it (another
    // program holds it); the system is asked with a grab released at once.
    bool IsRegistered(const QString& key);
    // The normalised key once it is held; empty when it is held already (here or
    // elsewhere) or cannot be taken.
    QString Register(const QString& key);
    void Unregister(const QString& key);
    void UnregisterAll();

    // The key in Qt's portable text; empty when the text reads as no key.
    static QString Normalize(const QString& key);

private slots:
    void OnShortcutActivated();

private:
    void _Release(qor::GlobalShortcut* shortcut);

    QMap<QString, qor::GlobalShortcut*> shortcuts_;
};
