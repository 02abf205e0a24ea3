// run_thread - a filtering run in this process: the thread-mode launch, the run's login,
// RuvProc's work.
//
// Apart from the launcher (run_launch.cpp) because it draws the whole run with it: the POP3
// client, the filtering run, the challenge mails and their sender (TLS), the passcode picture
// (FreeType, fontconfig). RuvProc and the test programs link it; in a mail program's process
// the layered provider loads it on first need from libRuvRun.so (engine/run/library/).
#include "engine/run/run_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/run/filtering_run.h"
#include "engine/run/run_handover.h"
#include "engine/run/run_pop3.h"
#include "platform/event.h"
#include "platform/log.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "ruvlogs/ruvlogs.h"

using namespace ruvutils;

namespace engine {

namespace {

// How long a process that is ending waits for its run threads. Every server exchange of a
// run has its own time-out, so a run ends; this only bounds a run that goes on and on.
constexpr std::chrono::minutes kExitWaitForRuns{5};

struct RunState {
    std::mutex lock; // guards everything below
    MailboxProcessor processor;
    int runThreads = 0;
    std::condition_variable threadsDone;
};

RunState& state() {
    static RunState* s = new RunState; // never destroyed: runs may end during exit
    return *s;
}

// Set in RuvProc only, whose process ends with its one run.
bool runIsTheProcess = false;

MailboxProcessor currentProcessor() {
    std::lock_guard<std::mutex> g(state().lock);
    if (state().processor)
        return state().processor;
    return [](RunRecord& run, SocketHandle server) {
        FilteringRunOptions options;
        options.processEndsAfter = runIsTheProcess;
        return processMailbox(run, server, options);
    };
}

// A mail program that closes its connection and ends at once (fetchmail, a script) would
// cut its run thread off part-way, and the run would go on using static objects that the
// exit is destroying (a crash). So the process waits for its runs when it ends: the thread
// that started a run waits when it ends or calls exit (its thread_local objects are
// destroyed first thing in exit, before any handler registered at exit, among them those
// of static objects the run itself created); a process ended by another thread waits in
// a handler registered at exit, which runs before the static objects made before it.
void waitForRunThreadsAtExit() noexcept {
    if (!waitForRunThreads(kExitWaitForRuns))
        logWrite("Filtering run still busy at exit; the process ends without it\n");
}

struct RunsOutliveThisThread {
    ~RunsOutliveThisThread() { waitForRunThreadsAtExit(); }
};

void runThreadStarted() {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(waitForRunThreadsAtExit); });
    thread_local RunsOutliveThisThread starter;
    (void)starter;
    std::lock_guard<std::mutex> g(state().lock);
    ++state().runThreads;
}

void runThreadEnded() {
    std::lock_guard<std::mutex> g(state().lock);
    if (--state().runThreads == 0)
        state().threadsDone.notify_all();
}

// A connection closed when its owner goes.
class RunConnection {
public:
    ~RunConnection() { close(); }
    bool open(uint32_t ip, uint16_t port) { return openConnection(s_, ip, port) == 0; }
    SocketHandle get() const { return s_; }
    void close() {
        if (s_ != kInvalidSocket)
            closeConnection(std::exchange(s_, kInvalidSocket));
    }

private:
    SocketHandle s_ = kInvalidSocket;
};

} // namespace

int launchFilteringRun(SENTRELCONTEXT& session) {
    return launchFilteringRunWith(session, startSessionThread);
}

int RunLaunchingOutward::launchFilteringRun(SENTRELCONTEXT& session) {
    return engine::launchFilteringRun(session);
}

MailboxProcessor setMailboxProcessor(MailboxProcessor processor) {
    std::lock_guard<std::mutex> g(state().lock);
    std::swap(state().processor, processor);
    return processor;
}

bool waitForRunThreads(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(state().lock);
    return state().threadsDone.wait_for(g, timeout, [] { return state().runThreads == 0; });
}

// --- The thread --------------------------------------------------------------------------------

int startSessionThread(SENTRELCONTEXT& session) {
    std::unique_ptr<RunRecord> copy(makeRunRecord(session));
    if (!copy) {
        session.releaseProxySession();
        logWrite("Failed creating proxy class\n");
        return 0;
    }
    std::optional<platform::Event> event = createProxyEvent(session.account);
    if (event)
        copy->proxyEvent = platform::Event::openNamed(proxyEventName(session.account));
    if (!event || !copy->proxyEvent) {
        session.releaseProxySession();
        logWrite("Sentrel Event failed creation\n");
        return 0;
    }
    session.releaseProxySession();
    runThreadStarted();
    try {
        std::thread(sessionThreadMain, copy.get()).detach();
        (void)copy.release(); // the thread owns it now
    } catch (const std::system_error&) {
        runThreadEnded();
        logWrite("Sentrel Thread failed creation\n");
        return 0;
    }
    logWrite("Sentrel Thread created\n");
    return waitForProxy(*event);
}

void sessionThreadMain(RunRecord* record) {
    std::unique_ptr<RunRecord> run(record);
    struct Ended {
        ~Ended() { runThreadEnded(); }
    } ended;
    if (!run)
        return;
    run->account.pop3Password = run->password;
    if (!run->lockThreadSession() || !run->lockProxySession()) {
        signalProxy(*run);
        run->releaseThreadSession();
        run->releaseProxySession();
        logWrite("Failed Locking Threads proxy\n");
        return;
    }
    runMailSession(*run);
}

// --- The run from its connection on ------------------------------------------------------------

int runMailSession(RunRecord& run) {
    platform::addSecret(run.password);
    auto releaseBoth = [&run] {
        run.releaseThreadSession();
        run.releaseProxySession();
    };
    // The account's files are read while the connection is made and logs in.
    if (!run.preload)
        run.preload = std::make_shared<RunPreload>(run.account);
    RunConnection server;
    if (!server.open(serverIp(run), serverPort(run))) {
        logWrite("Failed connecting to POP3 server for account %s\n",
                 shownName(run.account.accountName).c_str());
        releaseBoth();
        return 1;
    }
    std::string greeting;
    if (readGreeting(server.get(), greeting) != kPopOk) {
        server.close();
        releaseBoth();
        logWrite("Failed receiving POP3 server introduction\n");
        signalProxy(run);
        return 1;
    }
    logWrite("POP3 Proxy Session established\n");

    if (popUser(server.get(), view(run.userName)) != kPopOk) {
        server.close();
        releaseBoth();
        signalProxy(run);
        return 1;
    }
    // The mail program's next session may now log in locally (proxy mutex busy, thread
    // mutex free); the closing call may return.
    run.releaseThreadSession();
    signalProxy(run);

    // A captured AUTH line is not replayed: the mail program's login reached the server as
    // USER and PASS (the session answers AUTH itself), and a SASL command between USER and
    // PASS makes the server take PASS as a SASL answer and refuse the login.
    if (popPass(server.get(), run.password) != kPopOk) {
        logWrite("POP3 server refused the stored login for account %s\n",
                 shownName(run.account.accountName).c_str());
        server.close();
        run.releaseProxySession();
        return 1;
    }

    const int processed = currentProcessor()(run, server.get());
    if (!run.ended)
        popQuit(run, server.get());
    run.releaseProxySession();
    server.close();
    return processed == 1 ? 0 : 1;
}

// --- RuvProc -----------------------------------------------------------------------------------

int ruvProcMain(int argc, char** argv) {
    logInit();
    // The password comes next: no core file and no other process may ever read it here.
    if (!platform::keepMemoryPrivate()) {
        logWrite("RuvProc: its memory could not be kept private (%s); no run\n",
                 std::strerror(errno));
        return 2;
    }
    if (argc != 5) {
        logWrite("RuvProc: usage: RuvProc USER SERVER-IPV4 PORT ACCOUNT\n");
        return 2;
    }
    std::optional<platform::Event> event =
        platform::Event::adoptInherited(kRunEventFd, platform::Event::Reset::Manual);
    std::optional<platform::NamedMutex> threadMutex =
        platform::NamedMutex::adoptInherited(kRunThreadMutexFds, kRunThreadMutexFds + 1);
    std::optional<platform::NamedMutex> proxyMutex =
        platform::NamedMutex::adoptInherited(kRunProxyMutexFds, kRunProxyMutexFds + 1);
    std::optional<std::string> secrets = platform::readInheritedSecret(kRunSecretFd);
    platform::SecretString password;
    platform::SecretString authLine;
    if (!secrets || !decodeRunSecrets(*secrets, password, authLine)) {
        if (secrets)
            ::explicit_bzero(secrets->data(), secrets->size());
        logWrite("RuvProc: no login handed over\n");
        return 2;
    }
    ::explicit_bzero(secrets->data(), secrets->size());
    platform::addSecret(password);
    if (!event || !threadMutex || !proxyMutex) {
        logWrite("RuvProc: inherited handles missing\n");
        return 2;
    }
    // The launcher took both for this run: taking them here only confirms it.
    if (threadMutex->wait(0) != platform::NamedMutex::WaitResult::Acquired ||
        proxyMutex->wait(0) != platform::NamedMutex::WaitResult::Acquired) {
        event->set();
        logWrite("Failed Locking Threads proxy\n");
        return 1;
    }

    const cistring user = toCi(argv[1]);
    in_addr ip{};
    const std::string_view portText(argv[3]);
    unsigned port = 0;
    bool portOk = !portText.empty() && portText.size() <= 5;
    for (char c : portText)
        portOk = portOk && c >= '0' && c <= '9';
    if (portOk)
        port = static_cast<unsigned>(std::stoul(std::string(portText)));
    if (::inet_pton(AF_INET, argv[2], &ip) != 1 || !portOk || port == 0 || port > 65535 ||
        user.empty()) {
        logWrite("RuvProc: bad server address or user\n");
        return 2;
    }

    EmailAccountSet accounts;
    EmailAccount* account = nullptr;
    if (loadAccountSet(accounts) == 1) {
        account = accounts.findByAccountName(toCi(argv[4]));
        if (!account || account->pop3Account != user)
            account = accounts.findByNameAndIP(user, ip.s_addr);
    }
    if (!account) {
        logWrite("RuvProc: no account for user %s\n", shownName(user).c_str());
        return 1;
    }

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr = ip;
    server.sin_port = htons(static_cast<uint16_t>(port));
    std::unique_ptr<RunRecord> run(new (std::nothrow) RunRecord(static_cast<int>(port), server));
    if (!run) {
        logWrite("Failed creating proxy class\n");
        return 1;
    }
    run->account = *account;
    run->userName = user;
    run->authSeen = authLine.empty() ? 0 : 1;
    run->password = std::move(password);
    run->authLine = std::move(authLine);
    run->account.pop3Password = run->password;
    run->programType = 0;
    run->threadMutex = std::move(threadMutex);
    run->threadHeld = 1;
    run->proxyMutex = std::move(proxyMutex);
    run->proxyHeld = 1;
    run->proxyEvent = std::move(event);
    runIsTheProcess = true;
    return runMailSession(*run);
}

} // namespace engine
