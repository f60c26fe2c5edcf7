// qorversions PATH: shows the cloud versions of a synced file and restores or opens one.

#include <QApplication>

#include "qorversions/src/viewer.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return viewerMain(argc, argv);
}
