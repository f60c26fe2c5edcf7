/*
 * Turns the command line into one of three actions: writing the engine's COM registration,
 * removing it, or running the engine. Both registration actions work on the class key, the ProgID
 * key and the type library, then end the process with an exit code. A run goes through the runtime
 * folder, the single-instance mutex and the application's initialize, run and shutdown in that
 * order, so a second instance leaves before it builds a SyncApplication. The body of the sync
 * thread is handed through from the caller.
 */
#include "qorworksync/engine/registration.h"

#include <cinttypes>
#include <cstdio>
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

// substr clips to the text's length, so a text shorter than the switch compares unequal instead of
// throwing.
bool startsWithEither(std::string_view text, std::string_view a, std::string_view b) {
    return text.substr(0, a.size()) == a || text.substr(0, b.size()) == b;
}

std::u16string classKey() { return u"CLSID\\" + qor::guidToString(CLSID_SyncService); }

qor::HRESULT registerTypeLib() {
    // Checked before the library is touched: without the program's own path the answer is a type
    // library error.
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

// Only the start of the line counts, and letter case matters: "/RegServer x" registers, while "x
// /RegServer" and "/regserver" run the engine, as does an empty line.
EngineCommand parseCommandLine(std::string_view commandLine) {
    if (startsWithEither(commandLine, "-Embedding", "/Embedding")) return EngineCommand::Run;
    if (startsWithEither(commandLine, "/RegServer", "-RegServer")) return EngineCommand::Register;
    if (startsWithEither(commandLine, "/UnregServer", "-UnregServer")) return EngineCommand::Unregister;
    return EngineCommand::Run;
}

// Creates keyPath, or keyPath\subkey when a subkey is given, and stores the text under the empty
// value name. Without a text, creating the key is enough for success.
bool setClassesRootValue(std::u16string_view keyPath, std::optional<std::u16string_view> subkey,
                         std::optional<std::u16string_view> text) {
    std::u16string key(keyPath);
    if (subkey) key += u"\\" + std::u16string(*subkey);
    const auto hive = qor::reg::Hive::ClassesRoot;
    if (qor::reg::createKey(hive, key) != qor::reg::kErrorSuccess) return false;
    return !text || qor::reg::setString(hive, key, u"", *text) == qor::reg::kErrorSuccess;
}

qor::HRESULT registerServer() {
    // Every key is tried; one that cannot be written fails the registration, which would
    // otherwise leave the engine unreachable with nothing said.
    const std::u16string clsidKey = classKey();
    bool written = setClassesRootValue(clsidKey, std::nullopt, u"QorWork Sync Service");
    const std::u16string program = qor::programPathU16();
    if (program.empty()) return qor::SELFREG_E_CLASS;
    // &= on bools does not short-circuit, so the call is made even after an earlier key has
    // failed.
    written &= setClassesRootValue(clsidKey, u"LocalServer32", program);
    written &= setClassesRootValue(clsidKey, u"ProgID", kSyncServiceProgId);
    written &= setClassesRootValue(kSyncServiceProgId, u"CLSID", qor::guidToString(CLSID_SyncService));
    const qor::HRESULT typeLib = registerTypeLib();
    // A key that could not be written outranks the type library's result, which is returned only
    // when all keys were stored.
    return written ? typeLib : qor::REGDB_E_WRITEREGDB;
}

qor::HRESULT unregisterServer() {
    // Keys that are missing are no failure; keys the store cannot delete are.
    bool deleted = true;
    // Whole trees are deleted, so LocalServer32 and ProgID go with the class key. A failure on the
    // first key does not keep the second from being tried.
    for (const std::u16string& key : {classKey(), std::u16string(kSyncServiceProgId)}) {
        const int rc = qor::reg::deleteTree(qor::reg::Hive::ClassesRoot, key);
        deleted &= rc == qor::reg::kErrorSuccess || rc == qor::reg::kErrorFileNotFound;
    }
    const qor::HRESULT typeLib = unregisterTypeLib();
    return deleted ? typeLib : qor::REGDB_E_WRITEREGDB;
}

// Returns 1 when the runtime folder is refused or initialize fails, otherwise 0; nothing that
// happens in run() changes the code.
int runEngine(const SyncApplication::SyncThreadBody& syncThreadBody) {
    Logger::instance().setMode(Logger::kModeFile);
    SYNC_LOG_INFO("qor_work_sync started");
    // Named objects and the COM server's socket live in the runtime folder; one that is
    // refused leaves nothing to serve from.
    std::string runtimeFolder;
    if (const int rc = qor::namespaceFolder(runtimeFolder); rc != 0) {
        const std::string problem = qor::namespaceFolderProblem(rc);
        SYNC_LOG_ERROR("Cannot start: %s", problem.c_str());
        std::fprintf(stderr, "qorworksync: cannot start: %s\n", problem.c_str());
        return 1;
    }
    qor::NamedMutex instanceMutex;
    bool alreadyExisted = false;
    // Finding another instance counts as success: this process logs it and exits with 0.
    if (instanceMutex.create(kInstanceMutexName, &alreadyExisted) == 0 && alreadyExisted) {
        instanceMutex.close();
        SYNC_LOG_ERROR("Qor Work Sync已在运行");
        return 0;
    }
    auto app = std::make_unique<SyncApplication>();
    app->setSyncThreadBody(syncThreadBody);
    // run and shutdown are reached only after a successful initialize; the application object is
    // destroyed on both paths.
    const int result = app->initialize();
    if (result != kSyncOk) {
        SYNC_LOG_ERROR("Application initialization error: %s", errorMessageUtf8(result).c_str());
    } else {
        app->run();
        app->shutdown();
    }
    instanceMutex.close();
    app.reset();
    return result == kSyncOk ? 0 : 1;
}

namespace {

// Tells the person who ran a registration why it failed; the exit code.
int registrationFailed(const char* what, qor::HRESULT hr) {
    // Adds the registry store's own problem to the message when it has one; otherwise the HRESULT
    // stands alone.
    const int store = qor::reg::checkStore();
    const std::string why = store == qor::reg::kErrorSuccess ? std::string() : "; " + qor::reg::storeProblem(store);
    std::fprintf(stderr, "qorworksync: %s failed (0x%08" PRIX32 ")%s\n", what, static_cast<uint32_t>(hr), why.c_str());
    return 1;
}

}  // namespace

int engineMain(int argc, char** argv, const SyncApplication::SyncThreadBody& syncThreadBody) {
    std::string commandLine;
    // Joined with single blanks from argv[1] on, so the first argument decides the action.
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    qor::HRESULT hr = qor::S_OK;
    switch (parseCommandLine(commandLine)) {
    case EngineCommand::Register:
        hr = registerServer();
        // The store is closed whether or not registration succeeded, before any failure is
        // reported.
        qor::reg::closeStore();
        return FAILED(hr) ? registrationFailed("registration", hr) : 0;
    case EngineCommand::Unregister:
        hr = unregisterServer();
        qor::reg::closeStore();
        return FAILED(hr) ? registrationFailed("unregistration", hr) : 0;
    case EngineCommand::Run:
        return runEngine(syncThreadBody);
    }
    return 0;
}
