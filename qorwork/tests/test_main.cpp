// Runs the client-core tests inside a headless QApplication named as the client is.

#include <gtest/gtest.h>

#include <QApplication>

#include "platform/browser/testing/headless.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qor::browser::testing::useHeadlessEngine();
    QCoreApplication::setOrganizationName(QStringLiteral("Marbrook"));
    QCoreApplication::setApplicationName(QStringLiteral("QorWork"));
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
