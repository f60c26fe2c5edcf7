#include "qorworksync/engine/registration.h"

#include <memory>
#include <string>

#include "platform/com/typelib.h"
#include "platform/folders/folders.h"
#include "platform/named/named.h"
#include "platform/registry/registry.h"
#include "qorworksync/engine/isync_service.h"
#include "qorworksync/engine/sync_application.h"
#include "qorworksync/include/qorworksync/errors.h"
#include "qorworksync/src/logger.h"

using namespace qorsync;

namespace {

constexpr char kInstanceMutexName[] = "qor_work_sync_mutex_4238";

bool startsWithEither(std::string_view text, std::string_view a, std::string_view b) {
    return text.substr(0, a.size()) == a || text.substr(0, b.size()) == b;
}

std::u16string classKey() { return u"CLSID\\" + qor::guidToString(CLSID_SyncService); }

qor::HRESULT registerTypeLib() {
    if (qor::programPath().empty()) return qor::SELFREG_E_TYPELIB;
    return SUCCEEDED(qor::registerTypeLib(syncServiceTypeLib())) ? qor::S_OK : qor::SELFREG_E_TYPELIB;
}

qor::HRESULT unregisterTypeLib() {
    if (qor::programPath().empty()) return qor::SELFREG_E_TYPELIB;
    const qor::TypeLibDesc& lib = syncServiceTypeLib();
    // Nothing registered is no failure; the keys' removal is not reported either.
    (void)qor::unregisterTypeLib(lib.libid, lib.majorVersion, lib.minorVersion);
    return qor::S_OK;
}

}  // namespace

EngineCommand parseCommandLine(std::string_view commandLine) {
    if (startsWithEither(commandLine, "-Embedding", "/Embedding")) return EngineCommand::Run;
    if (startsWithEither(commandLine, "/RegServer", "-RegServer")) return EngineCommand::Register;
    if (startsWithEither(commandLine, "/UnregServer", "-UnregServer")) return EngineCommand::Unregister;
    return EngineCommand::Run;
}

bool setClassesRootValue(std::u16string_view keyPath, std::optional<std::u16string_view> subkey,
                         std::optional<std::u16string_view> text) {
    std::u16string key(keyPath);
    if (subkey) key += u"\\" + std::u16string(*subkey);
    const auto hive = qor::reg::Hive::ClassesRoot;
    if (qor::reg::createKey(hive, key) != qor::reg::kErrorSuccess) return false;
    // A value that cannot be written is skipped like a key; the result tells only of the key.
    if (text) (void)qor::reg::setString(hive, key, u"", *text);
    return true;
}

qor::HRESULT registerServer() {
    const std::u16string clsidKey = classKey();
    setClassesRootValue(clsidKey, std::nullopt, u"QorWork Sync Service");
    const std::u16string program = qor::programPathU16();
    if (program.empty()) return qor::SELFREG_E_CLASS;
    setClassesRootValue(clsidKey, u"LocalServer32", program);
    setClassesRootValue(clsidKey, u"ProgID", kSyncServiceProgId);
    setClassesRootValue(kSyncServiceProgId, u"CLSID", qor::guidToString(CLSID_SyncService));
    return registerTypeLib();
}

qor::HRESULT unregisterServer() {
    // Keys that are missing or cannot be deleted are not reported: the result is the type
    // library's.
    (void)qor::reg::deleteTree(qor::reg::Hive::ClassesRoot, classKey());
    (void)qor::reg::deleteTree(qor::reg::Hive::ClassesRoot, std::u16string_view(kSyncServiceProgId));
    return unregisterTypeLib();
}

void runEngine(const SyncApplication::SyncThreadBody& syncThreadBody) {
    Logger::instance().setMode(Logger::kModeFile);
    SYNC_LOG_INFO("qor_work_sync started");
    qor::NamedMutex instanceMutex;
    bool alreadyExisted = false;
    if (instanceMutex.create(kInstanceMutexName, &alreadyExisted) == 0 && alreadyExisted) {
        instanceMutex.close();
        SYNC_LOG_ERROR("Qor Work Sync已在运行");
        return;
    }
    auto app = std::make_unique<SyncApplication>();
    app->setSyncThreadBody(syncThreadBody);
    const int result = app->initialize();
    if (result != kSyncOk) {
        SYNC_LOG_ERROR("Application initialization error: %s", errorMessageUtf8(result).c_str());
    } else {
        app->run();
        app->shutdown();
    }
    instanceMutex.close();
    app.reset();
}

int engineMain(int argc, char** argv, const SyncApplication::SyncThreadBody& syncThreadBody) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    switch (parseCommandLine(commandLine)) {
    case EngineCommand::Register:
        registerServer();
        break;
    case EngineCommand::Unregister:
        unregisterServer();
        break;
    case EngineCommand::Run:
        runEngine(syncThreadBody);
        break;
    }
    return 0;
}
