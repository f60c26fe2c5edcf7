#pragma once
// The QApplication of a widget test: one per test process, on the offscreen platform
// unless QT_QPA_PLATFORM names another. Link Qt5::Widgets.

#include <QApplication>

#include <cstdlib>

namespace qor::testing {

inline QApplication& offscreenApplication() {
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace qor::testing
