// run_launch - the filtering-run launch: the choice, the hand-over, the run's login, RuvProc.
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
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/run/filtering_run.h"
#include "engine/run/pop3_client.h"
#include "platform/event.h"
#include "platform/log.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/settings_catalog.h"

namespace engine {

namespace {

// Longest AUTH line handed to RuvProc: the password and it fit one pipe write together.
constexpr size_t kMaxPassedAuthLine = 3000;
// RuvProc runs below normal priority, as the run thread's work is background work.
constexpr int kRunProcessNice = 5;
// How long a process that is ending waits for its run threads. Every server exchange of a
// run has its own time-out, so a run ends; this only bounds a run that goes on and on.
constexpr std::chrono::minutes kExitWaitForRuns{5};

struct LaunchState {
    std::mutex lock; // guards everything below
    MailboxProcessor processor;
    int runThreads = 0;
    std::condition_variable threadsDone;
};

LaunchState& state() {
    static LaunchState* s = new LaunchState; // never destroyed: runs may end during exit
    return *s;
}

MailboxProcessor currentProcessor() {
    std::lock_guard<std::mutex> g(state().lock);
    if (state().processor)
        return state().processor;
    return [](SENTRELCONTEXT& run, SocketHandle server) { return processMailbox(run, server); };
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

using platform::shown;

// The account's proxy event, created unsignalled. An event of that name that is still
// open somewhere (a run that signalled after its closing call gave up) is reset: its
// signal belonged to that earlier hand-over.
std::optional<platform::Event> createProxyEvent(const EmailAccount& account) {
    const std::string name = proxyEventName(account);
    if (name.empty())
        return std::nullopt;
    bool existed = false;
    std::optional<platform::Event> event =
        platform::Event::createNamed(name, platform::Event::Reset::Manual, false, &existed);
    if (event && existed)
        event->reset();
    return event;
}

// Step 5 and 6 of both launchers: the wait for the run, then the outcome.
int waitForProxy(platform::Event& event) {
    const auto wait = timings().proxyWait;
    const platform::Event::WaitResult r = event.wait(static_cast<int>(wait.count()));
    event.reset();
    switch (r) {
    case platform::Event::WaitResult::Signalled:
        logWrite("Sentrel Proxy has control\n");
        return 1;
    case platform::Event::WaitResult::TimedOut:
        logWrite("Sentrel Proxy does not have control\n");
        return 0;
    case platform::Event::WaitResult::Failed:
        break;
    }
    logWrite("Sentrel Proxy wait failed\n");
    return 0;
}

void signalProxy(SENTRELCONTEXT& run) {
    if (run.proxyEvent) {
        run.proxyEvent->set();
        // The run has no further use for it; closing lets the name go with the closer's.
        run.proxyEvent.reset();
    }
}

// Drops a mutex handle of a hand-over without unlocking it: the lock stays with the
// inherited descriptors of the same open file (RuvProc's).
void dropHandedOver(std::optional<platform::NamedMutex>& slot, int& held) {
    std::optional<platform::NamedMutex> handle = std::move(slot);
    slot.reset();
    held = 0;
    handle.reset();
}

// The server's address of a run: IPv4 in network order, port in host order.
uint32_t serverIp(const SENTRELCONTEXT& run) {
    return run.serverAddress.sin_addr.s_addr;
}
uint16_t serverPort(const SENTRELCONTEXT& run) {
    if (run.port > 0 && run.port <= 65535)
        return static_cast<uint16_t>(run.port);
    return ntohs(run.serverAddress.sin_port);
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

// A decimal length, a blank, then that many bytes.
bool takeField(std::string_view& data, size_t maximum, platform::SecretString& out) {
    const size_t blank = data.find(' ');
    if (blank == std::string_view::npos || blank == 0 || blank > 5)
        return false;
    size_t length = 0;
    for (size_t i = 0; i < blank; ++i) {
        if (data[i] < '0' || data[i] > '9')
            return false;
        length = length * 10 + static_cast<size_t>(data[i] - '0');
    }
    data.remove_prefix(blank + 1);
    if (length > maximum || length > data.size())
        return false;
    out.assign(data.data(), length);
    data.remove_prefix(length);
    return true;
}

} // namespace

// --- The choice ------------------------------------------------------------------------------

RunLauncherKind chooseRunLauncher(int* programType) {
    platform::RegKey key;
    const ruvutils::settings::Setting& choice = ruvutils::settings::kProgramType;
    if (key.open(choice.hive, choice.key, platform::RegAccess::Read) != platform::kRegSuccess) {
        if (programType)
            *programType = 1;
        return RunLauncherKind::Thread;
    }
    platform::RegType type = platform::kRegNone;
    std::vector<uint8_t> data;
    uint32_t value = 0;
    // A 4-byte number; a missing, empty or longer value reads as missing.
    if (key.queryValue(choice.value, type, data) == platform::kRegSuccess && !data.empty() &&
        data.size() <= 4) {
        for (size_t i = 0; i < data.size(); ++i)
            value |= static_cast<uint32_t>(data[i]) << (8 * i);
    }
    if (programType)
        *programType = static_cast<int>(value);
    return value != 0 ? RunLauncherKind::Thread : RunLauncherKind::Process;
}

int launchFilteringRun(SENTRELCONTEXT& session) {
    if (session.ntlmLogin) {
        // No NTLM counterpart here: the run could not log in the way the mail program did.
        logWrite("AUTH NTLM session: no filtering run\n");
        session.releaseProxySession();
        return 0;
    }
    if (chooseRunLauncher(&session.programType) == RunLauncherKind::Thread)
        return startSessionThread(session);
    return startSessionProcess(session);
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

// --- The session copy ------------------------------------------------------------------------

SENTRELCONTEXT* makeRunCopy(const SENTRELCONTEXT& session) {
    SENTRELCONTEXT* copy =
        new SENTRELCONTEXT(session.socket, kSessionPop3, session.port, session.serverAddress);
    if (!copy)
        return nullptr;
    copy->userName = session.userName;
    copy->password = session.password;
    copy->authLine = session.authLine;
    copy->authSeen = session.authSeen;
    copy->account = session.account;
    copy->ntlmLogin = session.ntlmLogin;
    copy->programType = 1;
    copy->approvedList.reset();
    copy->virtualList.reset();
    resetMessageLists(*copy);
    return copy;
}

// --- The thread --------------------------------------------------------------------------------

int startSessionThread(SENTRELCONTEXT& session) {
    std::unique_ptr<SENTRELCONTEXT> copy(makeRunCopy(session));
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

void sessionThreadMain(SENTRELCONTEXT* copy) {
    std::unique_ptr<SENTRELCONTEXT> run(copy);
    struct Ended {
        ~Ended() { runThreadEnded(); }
    } ended;
    if (!run)
        return;
    run->account.pop3Password = run->password;
    if (!run->lockThreadSession(1) || !run->lockProxySession(1)) {
        signalProxy(*run);
        run->releaseThreadSession();
        run->releaseProxySession();
        logWrite("Failed Locking Threads proxy\n");
        return;
    }
    runMailSession(*run);
}

// --- The run from its connection on ------------------------------------------------------------

int runMailSession(SENTRELCONTEXT& run) {
    platform::addSecret(run.password);
    auto releaseBoth = [&run] {
        run.releaseThreadSession();
        run.releaseProxySession();
    };
    RunConnection server;
    if (!server.open(serverIp(run), serverPort(run))) {
        logWrite("Failed connecting to POP3 server for account %s\n",
                 shown(run.account.accountName).c_str());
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
                 shown(run.account.accountName).c_str());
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

std::string encodeRunSecrets(std::string_view password, std::string_view authLine) {
    if (authLine.size() > kMaxPassedAuthLine) {
        logWrite("AUTH line too long to hand over; not passed\n");
        authLine = {};
    }
    std::string out;
    out.reserve(password.size() + authLine.size() + 16);
    out += std::to_string(password.size());
    out += ' ';
    out.append(password);
    out += std::to_string(authLine.size());
    out += ' ';
    out.append(authLine);
    return out;
}

bool decodeRunSecrets(std::string_view data, platform::SecretString& password,
                      platform::SecretString& authLine) {
    platform::SecretString p;
    platform::SecretString a;
    if (!takeField(data, kMaxLoginText, p) || !takeField(data, kMaxPassedAuthLine, a) ||
        !data.empty())
        return false;
    password = std::move(p);
    authLine = std::move(a);
    return true;
}

int startSessionProcess(SENTRELCONTEXT& session) {
    {
        platform::RegKey key;
        const ruvutils::settings::Setting& choice = ruvutils::settings::kProgramType;
        if (key.open(choice.hive, choice.key, platform::RegAccess::Read) != platform::kRegSuccess) {
            session.releaseProxySession();
            logWrite("Failed finding key for program location\n");
            return 0;
        }
    }
    const std::string folder = platform::programDir();
    std::optional<platform::Event> event = createProxyEvent(session.account);
    if (!event) {
        logWrite("Sentrel Event failed creation\n");
        session.releaseProxySession();
        return 0;
    }
    std::unique_ptr<SENTRELCONTEXT> holder(makeRunCopy(session));
    session.releaseProxySession();
    if (!holder || folder.empty()) {
        logWrite("Failed to create Sentrel Process\n");
        return 0;
    }
    // The run's mutexes, taken here for RuvProc in the run's order and inherited by it, so
    // that RuvProc holds the proxy mutex from its start.
    if (!holder->lockThreadSession(1) || !holder->lockProxySession(1)) {
        holder->releaseThreadSession();
        holder->releaseProxySession();
        logWrite("Failed Locking Threads proxy\n");
        return 0;
    }

    char ip[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = serverIp(*holder);
    ::inet_ntop(AF_INET, &addr, ip, sizeof ip);

    platform::SpawnOptions options;
    options.program = platform::joinPath(folder, kRunProgramName);
    options.args = {kRunProgramName, toCs(holder->userName), ip,
                    std::to_string(serverPort(*holder)), toCs(holder->account.accountName)};
    std::vector<int> threadFds = holder->threadMutex->inheritFds();
    std::vector<int> proxyFds = holder->proxyMutex->inheritFds();
    options.inheritFds = {event->fd(), threadFds[0], threadFds[1], proxyFds[0], proxyFds[1]};
    std::string secrets = encodeRunSecrets(session.password, session.authLine);
    options.secret = secrets;
    platform::UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // Nothing of the mail program's standard streams: a run that outlives the program must
    // not keep the pipes of whoever reads its output open (a script or cron job capturing
    // it would wait for the run). RuvProc logs to the data folder.
    options.stdinFd = devNull.get();
    options.stdoutFd = devNull.get();
    options.stderrFd = devNull.get();
    options.newSession = true;
    options.niceIncrement = kRunProcessNice;

    int error = 0;
    std::optional<platform::ChildProcess> child = platform::spawnProcess(options, &error);
    ::explicit_bzero(secrets.data(), secrets.size());
    if (!child) {
        logWrite("Failed to create Sentrel Process\n");
        logWrite("  %s: %s\n", platform::printable(options.program).c_str(), std::strerror(error));
        holder->releaseThreadSession();
        holder->releaseProxySession();
        return 0;
    }
    logWrite("Sentrel Process created\n");
    // RuvProc holds the mutexes now; closing these descriptors leaves the locks with it.
    dropHandedOver(holder->threadMutex, holder->threadHeld);
    dropHandedOver(holder->proxyMutex, holder->proxyHeld);
    child->detach();
    return waitForProxy(*event);
}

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
        logWrite("RuvProc: no account for user %s\n", shown(user).c_str());
        return 1;
    }

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr = ip;
    server.sin_port = htons(static_cast<uint16_t>(port));
    std::unique_ptr<SENTRELCONTEXT> run(
        new SENTRELCONTEXT(0, kSessionPop3, static_cast<int>(port), server));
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
    resetMessageLists(*run);
    return runMailSession(*run);
}

} // namespace engine
