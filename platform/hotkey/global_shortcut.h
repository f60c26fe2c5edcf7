#pragma once
// A system-wide keyboard shortcut: one object holds one key (with modifiers) for the whole
// X display and signals activated() whenever that key is pressed, whichever window has
// the focus.
//
//   qor::GlobalShortcut* shortcut = new qor::GlobalShortcut;
//   if (!shortcut->setShortcut(QKeySequence("Ctrl+Alt+K"))) ...   // held elsewhere
//   connect(shortcut, &qor::GlobalShortcut::activated, ...);
//   delete shortcut;                                                // releases the key
//
// The key is taken with passive key grabs on the root window of the display named by
// $DISPLAY, through a connection of the process's own (the Qt platform plugin may be any,
// the offscreen one included). The grab covers the key with the Caps Lock and Num Lock
// states in any combination, so the key fires whether those are on or not. A key is
// refused when another X client has grabbed the same combination, or another object of
// this process holds it.
//
// Only the first key of a sequence is used, with the Shift, Control, Alt (Mod1) and Meta
// (Mod4) modifiers. Keys: letters, digits, Latin-1 punctuation, F1-F35, and the editing,
// navigation and common special keys; others are refused.
//
// REQUIRES: a QCoreApplication; every call on the thread that runs it (the key presses
// arrive through its event loop).

#include <QKeySequence>
#include <QObject>

namespace qor {

class GlobalShortcut : public QObject {
    Q_OBJECT

public:
    explicit GlobalShortcut(QObject* parent = nullptr);
    // Releases the key.
    ~GlobalShortcut() override;

    // Takes `key` system-wide, releasing the key held before. True when the key is held;
    // false, holding nothing, when there is no X display, the key has no X form, or it is
    // held elsewhere (see above). An empty sequence releases the key and answers false.
    [[nodiscard]] bool setShortcut(const QKeySequence& key);
    // Releases the key; true when one was held.
    bool unsetShortcut();
    // The key held, empty when none.
    QKeySequence shortcut() const { return key_; }

signals:
    // The key was pressed.
    void activated();

private:
    QKeySequence key_;
};

}  // namespace qor
