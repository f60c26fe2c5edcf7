#pragma once
// processEvents: the pause of eventually() in a Qt test, which keeps the calling thread's
// event loop running while it waits. Link Qt5::Core.
//
//   ASSERT_TRUE(eventually([&] { return spy.count() == 1; }, 30s, qor::testing::processEvents));

#include <QCoreApplication>
#include <QTimer>

#include <chrono>

#include "platform/testing/eventually.h"

namespace qor::testing {

// Delivers this thread's pending events, or waits for the next one but at most a few
// milliseconds: a condition that another thread or process changes without an event is
// checked again soon, without spinning.
inline void processEvents() {
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(5);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Runs the event loop until every event posted to this thread before the call has been
// delivered: what those events would have done has happened by then, or never will.
inline bool postedEventsDelivered(std::chrono::milliseconds limit) {
    bool delivered = false;
    QObject marker;
    QMetaObject::invokeMethod(&marker, [&delivered] { delivered = true; }, Qt::QueuedConnection);
    return eventually([&] { return delivered; }, limit, processEvents);
}

}  // namespace qor::testing
