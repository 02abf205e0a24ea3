// session - the mail session record, its hooks, the command dispatch and the named mutexes.
#include "engine/session/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/outward.h"
#include "engine/session/session_text.h"
#include "engine/session/status_window.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "ruvlogs/ruvlogs.h"

using namespace ruvutils;
using namespace ruvlogs;

namespace engine {

namespace {

// The bytes of a buffer array as one text (one copy only when there are several).
std::string_view gather(const WSABUF* buffers, DWORD count, DWORD limit, std::string& joined) {
    if (!buffers || count == 0)
        return {};
    if (count == 1)
        return std::string_view(buffers[0].buf ? buffers[0].buf : "",
                                std::min<DWORD>(buffers[0].len, limit));
    joined.clear();
    for (DWORD i = 0; i < count && joined.size() < limit; ++i)
        if (buffers[i].buf)
            joined.append(buffers[i].buf, std::min<size_t>(buffers[i].len, limit - joined.size()));
    return joined;
}

// The commands of the virtual POP3 server, by their whole first word. Any other line goes
// to the server as it stands.
enum class Pop3Command {
    Quit,
    Dele,
    Retr,
    Top,
    Uidl,
    List,
    Stat,
    Capa,
    Rset,
    Noop,
    User,
    Pass,
    Auth,
    Unknown
};
constexpr CommandName<Pop3Command> kPop3Commands[] = {
    {"QUIT", Pop3Command::Quit}, {"DELE", Pop3Command::Dele}, {"RETR", Pop3Command::Retr},
    {"TOP", Pop3Command::Top},   {"UIDL", Pop3Command::Uidl}, {"LIST", Pop3Command::List},
    {"STAT", Pop3Command::Stat}, {"CAPA", Pop3Command::Capa}, {"RSET", Pop3Command::Rset},
    {"NOOP", Pop3Command::Noop}, {"USER", Pop3Command::User}, {"PASS", Pop3Command::Pass},
    {"AUTH", Pop3Command::Auth},
};

} // namespace

std::string sessionMutexBase(const EmailAccount& account) {
    if (account.pop3Account.empty() || account.accountName.empty())
        return std::string();
    return toCs(account.accountName) + ".pop3";
}

std::string proxyEventName(const EmailAccount& account) {
    if (account.accountName.empty())
        return std::string();
    return toCs(account.accountName) + "VeltraneMailvaneProxy";
}

void* allocSessionContext(size_t bytes) noexcept {
    return std::calloc(1, bytes ? bytes : 1);
}

void freeSessionContext(void* block) noexcept {
    std::free(block);
}

// --- The record -----------------------------------------------------------------------

SENTRELCONTEXT::SENTRELCONTEXT(SOCKET s, uint16_t type, int p, const sockaddr_in& server)
    : socket(s), port(p), sessionType(type), serverAddress(server), traceData(debugModeOn()) {
    logInit();
}

SENTRELCONTEXT::~SENTRELCONTEXT() {
    // The buffers of command lines may still hold a PASS or AUTH line (a line forwarded as
    // it stood leaves its bytes behind the outbox's end).
    platform::wipeString(outbox_);
    platform::wipeString(clientPartial_);
    platform::wipeString(preSendPartial_);
    for (std::string& line : held_)
        platform::wipeString(line);
}

int SENTRELCONTEXT::resetLoginState() {
    loggedIn = 0;
    return 1;
}

std::string SENTRELCONTEXT::takeServerBytes() {
    std::string out;
    out.swap(outbox_);
    return out;
}

// --- Hooks ----------------------------------------------------------------------------

int SENTRELCONTEXT::processPreRecv(WSABUF* buffers, DWORD count, DWORD* received, DWORD* flags) {
    DWORD dummy = 0;
    if (!received)
        received = &dummy;
    switch (sessionType) {
    case kSessionPop3: {
        if (replyMode != 0) {
            DWORD total = 0;
            const DWORD f = flags ? *flags : 0;
            for (DWORD i = 0; buffers && i < count; ++i) {
                DWORD got = 0;
                readResponseBuffer(buffers[i].buf, buffers[i].len, &got, f);
                total += got;
                if ((f & MSG_PEEK) || got < buffers[i].len || replyMode == 0)
                    break;
            }
            *received = total;
            return 1;
        }
        if (ended && held_.empty() && awaiting_.empty()) {
            *received = 0; // QUIT answered and everything read: the connection is over
            return 1;
        }
        return 0;
    }
    case kSessionSmtp:
    case 3:
    case kSessionImap:
        return 0;
    default:
        logWrite("processPreRecv: Unexpected Port Type: %d\n", sessionType);
        return 0;
    }
}

int SENTRELCONTEXT::processPostRecv(const WSABUF* buffers, DWORD count, DWORD received) {
    std::string joined;
    return processPostRecv(gather(buffers, count, received, joined));
}

int SENTRELCONTEXT::processPostRecv(std::string_view data) {
    switch (sessionType) {
    case kSessionPop3:
        // Nothing to follow once the session stepped aside or while no answer is due
        // (an AUTH exchange is followed to its end, for the log's sake).
        if (!authExchange_ && (steppedAside || awaiting_.empty()))
            return 0;
        forEachLine(data, serverPartial_, serverLineLong_,
                    [this](const std::string& line) { serverLine(line); });
        if (awaiting_.empty() && !held_.empty())
            dispatchHeld();
        return 0;
    case kSessionSmtp:
        forEachLine(data, serverPartial_, serverLineLong_,
                    [this](const std::string& line) { smtpReply(line); });
        return 0;
    case 3:
    case kSessionImap:
        return 0;
    default:
        logWrite("processPostRecv: Unexpected Port Type: %d\n", sessionType);
        return 0;
    }
}

int SENTRELCONTEXT::processPreSend(const WSABUF* buffers, DWORD count, DWORD sent) {
    std::string joined;
    return processPreSend(gather(buffers, count, UINT32_MAX, joined));
}

int SENTRELCONTEXT::processPreSend(std::string_view data) {
    // Only logged: whole lines, each after its secrets are known to the log sink.
    bool cut = false;
    forEachLine(
        data, preSendPartial_, cut,
        [this](const std::string& line) {
            noteSecrets(line);
            logCommand("processPreSend", line);
            if (startsWithWord(line, "AUTH"))
                authExchange_ = true;
        },
        kMaxCommandLine);
    return 0;
}

int SENTRELCONTEXT::processSendBuffer(const WSABUF* buffers, DWORD count, DWORD* sent) {
    std::string joined;
    std::string_view data = gather(buffers, count, UINT32_MAX, joined);
    int result = processSendBuffer(data);
    if (result == 1 && sent)
        *sent = static_cast<DWORD>(data.size());
    return result;
}

int SENTRELCONTEXT::processSendBuffer(std::string_view data) {
    if (data.empty())
        return 0;
    switch (sessionType) {
    case kSessionPop3: {
        if (steppedAside) {
            if (clientPartial_.empty())
                return 0;
            forwardRaw(clientPartial_);
            forwardRaw(data);
            clientPartial_.clear();
            return 1;
        }
        const size_t start = outbox_.size();
        const bool clean = clientPartial_.empty() && !skippingLongLine_;
        takeClientBytes(data);
        if (clean && clientPartial_.empty() && !skippingLongLine_ &&
            outbox_.size() - start == data.size() &&
            outbox_.compare(start, data.size(), data) == 0) {
            outbox_.resize(start); // every byte goes on as it stood
            return 0;
        }
        return 1;
    }
    case kSessionSmtp:
        smtpSend(data);
        return 0;
    case 3:
    case kSessionImap:
        return 0;
    default:
        logWrite("processSendBuffer: Unexpected Type = %d\n", sessionType);
        return 0;
    }
}

// --- POP3 command lines ---------------------------------------------------------------

void SENTRELCONTEXT::takeClientBytes(std::string_view data) {
    while (!data.empty()) {
        if (steppedAside) {
            forwardRaw(clientPartial_);
            forwardRaw(data);
            clientPartial_.clear();
            skippingLongLine_ = false;
            return;
        }
        const size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
            if (skippingLongLine_)
                return;
            if (clientPartial_.size() + data.size() > kMaxCommandLine) {
                clientPartial_.clear();
                skippingLongLine_ = true;
            } else {
                clientPartial_.append(data);
            }
            return;
        }
        std::string line;
        if (!skippingLongLine_) {
            line.reserve(clientPartial_.size() + nl + 1);
            line.append(clientPartial_).append(data.substr(0, nl + 1));
        }
        const bool tooLong = skippingLongLine_ || line.size() > kMaxCommandLine;
        clientPartial_.clear();
        skippingLongLine_ = false;
        data.remove_prefix(nl + 1);
        if (tooLong)
            line.clear(); // an empty held line stands for a refused over-long one
        if (!awaiting_.empty() || !held_.empty()) {
            if (heldBytes_ + line.size() > kMaxHeldBytes) {
                logWrite("processSendBuffer: too many commands sent ahead; one is dropped\n");
                continue;
            }
            heldBytes_ += line.size();
            held_.push_back(std::move(line));
            continue;
        }
        if (tooLong) {
            logWrite("processSendBuffer: command line longer than %zu bytes refused\n",
                     kMaxCommandLine);
            replyText(reply::kTooLong);
            continue;
        }
        dispatchPop3(line);
    }
}

void SENTRELCONTEXT::dispatchHeld() {
    while (!held_.empty() && awaiting_.empty() && !steppedAside) {
        std::string line = std::move(held_.front());
        held_.pop_front();
        heldBytes_ -= line.size();
        if (line.empty())
            replyText(reply::kTooLong);
        else
            dispatchPop3(line);
    }
    if (steppedAside) {
        while (!held_.empty()) {
            forwardRaw(held_.front());
            held_.pop_front();
        }
        heldBytes_ = 0;
    }
}

SENTRELCONTEXT::LineResult SENTRELCONTEXT::dispatchPop3(const std::string& line) {
    noteSecrets(line);
    lastCommand = toCi(platform::redact(withoutLineEnd(line)));
    logCommand("processSendBuffer", line);

    // Lines of an exchange under way are never read as commands.
    if (ntlmPending) {
        releaseThreadSession();
        forward(line, Awaiting::Ntlm);
        return LineResult::Forward;
    }
    if (authLoginPending) {
        if (withoutLineEnd(line) == "*") {
            authLoginPending = 0;
            replyText(reply::kAuthRefused);
            return LineResult::Local;
        }
        return userName.empty() ? handleUser(line, true) : handlePass(line, true);
    }

    switch (commandOf(line, kPop3Commands, Pop3Command::Unknown)) {
    case Pop3Command::Quit:
        replyQuit();
        return LineResult::Local;
    case Pop3Command::Dele:
        replyDele(line);
        return LineResult::Local;
    case Pop3Command::Retr:
        replyRetr(line);
        return LineResult::Local;
    case Pop3Command::Top:
        replyTop(line);
        return LineResult::Local;
    case Pop3Command::Uidl:
        replyList(line, true);
        return LineResult::Local;
    case Pop3Command::List:
        replyList(line, false);
        return LineResult::Local;
    case Pop3Command::Stat:
        replyStat();
        return LineResult::Local;
    case Pop3Command::Capa:
        replyText(reply::kCapa);
        return LineResult::Local;
    case Pop3Command::Rset:
        if (loggedIn)
            marked_.clear();
        replyText(loggedIn ? reply::kRset : reply::kNotLoggedOn);
        return LineResult::Local;
    case Pop3Command::Noop:
        replyText(loggedIn ? reply::kNoop : reply::kNotLoggedOn);
        return LineResult::Local;
    case Pop3Command::User:
        return handleUser(line, false);
    case Pop3Command::Pass:
        return handlePass(line, false);
    case Pop3Command::Auth: {
        const std::vector<std::string_view> words = splitWords(line);
        if (words.size() > 1 && sameWordCi(words[1], "NTLM"))
            return handleNtlm(line);
        return handleAuth(line);
    }
    case Pop3Command::Unknown:
        break;
    }
    forward(line, Awaiting::Other);
    return LineResult::Forward;
}

void SENTRELCONTEXT::forward(const std::string& line, Awaiting what) {
    if (awaiting_.empty()) {
        // Whatever the server sent before was read by the mail program already.
        serverPartial_.clear();
        serverLineLong_ = false;
    }
    outbox_.append(line);
    awaiting_.push_back(what);
}

void SENTRELCONTEXT::forwardRaw(std::string_view bytes) {
    outbox_.append(bytes);
}

void SENTRELCONTEXT::stepAside() {
    steppedAside = 1;
    ntlmPending = 0;
    authLoginPending = 0;
    awaiting_.clear();
}

void SENTRELCONTEXT::serverLine(const std::string& line) {
    const bool ok = startsWithCi(line, "+OK");
    const bool err = startsWithCi(line, "-ERR");
    if (authExchange_ && (ok || err))
        authExchange_ = false;
    if (awaiting_.empty())
        return;
    const Awaiting what = awaiting_.front();
    awaiting_.pop_front();
    switch (what) {
    case Awaiting::User:
        if (!ok) {
            logWrite("Invalid Login - Releasing Proxy\n");
            serverRefusedLogin();
        }
        break;
    case Awaiting::Pass:
        if (ok) {
            serverAcceptedLogin();
        } else {
            logWrite("Invalid Login - Releasing Proxy\n");
            serverRefusedLogin();
        }
        break;
    case Awaiting::Ntlm:
        if (ok) {
            loadMessageLists();
            loggedIn = 1;
            ntlmPending = 0;
        } else if (err) {
            ntlmPending = 0;
        }
        break;
    case Awaiting::Other:
        break;
    }
}

// Registers the secrets of a line the mail program sent before anything logs it.
void SENTRELCONTEXT::noteSecrets(const std::string& line) {
    const std::string text = withoutLineEnd(line);
    auto addDecoded = [](std::string_view b64, bool passwordOnly) {
        auto decoded = base64Decode(stringTrim(std::string(b64)), 4096);
        if (!decoded)
            return;
        // AUTH PLAIN: authorisation id, user, password separated by NUL bytes.
        const size_t nul = decoded->rfind('\0');
        if (nul != std::string::npos)
            platform::addSecret(decoded->substr(nul + 1));
        else if (passwordOnly)
            platform::addSecret(*decoded);
    };
    if ((authExchange_ || ntlmPending || authLoginPending) && !startsWithWord(text, "AUTH")) {
        platform::addSecret(stringTrim(text));
        addDecoded(text, authLoginPending && !userName.empty());
        return;
    }
    if (startsWithWord(text, "PASS")) {
        platform::addSecret(argumentText(text, 5));
        platform::addSecret(stringTrim(argumentText(text, 5)));
        return;
    }
    if (startsWithWord(text, "AUTH") || startsWithWord(text, "APOP")) {
        // AUTH <mechanism> [initial response]; APOP <user> <digest>: the third word on.
        std::vector<std::string_view> words = splitWords(text);
        for (size_t i = 2; i < words.size(); ++i) {
            platform::addSecret(words[i]);
            if (startsWithWord(text, "AUTH"))
                addDecoded(words[i], false);
        }
    }
}

void SENTRELCONTEXT::logCommand(const char* where, const std::string& line) {
    if (!traceData)
        return;
    logWrite("%s: %s\n", where, platform::printable(withoutLineEnd(line)).c_str());
    logHexData(where, line.data(), line.size());
}

// --- Named mutexes --------------------------------------------------------------------

int SENTRELCONTEXT::lockThreadSession(int) {
    return lockMutex(false);
}

int SENTRELCONTEXT::lockProxySession(int) {
    return lockMutex(true);
}

int SENTRELCONTEXT::releaseThreadSession() {
    return releaseMutex(false);
}

int SENTRELCONTEXT::releaseProxySession() {
    return releaseMutex(true);
}

// Notes why a mutex could not be taken for an error: the runtime folder's refusal when
// that is the cause, else the system error of the lock files.
void SENTRELCONTEXT::mutexFailed(int error) {
    std::string why;
    if (platform::runtimeDir(&why).empty())
        mutexError_ = why;
    else
        mutexError_ = std::string("the lock files cannot be made: ") + std::strerror(error);
}

int SENTRELCONTEXT::lockMutex(bool proxy) {
    using platform::NamedMutex;
    mutexError_.clear();
    std::string name = sessionMutexBase(account);
    std::optional<NamedMutex>& slot = proxy ? proxyMutex : threadMutex;
    if (name.empty()) {
        logWrite(proxy ? "Failed creating Proxy Mutex - Invalid name\n"
                       : "Failed creating Threads Mutex - Invalid Name\n");
        mutexError_ = "the account has no name for its mutexes";
        return 0;
    }
    name += proxy ? ".pxy" : ".thd";
    if (slot) {
        logWrite(proxy ? "Failed creating Proxy Mutex - Already have mutex\n"
                       : "Failed creating Threads Mutex - Already have Mutex\n");
        return 0;
    }
    NamedMutex::Error error = NamedMutex::Error::None;
    if (std::optional<NamedMutex> other = NamedMutex::openExisting(name, &error)) {
        // Busy as long as anyone has it open, owned or not.
        logWrite(proxy ? "Failed creating Proxy Mutex - Already exists\n"
                       : "Failed creating Threads Mutex - Already exists\n");
        return 0;
    }
    if (error == NamedMutex::Error::InvalidName) {
        logWrite(proxy ? "Failed creating Proxy Mutex - Invalid name\n"
                       : "Failed creating Threads Mutex - Invalid Name\n");
        mutexError_ = "the account's name is too long for a mutex name";
        return 0;
    }
    if (error == NamedMutex::Error::SystemError) {
        mutexFailed(errno);
        logWrite(proxy ? "Failed creating Proxy Mutex\n"
                       : "Failed creating Threads Mutex - Cannot Create\n");
        return 0;
    }
    bool existed = false;
    std::optional<NamedMutex> mine = NamedMutex::create(name, &existed, &error);
    if (!mine) {
        mutexFailed(errno);
        logWrite(proxy ? "Failed creating Proxy Mutex\n"
                       : "Failed creating Threads Mutex - Cannot Create\n");
        return 0;
    }
    if (existed) {
        // Someone opened it between the two calls: it is theirs.
        logWrite(proxy ? "Failed creating Proxy Mutex - Already exists\n"
                       : "Failed creating Threads Mutex - Already exists\n");
        return 0;
    }
    const NamedMutex::WaitResult waited = mine->wait(kMutexWaitMs);
    if (waited != NamedMutex::WaitResult::Acquired) {
        if (waited == NamedMutex::WaitResult::Failed)
            mutexFailed(errno);
        logWrite(proxy ? "Failed creating Proxy Mutex\n"
                       : "Failed creating Threads Mutex - Cannot Create\n");
        return 0;
    }
    slot = std::move(mine);
    (proxy ? proxyHeld : threadHeld) = 1;
    logWrite(proxy ? "Opened Proxy session to POP3 or SMTP server\n"
                   : "Opened Thread session to POP3 or SMTP server\n");
    return 1;
}

int SENTRELCONTEXT::releaseMutex(bool proxy) {
    std::optional<platform::NamedMutex>& slot = proxy ? proxyMutex : threadMutex;
    (proxy ? proxyHeld : threadHeld) = 0;
    if (!slot)
        return 0;
    const bool owned = slot->owned();
    while (slot->owned())
        slot->release();
    slot.reset();
    if (!owned)
        return 0;
    logWrite(proxy ? "Release Proxy session to POP3 or SMTP server\n"
                   : "Release Thread session to POP3 or SMTP server\n");
    return 1;
}

void SENTRELCONTEXT::releaseLoginMutexes() {
    releaseProxySession();
    releaseThreadSession();
}

// Takes the proxy and the thread mutex as far as they are free. When one cannot be taken
// because of an error, stepping aside would hand the mail program the unfiltered server:
// the login is refused here (the server never sees it) and the result is false.
bool SENTRELCONTEXT::lockLoginMutexes(int& proxy, int& thread) {
    proxy = lockProxySession(1);
    const std::string proxyError = mutexError_;
    thread = lockThreadSession(1);
    if (!proxyError.empty())
        mutexError_ = proxyError;
    if (mutexError_.empty())
        return true;
    refuseUnprotectedLogin("account " + platform::printable(view(account.accountName), 200) +
                           ": its mutexes cannot be taken (" + mutexError_ + ")");
    return false;
}

// A login the session cannot protect (its folders refused, its mutexes failed) is refused
// here, where stepping aside would hand the mail program the unfiltered server; the server
// never sees it.
void SENTRELCONTEXT::refuseUnprotectedLogin(const std::string& why) {
    releaseLoginMutexes();
    const std::string text = "Login refused for " + why + "; nothing is served unfiltered";
    AppReportErrorEvent(kEventSessionRefused, text.c_str());
    writeUserLog("%s\n", text.c_str());
    account.clear();
    userInvalid_ = true;
    authLoginPending = 0;
    ntlmPending = 0;
    password.clear();
    replyText(reply::kNotProtected);
}

// --- Close ----------------------------------------------------------------------------

int SENTRELCONTEXT::startFilteringSession() {
    releaseThreadSession();
    const std::chrono::milliseconds delay = timings().refusedCloseDelay;
    if (!loggedIn || !proxyHeld) {
        logWrite("POP3 Data not allowed in this state\n");
        releaseProxySession(); // nothing is handed over: the account must not stay busy
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        return 0;
    }
    const int result = outward()->launchFilteringRun(*this);
    releaseProxySession(); // the launcher hands it over; never keep it past the close
    return result;
}

void resetMessageLists(SENTRELCONTEXT& run) {
    run.uidlMap.reset();
    run.hostList.reset();
    run.approvedUidls.reset();
    run.approvedTotal = 0;
}

} // namespace engine
