// Cross-process tests of the runtime against the com_test_server program.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/com/com.h"
#include "platform/com/tests/test_service.h"
#include "platform/com/wire.h"
#include "platform/folders/folders.h"
#include "platform/msgqueue/msgqueue.h"
#include "platform/registry/registry.h"
#include "platform/testing/eventually.h"
#include "platform/testing/program_run.h"
#include "platform/testing/test_env.h"
#include "platform/text/text.h"

namespace qor::comtest {
namespace {

using qor::testing::eventually;
using qor::testing::processEnded;

std::string testBin() {
    const char* bin = std::getenv("QOR_TEST_BIN");
    return bin ? bin : ".";
}

// Records the texts it is notified with; optionally calls the service back from
// inside Notify.
class Recorder final : public ITestCallback {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_ITestCallback) {
            AddRef();
            *out = static_cast<ITestCallback*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override {
        const uint32_t left = --refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT Notify(BSTR text) override {
        texts.emplace_back(bstrView(text));
        if (nested) nestedResult = nested->IsAlive();
        return S_OK;
    }

    std::atomic<uint32_t> refs{1};
    std::vector<std::u16string> texts;
    ITestService* nested = nullptr;
    HRESULT nestedResult = E_FAIL;
};

class ComTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(registerTypeLib(testTypeLib()), S_OK);
        ASSERT_EQ(registerLocalServer(CLSID_TestServer, u"Test service", u16(testBin() + "/com_test_server")), S_OK);
        ASSERT_EQ(registerProgId(kTestProgId, CLSID_TestServer), S_OK);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }

    void TearDown() override {
        services_.clear();
        CoUninitialize();
        for (int32_t pid : pids_) {
            if (!processEnded(pid)) ::kill(pid, SIGKILL);
        }
    }

    // Activates by ProgID and remembers the server's pid for clean-up.
    ComPtr<ITestService> activate() {
        CLSID clsid;
        EXPECT_EQ(CLSIDFromProgID(kTestProgId, &clsid), S_OK);
        ComPtr<ITestService> service;
        const HRESULT hr =
            CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService, reinterpret_cast<void**>(service.put()));
        EXPECT_EQ(hr, S_OK);
        if (service) pids_.insert(pidOf(service.get()));
        return service;
    }

    static int32_t pidOf(ITestService* service) {
        int32_t pid = 0;
        BStr line;
        EXPECT_EQ(service->GetProcessInfo(&pid, line.put()), S_OK);
        return pid;
    }

    qor::testing::ScopedTestEnv env_;
    std::set<int32_t> pids_;
    std::vector<ComPtr<ITestService>> services_;
};

TEST_F(ComTest, ActivationByProgIdStartsTheServerWithEmbedding) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    int32_t pid = 0;
    BStr line;
    ASSERT_EQ(service->GetProcessInfo(&pid, line.put()), S_OK);
    EXPECT_NE(pid, ::getpid());
    EXPECT_EQ(line.view(), u16(testBin() + "/com_test_server -Embedding"));
    // A second activation reaches the running server.
    ComPtr<ITestService> second = activate();
    ASSERT_TRUE(second);
    EXPECT_EQ(pidOf(second.get()), pid);
}

// The server outlives the client: it must not keep the client's descriptors open nor
// start with the client's ignored signals.
TEST_F(ComTest, StartedServerInheritsNoDescriptorsAndNoIgnoredSignals) {
    int inheritable[2];
    ASSERT_EQ(::pipe(inheritable), 0);  // no O_CLOEXEC
    struct sigaction ignore{}, saved{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &saved), 0);
    ComPtr<ITestService> service = activate();
    ::sigaction(SIGUSR1, &saved, nullptr);
    ASSERT_TRUE(service);
    const std::string proc = "/proc/" + std::to_string(pidOf(service.get()));

    struct stat pipeStat;
    ASSERT_EQ(::fstat(inheritable[0], &pipeStat), 0);
    const std::string pipeName = "pipe:[" + std::to_string(pipeStat.st_ino) + "]";
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
        EXPECT_NE(std::filesystem::read_symlink(fd.path(), error).string(), pipeName) << fd.path();
    }
    ASSERT_FALSE(error);
    ::close(inheritable[0]);
    ::close(inheritable[1]);

    std::ifstream status(proc + "/status");
    std::string line;
    unsigned long long ignored = ~0ull;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    EXPECT_EQ(ignored & (1ull << (SIGUSR1 - 1)), 0u);
}

TEST_F(ComTest, TextCrossesWithLengthNullnessAndEmbeddedNuls) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    const std::u16string big(100000, u'x');
    const std::u16string cases[] = {u"", u"hello", std::u16string(u"a\0b", 3), u"\U0001F600 同步目录", big};
    for (const std::u16string& text : cases) {
        BStr in(text), out;
        ASSERT_EQ(service->Echo(in.get(), out.put()), S_OK);
        ASSERT_FALSE(out.isNull());
        EXPECT_EQ(out.view(), text);
    }
    BStr out(u"stale");
    ASSERT_EQ(service->Echo(nullptr, out.put()), S_OK);
    EXPECT_TRUE(out.isNull());
    // Text beyond the frame bound is refused before it is sent; the connection stays.
    BStr huge(std::u16string(wire::kMaxFrameBytes / 2, u'y'));
    EXPECT_EQ(service->Echo(huge.get(), out.put()), E_INVALIDARG);
    EXPECT_EQ(service->IsAlive(), S_OK);
}

TEST_F(ComTest, IntegersCrossBothWays) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    struct Case {
        int32_t a, b, sum;
    } const sums[] = {{1, 2, 3}, {-5, 3, -2}, {INT32_MAX, 0, INT32_MAX}, {INT32_MIN, -1, INT32_MAX}};
    for (const Case& c : sums) {
        int32_t sum = 0;
        ASSERT_EQ(service->Add(c.a, c.b, &sum), S_OK);
        EXPECT_EQ(sum, c.sum) << c.a << " + " << c.b;
    }
    for (int64_t value : {int64_t{0}, int64_t{0x100000001}, int64_t{-0x300000000}}) {
        int64_t twice = 0;
        ASSERT_EQ(service->Twice(value, &twice), S_OK);
        EXPECT_EQ(twice, value * 2);
    }
}

TEST_F(ComTest, ServerResultsAndNullOutPointers) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    for (HRESULT hr : {S_OK, S_FALSE, E_ACCESSDENIED, E_FAIL}) EXPECT_EQ(service->Fail(hr), hr);
    EXPECT_EQ(service->Add(1, 2, nullptr), E_POINTER);
    EXPECT_EQ(service->IsAlive(), S_OK);  // the connection survived
}

TEST_F(ComTest, CallbackRunsDuringTheCallAndMayCallBackIn) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    ComPtr<Recorder> holder = ComPtr<Recorder>::adopt(new Recorder);
    Recorder& recorder = *holder.get();
    recorder.nested = service.get();
    ASSERT_EQ(service->SetCallback(holder.get()), S_OK);
    EXPECT_EQ(recorder.refs.load(), 2u);  // ours and one for the server's proxy
    BStr text(u"now");
    ASSERT_EQ(service->CallBackNow(text.get()), S_OK);
    ASSERT_EQ(recorder.texts, std::vector<std::u16string>{u"now"});
    EXPECT_EQ(recorder.nestedResult, S_OK);
    // Clearing the server's reference releases ours.
    ASSERT_EQ(service->SetCallback(nullptr), S_OK);
    EXPECT_EQ(recorder.refs.load(), 1u);
}

TEST_F(ComTest, LaterCallbackIsDispatchedThroughTheNotifyDescriptor) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    ComPtr<Recorder> holder = ComPtr<Recorder>::adopt(new Recorder);
    Recorder& recorder = *holder.get();
    ASSERT_EQ(service->SetCallback(holder.get()), S_OK);
    const int fd = apartmentNotifyFd();
    ASSERT_GE(fd, 0);
    BStr text(u"later");
    ASSERT_EQ(service->CallBackLater(text.get()), S_OK);
    for (int i = 0; i < 100 && recorder.texts.empty(); ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) dispatchApartmentCalls();
    }
    EXPECT_EQ(recorder.texts, std::vector<std::u16string>{u"later"});
    ASSERT_EQ(service->SetCallback(nullptr), S_OK);
}

// The thread's message loop reads the connections it serves while it is idle: the first
// callback comes through the runtime's I/O thread, the next straight from the connection.
TEST_F(ComTest, CallbacksReachAnIdleMessageLoop) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    ComPtr<Recorder> holder = ComPtr<Recorder>::adopt(new Recorder);
    Recorder& recorder = *holder.get();
    ASSERT_EQ(service->SetCallback(holder.get()), S_OK);
    MessageQueue& queue = MessageQueue::current();
    const std::vector<std::u16string> texts{u"first", u"second", u"third"};
    for (size_t n = 0; n < texts.size(); ++n) {
        BStr text(texts[n]);
        ASSERT_EQ(service->CallBackLater(text.get()), S_OK);
        for (int i = 0; i < 100 && recorder.texts.size() <= n; ++i) {
            if (!queue.wait(std::chrono::milliseconds(100))) continue;
            Message msg;
            while (queue.peek(msg)) {
                if (msg.work) msg.work();
            }
        }
    }
    EXPECT_EQ(recorder.texts, texts);
    ASSERT_EQ(service->SetCallback(nullptr), S_OK);
}

// Threads calling one proxy at once share its connection: whichever waits reads the
// replies of all.
TEST_F(ComTest, OneProxyCalledFromSeveralThreadsAtOnce) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    constexpr int kThreads = 4;
    constexpr int kCalls = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            EXPECT_EQ(CoInitialize(nullptr), S_OK);
            for (int i = 0; i < kCalls; ++i) {
                int32_t sum = 0;
                if (service->Add(t * 1000, i, &sum) != S_OK || sum != t * 1000 + i) ++wrong;
                BStr copy;
                const std::u16string text = u"t" + std::u16string(1, static_cast<char16_t>(u'0' + t));
                BStr in(text);
                if (service->Echo(in.get(), copy.put()) != S_OK || bstrView(copy.get()) != text) ++wrong;
            }
            CoUninitialize();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ComTest, LastProxyReleaseReleasesTheRemoteObject) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    ComPtr<ITestService> sibling;
    ASSERT_EQ(service->CreateSibling(sibling.put()), S_OK);
    ASSERT_TRUE(sibling);
    int32_t count = 0;
    ASSERT_EQ(sibling->LiveObjects(&count), S_OK);
    EXPECT_EQ(count, 2);
    // Local reference counting: AddRef/Release pairs do not reach the server.
    sibling->AddRef();
    sibling->Release();
    ComPtr<IUnknown> identity;
    ASSERT_EQ(sibling->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(identity.put())), S_OK);
    identity.reset();
    ComPtr<ITestCallback> wrong;
    EXPECT_EQ(sibling->QueryInterface(IID_ITestCallback, reinterpret_cast<void**>(wrong.put())), E_NOINTERFACE);
    sibling.reset();
    ASSERT_EQ(service->LiveObjects(&count), S_OK);
    EXPECT_EQ(count, 1);
}

TEST_F(ComTest, KilledServerGivesDisconnectedAndANewActivationStartsAnother) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    const int32_t first = pidOf(service.get());
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_EQ(service->IsAlive(), RPC_E_DISCONNECTED);
    BStr out;
    EXPECT_EQ(service->Echo(nullptr, out.put()), RPC_E_DISCONNECTED);
    ASSERT_TRUE(eventually([&] { return processEnded(first); }, std::chrono::seconds(10)));
    ComPtr<ITestService> again = activate();
    ASSERT_TRUE(again);
    EXPECT_NE(pidOf(again.get()), first);
    EXPECT_EQ(again->IsAlive(), S_OK);
}

TEST_F(ComTest, ConcurrentActivationsShareOneServer) {
    constexpr int kClients = 4;
    std::vector<int32_t> pids(kClients, 0);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            EXPECT_EQ(CoInitialize(nullptr), S_OK);
            ++ready;
            while (ready.load() < kClients) std::this_thread::yield();
            ComPtr<ITestService> service;
            if (SUCCEEDED(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService,
                                           reinterpret_cast<void**>(service.put())))) {
                pids[i] = pidOf(service.get());
            }
            // Keep the server alive until every client has asked (a failed one too).
            ++ready;
            while (ready.load() < 2 * kClients) std::this_thread::yield();
            service.reset();
            CoUninitialize();
        });
    }
    for (auto& t : threads) t.join();
    pids_.insert(pids.begin(), pids.end());
    for (int32_t pid : pids) {
        EXPECT_NE(pid, 0);
        EXPECT_EQ(pid, pids[0]);
    }
}

TEST_F(ComTest, UnregisteredInterfaceCannotBeMarshalled) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    ASSERT_EQ(reg::deleteTree(reg::Hive::ClassesRoot, u"Interface\\" + guidToString(IID_ITestCallback)), 0);
    ComPtr<Recorder> holder = ComPtr<Recorder>::adopt(new Recorder);
    Recorder& recorder = *holder.get();
    EXPECT_EQ(service->SetCallback(holder.get()), E_NOINTERFACE);
    EXPECT_EQ(recorder.refs.load(), 1u);
    EXPECT_EQ(service->CallBackNow(nullptr), S_FALSE);  // the server never got it

    ASSERT_EQ(unregisterTypeLib(LIBID_TestLib, 1, 0), S_OK);
    ComPtr<ITestService> other;
    EXPECT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService,
                               reinterpret_cast<void**>(other.put())),
              E_NOINTERFACE);
    EXPECT_FALSE(other);
}

TEST_F(ComTest, ActivationFailures) {
    ASSERT_EQ(registerLocalServer(CLSID_TestInproc, u"Missing", u16(env_.root() + "/no-such-program")), S_OK);
    struct Case {
        CLSID clsid;
        uint32_t context;
        HRESULT expected;
    } const cases[] = {
        {CLSID_TestInproc, CLSCTX_LOCAL_SERVER, CO_E_SERVER_EXEC_FAILURE},
        {CLSID_TestInproc, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {LIBID_TestLib, CLSCTX_ALL, REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        void* out = this;
        EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, IID_ITestService, &out), c.expected);
        EXPECT_EQ(out, nullptr);
    }
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"QorTest.Missing", &clsid), CO_E_CLASSSTRING);
    HRESULT unInitialized = S_OK;
    std::thread([&] {
        void* out = nullptr;
        unInitialized = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService, &out);
    }).join();
    EXPECT_EQ(unInitialized, CO_E_NOTINITIALIZED);
}

std::string serverSocketPath(const CLSID& clsid = CLSID_TestServer) {
    std::string folder;
    EXPECT_EQ(namespaceFolder(folder), 0);
    return folder + "/com-" + guidToString8(clsid) + ".sock";
}

// Speaks to the class object's socket directly.
int connectRaw(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closes the connection (rather than answering) within the bound.
bool closedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 10000) != 1) return false;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Reads one frame (type byte and body) within the bound; false when the peer closed.
bool readFrame(int fd, std::string* frame) {
    uint8_t length[4];
    size_t got = 0;
    while (got < sizeof length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        const ssize_t n = ::recv(fd, length + got, sizeof length - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    frame->resize(length[0] | (length[1] << 8) | (length[2] << 16) | (uint32_t{length[3]} << 24));
    return ::recv(fd, frame->data(), frame->size(), MSG_WAITALL) == static_cast<ssize_t>(frame->size());
}

// The HRESULT of a reply frame to `callId`, or E_UNEXPECTED for anything else.
HRESULT replyResult(const std::string& frame, uint64_t callId) {
    wire::Reader r(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    uint8_t type = 0;
    uint64_t id = 0;
    uint32_t hr = 0;
    if (!r.u8(&type) || type != static_cast<uint8_t>(wire::FrameType::Reply) || !r.u64(&id) || id != callId ||
        !r.u32(&hr)) {
        return E_UNEXPECTED;
    }
    return static_cast<HRESULT>(hr);
}

TEST_F(ComTest, ThreadLeavingItsApartmentKeepsOtherThreadsConnections) {
    auto* factory = new TestFactory;
    uint32_t cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestInproc, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    factory->Release();
    const int notify = apartmentNotifyFd();
    const int fd = connectRaw(serverSocketPath(CLSID_TestInproc));
    ASSERT_GE(fd, 0);
    // A request for an unknown object is answered at once: the connection is then
    // accepted, and serves nothing yet.
    wire::Writer query(wire::FrameType::QueryInterface);
    query.u64(1);
    query.u64(99);
    query.guid(IID_IUnknown);
    ASSERT_EQ(::send(fd, query.frame().data(), query.frame().size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(query.frame().size()));
    std::string frame;
    ASSERT_TRUE(readFrame(fd, &frame));
    EXPECT_EQ(replyResult(frame, 1), RPC_E_DISCONNECTED);

    std::thread([] {
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        CoUninitialize();
    }).join();

    wire::Writer create(wire::FrameType::Create);
    create.u64(2);
    create.guid(IID_ITestService);
    ASSERT_EQ(::send(fd, create.frame().data(), create.frame().size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(create.frame().size()));
    for (int i = 0; i < 100; ++i) {
        pollfd p[2] = {{fd, POLLIN, 0}, {notify, POLLIN, 0}};
        ASSERT_GE(::poll(p, 2, 100), 0);
        if (p[0].revents) break;
        if (p[1].revents) dispatchApartmentCalls();
    }
    ASSERT_TRUE(readFrame(fd, &frame));
    EXPECT_EQ(replyResult(frame, 2), S_OK);
    ::close(fd);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(ComTest, ClassObjectThatAcceptsNothingFailsActivationInTime) {
    // A listener whose queue of connections is full and never drained.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", serverSocketPath(CLSID_TestInproc).c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    const int queued = connectRaw(address.sun_path);
    ASSERT_GE(queued, 0);
    setCallTimeout(std::chrono::milliseconds(50));
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestInproc, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService, &out),
              REGDB_E_CLASSNOTREG);
    setCallTimeout(std::chrono::seconds(30));
    ::close(queued);
    ::close(listener);
}

TEST_F(ComTest, MalformedFramesCloseOnlyThatConnection) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    const std::string oversized("\xFF\xFF\xFF\xFF", 4);
    const std::string emptyFrame("\0\0\0\0", 4);
    const std::string unknownType("\x09\0\0\0\x7F\1\0\0\0\0\0\0\0", 13);
    const std::string shortCreate("\x03\0\0\0\x01\1\0", 7);
    for (const std::string& bytes : {oversized, emptyFrame, unknownType, shortCreate}) {
        const int fd = connectRaw(serverSocketPath());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
    }
    EXPECT_EQ(service->IsAlive(), S_OK);
}

TEST_F(ComTest, PeerOfAnotherUserIsRefused) {
    for (uint32_t uid : {static_cast<uint32_t>(::geteuid()) + 1, 0u, 65534u}) {
        EXPECT_EQ(peerUserAllowed(uid), uid == ::geteuid()) << uid;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    const std::string socketPath = serverSocketPath();
    const std::string folder = socketPath.substr(0, socketPath.rfind('/'));
    // Let another user reach the socket at all, so that only the peer check can refuse.
    ASSERT_EQ(::chmod(env_.root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((env_.root() + "/run").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    wire::Writer create(wire::FrameType::Create);
    create.u64(1);
    create.guid(IID_ITestService);
    const std::string frame = create.frame();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = connectRaw(socketPath);
        if (fd < 0) ::_exit(3);
        (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        ::_exit(closedByPeer(fd) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(service->IsAlive(), S_OK);
}

TEST_F(ComTest, InProcessServerLibrary) {
    const std::string library = testBin() + "/libcom_test_inproc.so";
    ASSERT_EQ(registerServerLibrary(library), S_OK);
    ComPtr<ITestService> service;
    ASSERT_EQ(CoCreateInstance(CLSID_TestInproc, nullptr, CLSCTX_INPROC_SERVER, IID_ITestService,
                               reinterpret_cast<void**>(service.put())),
              S_OK);
    int32_t pid = 0;
    BStr line;
    ASSERT_EQ(service->GetProcessInfo(&pid, line.put()), S_OK);
    EXPECT_EQ(pid, ::getpid());
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestInproc, service.get(), CLSCTX_INPROC_SERVER, IID_ITestService, &out),
              CLASS_E_NOAGGREGATION);
    service.reset();
    CoFreeUnusedLibraries();
    ASSERT_EQ(unregisterServerLibrary(library), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_TestInproc, nullptr, CLSCTX_INPROC_SERVER, IID_ITestService, &out),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(registerServerLibrary(env_.root() + "/missing.so"), CO_E_DLLNOTFOUND);
}

TEST_F(ComTest, ClassObjectRegisteredInThisProcess) {
    auto* factory = new TestFactory;
    uint32_t cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestInproc, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    uint32_t second = 0;
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestInproc, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &second),
              CO_E_OBJISREG);
    ComPtr<ITestService> service;
    ASSERT_EQ(CoCreateInstance(CLSID_TestInproc, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService,
                               reinterpret_cast<void**>(service.put())),
              S_OK);
    EXPECT_EQ(pidOf(service.get()), ::getpid());
    EXPECT_EQ(factory->lockCount.load(), 0);  // never locked by the runtime
    factory->Release();
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
}

TEST_F(ComTest, MultithreadedCallerGetsCallbacksOnTheRuntimeThread) {
    ComPtr<Recorder> holder = ComPtr<Recorder>::adopt(new Recorder);
    Recorder& recorder = *holder.get();
    HRESULT results[4] = {E_FAIL, E_FAIL, E_FAIL, E_FAIL};
    std::thread([&] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
        EXPECT_EQ(apartmentNotifyFd(), -1);
        ComPtr<ITestService> service;
        results[0] = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService,
                                      reinterpret_cast<void**>(service.put()));
        if (service) {
            pids_.insert(pidOf(service.get()));
            results[1] = service->SetCallback(holder.get());
            BStr text(u"mta");
            results[2] = service->CallBackNow(text.get());
            results[3] = service->SetCallback(nullptr);
        }
        service.reset();
        CoUninitialize();
    }).join();
    for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(recorder.texts, std::vector<std::u16string>{u"mta"});
}

TEST_F(ComTest, SilentServerTimesOutAndTheLateReplyIsDropped) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    const int32_t pid = pidOf(service.get());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    {
        FakeClock fake;  // timed waits pass at once
        ScopedClock scoped(fake);
        EXPECT_EQ(service->IsAlive(), RPC_E_TIMEOUT);
    }
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    int32_t sum = 0;
    EXPECT_EQ(service->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
}

// A wait hook stands in for the blocking wait: it runs while the call waits (the server is
// stopped until the hook lets it go on), may make calls of its own that get their own
// replies, and is always woken by the descriptor, never by running out of time.
TEST_F(ComTest, WaitHookRunsDuringACallAndNestedCallsGetTheirOwnReplies) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    const int32_t pid = pidOf(service.get());
    int hookCalls = 0;
    int hookTimeouts = 0;
    HRESULT nested = E_FAIL;
    int32_t sum = 0;
    ASSERT_EQ(setCallWaitHook([&](int wakeFd, Duration timeout) {
                  if (++hookCalls == 1) {
                      ::kill(pid, SIGCONT);
                      nested = service->Add(2, 3, &sum);
                  }
                  pollfd p{wakeFd, POLLIN, 0};
                  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
                  if (::poll(&p, 1, static_cast<int>(ms) + 1) == 0) ++hookTimeouts;
              }),
              S_OK);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    BStr text(u"outer");
    BStr copy;
    EXPECT_EQ(service->Echo(text.get(), copy.put()), S_OK);
    EXPECT_EQ(copy.view(), u"outer");
    EXPECT_EQ(nested, S_OK);
    EXPECT_EQ(sum, 5);
    EXPECT_GE(hookCalls, 1);
    EXPECT_EQ(hookTimeouts, 0);
    ASSERT_EQ(setCallWaitHook({}), S_OK);
}

TEST_F(ComTest, WaitHookKeepsTimeOutsAndCallbacks) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    int hookCalls = 0;
    ASSERT_EQ(setCallWaitHook([&](int wakeFd, Duration timeout) {
                  ++hookCalls;
                  pollfd p{wakeFd, POLLIN, 0};
                  ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
              }),
              S_OK);
    ComPtr<Recorder> holder = ComPtr<Recorder>::adopt(new Recorder);
    Recorder& recorder = *holder.get();
    recorder.nested = service.get();
    ASSERT_EQ(service->SetCallback(holder.get()), S_OK);
    BStr text(u"now");
    ASSERT_EQ(service->CallBackNow(text.get()), S_OK);
    EXPECT_EQ(recorder.texts, std::vector<std::u16string>{u"now"});
    EXPECT_EQ(recorder.nestedResult, S_OK);
    ASSERT_EQ(service->SetCallback(nullptr), S_OK);

    const int32_t pid = pidOf(service.get());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    setCallTimeout(std::chrono::milliseconds(200));
    hookCalls = 0;
    EXPECT_EQ(service->IsAlive(), RPC_E_TIMEOUT);
    setCallTimeout(std::chrono::seconds(30));
    EXPECT_GE(hookCalls, 1);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_EQ(service->IsAlive(), S_OK);

    std::thread([] {
        EXPECT_EQ(setCallWaitHook([](int, Duration) {}), CO_E_NOTINITIALIZED);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(setCallWaitHook([](int, Duration) {}), RPC_E_CHANGED_MODE);
        CoUninitialize();
    }).join();
}

TEST_F(ComTest, ServerThatNeverRegistersFailsActivationInTime) {
    const std::string pidFile = env_.root() + "/idle.pid";
    ::setenv("QOR_TEST_SERVER_IDLE", pidFile.c_str(), 1);
    HRESULT hr = S_OK;
    {
        FakeClock fake;
        ScopedClock scoped(fake);
        void* out = nullptr;
        hr = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService, &out);
    }
    ::unsetenv("QOR_TEST_SERVER_IDLE");
    EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
    int32_t pid = 0;
    for (int i = 0; i < 2000 && !(std::ifstream(pidFile) >> pid); ++i) ::usleep(5000);
    ASSERT_GT(pid, 0);
    pids_.insert(pid);
}

TEST_F(ComTest, ServerThatEndsWithoutRegisteringFailsActivationAtOnce) {
    // The server ends at once and, as under an init that does not reap, stays a zombie:
    // this process adopts it and reaps it only at the end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_EQ(registerLocalServer(CLSID_TestInproc, u"Ends at once", u"/bin/true"), S_OK);
    setActivationTimeout(std::chrono::hours(1));
    FakeClock fake;
    ScopedClock scoped(fake);
    const SteadyTime start = fake.steadyNow();
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestInproc, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestService, &out),
              CO_E_SERVER_EXEC_FAILURE);
    EXPECT_LT(fake.steadyNow() - start, std::chrono::hours(1));
    setActivationTimeout(std::chrono::seconds(30));
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

TEST_F(ComTest, ClientThatEndsReleasesItsServerObjects) {
    ComPtr<ITestService> service = activate();
    ASSERT_TRUE(service);
    const std::string program = testBin() + "/com_test_server";
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "exits holding the service in a global");
        int toChild[2], fromChild[2];
        ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
        const pid_t client = ::fork();
        if (client == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::execl(program.c_str(), program.c_str(), "--client", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        char ready[6] = {};
        ASSERT_EQ(::read(fromChild[0], ready, 6), 6);
        int32_t count = 0;
        ASSERT_EQ(service->LiveObjects(&count), S_OK);
        EXPECT_EQ(count, 2);
        if (killed) ::kill(client, SIGKILL);
        ::close(toChild[1]);  // end of input: the client returns from main
        int status = 0;
        ASSERT_EQ(::waitpid(client, &status, 0), client);
        ::close(fromChild[0]);
        if (!killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // The server notices the released object or closed connection on its own.
        for (int i = 0; i < 2000 && count != 1; ++i) {
            ::usleep(5000);
            ASSERT_EQ(service->LiveObjects(&count), S_OK);
        }
        EXPECT_EQ(count, 1);
    }
}

TEST(Apartment, MembershipCountsAndModes) {
    qor::testing::ScopedTestEnv env;
    std::thread([] {
        void* out = nullptr;
        EXPECT_EQ(apartmentNotifyFd(), -1);
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        const int fd = apartmentNotifyFd();
        EXPECT_GE(fd, 0);
        EXPECT_EQ(apartmentNotifyFd(), fd);
        EXPECT_EQ(dispatchApartmentCalls(), 0);
        CoUninitialize();
        // Still inside: one CoInitialize is left to undo.
        EXPECT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_INPROC_SERVER, IID_ITestService, &out),
                  REGDB_E_CLASSNOTREG);
        CoUninitialize();
        EXPECT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_INPROC_SERVER, IID_ITestService, &out),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // a fresh start may change mode
        CoUninitialize();
    }).join();
}

}  // namespace
}  // namespace qor::comtest
