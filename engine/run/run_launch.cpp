// run_launch - the filtering-run launch: the choice, the hand-over, RuvProc's start.
#include "engine/run/run_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/run/pop3_client.h"
#include "engine/run/run_handover.h"
#include "platform/event.h"
#include "platform/log.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/settings_catalog.h"

using namespace ruvutils;

namespace engine {

namespace {

// Longest AUTH line handed to RuvProc: the password and it fit one pipe write together.
constexpr size_t kMaxPassedAuthLine = 3000;
// RuvProc runs below normal priority, as the run thread's work is background work.
constexpr int kRunProcessNice = 5;

// Drops a mutex handle of a hand-over without unlocking it: the lock stays with the
// inherited descriptors of the same open file (RuvProc's).
void dropHandedOver(std::optional<platform::NamedMutex>& slot, int& held) {
    std::optional<platform::NamedMutex> handle = std::move(slot);
    slot.reset();
    held = 0;
    handle.reset();
}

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

// --- What both launchers share -----------------------------------------------------------------

std::string shownName(const cistring& text) {
    return platform::printable(view(text), 200);
}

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

// The server's address of a run: IPv4 in network order, port in host order.
uint32_t serverIp(const SENTRELCONTEXT& run) {
    return run.serverAddress.sin_addr.s_addr;
}
uint16_t serverPort(const SENTRELCONTEXT& run) {
    if (run.port > 0 && run.port <= 65535)
        return static_cast<uint16_t>(run.port);
    return ntohs(run.serverAddress.sin_port);
}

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

int launchFilteringRunWith(SENTRELCONTEXT& session, ThreadLauncher startThread) {
    if (session.ntlmLogin) {
        // No NTLM counterpart here: the run could not log in the way the mail program did.
        logWrite("AUTH NTLM session: no filtering run\n");
        session.releaseProxySession();
        return 0;
    }
    if (chooseRunLauncher(&session.programType) == RunLauncherKind::Thread)
        return startThread(session);
    return startSessionProcess(session);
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

} // namespace engine
