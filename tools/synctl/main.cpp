// synctl: drives the sync engine from a terminal the way the desktop client does:
// activates "QorWork.SyncService" (starting the engine when it does not run), calls one
// ISyncService method and prints the engine's JSON reply.
//
//   synctl session SID          OnSessionChange {"sid": SID}
//   synctl logout               OnSessionChange {"sid": ""}
//   synctl get-location         GetSyncLocation
//   synctl set-location PATH    SetSyncLocation {"path": PATH}
//   synctl groups               GetSyncGroups
//   synctl add-group ID         AddSyncGroup {"groupid": ID}
//   synctl remove-group ID      RemoveSyncGroup {"groupid": ID}
//   synctl get-sync             GetSync
//   synctl set-sync 0|1         SetSync {"sync": false|true}
//   synctl state PATH           GetSyncState, printed as {"state": N}
//   synctl history PATH         GetFileHistory (the text, or null)
//   synctl alive                IsAlive
//   synctl watch                registers a sink and prints every bubble until the engine ends
//   synctl exit                 OnExit
//   synctl call METHOD [JSON]   any method taking a JSON text, with the text as given
//
// Exit codes: 0 success, 1 the call failed, 2 usage, 3 the engine cannot be reached (the
// message says why: a damaged registry store, a refused runtime folder, no registration).

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "platform/com/bstr.h"
#include "platform/com/com.h"
#include "platform/folders/folders.h"
#include "platform/msgqueue/msgqueue.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "qorworksync/engine/isync_service.h"

namespace {

using qor::BStr;
using qor::HRESULT;

constexpr auto kPingInterval = std::chrono::seconds(15);

int usage() {
    std::fprintf(stderr,
                 "usage: synctl session SID | logout | get-location | set-location PATH | groups |\n"
                 "              add-group ID | remove-group ID | get-sync | set-sync 0|1 |\n"
                 "              state PATH | history PATH | alive | watch | exit |\n"
                 "              call METHOD [JSON]\n");
    return 2;
}

std::string jsonText(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, value);
}

std::string member(const char* name, const Json::Value& value) {
    Json::Value object(Json::objectValue);
    object[name] = value;
    return jsonText(object);
}

int failed(const char* method, HRESULT hr) {
    std::fprintf(stderr, "synctl: %s failed: 0x%08" PRIX32 "\n", method, static_cast<uint32_t>(hr));
    return 1;
}

// Prints bubbles as the engine shows them.
class PrintingSink final : public ISyncNotifyHandler {
public:
    HRESULT QueryInterface(const qor::IID& iid, void** out) override {
        if (iid == qor::IID_IUnknown || iid == IID_ISyncNotifyHandler) {
            AddRef();
            *out = static_cast<ISyncNotifyHandler*>(this);
            return qor::S_OK;
        }
        *out = nullptr;
        return qor::E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }  // lives for the whole run
    HRESULT ShowMessage(qor::BSTR json) override {
        std::fputs(qor::u8(qor::bstrView(json)).c_str(), stdout);
        std::fflush(stdout);
        return qor::S_OK;
    }
};

int watch(ISyncService* service) {
    PrintingSink sink;
    if (const HRESULT hr = service->SetNotifyHandler(&sink); FAILED(hr)) {
        return failed("SetNotifyHandler", hr);
    }
    qor::MessageQueue& queue = qor::MessageQueue::current();
    for (;;) {
        const auto deadline = qor::clock().steadyNow() + kPingInterval;
        while (qor::clock().steadyNow() < deadline) {
            qor::Message msg;
            if (queue.wait(deadline - qor::clock().steadyNow()) && queue.peek(msg) && msg.work) {
                msg.work();
            }
        }
        if (const HRESULT hr = service->IsAlive(); FAILED(hr)) {
            std::fprintf(stderr, "synctl: the sync engine has ended (0x%08" PRIX32 ")\n",
                         static_cast<uint32_t>(hr));
            return 1;
        }
    }
}

using Setter = HRESULT (ISyncService::*)(qor::BSTR);
using Getter = HRESULT (ISyncService::*)(qor::BSTR*);

const std::map<std::string, Setter> kSetters = {
    {"OnSessionChange", &ISyncService::OnSessionChange},
    {"SetSyncLocation", &ISyncService::SetSyncLocation},
    {"AddSyncGroup", &ISyncService::AddSyncGroup},
    {"RemoveSyncGroup", &ISyncService::RemoveSyncGroup},
    {"SetSync", &ISyncService::SetSync},
};
const std::map<std::string, Getter> kGetters = {
    {"GetSyncLocation", &ISyncService::GetSyncLocation},
    {"GetSyncGroups", &ISyncService::GetSyncGroups},
    {"GetSync", &ISyncService::GetSync},
};

int callSetter(ISyncService* service, const char* name, Setter method, const std::string& json) {
    BStr text(qor::u16(json));
    // The engine refuses a request with its own (positive) result code.
    const HRESULT hr = (service->*method)(text.get());
    return hr != qor::S_OK ? failed(name, hr) : 0;
}

int callGetter(ISyncService* service, const char* name, Getter method) {
    BStr reply;
    const HRESULT hr = (service->*method)(reply.put());
    if (hr != qor::S_OK) return failed(name, hr);
    const std::string text = reply.isNull() ? "null" : qor::u8(reply.view());
    std::fputs(text.c_str(), stdout);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
    return 0;
}

int64_t parseId(const std::string& text, bool* ok) {
    char* end = nullptr;
    errno = 0;
    const long long id = std::strtoll(text.c_str(), &end, 10);
    *ok = !text.empty() && *end == '\0' && errno == 0;
    return id;
}

using Action = std::function<int(ISyncService*)>;

// The call a command line asks for; empty when the command or its arguments are not
// valid, so that a mistyped command does not start the engine.
Action parseCommand(const std::string& command, const std::vector<std::string>& args) {
    auto setter = [](const char* method, const std::string& json) -> Action {
        return [=](ISyncService* service) {
            return callSetter(service, method, kSetters.at(method), json);
        };
    };
    auto getter = [](const char* method) -> Action {
        return [=](ISyncService* service) {
            return callGetter(service, method, kGetters.at(method));
        };
    };

    if (command == "session" && args.size() == 1) return setter("OnSessionChange", member("sid", args[0]));
    if (command == "logout" && args.empty()) return setter("OnSessionChange", member("sid", ""));
    if (command == "get-location" && args.empty()) return getter("GetSyncLocation");
    if (command == "set-location" && args.size() == 1) {
        return setter("SetSyncLocation", member("path", args[0]));
    }
    if (command == "groups" && args.empty()) return getter("GetSyncGroups");
    if ((command == "add-group" || command == "remove-group") && args.size() == 1) {
        bool ok = false;
        const int64_t id = parseId(args[0], &ok);
        if (!ok) return {};
        return setter(command == "add-group" ? "AddSyncGroup" : "RemoveSyncGroup",
                      member("groupid", Json::Int64(id)));
    }
    if (command == "get-sync" && args.empty()) return getter("GetSync");
    if (command == "set-sync" && args.size() == 1 && (args[0] == "0" || args[0] == "1")) {
        return setter("SetSync", member("sync", args[0] == "1"));
    }
    if (command == "state" && args.size() == 1) {
        return [path = args[0]](ISyncService* service) {
            BStr text(qor::u16(path));
            uint32_t state = 0;
            const HRESULT hr = service->GetSyncState(text.get(), &state);
            if (FAILED(hr)) return failed("GetSyncState", hr);
            std::printf("%s\n", member("state", state).c_str());
            return 0;
        };
    }
    if (command == "history" && args.size() == 1) {
        return [path = args[0]](ISyncService* service) {
            BStr text(qor::u16(path));
            BStr reply;
            const HRESULT hr = service->GetFileHistory(text.get(), reply.put());
            if (FAILED(hr)) return failed("GetFileHistory", hr);
            std::printf("%s\n", reply.isNull() ? "null" : qor::u8(reply.view()).c_str());
            return 0;
        };
    }
    if (command == "alive" && args.empty()) {
        return [](ISyncService* service) {
            const HRESULT hr = service->IsAlive();
            return FAILED(hr) ? failed("IsAlive", hr) : 0;
        };
    }
    if (command == "watch" && args.empty()) return watch;
    if (command == "exit" && args.empty()) {
        return [](ISyncService* service) {
            const HRESULT hr = service->OnExit();
            return FAILED(hr) ? failed("OnExit", hr) : 0;
        };
    }
    if (command == "call" && (args.size() == 1 || args.size() == 2)) {
        if (kSetters.count(args[0])) {
            return setter(kSetters.find(args[0])->first.c_str(), args.size() == 2 ? args[1] : "");
        }
        if (kGetters.count(args[0]) && args.size() == 1) {
            return getter(kGetters.find(args[0])->first.c_str());
        }
    }
    return {};
}

// What keeps the engine out of reach, most basic first: a damaged registry store, a
// refused runtime folder (both also fail any registration), or no registration.
std::string whyUnreachable(HRESULT hr) {
    if (const int store = qor::reg::checkStore(); store != qor::reg::kErrorSuccess) {
        return qor::reg::storeProblem(store);
    }
    std::string folder;
    if (const int rc = qor::namespaceFolder(folder); rc != 0) return qor::namespaceFolderProblem(rc);
    if (hr == qor::CO_E_CLASSSTRING || hr == qor::REGDB_E_CLASSNOTREG) {
        return "it is not registered; register it with \"qorworksync /RegServer\"";
    }
    return "it did not start or answer; see its log, and register it again with \"qorworksync /RegServer\" "
           "if it moved";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    const Action action = parseCommand(command, args);
    if (!action) return usage();
    if (FAILED(qor::CoInitialize(nullptr))) {
        std::fprintf(stderr, "synctl: cannot start COM\n");
        return 3;
    }
    int code = 0;
    {
        qor::CLSID clsid;
        qor::ComPtr<ISyncService> service;
        HRESULT hr = qor::CLSIDFromProgID(kSyncServiceProgId, &clsid);
        if (SUCCEEDED(hr)) {
            hr = qor::CoCreateInstance(clsid, nullptr, qor::CLSCTX_LOCAL_SERVER, IID_ISyncService,
                                       reinterpret_cast<void**>(service.put()));
        }
        if (FAILED(hr)) {
            std::fprintf(stderr, "synctl: cannot reach the sync engine (0x%08" PRIX32 "): %s\n",
                         static_cast<uint32_t>(hr), whyUnreachable(hr).c_str());
            code = 3;
        } else {
            code = action(service.get());
        }
    }
    qor::CoUninitialize();
    return code;
}
