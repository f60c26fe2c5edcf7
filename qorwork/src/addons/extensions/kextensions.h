#pragma once
// KExtensions: the holder of the login-hook caller. Owned by KAddons.

#include <memory>

#include "qorwork/src/addons/extensions/kloginhook.h"

class KExtensions {
public:
    KExtensions() : loginHook_(std::make_unique<KLoginHook>()) {}

    KLoginHook* LoginHook() const { return loginHook_.get(); }

private:
    const std::unique_ptr<KLoginHook> loginHook_;
};
