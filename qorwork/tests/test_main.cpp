// Runs the client-core tests inside a headless QApplication named as the client is.

#include <gtest/gtest.h>

#include <QApplication>

#include "platform/browser/testing/headless.h"

#ifdef QOR_TEST_PRIVATE_X
#include <cstdio>
#include <cstdlib>

#include "platform/testing/xvfb.h"
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qor::browser::testing::useHeadlessEngine();
#ifdef QOR_TEST_PRIVATE_X
    // $DISPLAY for code with an X connection of its own (hot keys) while the pages stay
    // offscreen; the server ends after the application, which closes that connection.
    static qor::testing::PrivateXServer x;
    if (!x.running()) {
        std::fprintf(stderr, "no private X server\n");
        return 1;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
#endif
    QCoreApplication::setOrganizationName(QStringLiteral("Marbrook"));
    QCoreApplication::setApplicationName(QStringLiteral("QorWork"));
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
