// pop3_client - a POP3 client over the engine's own sockets.
#include "net/pop3_client.h"

#include "ruvutils/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mail/headers.h"
#include "net/line_reply.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "ruvadb/ruvadb.h"

using namespace ruvutils;
using namespace ruvadb;

namespace engine {

namespace {

constexpr std::string_view kTerminator = "\r\n.\r\n";

thread_local int pinnedTimeout = 0; // seconds; 0: none pinned (PopTimeoutPin)
thread_local SocketDeadline popDeadline = kNoSocketDeadline; // the last PopDeadline made
thread_local bool retrOverran = false;                       // popRetrOverran

// The replies of commands sent together (sendPopCommands) come back to back: bytes that
// follow one reply in a receive belong to the next, and are kept here for its read. Only
// while replies of commands sent ahead are due; otherwise bytes after a reply are dropped.
struct Carry {
    SocketHandle server = kInvalidSocket;
    std::string bytes;
    size_t due = 0; // replies sent for and not yet begun
};
thread_local Carry carry;

// What follows a reply in the bytes received: kept for the next reply while one is due.
void keepAfterReply(SocketHandle server, std::string_view extra, const char* who) {
    if (extra.empty())
        return;
    if (carry.server == server && carry.due > 0) {
        carry.bytes.append(extra);
        return;
    }
    logWrite("%s: %zu bytes after the reply dropped\n", who, extra.size());
}

// The bytes kept for the next reply of server (taken).
std::string takeCarried(SocketHandle server) {
    if (carry.server != server)
        return std::string();
    return std::exchange(carry.bytes, std::string());
}

// A reply of a command sent ahead begins.
void replyBegins(SocketHandle server) {
    if (carry.server == server && carry.due > 0)
        --carry.due;
}

std::mutex limitsLock;
PopTransferLimits limitsInForce; // guarded by limitsLock

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

int commandTimeout() {
    return pinnedTimeout > 0 ? pinnedTimeout : popServerTimeout();
}
void stepProgress(PopProgress progress) {
    if (progress)
        progress();
}

std::atomic<PopRetryDelaySource> retryDelaySource{nullptr};

using platform::shown;

std::string_view withoutCrLf(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// A command that carries a secret: PASS <password>, AUTH <mechanism> <answer>. The secret
// is registered before anything is logged; what the log may show is returned.
struct CommandText {
    std::string logged;
    bool secret = false;
};

CommandText inspectCommand(std::string_view command) {
    std::string_view line = withoutCrLf(command);
    CommandText out;
    if (startsWithNoCase(line, "PASS ") || startsWithNoCase(line, "PASS\t")) {
        platform::addSecret(line.substr(5));
        out.logged = "PASS";
        out.secret = true;
        return out;
    }
    if (startsWithNoCase(line, "AUTH ")) {
        std::string_view rest = line.substr(5);
        const size_t blank = rest.find(' ');
        if (blank != std::string_view::npos && blank + 1 < rest.size())
            platform::addSecret(rest.substr(blank + 1));
        out.logged = "AUTH " + shown(rest.substr(0, std::min(blank, rest.size())), 40);
        out.secret = true;
        return out;
    }
    out.logged = shown(line);
    return out;
}

// Sends a whole command within the time-out; nothing once a deadline has passed.
int sendCommand(SocketHandle server, std::string_view command, int timeout, bool secret) {
    if (command.size() > UINT32_MAX)
        return kPopFailed;
    if (popDeadlinePassed()) {
        logWrite("POP3 command not sent: the time limit has passed\n");
        return kPopFailed;
    }
    std::optional<QuietSocketDumps> quiet;
    if (secret)
        quiet.emplace();
    return dsocketSend(server, command.data(), static_cast<uint32_t>(command.size()), timeout) == 0
               ? kPopOk
               : kPopFailed;
}

// One receive of at most capacity bytes, appended to data, by the thread's deadline:
// kPopOk, kPopFailed, kPopClosed.
int receiveInto(SocketHandle server, std::string& data, int timeout,
                uint32_t capacity = kPopBlockBytes) {
    if (carry.server == server && !carry.bytes.empty()) {
        data += takeCarried(server);
        return kPopOk;
    }
    ReplyLink link(server, popDeadline);
    return receivePopBytes(link, data, timeout, capacity);
}

// Reads a status line (readPopStatusLine) by the thread's deadline; the first bytes are
// waited for in up to attempts reads.
int readStatusLine(SocketHandle server, int timeout, int attempts, std::string& data,
                   size_t& lineEnd) {
    ReplyLink link(server, popDeadline);
    const PopLineWait wait{timeout, attempts, popRetryDelay()};
    const std::string received = takeCarried(server);
    return readPopStatusLine(link, wait, data, lineEnd, received);
}

// Finds the terminator in text; the first searched bytes held none, so the search starts
// 4 bytes before their end (a terminator may straddle it).
size_t findTerminator(std::string_view text, size_t searched) {
    const size_t from =
        searched >= kTerminator.size() - 1 ? searched - (kTerminator.size() - 1) : 0;
    return text.find(kTerminator, from);
}

// The retried read of a status line, and the log line of its answer ("-": kPopFailed).
// who: the function named in the log lines.
int readAnswer(SocketHandle server, int timeout, const char* who, std::string& data,
               size_t& lineEnd) {
    int rc = readStatusLine(server, timeout, kPopReceiveAttempts, data, lineEnd);
    if (rc != kPopOk) {
        logWrite("%s::Receive failed (%d)\n", who, rc);
        return rc;
    }
    const std::string status = shown(std::string_view(data).substr(0, lineEnd));
    if (data[0] == '-') {
        logWrite("%s::Receive Command Denied : %s\n", who, status.c_str());
        // The reply is this line alone: what follows is the next reply's.
        if (carry.server == server && carry.due > 0 && data.size() > lineEnd + 2) {
            carry.bytes.append(data, lineEnd + 2);
            data.resize(lineEnd + 2);
        }
        return kPopFailed;
    }
    logWrite("%s::Receive Command Passed : %s\n", who, status.c_str());
    return kPopOk;
}

// A decimal number of at most maxDigits digits; false for anything else.
bool parseUnsigned(std::string_view word, uint64_t maximum, uint64_t& out) {
    if (word.empty() || word.size() > 20)
        return false;
    uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (maximum - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// The words of a line separated by blanks or tabs.
// The first words of a line (at most kMostWords), without a copy or an allocation.
struct Words {
    static constexpr size_t kMostWords = 3;
    std::string_view word[kMostWords];
    size_t count = 0;
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::string_view operator[](size_t i) const { return word[i]; }
};

// The first `most` (at most Words::kMostWords) blank-separated words of a line.
Words words(std::string_view line, size_t most) {
    Words out;
    most = std::min(most, Words::kMostWords);
    size_t pos = 0;
    while (pos < line.size() && out.count < most) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        if (pos >= line.size())
            break;
        size_t end = pos;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t')
            ++end;
        out.word[out.count++] = line.substr(pos, end - pos);
        pos = end;
    }
    return out;
}

// Calls each(line) for every line of a multi-line reply after its status line, up to the
// line "." (without line ends).
template <class Each> void forEachListLine(std::string_view reply, Each each) {
    size_t pos = reply.find('\n');
    if (pos == std::string_view::npos)
        return;
    ++pos;
    while (pos < reply.size()) {
        size_t nl = reply.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = reply.size();
        std::string_view line = reply.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = nl + 1;
        if (line == ".")
            return;
        each(line);
    }
}

// Removes a file; logs when that fails for another reason than its absence.
void discardFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        logWrite("Could not remove %s: %s\n", shown(path).c_str(), std::strerror(errno));
}

// The reading halves of executePOPCommand and executeRETRCommand (below).
int readReply(SocketHandle server, int timeout, const std::string& logged, std::string& reply,
              bool singleLine, PopProgress progress);
int readRetr(SocketHandle server, int timeout, platform::UniqueFd file,
             const std::string& cachePath, std::string& firstBytes, PopProgress progress,
             uint64_t maxBytes);

} // namespace

std::chrono::milliseconds popRetryDelay() {
    const PopRetryDelaySource source = retryDelaySource.load();
    return source ? source() : PopLineWait{}.retryDelay;
}

void setPopRetryDelaySource(PopRetryDelaySource source) {
    retryDelaySource.store(source);
}

int popServerTimeout() {
    CSentrelAdb db;
    int seconds = 0;
    if (db.getServerTimeout(seconds) != ADB_SUCCESS || seconds < 1 || seconds > kMaxServerTimeout)
        return kDefaultServerTimeout;
    return seconds;
}

PopTimeoutPin::PopTimeoutPin() : before_(pinnedTimeout) {
    pinnedTimeout = popServerTimeout();
}

PopTimeoutPin::~PopTimeoutPin() {
    pinnedTimeout = before_;
}

PopTransferLimits popTransferLimits() {
    std::lock_guard<std::mutex> g(limitsLock);
    return limitsInForce;
}

PopTransferLimits setPopTransferLimits(const PopTransferLimits& limits) {
    std::lock_guard<std::mutex> g(limitsLock);
    return std::exchange(limitsInForce, limits);
}

uint64_t retrByteLimit(uint64_t listed, const PopTransferLimits& limits) {
    const uint64_t hundredths = listed / 100;
    const uint64_t share =
        limits.overrunPercent != 0 && hundredths > UINT64_MAX / limits.overrunPercent
            ? UINT64_MAX
            : hundredths * limits.overrunPercent + listed % 100 * limits.overrunPercent / 100;
    return saturatingAdd(saturatingAdd(listed, share), limits.overrunBytes);
}

std::chrono::milliseconds transferAllowance(std::chrono::milliseconds base, uint64_t bytes,
                                            const PopTransferLimits& limits) {
    using std::chrono::milliseconds;
    const milliseconds cap = kMaxPopAllowance;
    const uint64_t rate = std::max<uint64_t>(limits.minBytesPerSecond, 1);
    const uint64_t seconds = bytes / rate;
    base = std::max(base, milliseconds(0));
    if (base >= cap || seconds >= static_cast<uint64_t>(cap.count() / 1000))
        return cap;
    // The part second: below 1,000 ms, computed wide so that no rate overflows it.
    const auto part =
        static_cast<uint64_t>(static_cast<unsigned __int128>(bytes % rate) * 1000 / rate);
    const milliseconds need(static_cast<int64_t>(seconds * 1000 + part));
    return std::min(cap, base + need);
}

PopDeadline::PopDeadline(SocketDeadline when) : before_(popDeadline) {
    popDeadline = when;
}

PopDeadline::~PopDeadline() {
    popDeadline = before_;
}

bool popDeadlinePassed() {
    return popDeadline != kNoSocketDeadline && std::chrono::steady_clock::now() >= popDeadline;
}

bool popRetrOverran() {
    return retrOverran;
}

int executePOPCommand(SocketHandle server, std::string_view command, std::string& reply,
                      bool singleLine, PopProgress progress) {
    reply.clear();
    retrOverran = false;
    const int timeout = commandTimeout();
    const CommandText text = inspectCommand(command);
    logWrite("Sending POP command %s\n", text.logged.c_str());
    if (int rc = sendCommand(server, command, timeout, text.secret); rc != kPopOk)
        return rc;
    return readReply(server, timeout, text.logged, reply, singleLine, progress);
}

int readPopReply(SocketHandle server, std::string_view command, std::string& reply, bool singleLine,
                 PopProgress progress) {
    replyBegins(server);
    reply.clear();
    retrOverran = false;
    return readReply(server, commandTimeout(), inspectCommand(command).logged, reply, singleLine,
                     progress);
}

namespace {

int readReply(SocketHandle server, int timeout, const std::string& logged, std::string& reply,
              bool singleLine, PopProgress progress) {
    // The lines of a multi-line reply are private text (headers, listings), counted but not
    // dumped into the log; the first of them may come in one read with the status line.
    std::optional<QuietSocketDumps> quiet;
    if (!singleLine)
        quiet.emplace();
    std::string data;
    size_t lineEnd = 0;
    int rc = readAnswer(server, timeout, "executePOPCommand", data, lineEnd);
    if (rc != kPopOk || singleLine) {
        if (data.size() > lineEnd + 2 && rc == kPopOk)
            keepAfterReply(server, std::string_view(data).substr(lineEnd + 2), "executePOPCommand");
        if (!data.empty())
            reply.assign(data, 0, std::min(lineEnd, data.size()));
        return rc;
    }

    reply = std::move(data);
    size_t searched = lineEnd; // the status line's CR LF may begin the terminator
    for (;;) {
        const size_t end = findTerminator(reply, searched);
        if (end != std::string::npos) {
            const size_t whole = end + kTerminator.size();
            if (reply.size() > whole) {
                keepAfterReply(server, std::string_view(reply).substr(whole), "executePOPCommand");
                reply.resize(whole);
            }
            return kPopOk;
        }
        if (reply.size() > kMaxPopReplyBytes) {
            logWrite("executePOPCommand: reply to %s longer than %zu bytes\n", logged.c_str(),
                     kMaxPopReplyBytes);
            reply.clear();
            return kPopFailed;
        }
        searched = reply.size();
        rc = receiveInto(server, reply, timeout, kPopBodyReadBytes);
        if (rc != kPopOk) {
            logWrite("executePOPCommand: reply to %s ended early (%d)\n", logged.c_str(), rc);
            reply.clear();
            return kPopClosed; // out of step: the rest may still arrive
        }
        stepProgress(progress);
    }
}

} // namespace

int executeRETRCommand(SocketHandle server, std::string_view command, std::string& firstBytes,
                       const std::string& cachePath, PopProgress progress, uint64_t maxBytes) {
    firstBytes.clear();
    retrOverran = false;
    const int timeout = commandTimeout();
    if (cachePath.empty()) {
        logWrite("No RETR file\n");
        return kPopFailed;
    }
    // The download goes to a temporary file beside the cache file and takes its name only
    // when whole, so no reader ever sees part of a message under the cache file's name.
    const std::string temp = cachePath + ".part";
    platform::UniqueFd file(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) {
        logWrite("Failed opening RETR file [%s] [%d]\n", shown(temp).c_str(), errno);
        return kPopFailed;
    }
    logWrite("Sending POP RETR command %s\n", shown(withoutCrLf(command)).c_str());
    if (int rc = sendCommand(server, command, timeout, false); rc != kPopOk) {
        file.reset();
        discardFile(temp);
        return rc;
    }
    return readRetr(server, timeout, std::move(file), cachePath, firstBytes, progress, maxBytes);
}

int readRETRReply(SocketHandle server, std::string& firstBytes, const std::string& cachePath,
                  PopProgress progress, uint64_t maxBytes) {
    replyBegins(server);
    firstBytes.clear();
    retrOverran = false;
    const int timeout = commandTimeout();
    platform::UniqueFd file;
    if (cachePath.empty()) {
        logWrite("No RETR file\n");
    } else {
        file.reset(::open((cachePath + ".part").c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file)
            logWrite("Failed opening RETR file [%s] [%d]\n", shown(cachePath + ".part").c_str(),
                     errno);
    }
    // The command went out already: without a file the reply is still read, and dropped, so
    // that the connection stays in step.
    return readRetr(server, timeout, std::move(file), cachePath, firstBytes, progress, maxBytes);
}

namespace {

// The reply of a RETR sent: into file ("<cachePath>.part", renamed over cachePath once whole);
// without a file the reply is read and dropped (kPopFailed).
int readRetr(SocketHandle server, int timeout, platform::UniqueFd file,
             const std::string& cachePath, std::string& firstBytes, PopProgress progress,
             uint64_t maxBytes) {
    const std::string temp = cachePath + ".part";
    const bool opened = file.valid();
    auto fail = [&](int rc) {
        if (file.valid() || opened) {
            file.reset();
            discardFile(temp);
        }
        return rc;
    };

    // The message itself is private: counted in the log, never dumped.
    QuietSocketDumps quiet;
    std::string block;
    size_t lineEnd = 0;
    if (int rc = readAnswer(server, timeout, "executeRETRCommand", block, lineEnd); rc != kPopOk)
        return fail(rc);

    int result = opened ? kPopOk : kPopFailed;
    bool writing = opened;
    uint64_t taken = 0; // bytes of the reply so far
    std::string tail;   // the last bytes before this block: a terminator may span blocks
    for (;;) {
        // Only the bytes up to the terminator belong to the reply. One that begins in the
        // tail comes first; else the first one inside the block.
        size_t end = std::string::npos; // where the terminator ends, counted in the block
        std::string edge = tail;
        edge.append(block, 0, std::min(block.size(), kTerminator.size() - 1));
        if (size_t at = edge.find(kTerminator); at != std::string::npos)
            end = at + kTerminator.size() - tail.size();
        else if (size_t in = block.find(kTerminator); in != std::string::npos)
            end = in + kTerminator.size();
        size_t take = block.size();
        if (end != std::string::npos) {
            take = end;
            if (block.size() > take)
                keepAfterReply(server, std::string_view(block).substr(take), "executeRETRCommand");
        }
        taken = saturatingAdd(taken, take);
        if (taken > maxBytes && result != kPopTooLarge) {
            // More than the server announced: nothing more is kept, and what was written goes
            // now, so a server that never stops cannot fill the disk.
            logWrite("executeRETRCommand: the reply passed %llu bytes, more than its LIST size "
                     "allows; %s is removed and the rest of the reply is thrown away\n",
                     static_cast<unsigned long long>(maxBytes), shown(temp).c_str());
            result = kPopTooLarge;
            retrOverran = true;
            writing = false;
            file.reset();
            if (opened)
                discardFile(temp);
        }
        if (result == kPopTooLarge && taken - maxBytes > maxBytes) {
            logWrite("executeRETRCommand: the reply is still going after %llu bytes; the "
                     "connection is given up\n",
                     static_cast<unsigned long long>(taken));
            return fail(kPopClosed); // out of step: the rest may still arrive
        }
        if (writing) {
            size_t done = 0;
            while (done < take) {
                ssize_t n = ::write(file.get(), block.data() + done, take - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    logWrite("Failed writing RETR file data [%s] [%d]\n", shown(temp).c_str(),
                             errno);
                    writing = false;
                    result = kPopFailed;
                    break;
                }
                done += static_cast<size_t>(n);
            }
        }
        if (firstBytes.size() < kPopBlockBytes) {
            const size_t add = std::min(take, kPopBlockBytes - firstBytes.size());
            const size_t from = firstBytes.size();
            firstBytes.append(block, 0, add);
            std::replace(firstBytes.begin() + static_cast<std::ptrdiff_t>(from), firstBytes.end(),
                         '\0', ' ');
        }
        if (end != std::string::npos)
            break;
        const size_t keep = kTerminator.size() - 1;
        if (block.size() >= keep) {
            tail.assign(block, block.size() - keep, keep);
        } else {
            tail += block;
            if (tail.size() > keep)
                tail.erase(0, tail.size() - keep);
        }
        block.clear();
        int rc = receiveInto(server, block, timeout, kPopBodyReadBytes);
        if (rc != kPopOk) {
            logWrite("executeRETRCommand: transfer into %s broke off (%d)\n", shown(temp).c_str(),
                     rc);
            return fail(kPopClosed); // out of step: the rest may still arrive
        }
        stepProgress(progress);
    }
    if (result != kPopOk)
        return fail(result);
    // No fsync: a cache file is checked (checkCacheFile) before it is served and fetched
    // again when it is not whole, and its message stays on the server until decided.
    if (::close(file.release()) != 0) {
        logWrite("Failed writing RETR file data [%s] [%d]\n", shown(temp).c_str(), errno);
        discardFile(temp);
        return kPopFailed;
    }
    if (::rename(temp.c_str(), cachePath.c_str()) != 0) {
        logWrite("Failed opening RETR file [%s] [%d]\n", shown(cachePath).c_str(), errno);
        discardFile(temp);
        return kPopFailed;
    }
    return kPopOk;
}

} // namespace

// --- Login and end -------------------------------------------------------------------------

int readGreeting(SocketHandle server, std::string& greeting) {
    greeting.clear();
    std::string data;
    size_t lineEnd = 0;
    int rc = readStatusLine(server, commandTimeout(), 1, data, lineEnd);
    if (rc != kPopOk)
        return rc;
    greeting.assign(data, 0, lineEnd);
    return data[0] == '+' ? kPopOk : kPopFailed;
}

// A command argument must stay one argument of one line.
bool oneLineArgument(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

int popUser(SocketHandle server, std::string_view user) {
    if (!oneLineArgument(user)) {
        logWrite("USER refused: the user name holds a line break\n");
        return kPopFailed;
    }
    std::string reply;
    std::string command = "USER ";
    command.append(user);
    command += "\r\n";
    return executePOPCommand(server, command, reply, true);
}

int popPass(SocketHandle server, std::string_view password) {
    platform::addSecret(password);
    if (!oneLineArgument(password)) {
        logWrite("PASS refused: the password holds a line break\n");
        return kPopFailed;
    }
    std::string reply;
    std::string command;
    command.reserve(password.size() + 7); // one block: no copy of it is left behind by growth
    command = "PASS ";
    command.append(password);
    command += "\r\n";
    int rc = executePOPCommand(server, command, reply, true);
    std::fill(command.begin(), command.end(), '\0');
    return rc;
}

int popQuit(SocketHandle server) {
    std::string reply;
    return executePOPCommand(server, "QUIT\r\n", reply, true);
}

int popStat(SocketHandle server, int& count, uint64_t& octets) {
    std::string reply;
    int rc = executePOPCommand(server, "STAT\r\n", reply, true);
    if (rc != kPopOk)
        return rc;
    const Words w = words(reply, 3);
    uint64_t n = 0;
    uint64_t size = 0;
    if (w.size() < 3 || !parseUnsigned(w[1], INT_MAX, n) ||
        !parseUnsigned(w[2], UINT64_MAX, size)) {
        logWrite("popStat: cannot read %s\n", shown(reply).c_str());
        return kPopFailed;
    }
    count = static_cast<int>(n);
    octets = size;
    return kPopOk;
}

// --- Pipelining ---------------------------------------------------------------------------

int popCapabilities(SocketHandle server, std::vector<std::string>& capabilities) {
    capabilities.clear();
    std::string reply;
    if (int rc = executePOPCommand(server, "CAPA\r\n", reply, false); rc != kPopOk)
        return rc;
    forEachListLine(reply, [&](std::string_view line) {
        if (capabilities.size() < kMaxPopCapabilities)
            capabilities.emplace_back(line.substr(0, std::min<size_t>(line.size(), 200)));
    });
    return kPopOk;
}

bool offersPipelining(const std::vector<std::string>& capabilities) {
    for (const std::string& line : capabilities) {
        const Words w = words(line, 2);
        if (!w.empty() && w[0].size() == 10 && startsWithNoCase(w[0], "PIPELINING"))
            return true;
    }
    return false;
}

void forgetPopCommandsSent(SocketHandle server) {
    if (carry.server == server)
        carry = Carry{};
}

int sendPopCommands(SocketHandle server, const std::vector<std::string>& commands) {
    std::string all;
    for (const std::string& command : commands) {
        const std::string_view line = withoutCrLf(command);
        if (startsWithNoCase(line, "PASS") || startsWithNoCase(line, "AUTH")) {
            logWrite("sendPopCommands: a login command is never sent ahead\n");
            return kPopFailed;
        }
        logWrite(startsWithNoCase(line, "RETR ") ? "Sending POP RETR command %s\n"
                                                 : "Sending POP command %s\n",
                 shown(line).c_str());
        all += command;
    }
    if (all.empty())
        return kPopOk;
    if (carry.server != server)
        carry = Carry{server, std::string(), 0};
    carry.due += commands.size();
    return sendCommand(server, all, commandTimeout(), false);
}

// --- Listing and messages ------------------------------------------------------------------

int popList(SocketHandle server, LIST_MAP& hostList, PopProgress progress) {
    hostList.reset();
    std::string reply;
    if (int rc = executePOPCommand(server, "LIST\r\n", reply, false, progress); rc != kPopOk)
        return rc;
    forEachListLine(reply, [&](std::string_view line) {
        const Words w = words(line, 2);
        uint64_t number = 0;
        uint64_t size = 0;
        if (w.size() < 2 || !parseUnsigned(w[0], INT_MAX, number) || number == 0 ||
            !parseUnsigned(w[1], UINT64_MAX, size)) {
            logWrite("SENTRELCONTEXT::getMessageList failed to parse listing: %s\n",
                     shown(line).c_str());
            return;
        }
        HostMsgRecord record;
        record.number = static_cast<int>(number);
        record.size = size;
        if (!hostList.add(record))
            logWrite("SENTRELCONTEXT::getMessageList failed to parse listing: %s\n",
                     shown(line).c_str());
    });
    return kPopOk;
}

int popUidl(SocketHandle server, LIST_MAP& hostList, UIDL_MAP& uidlMap, PopProgress progress) {
    uidlMap.reset();
    std::string reply;
    if (int rc = executePOPCommand(server, "UIDL\r\n", reply, false, progress); rc != kPopOk)
        return rc;
    forEachListLine(reply, [&](std::string_view line) {
        const Words w = words(line, 3);
        uint64_t number = 0;
        if (w.size() != 2 || !parseUnsigned(w[0], INT_MAX, number) || number == 0 ||
            w[1].size() > kMaxPopUidBytes) {
            logWrite("SENTRELCONTEXT::getUIDL failed to parse line: %s\n", shown(line).c_str());
            return;
        }
        csstring uid(w[1]);
        HostMsgRecord* record = hostList.locate(static_cast<int>(number));
        if (!record) {
            logWrite("Failed adding UIDL item - Not in host LISP MAP\n");
            return;
        }
        if (!record->uid.empty() || !uidlMap.add(uid, record->number)) {
            logWrite("SENTRELCONTEXT::getUIDL failed to parse line: %s\n", shown(line).c_str());
            return;
        }
        record->uid = std::move(uid);
    });
    return kPopOk;
}

int popTopHeaders(SocketHandle server, int number, HeaderMap& headers) {
    headers.reset();
    char command[48];
    std::snprintf(command, sizeof command, "TOP %d 0\r\n", number);
    std::string reply;
    int rc = executePOPCommand(server, command, reply, false);
    if (rc != kPopOk)
        return rc;
    parseTopHeaders(reply, headers);
    return kPopOk;
}

void parseTopHeaders(std::string_view reply, HeaderMap& headers) {
    const size_t body = reply.find("\r\n");
    parseHeaders(reply.substr(body == std::string_view::npos ? reply.size() : body + 2), headers);
}

int popRetr(SocketHandle server, int number, std::string& firstBytes, const std::string& cachePath,
            PopProgress progress, uint64_t maxBytes) {
    char command[48];
    std::snprintf(command, sizeof command, "RETR %d\r\n", number);
    return executeRETRCommand(server, command, firstBytes, cachePath, progress, maxBytes);
}

int popDele(SocketHandle server, int number) {
    char command[48];
    std::snprintf(command, sizeof command, "DELE %d\r\n", number);
    std::string reply;
    return executePOPCommand(server, command, reply, true);
}

} // namespace engine
