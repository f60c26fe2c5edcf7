// Runs a client-core test program on a private X server (one per test process), so the
// tray icon, its menu and the bubbles meet a real display. Tests that need a tray host
// start one themselves (TrayHost in x_support.h).

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "platform/testing/xvfb.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    static qor::testing::PrivateXServer x(800, 600);
    if (!x.running()) {
        std::fprintf(stderr, "no private X server\n");
        return 1;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QCoreApplication::setOrganizationName(QStringLiteral("Marbrook"));
    QCoreApplication::setApplicationName(QStringLiteral("QorWork"));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
