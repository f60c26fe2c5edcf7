// The engine program as its clients meet it: command line, registration, activation by
// ProgID, the ISyncService conversation across processes, single instance, and a killed
// engine replaced by a new activation.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/com/com.h"
#include "platform/com/wire.h"
#include "platform/folders/folders.h"
#include "platform/msgqueue/msgqueue.h"
#include "platform/registry/registry.h"
#include "platform/testing/damaged_database.h"
#include "platform/testing/eventually.h"
#include "platform/testing/program_run.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"
#include "qorworksync/engine/registration.h"
#include "qorworksync/engine/tests/recording_handler.h"
#include "qorworksync/include/qorworksync/errors.h"

// POSIX leaves this declaration to the program. Passing it on gives a started engine this test's
// environment, including the QOR_REGISTRY value by which processesOf recognises it.
extern char** environ;

namespace {

using qor::BStr;
using qor::ComPtr;
using qor::testing::eventually;
using qor::testing::processEnded;

// Falls back to the current folder when QOR_TEST_BIN is not set.
std::string binFolder() {
    const char* bin = std::getenv("QOR_TEST_BIN");
    return bin ? bin : ".";
}

std::string testsFolder() {
    std::string self = qor::programPath();
    // The folder of the running test program, where the bubble engine is expected as well.
    return self.substr(0, self.rfind('/'));
}

// Runs a program to its end; its exit status, or -1 when it did not exit normally. One
// that has not ended after 10 seconds (an engine left serving) is killed.
int runProgram(const std::string& path, const std::vector<std::string>& args) {
    // posix_spawn wants pointers to non-const characters but does not change the strings. They
    // belong to `path` and `args`, which outlive the call.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The argument list has to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // 2000 polls with 5 ms between them make up the 10 seconds.
    for (int i = 0; i < 2000; ++i) {
        // WNOHANG returns 0 while the program still runs. A program ended by a signal has no exit
        // status and gives -1, like one that could not be started.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::usleep(5000);
    }
    ::kill(pid, SIGKILL);
    // Collects the killed child, which would otherwise remain as a zombie.
    waitpid(pid, &status, 0);
    return -1;
}

// Runs a program to its end through the shell (`args` need no quoting); its exit status
// and what it wrote to either stream.
std::pair<int, std::string> runWithOutput(const std::string& path, const std::string& args) {
    std::string out;
    // The redirection sends both streams into the one pipe. Unlike runProgram this has no time
    // limit, so it suits commands that end by themselves.
    FILE* pipe = ::popen((path + " " + args + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, out};
    char buffer[4096];
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // The output was read to its end first, so the program cannot be stuck on a full pipe here.
    // The status has the form waitpid gives.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Processes running `program` with this test's registry store.
std::set<pid_t> processesOf(const std::string& programPath) {
    // /proc shows a program's resolved path, so a symbolic link in the given path has to be
    // resolved before comparing. The file must exist, or canonical throws.
    const std::string program = std::filesystem::canonical(programPath).string();
    // Engines of other tests running at the same time have another store and must be neither
    // counted nor killed. QOR_REGISTRY has to be set, as a null pointer cannot be appended to a
    // string.
    const std::string marker = std::string("QOR_REGISTRY=") + std::getenv("QOR_REGISTRY");
    std::set<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        // Entries that are not processes, such as "self", turn into 0 and are skipped.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0 || processEnded(pid)) continue;
        char exe[4096];
        const std::string base = "/proc/" + std::string(entry->d_name);
        const ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        // readlink adds no terminator, so the length it returned delimits the path. It fails for a
        // process that has just gone or may not be inspected; those are passed over.
        if (n <= 0 || std::string(exe, n) != program) continue;
        std::ifstream environ(base + "/environ");
        std::string var;
        // The variables in this file are separated by zero bytes instead of line ends.
        while (std::getline(environ, var, '\0')) {
            if (var == marker) pids.insert(pid);
        }
    }
    if (proc) ::closedir(proc);
    return pids;
}

// Gives each test a temporary environment and a COM apartment on the test's thread, and kills the
// engines that still run at its end.
class EngineProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qor::CoInitialize(nullptr), qor::S_OK); }
    void TearDown() override {
        // The services a test activated are local variables and already released here. The engines
        // are killed afterwards, while env_ and the registry setting that identifies them still
        // exist.
        qor::CoUninitialize();
        for (const std::string& program : {engine_, bubbleEngine_}) {
            for (pid_t pid : processesOf(program)) ::kill(pid, SIGKILL);
        }
    }

    // Goes from the ProgID to the class and then asks for a local server, which starts the
    // registered engine if none is serving. The result is null after a failure, so callers check
    // it before use.
    ComPtr<ISyncService> activate() {
        qor::CLSID clsid;
        EXPECT_EQ(qor::CLSIDFromProgID(kSyncServiceProgId, &clsid), qor::S_OK);
        EXPECT_EQ(clsid, CLSID_SyncService);
        ComPtr<ISyncService> service;
        EXPECT_EQ(qor::CoCreateInstance(clsid, nullptr, qor::CLSCTX_LOCAL_SERVER, IID_ISyncService,
                                        reinterpret_cast<void**>(service.put())),
                  qor::S_OK);
        return service;
    }

    // For getters expected to succeed; the text comes back as UTF-8 with its final line feed, if
    // it has one. A test of a refusal calls the method directly.
    static std::string get(ISyncService* service, qor::HRESULT (ISyncService::*method)(qor::BSTR*)) {
        BStr out;
        EXPECT_EQ((service->*method)(out.put()), qor::S_OK);
        return qor::u8(out.view());
    }
    // Hands the result back unchecked, so that a test can expect a refusal as well.
    static qor::HRESULT set(ISyncService* service, qor::HRESULT (ISyncService::*method)(qor::BSTR),
                            const std::string& json) {
        BStr in(qor::u16(json));
        return (service->*method)(in.get());
    }

    // Every engine log file of this test, one after the other.
    std::string engineLog() {
        std::string text;
        const std::string folder = env_.home() + "/.local/share/Marbrook/qor_work_sync/logs";
        // Throws when the folder does not exist, so an engine must have written a log before. The
        // files come in no fixed order, which is why callers search for a phrase and do not
        // compare the whole text.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream file(entry.path());
            text.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        return text;
    }

    // Records a failure unless exactly one engine of this test runs, but still returns one of
    // several, or 0 for none.
    pid_t onlyEngine(const std::string& program) {
        const auto pids = processesOf(program);
        EXPECT_EQ(pids.size(), 1u);
        return pids.empty() ? 0 : *pids.begin();
    }

    qor::testing::ScopedTestEnv env_;
    // The client's sink. A member, so that it outlives TearDown's CoUninitialize, which
    // drops the references an ended engine still held.
    RecordingHandler sink_;
    const std::string engine_ = binFolder() + "/qorworksync";
    const std::string bubbleEngine_ = testsFolder() + "/qorworksync_bubble_engine";
};

TEST(EngineCommandLineTest, SwitchesCountOnlyAtTheBeginning) {
    const std::pair<const char*, EngineCommand> cases[] = {
        {"", EngineCommand::Run},
        {"-Embedding", EngineCommand::Run},
        {"/Embedding", EngineCommand::Run},
        {"/RegServer", EngineCommand::Register},
        {"-RegServer", EngineCommand::Register},
        {"/RegServerAndMore", EngineCommand::Register},
        {"/UnregServer", EngineCommand::Unregister},
        {"-UnregServer now", EngineCommand::Unregister},
        {"x /RegServer", EngineCommand::Run},
        {"x -Embedding", EngineCommand::Run},
        {"/regserver", EngineCommand::Run},
        {"--RegServer", EngineCommand::Run},
    };
    // The switch has to start the line, with one "-" or "/" and the exact capitals. What follows
    // it is not looked at, so "/RegServerAndMore" registers, while "--RegServer" and "/regserver"
    // simply run the engine.
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(parseCommandLine(line), expected) << line;
    }
}

TEST_F(EngineProcessTest, RegistrationWritesTheClassKeysAndIsRepeatable) {
    const auto hive = qor::reg::Hive::ClassesRoot;
    const std::string classKey = "CLSID\\{EB31467F-03E5-4F2E-A0A4-CF8A6B8030D9}";
    // The second round registers over existing keys and must leave the same values.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(runProgram(engine_, {"/RegServer"}), 0);
        std::string text;
        ASSERT_EQ(qor::reg::getString(hive, classKey, "", &text), 0);
        EXPECT_EQ(text, "QorWork Sync Service");
        ASSERT_EQ(qor::reg::getString(hive, classKey + "\\LocalServer32", "", &text), 0);
        // The registered path is the resolved one, whatever path the engine was started by.
        EXPECT_EQ(text, std::filesystem::canonical(engine_).string());
        ASSERT_EQ(qor::reg::getString(hive, classKey + "\\ProgID", "", &text), 0);
        EXPECT_EQ(text, "QorWork.SyncService");
        ASSERT_EQ(qor::reg::getString(hive, "QorWork.SyncService\\CLSID", "", &text), 0);
        EXPECT_EQ(text, "{EB31467F-03E5-4F2E-A0A4-CF8A6B8030D9}");
        // The ProgID key itself carries no text; just its CLSID subkey does.
        EXPECT_NE(qor::reg::getString(hive, "QorWork.SyncService", "", &text), 0);
        qor::InterfaceDesc desc;
        ASSERT_EQ(qor::lookupInterface(IID_ISyncService, &desc), qor::S_OK);
        // The interface's own methods, from OnSessionChange to OnExit; QueryInterface is not among
        // them.
        EXPECT_EQ(desc.methods.size(), 13u);
        ASSERT_EQ(qor::lookupInterface(IID_ISyncNotifyHandler, &desc), qor::S_OK);
    }
    ASSERT_EQ(runProgram(engine_, {"-UnregServer"}), 0);
    EXPECT_NE(qor::reg::openKey(hive, classKey), 0);
    EXPECT_NE(qor::reg::openKey(hive, std::string("QorWork.SyncService")), 0);
    qor::InterfaceDesc desc;
    // Unregistering removes the interface's description along with the keys.
    EXPECT_NE(qor::lookupInterface(IID_ISyncService, &desc), qor::S_OK);
    // Nothing registered: still quiet.
    EXPECT_EQ(runProgram(engine_, {"-UnregServer"}), 0);
}

TEST_F(EngineProcessTest, RegistrationInADamagedStoreFailsAndSaysSo) {
    // Writing any value makes sure there is a store file to damage.
    ASSERT_EQ(qor::reg::setString(qor::reg::Hive::CurrentUser, std::string("Software\\Kept"), "v", "x"), 0);
    // This process must let go of the store before the file is copied and overwritten underneath
    // it.
    qor::reg::closeStore();
    const std::string store = qor::reg::storePath();
    const std::string sound = qor::testing::readWhole(store);
    for (const auto& damage : qor::testing::kDatabaseDamage) {
        SCOPED_TRACE(damage.name);
        // Each kind of damage starts from the intact bytes, so they do not add up.
        qor::testing::writeWhole(store, sound);
        damage.apply(store);
        for (const char* command : {"/RegServer", "-UnregServer"}) {
            const auto [code, out] = runWithOutput(engine_, command);
            EXPECT_NE(code, 0) << command;
            EXPECT_NE(out.find("the registry store " + store + " is damaged"), std::string::npos) << command << out;
        }
    }
    // A sound store again: registration works and says nothing.
    std::filesystem::remove(store);
    // The damaged file was deleted, so this registration starts without a store and has to make
    // one.
    const auto [code, out] = runWithOutput(engine_, "/RegServer");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "");
}

TEST_F(EngineProcessTest, RefusedRuntimeFolderIsNamedAndFailsTheStart) {
    ASSERT_EQ(runProgram(engine_, {"/RegServer"}), 0);
    const std::string folder = env_.root() + "/run/qorwork";
    // The folder is made beforehand, so that the engine meets an existing one and has to judge it.
    std::filesystem::create_directories(folder);
    struct Case {
        const char* what;
        void (*make)(const std::string& folder);
        const char* problem;
        void (*undo)(const std::string& folder);
    };
    // Each row spoils the folder in one way, names the words expected in the log, and puts the
    // folder back so that the next row shows its own problem alone. The lambdas capture nothing,
    // which lets them become plain function pointers.
    const Case cases[] = {
        {"open to others", [](const std::string& f) { ::chmod(f.c_str(), 0755); }, " has mode 0755",
         [](const std::string& f) { ::chmod(f.c_str(), 0700); }},
        {"another user's", [](const std::string& f) { (void)::chown(f.c_str(), 12345, 12345); },
         " belongs to user 12345", [](const std::string& f) { (void)::chown(f.c_str(), 0, 0); }},
        {"a symbolic link", [](const std::string& f) {
             // The folder behind the link is the acceptable one from before, so the link itself
             // must be the reason for the refusal.
             std::filesystem::rename(f, f + ".real");
             std::filesystem::create_directory_symlink(f + ".real", f);
         }, " is a symbolic link", [](const std::string& f) {
             // Removes the link and leaves the folder it points to.
             std::filesystem::remove(f);
             std::filesystem::rename(f + ".real", f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's" && ::geteuid() != 0) continue;  // needs root
        c.make(folder);
        EXPECT_NE(runProgram(engine_, {"-Embedding"}), 0);
        const std::string log = engineLog();
        EXPECT_NE(log.find("the runtime folder " + folder + c.problem), std::string::npos) << log;
        c.undo(folder);
        // Without this the next case would search the messages of this one as well.
        std::filesystem::remove_all(env_.home() + "/.local/share/Marbrook/qor_work_sync/logs");
    }
}

TEST_F(EngineProcessTest, ClientConversationAcrossProcesses) {
    ASSERT_EQ(runProgram(engine_, {"/RegServer"}), 0);
    ComPtr<ISyncService> service = activate();
    ASSERT_TRUE(service);
    const pid_t first = onlyEngine(engine_);

    // A second engine of the same user ends at once and leaves the first serving.
    EXPECT_EQ(runProgram(engine_, {}), 0);
    // The second engine is gone and the first still has the same process id.
    EXPECT_EQ(processesOf(engine_), std::set<pid_t>{first});
    EXPECT_NE(engineLog().find("Qor Work Sync已在运行"), std::string::npos);

    const std::string home = env_.home();
    // A session whose user the engine cannot learn (no server here): its profile never
    // loads, so a getter answers the engine's error and no text rather than other values.
    EXPECT_EQ(set(service.get(), &ISyncService::OnSessionChange, "{\"sid\": \"abc\"}"), qor::S_OK);
    BStr unknown;
    EXPECT_EQ(service->GetSyncGroups(unknown.put()), qorsync::kSyncNetworkError);
    EXPECT_TRUE(unknown.isNull());
    // Without a session the engine answers what it holds.
    EXPECT_EQ(set(service.get(), &ISyncService::OnSessionChange, "{\"sid\": \"\"}"), qor::S_OK);
    // The group number must be an integer. That nothing was added shows further down, where the
    // list holds just group 5.
    EXPECT_EQ(set(service.get(), &ISyncService::AddSyncGroup, "{\"groupid\": \"junk\"}"),
              qorsync::kSyncInvalidArguments);
    // No folder has been set yet, so the path is the default one in the home folder.
    EXPECT_EQ(get(service.get(), &ISyncService::GetSyncLocation),
              "{\"default\":true,\"err\":0,\"path\":\"" + home + "/同步目录\"}\n");
    EXPECT_EQ(set(service.get(), &ISyncService::SetSyncLocation,
                  "{\"path\": \"" + env_.tmp() + "/data/\"}"),
              qor::S_OK);
    // The request was ".../data/": its trailing separator is dropped and the default folder name
    // added. A location that was set reports "default" as false.
    EXPECT_EQ(get(service.get(), &ISyncService::GetSyncLocation),
              "{\"default\":false,\"err\":0,\"path\":\"" + env_.tmp() + "/data/同步目录\"}\n");
    EXPECT_EQ(set(service.get(), &ISyncService::AddSyncGroup, "{\"groupid\": 12}"), qor::S_OK);
    EXPECT_EQ(set(service.get(), &ISyncService::AddSyncGroup, "{\"groupid\": 5}"), qor::S_OK);
    EXPECT_EQ(set(service.get(), &ISyncService::RemoveSyncGroup, "{\"groupid\": 12}"), qor::S_OK);
    // 12 and 5 were added and 12 was taken out again, which leaves 5.
    EXPECT_EQ(get(service.get(), &ISyncService::GetSyncGroups), "{\"err\":0,\"groupids\":[5]}\n");
    // This reply is a fixed text with a space after the colon and no line feed, unlike the JSON
    // replies above.
    EXPECT_EQ(get(service.get(), &ISyncService::GetSync), "{\"sync\": true}");
    EXPECT_EQ(set(service.get(), &ISyncService::SetSync, "{\"sync\": false}"), qor::S_OK);
    EXPECT_EQ(get(service.get(), &ISyncService::GetSync), "{\"sync\": false}");
    EXPECT_EQ(service->IsAlive(), qor::S_OK);

    EXPECT_EQ(service->SetNotifyHandler(&sink_), qor::S_OK);
    // The engine keeps the handler for later calls, so at least one reference is still held after
    // the call has returned.
    EXPECT_GE(sink_.refs.load(), 1u);
    uint32_t state = 0;
    BStr outside(u"/elsewhere");
    EXPECT_EQ(service->GetSyncState(outside.get(), &state), qor::S_OK);
    // The answer for a path outside the data root.
    EXPECT_EQ(state, 100u);
    // Filled beforehand, so that the null expected after the call cannot simply be the initial
    // value.
    BStr history(u"not null");
    BStr file(qor::u16(env_.tmp() + "/data/同步目录/g/a.txt"));
    EXPECT_EQ(service->GetFileHistory(file.get(), history.put()), qor::S_OK);
    EXPECT_TRUE(history.isNull());
    EXPECT_EQ(service->SetNotifyHandler(nullptr), qor::S_OK);
    // Clearing the handler must give back each reference to the sink, in the engine's process as
    // well, by the time the call returns.
    EXPECT_EQ(sink_.refs.load(), 0u);

    // OnExit ends the engine; the next activation starts a new one.
    EXPECT_EQ(service->OnExit(), qor::S_OK);
    // OnExit answers before the process has ended, so the end has to be waited for.
    ASSERT_TRUE(eventually([&] { return processEnded(first); }, std::chrono::seconds(10)));
    // An old pointer stays tied to the engine that ended; it reports the loss and does not start
    // another. That takes a new activation.
    EXPECT_EQ(service->IsAlive(), qor::RPC_E_DISCONNECTED);
    service = activate();
    ASSERT_TRUE(service);
    const pid_t second = onlyEngine(engine_);
    EXPECT_NE(second, first);
    // Settings of a user not yet known lived in memory only.
    EXPECT_EQ(get(service.get(), &ISyncService::GetSyncGroups), "{\"err\":0,\"groupids\":[]}\n");

    // A killed engine fails the ping; activating again brings a fresh one.
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    // kill only sends the signal. Until the process has really ended, IsAlive might still be
    // answered.
    ASSERT_TRUE(eventually([&] { return processEnded(second); }, std::chrono::seconds(10)));
    EXPECT_EQ(service->IsAlive(), qor::RPC_E_DISCONNECTED);
    service = activate();
    ASSERT_TRUE(service);
    EXPECT_EQ(service->IsAlive(), qor::S_OK);
    EXPECT_NE(onlyEngine(engine_), second);
}

TEST_F(EngineProcessTest, EngineWhoseClassIsServedElsewhereLogsAndEnds) {
    auto* factory = new ClassFactory;
    // The factory is created without a reference, so the test takes the first one before
    // registering it and gives it back at the end.
    factory->AddRef();
    uint32_t cookie = 0;
    // The test process now serves the class itself, so the engine finds it taken when it tries to
    // register.
    ASSERT_EQ(qor::CoRegisterClassObject(CLSID_SyncService, factory, qor::CLSCTX_LOCAL_SERVER,
                                         qor::REGCLS_MULTIPLEUSE, &cookie),
              qor::S_OK);
    EXPECT_EQ(runProgram(engine_, {"-Embedding"}), 1);
    const std::string log = engineLog();
    EXPECT_NE(log.find("Application initialization error: Failed to start COM server"),
              std::string::npos);
    // The start failed before there was an application to shut down, so no shutdown may be logged.
    EXPECT_EQ(log.find("SyncApplication shutdown"), std::string::npos);
    EXPECT_EQ(qor::CoRevokeClassObject(cookie), qor::S_OK);
    factory->Release();
}

// A client speaking the wire protocol itself, so it can queue requests without waiting
// for their replies.
class RawClient {
public:
    // Connects to the socket the engine listens on, which is named after the class in the
    // namespace folder. After any failure fd_ is -1 and connected() is false.
    explicit RawClient(const qor::CLSID& clsid) {
        std::string folder;
        if (qor::namespaceFolder(folder) != 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts a path that is too long and still terminates it, so it cannot run over the
        // fixed array.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/com-%s.sock", folder.c_str(),
                      qor::guidToString8(clsid).c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    bool closed() const { return closed_; }
    // Just stores the bytes; pump sends them. This is how thousands of calls can be on their way
    // before one reply is read.
    void queue(const std::string& frame) { out_ += frame; }
    // Sent bytes stay in out_, and sent_ marks how far sending has come.
    bool sendingDone() const { return sent_ == out_.size(); }

    // Sends what it can of the queued bytes and reads what arrived, waiting up to 100 ms
    // for either; false once the peer has closed the connection.
    bool pump(std::vector<std::string>* frames) {
        // Room for writing is asked for only while something is left to send. A socket can nearly
        // always be written to, so poll would otherwise return at once and the caller would spin.
        pollfd p{fd_, static_cast<short>(POLLIN | (sendingDone() ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, 100) < 0) return !closed_;
        if (!sendingDone()) {
            // If the engine has closed the connection, MSG_NOSIGNAL turns the signal that would
            // end the test program into an ordinary error. A short send is normal; the rest
            // follows with the next pump.
            const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent_ += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) closed_ = true;
        }
        uint8_t buffer[64 * 1024];
        // Reads until nothing more is waiting. A result of 0 means that the engine closed the
        // connection.
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (n <= 0) {
                closed_ = true;
                break;
            }
            splitter_.append(buffer, static_cast<size_t>(n));
        }
        // One read may end in the middle of a frame or bring several. The splitter keeps an
        // incomplete rest for the next call, and whole frames are delivered even when the
        // connection has just closed.
        std::string frame;
        while (splitter_.next(&frame) == qor::wire::FrameSplitter::Result::Frame) frames->push_back(frame);
        return !closed_;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string out_;
    size_t sent_ = 0;
    qor::wire::FrameSplitter splitter_;
};

TEST_F(EngineProcessTest, CallsNestedWhileTheEngineWaitsOnItsClientAreBoundedNotStacked) {
    ASSERT_EQ(runProgram(engine_, {"/RegServer"}), 0);
    ComPtr<ISyncService> service = activate();
    ASSERT_TRUE(service);
    const pid_t engine = onlyEngine(engine_);
    RawClient raw(CLSID_SyncService);
    ASSERT_TRUE(raw.connected());

    using Frame = qor::wire::FrameType;
    // Asks for a SyncService under call number 1. The reply repeats that number, followed by the
    // result, a reference tag and the number of the new object, which the calls below address.
    qor::wire::Writer create(Frame::Create);
    create.u64(1);
    create.guid(IID_ISyncService);
    raw.queue(create.frame());
    uint64_t object = 0;
    std::vector<std::string> frames;
    // 100 turns of up to 100 ms each bound the wait to about 10 seconds.
    for (int turn = 0; turn < 100 && object == 0 && raw.pump(&frames); ++turn) {
        for (const std::string& f : frames) {
            qor::wire::Reader r(reinterpret_cast<const uint8_t*>(f.data()), f.size());
            uint8_t type = 0, tag = 0;
            uint64_t callId = 0;
            uint32_t hr = 1;
            // The fields are read in the order they lie in the frame, and the chain stops at the
            // first that is missing or does not match, so a different frame is ignored.
            if (r.u8(&type) && type == uint8_t(Frame::Reply) && r.u64(&callId) && callId == 1 && r.u32(&hr) &&
                hr == 0 && r.u8(&tag) && tag == uint8_t(qor::wire::RefTag::SenderObject)) {
                ASSERT_TRUE(r.u64(&object));
            }
        }
        frames.clear();
    }
    ASSERT_NE(object, 0u);

    // Each call hands the engine an object of ours as a bare IUnknown; the engine asks it
    // for ISyncNotifyHandler, and while it waits for that answer it serves the next call.
    // The answers come only once every call is on its way.
    constexpr uint32_t kSetNotifyHandler = 9;
    constexpr uint64_t kCalls = 12000;
    for (uint64_t i = 0; i < kCalls; ++i) {
        qor::wire::Writer call(Frame::Call);
        // Call numbers run from 100 to 12099 and cannot be confused with the 1 used above.
        call.u64(100 + i);
        call.u64(object);
        // Methods are numbered from 0 in the order of the interface; SetNotifyHandler is the
        // tenth.
        call.u32(kSetNotifyHandler);
        call.u8(uint8_t(qor::wire::RefTag::SenderObject));
        // Each call offers an object with a number of its own, from 1 to 12000, so the engine has
        // to ask about each one it serves.
        call.u64(1 + i);
        call.guid(qor::IID_IUnknown);
        raw.queue(call.frame());
    }
    // Counts the replies by result code.
    std::map<uint32_t, uint64_t> results;
    uint64_t answered = 0;
    std::vector<uint64_t> queries;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (answered < kCalls && std::chrono::steady_clock::now() < bound && raw.pump(&frames)) {
        for (const std::string& f : frames) {
            qor::wire::Reader r(reinterpret_cast<const uint8_t*>(f.data()), f.size());
            uint8_t type = 0;
            uint64_t callId = 0;
            uint32_t hr = 0;
            if (!r.u8(&type) || !r.u64(&callId)) continue;
            // A reply to one of the calls above. The frames of the other kind handled here are the
            // engine's own questions, whose numbers it chose itself.
            if (type == uint8_t(Frame::Reply) && callId >= 100 && r.u32(&hr)) {
                ++results[hr];
                ++answered;
            } else if (type == uint8_t(Frame::QueryInterface)) {
                // Kept for later: the answer has to repeat the engine's call number.
                queries.push_back(callId);
            }
        }
        frames.clear();
        // Answering earlier would let the engine finish waiting calls as it goes. Held back until
        // all 12000 are sent, the answers leave it to stack the calls or to refuse them.
        if (!raw.sendingDone()) continue;
        for (uint64_t callId : queries) {
            qor::wire::Writer reply(Frame::Reply);
            reply.u64(callId);
            // The refusal carries a null reference where a granted interface would have its
            // object.
            reply.u32(static_cast<uint32_t>(qor::E_NOINTERFACE));
            reply.u8(uint8_t(qor::wire::RefTag::Null));
            raw.queue(reply.frame());
        }
        queries.clear();
    }
    EXPECT_FALSE(raw.closed());
    EXPECT_EQ(answered, kCalls);
    // Some were served (and failed on our refusal of the interface), the rest refused busy.
    EXPECT_GT(results[static_cast<uint32_t>(qor::E_NOINTERFACE)], 0u);
    // Refusals must occur: without them the engine would have nested all the calls, each waiting
    // inside the one before.
    EXPECT_GT(results[static_cast<uint32_t>(qor::RPC_E_CALL_REJECTED)], 0u);
    // The two results together account for each call, so none failed in a third way.
    EXPECT_EQ(results[static_cast<uint32_t>(qor::E_NOINTERFACE)] +
                  results[static_cast<uint32_t>(qor::RPC_E_CALL_REJECTED)],
              kCalls);
    // The first client's connection still works, and the process is the one from the beginning, so
    // the flood neither blocked nor replaced the engine.
    EXPECT_EQ(service->IsAlive(), qor::S_OK);
    EXPECT_EQ(onlyEngine(engine_), engine);
}

TEST_F(EngineProcessTest, BubblesReachTheClientsSink) {
    ASSERT_EQ(runProgram(bubbleEngine_, {"/RegServer"}), 0);
    ComPtr<ISyncService> service = activate();
    ASSERT_TRUE(service);
    ASSERT_EQ(service->SetNotifyHandler(&sink_), qor::S_OK);
    ASSERT_EQ(set(service.get(), &ISyncService::OnSessionChange, "{\"sid\": \"abc\"}"), qor::S_OK);

    // The sink's calls arrive through this thread's message loop.
    qor::MessageQueue& queue = qor::MessageQueue::current();
    // Up to 600 waits of 50 ms, about 30 seconds, ending early once both messages are there.
    for (int turn = 0; turn < 600 && sink_.messages.size() < 2; ++turn) {
        qor::Message msg;
        // The sink runs inside this call. A thread that merely slept here would not receive a
        // message.
        if (queue.wait(std::chrono::milliseconds(50)) && queue.peek(msg) && msg.work) msg.work();
    }
    const std::string title = "\"title\":\"Qor 云文档\"}\n";
    // Exactly two messages, the start before the finish, each one a line of JSON.
    EXPECT_EQ(sink_.messages, (std::vector<std::string>{"{\"message\":\"正在同步文件\"," + title,
                                                       "{\"message\":\"所有文件同步完毕\"," + title}));
    const pid_t engine = onlyEngine(bubbleEngine_);
    EXPECT_EQ(service->OnExit(), qor::S_OK);
    // The engine's sync thread is in an hour-long wait by now, so a prompt end shows that OnExit
    // interrupts it.
    EXPECT_TRUE(eventually([&] { return processEnded(engine); }, std::chrono::seconds(10)));
}

}  // namespace
