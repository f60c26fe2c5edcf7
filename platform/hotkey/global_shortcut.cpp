#include "platform/hotkey/global_shortcut.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <map>
#include <utility>
#include <vector>

// Xlib's macros (None, KeyPress, Bool, ...) clash with Qt names: included last.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace qor {

namespace {

// Modifiers a shortcut is made of; the lock states are grabbed in every combination.
constexpr unsigned kShortcutModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// ---- X errors ------------------------------------------------------------------------
// Xlib reports errors through one process-wide handler; a trap catches those of our
// connection between two round trips and hands every other to the handler it replaced.
Display* gTrapDisplay = nullptr;
int gTrappedError = 0;
XErrorHandler gPreviousHandler = nullptr;

int trapError(Display* display, XErrorEvent* error) {
    if (display == gTrapDisplay) {
        if (gTrappedError == 0) gTrappedError = error->error_code;
        return 0;
    }
    return gPreviousHandler ? gPreviousHandler(display, error) : 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : display_(display) {
        XSync(display_, False);
        gTrapDisplay = display_;
        gTrappedError = 0;
        gPreviousHandler = XSetErrorHandler(trapError);
    }
    ~ErrorTrap() { finish(); }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // The first error code of the requests made since the trap was set, 0 for none.
    int finish() {
        if (gTrapDisplay == display_) {
            XSync(display_, False);
            XSetErrorHandler(gPreviousHandler);
            gTrapDisplay = nullptr;
        }
        return gTrappedError;
    }

private:
    Display* const display_;
};

// ---- Keys --------------------------------------------------------------------------

KeySym keySymFor(int key) {
    // Latin-1 keys have the same codes in Qt and X.
    if ((key >= 0x20 && key <= 0x7e) || (key >= 0xa0 && key <= 0xff)) return static_cast<KeySym>(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return XK_F1 + static_cast<KeySym>(key - Qt::Key_F1);
    static const std::map<int, KeySym> special = {
        {Qt::Key_Escape, XK_Escape},       {Qt::Key_Tab, XK_Tab},
        {Qt::Key_Backtab, XK_ISO_Left_Tab}, {Qt::Key_Backspace, XK_BackSpace},
        {Qt::Key_Return, XK_Return},       {Qt::Key_Enter, XK_KP_Enter},
        {Qt::Key_Insert, XK_Insert},       {Qt::Key_Delete, XK_Delete},
        {Qt::Key_Pause, XK_Pause},         {Qt::Key_Print, XK_Print},
        {Qt::Key_SysReq, XK_Sys_Req},      {Qt::Key_Clear, XK_Clear},
        {Qt::Key_Home, XK_Home},           {Qt::Key_End, XK_End},
        {Qt::Key_Left, XK_Left},           {Qt::Key_Up, XK_Up},
        {Qt::Key_Right, XK_Right},         {Qt::Key_Down, XK_Down},
        {Qt::Key_PageUp, XK_Prior},        {Qt::Key_PageDown, XK_Next},
        {Qt::Key_Menu, XK_Menu},           {Qt::Key_Help, XK_Help},
    };
    const auto found = special.find(key);
    return found == special.end() ? NoSymbol : found->second;
}

unsigned xModifiersFor(Qt::KeyboardModifiers modifiers) {
    unsigned x = 0;
    if (modifiers & Qt::ShiftModifier) x |= ShiftMask;
    if (modifiers & Qt::ControlModifier) x |= ControlMask;
    if (modifiers & Qt::AltModifier) x |= Mod1Mask;
    if (modifiers & Qt::MetaModifier) x |= Mod4Mask;
    return x;
}

// ---- The process's connection for shortcuts -------------------------------------------

class KeyGrabber : public QObject {
public:
    // The connection, opened on first use; null when the display cannot be reached.
    static KeyGrabber* instance() {
        static QPointer<KeyGrabber> grabber;
        if (!grabber && QCoreApplication::instance()) {
            if (Display* display = XOpenDisplay(nullptr)) grabber = new KeyGrabber(display);
        }
        return grabber;
    }

    ~KeyGrabber() override {
        delete notifier_;
        XCloseDisplay(display_);  // releases every grab
    }

    // Grabs `sym` with `modifiers` for `owner`. False when the key has no key code, is
    // held by another owner, or another X client has grabbed any lock variant of it.
    bool grab(GlobalShortcut* owner, KeySym sym, unsigned modifiers) {
        const unsigned keycode = XKeysymToKeycode(display_, sym);
        if (keycode == 0) return false;
        const Key key{keycode, modifiers};
        if (held_.count(key) != 0) return false;
        bool refused = false;
        {
            ErrorTrap trap(display_);
            for (unsigned locks : lockVariants()) {
                XGrabKey(display_, static_cast<int>(keycode), modifiers | locks, root_, True, GrabModeAsync,
                         GrabModeAsync);
            }
            refused = trap.finish() != 0;
        }
        if (refused) {
            ungrabKey(key);  // the variants that were granted
        } else {
            held_[key] = owner;
        }
        dispatchLater();
        return !refused;
    }

    void ungrab(GlobalShortcut* owner) {
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->second == owner) {
                ungrabKey(it->first);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        dispatchLater();
    }

private:
    using Key = std::pair<unsigned, unsigned>;  // key code, modifiers without lock states

    explicit KeyGrabber(Display* display)
        : QObject(QCoreApplication::instance()), display_(display), root_(DefaultRootWindow(display)) {
        numLockMask_ = findNumLockMask();
        notifier_ = new QSocketNotifier(ConnectionNumber(display_), QSocketNotifier::Read);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { dispatch(); });
    }

    unsigned findNumLockMask() const {
        const KeyCode numLock = XKeysymToKeycode(display_, XK_Num_Lock);
        XModifierKeymap* map = XGetModifierMapping(display_);
        unsigned mask = 0;
        for (int modifier = 0; map && numLock != 0 && modifier < 8; ++modifier) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                if (map->modifiermap[modifier * map->max_keypermod + i] == numLock) mask = 1u << modifier;
            }
        }
        if (map) XFreeModifiermap(map);
        return mask;
    }

    std::vector<unsigned> lockVariants() const {
        std::vector<unsigned> variants{0, LockMask};
        if (numLockMask_ != 0) {
            variants.push_back(numLockMask_);
            variants.push_back(numLockMask_ | LockMask);
        }
        return variants;
    }

    void ungrabKey(const Key& key) {
        ErrorTrap trap(display_);
        for (unsigned locks : lockVariants()) {
            XUngrabKey(display_, static_cast<int>(key.first), key.second | locks, root_);
        }
    }

    // Round trips read events into Xlib's queue, where the descriptor no longer shows them.
    void dispatchLater() {
        QMetaObject::invokeMethod(this, [this] { dispatch(); }, Qt::QueuedConnection);
    }

    void dispatch() {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != KeyPress) continue;
            // Looked up per event: a slot may have released shortcuts.
            const auto found = held_.find(Key{event.xkey.keycode, event.xkey.state & kShortcutModifiers});
            if (found != held_.end()) emit found->second->activated();
        }
    }

    Display* const display_;
    const Window root_;
    unsigned numLockMask_ = 0;
    QSocketNotifier* notifier_ = nullptr;
    std::map<Key, GlobalShortcut*> held_;
};

}  // namespace

GlobalShortcut::GlobalShortcut(QObject* parent) : QObject(parent) {}

GlobalShortcut::~GlobalShortcut() { unsetShortcut(); }

bool GlobalShortcut::setShortcut(const QKeySequence& key) {
    unsetShortcut();
    if (key.isEmpty()) return false;
    const int combined = key[0];
    const KeySym sym = keySymFor(combined & ~Qt::KeyboardModifierMask);
    if (sym == NoSymbol) return false;
    KeyGrabber* grabber = KeyGrabber::instance();
    const unsigned modifiers =
        xModifiersFor(Qt::KeyboardModifiers(combined & Qt::KeyboardModifierMask));
    if (!grabber || !grabber->grab(this, sym, modifiers)) return false;
    key_ = QKeySequence(combined);
    return true;
}

bool GlobalShortcut::unsetShortcut() {
    if (key_.isEmpty()) return false;
    if (KeyGrabber* grabber = KeyGrabber::instance()) grabber->ungrab(this);
    key_ = QKeySequence();
    return true;
}

}  // namespace qor
