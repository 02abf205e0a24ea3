// pop3_client - a POP3 client over the engine's own connections (a filtering run's
// connection to the real server): one command at a time, RETR streamed into a cache file.
// What a run decides with it (which message, when to delete, its message lists) is the
// run's (engine/run/run_pop3.h).
//
// Every read waits at most the server time-out (popServerTimeout). A status line is read
// to its CR LF (net/line_reply.h); a multi-line reply (LIST, UIDL, TOP) to its line "." and
// never past kMaxPopReplyBytes. A failed read (time-out) is tried again after a pause, four
// reads in all; a closed connection ends the command at once.
//
// Results of the command functions: kPopOk (0); kPopFailed (-1): the server answered "-",
// or a time-out, a send failure, an over-long or malformed reply; kPopClosed (-2): the
// server closed the connection (or it is out of step); kPopTooLarge (-3, RETR only): the
// reply ran past its LIST size and margin, and was thrown away.
//
// RETR downloads into "<cache file>.part" in the cache file's folder and renames it over
// the cache file only once the terminating line "." arrived: a transfer that fails part-way
// leaves no cache file (and no temporary file), and an older cache file of that name stays
// as it was.
//
// Bounds against a broken or hostile server (PopTransferLimits). A RETR reply may run past
// the size LIST announced for its message by a margin only (10% + 64 KiB): beyond it the
// temporary file is removed at once and the rest of the reply read and thrown away, so
// that the connection stays in step (kPopTooLarge); a rest longer than the allowed size
// again ends the transfer as out of step (kPopClosed). Deadlines (PopDeadline) bound the
// time: a base time plus the size at a minimum rate, for each message and for the whole
// run (the filtering run starts no message after the run's deadline; one under way keeps
// its own). A command that a deadline finds passed sends nothing (kPopFailed); one whose
// reply it cuts off leaves the connection out of step (kPopClosed, popDeadlinePassed()).
//
// Secrets: PASS arguments and AUTH lines are registered with the log sink
// (platform::addSecret) before anything about them is logged, and their data dumps are
// suppressed (QuietSocketDumps).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/engine_socket.h"
#include "net/line_reply.h"
#include "ruvutils/ruvutils.h"

namespace engine {

// kPopOk, kPopFailed, kPopClosed, and the status line's bounds (kPopBlockBytes, also what
// a RETR keeps of a message in memory; kMaxPopStatusLine, kMaxPopSkippedBytes) come with
// the reply reader (net/line_reply.h).
inline constexpr int kPopTooLarge = -3;

// Bytes asked of one receive of a multi-line reply or a message after its status line.
inline constexpr uint32_t kPopBodyReadBytes = 64u << 10;
// Longest multi-line reply (LIST and UIDL of a very large mailbox, a TOP header block).
inline constexpr size_t kMaxPopReplyBytes = 16u << 20;
// Longest unique id taken from a UIDL line (a longer line is logged and skipped).
inline constexpr size_t kMaxPopUidBytes = 511;
// Reads of one reply's first bytes before the command fails.
inline constexpr int kPopReceiveAttempts = 4;
// Server time-out when the setting is missing or out of range (seconds).
inline constexpr int kDefaultServerTimeout = 60;
inline constexpr int kMaxServerTimeout = 3600;

// The server time-out in seconds: getServerTimeout of a fresh CSentrelAdb; 60 when it
// fails or is outside 1..kMaxServerTimeout.
int popServerTimeout();

// While one lives, the commands of this thread wait the server time-out read when it was
// made, instead of reading the setting again for every command (a filtering run holds one,
// so that its thousands of commands do not open the settings store each).
class PopTimeoutPin {
public:
    PopTimeoutPin();
    ~PopTimeoutPin();
    PopTimeoutPin(const PopTimeoutPin&) = delete;
    PopTimeoutPin& operator=(const PopTimeoutPin&) = delete;

private:
    int before_;
};

// The bounds of a run's downloads. The defaults suit any link the system runs over (the
// minimum rate is a 32 kbit/s line); tests shrink them.
struct PopTransferLimits {
    // A RETR reply may hold its LIST size plus this share of it plus these bytes (the status
    // line, dot-stuffing and a server that counts line ends as one byte fit in easily).
    uint32_t overrunPercent = 10;
    uint64_t overrunBytes = 64u << 10;
    // The slowest transfer taken: every deadline grows by the bytes at this rate.
    uint64_t minBytesPerSecond = 4096;
    // One message (its TOP and RETR): messageBase + its LIST size at the minimum rate.
    std::chrono::milliseconds messageBase{std::chrono::minutes(2)};
    // The run's server dialogue: runBase + perMessage for each listed message + the LIST
    // sizes together at the minimum rate. The listing itself must come within runBase.
    std::chrono::milliseconds runBase{std::chrono::minutes(10)};
    std::chrono::milliseconds perMessage{std::chrono::seconds(2)};
};
// No deadline lies further ahead than this, whatever sizes a server announces.
inline constexpr std::chrono::hours kMaxPopAllowance{24};

// The limits in force (for every thread); setPopTransferLimits returns the ones before.
PopTransferLimits popTransferLimits();
PopTransferLimits setPopTransferLimits(const PopTransferLimits& limits);

// The most bytes a RETR reply of a message LIST announced at listed bytes may hold.
uint64_t retrByteLimit(uint64_t listed, const PopTransferLimits& limits);
// base + bytes at the minimum rate, at most kMaxPopAllowance.
std::chrono::milliseconds transferAllowance(std::chrono::milliseconds base, uint64_t bytes,
                                            const PopTransferLimits& limits);

// While one lives, the commands of this thread end by its point in time (in place of one
// set before, which comes back when it goes; destroy them in the reverse order of making).
class PopDeadline {
public:
    explicit PopDeadline(SocketDeadline when);
    ~PopDeadline();
    PopDeadline(const PopDeadline&) = delete;
    PopDeadline& operator=(const PopDeadline&) = delete;

private:
    SocketDeadline before_;
};

// True when a deadline set on this thread (PopDeadline) has passed.
bool popDeadlinePassed();
// True when the last command of this thread was a RETR whose reply ran past its limit
// (kPopTooLarge, or kPopClosed for one that never ended).
bool popRetrOverran();

// Called once per block of a reply received after its first (a download's progress).
using PopProgress = void (*)();

// The pause before a failed read of a status line is tried again: what the installed
// source says (the engine's timings, engine/outward.h), else 3,000 ms.
std::chrono::milliseconds popRetryDelay();
using PopRetryDelaySource = std::chrono::milliseconds (*)();
void setPopRetryDelaySource(PopRetryDelaySource source);

// Sends command (with its CR LF) and reads the reply. singleLine: the status line only,
// which goes into reply (without CR LF). Otherwise the whole reply as received (status
// line, lines, the line ".") goes into reply, and progress, when given, is called once
// per block. A failed read is tried again after popRetryDelay(). reply is emptied first and holds
// nothing after a "-" answer of a multi-line command except its status line.
[[nodiscard]] int executePOPCommand(SocketHandle server, std::string_view command,
                                    std::string& reply, bool singleLine,
                                    PopProgress progress = nullptr);

// Sends a RETR command and streams the reply (status line, message, ".") into cachePath
// (see above). firstBytes gets the reply's first kPopBlockBytes bytes (NUL bytes as
// blanks). maxBytes bounds the reply (retrByteLimit; UINT64_MAX: no bound). kPopOk,
// kPopFailed (also for an empty path or a file that cannot be written), kPopClosed (the
// connection closed during the transfer, or a deadline cut it off), kPopTooLarge.
[[nodiscard]] int executeRETRCommand(SocketHandle server, std::string_view command,
                                     std::string& firstBytes, const std::string& cachePath,
                                     PopProgress progress = nullptr,
                                     uint64_t maxBytes = UINT64_MAX);

// --- Login and end -----------------------------------------------------------------------

// Reads the server's greeting (one status line within the server time-out): kPopOk for
// "+OK", kPopFailed for "-ERR", nothing or a time-out; kPopClosed.
[[nodiscard]] int readGreeting(SocketHandle server, std::string& greeting);
// "USER <user>\r\n"; a user name holding CR, LF or NUL is refused (nothing sent).
[[nodiscard]] int popUser(SocketHandle server, std::string_view user);
// "PASS <password>\r\n"; the password is registered as a secret first, and refused like a
// user name.
[[nodiscard]] int popPass(SocketHandle server, std::string_view password);
// "QUIT\r\n".
int popQuit(SocketHandle server);
// "STAT\r\n": the message count and total size.
[[nodiscard]] int popStat(SocketHandle server, int& count, uint64_t& octets);

// --- Pipelining (RFC 2449) ---------------------------------------------------------------
// A client may send several commands before it reads their replies when the server names
// PIPELINING in its CAPA reply; the replies come in the order of the commands. The run sends
// a message's TOP and RETR, and those of the next messages, ahead (engine/run/run_pop3.h)
// and reads each reply with readPopReply or readRETRReply when it comes to it.

// Most CAPA lines kept.
inline constexpr size_t kMaxPopCapabilities = 64;
// "CAPA\r\n": the capability lines (without the status line and "."); a server that does
// not know CAPA answers "-ERR" (kPopFailed).
[[nodiscard]] int popCapabilities(SocketHandle server, std::vector<std::string>& capabilities);
// True when the lines name PIPELINING.
bool offersPipelining(const std::vector<std::string>& capabilities);
// Sends commands (each with its CR LF) in one write, logged as executePOPCommand and
// executeRETRCommand log them; no login command (PASS, AUTH) is ever sent this way.
[[nodiscard]] int sendPopCommands(SocketHandle server, const std::vector<std::string>& commands);
// Forgets what was sent ahead on server and the bytes kept for its replies (when the
// replies were all read, or the connection is given up).
void forgetPopCommandsSent(SocketHandle server);
// The reply of a command sent ahead, as executePOPCommand reads it (command: for the log).
[[nodiscard]] int readPopReply(SocketHandle server, std::string_view command, std::string& reply,
                               bool singleLine, PopProgress progress = nullptr);
// The reply of a RETR sent ahead, as executeRETRCommand reads it; when cachePath is empty
// or its temporary file cannot be made, the reply is still read whole and dropped
// (kPopFailed), so that the replies after it stay in step.
[[nodiscard]] int readRETRReply(SocketHandle server, std::string& firstBytes,
                                const std::string& cachePath, PopProgress progress = nullptr,
                                uint64_t maxBytes = UINT64_MAX);

// --- Listing and messages ----------------------------------------------------------------

// "LIST\r\n" into hostList (emptied first): number and size of each line; a line that does
// not parse (or repeats a number) is logged and skipped, the status line is never an entry.
[[nodiscard]] int popList(SocketHandle server, ruvutils::LIST_MAP& hostList,
                          PopProgress progress = nullptr);
// "UIDL\r\n" into uidlMap (emptied first) and the UIDs of hostList's records; a line for a
// number LIST did not give, a UID longer than kMaxPopUidBytes or a second UID of one number
// is logged and skipped.
[[nodiscard]] int popUidl(SocketHandle server, ruvutils::LIST_MAP& hostList,
                          ruvutils::UIDL_MAP& uidlMap, PopProgress progress = nullptr);
// "TOP n 0", parsed into headers (emptied first; the status line left out).
[[nodiscard]] int popTopHeaders(SocketHandle server, int number, ruvutils::HeaderMap& headers);
// The headers of a whole TOP reply (its status line left out) into headers.
void parseTopHeaders(std::string_view reply, ruvutils::HeaderMap& headers);
// "RETR n" into cachePath (executeRETRCommand).
[[nodiscard]] int popRetr(SocketHandle server, int number, std::string& firstBytes,
                          const std::string& cachePath, PopProgress progress = nullptr,
                          uint64_t maxBytes = UINT64_MAX);
// "DELE n": kPopOk when the server accepted it.
[[nodiscard]] int popDele(SocketHandle server, int number);

} // namespace engine
