/*
 * Registers the newest KNimboKit as the instance and withdraws it in its destructor, before the
 * child task manager is deleted.
 */
#include "qorwork/src/addons/nimbokit/knimbokit.h"

namespace {
KNimboKit* gInstance = nullptr;
}  // namespace

KNimboKit::KNimboKit(const KNimboKitEnvironment& environment, QObject* parent)
    : QObject(parent), manager_(new KNimboKitTaskManager(environment, this)) {
    gInstance = this;
}

KNimboKit::~KNimboKit() {
    // An older object destroyed after a newer one was made leaves the newer one registered.
    if (gInstance == this) gInstance = nullptr;
}

KNimboKit* KNimboKit::Instance() { return gInstance; }
