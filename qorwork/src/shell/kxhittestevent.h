#pragma once
// The hit-test question a browser window asks the widget under the cursor: the result
// starts as 1 (client area); a widget that is window caption answers 2, and a press there
// moves the window.

#include <QEvent>

class KxHitTestEvent : public QEvent {
public:
    static constexpr int kType = 32868;
    static constexpr long kClient = 1;
    static constexpr long kCaption = 2;

    KxHitTestEvent() : QEvent(QEvent::Type(kType)) {}
    long result = kClient;
};
