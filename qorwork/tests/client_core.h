#pragma once
// The client's settings, configuration, cookies and network for one program folder (its
// qorwork.json already written), wired to each other as the client wires them.

#include <QString>

#include <memory>

#include "qorwork/src/context/knetwork.h"
#include "qorwork/src/context/kconfigs.h"
#include "qorwork/src/context/kcookies.h"
#include "qorwork/src/context/ksettings.h"

namespace qorwork::testing {

struct ClientCore {
    ClientCore(const QString& app, const QString& cacheFolder)
        : settings(std::make_unique<KSettings>(app)), configs(std::make_unique<KConfigs>(settings.get(), app)) {
        configs->Load();
        cookies = std::make_unique<KCookies>(configs.get(), settings.get());
        network = std::make_unique<KNetwork>(configs.get(), settings.get(), cookies.get(), cacheFolder);
        configs->SetNetwork(network.get());
    }

    // Destroyed in reverse: the network first.
    std::unique_ptr<KSettings> settings;
    std::unique_ptr<KConfigs> configs;
    std::unique_ptr<KCookies> cookies;
    std::unique_ptr<KNetwork> network;
};

}  // namespace qorwork::testing
