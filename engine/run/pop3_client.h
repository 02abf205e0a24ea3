// pop3_client - the filtering run's POP3 client: one command at a time on the run's own
// connection to the real server, RETR streamed into a cache file.
//
// Every read waits at most the server time-out (popServerTimeout). A status line is read
// to its CR LF; a multi-line reply (LIST, UIDL, TOP) to its line "." and never past
// kMaxPopReplyBytes. A failed read (time-out) is tried again after a pause, four reads in
// all; a closed connection ends the command at once.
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
//
// The session helpers work on the run's session copy (engine/session.h): its hostList,
// uidlMap, approvedList, approvedUidls and approvedTotal. Once popQuit was sent on a run
// (run.ended is then 1) no DELE is sent any more: the server would not carry it out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/session/session.h"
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

// Sends command (with its CR LF) and reads the reply. singleLine: the status line only,
// which goes into reply (without CR LF). Otherwise the whole reply as received (status
// line, lines, the line ".") goes into reply, and with progress the door's progress
// indicator (engine/outward.h) advances once per block. A failed read is tried again
// after popRetryDelay (engine::timings()). reply is emptied first and holds nothing after
// a "-" answer of a multi-line command except its status line.
[[nodiscard]] int executePOPCommand(SocketHandle server, std::string_view command,
                                    std::string& reply, bool singleLine, bool progress = false);

// Sends a RETR command and streams the reply (status line, message, ".") into cachePath
// (see above). firstBytes gets the reply's first kPopBlockBytes bytes (NUL bytes as
// blanks). maxBytes bounds the reply (retrByteLimit; UINT64_MAX: no bound). kPopOk,
// kPopFailed (also for an empty path or a file that cannot be written), kPopClosed (the
// connection closed during the transfer, or a deadline cut it off), kPopTooLarge.
[[nodiscard]] int executeRETRCommand(SocketHandle server, std::string_view command,
                                     std::string& firstBytes, const std::string& cachePath,
                                     bool progress = false, uint64_t maxBytes = UINT64_MAX);

// --- Login and end -----------------------------------------------------------------------

// Reads the server's greeting (one status line within the server time-out): kPopOk for
// "+OK", kPopFailed for "-ERR", nothing or a time-out; kPopClosed.
[[nodiscard]] int readGreeting(SocketHandle server, std::string& greeting);
// "USER <user>\r\n"; a user name holding CR, LF or NUL is refused (nothing sent).
[[nodiscard]] int popUser(SocketHandle server, std::string_view user);
// "PASS <password>\r\n"; the password is registered as a secret first, and refused like a
// user name.
[[nodiscard]] int popPass(SocketHandle server, std::string_view password);
// "QUIT\r\n"; marks the run ended (run.ended = 1): deleteMessage sends nothing afterwards.
int popQuit(SENTRELCONTEXT& run, SocketHandle server);
// "STAT\r\n": the message count and total size.
[[nodiscard]] int popStat(SocketHandle server, int& count, uint64_t& octets);

// --- The run's message lists ------------------------------------------------------------

// LIST into run.hostList (approvedList is emptied too): 1, or 0 when the command failed.
int getMessageList(SENTRELCONTEXT& run, SocketHandle server);
// UIDL into run.uidlMap and the UIDs of run.hostList: 1, or 0 when the command failed.
int getUIDL(SENTRELCONTEXT& run, SocketHandle server);
// "TOP n 0" for the UID's number, parsed into headers (the status line left out). kPopOk
// also when the UID is unknown (nothing sent, headers emptied); else the failure result.
[[nodiscard]] int retrieveHeader(SENTRELCONTEXT& run, SocketHandle server,
                                 const ruvutils::csstring& uid, ruvutils::HeaderMap& headers);
// "RETR n" into the UID's cache file (run.getCacheFileName) with run.progress, the reply
// bounded by the message's LIST size (retrByteLimit): the result of executeRETRCommand;
// kPopOk also when the UID is unknown (nothing sent).
[[nodiscard]] int retrieveMessageToCache(SENTRELCONTEXT& run, SocketHandle server,
                                         const ruvutils::csstring& uid, std::string& firstBytes);
// "DELE n" for the UID's number: 1 when the server accepted it; 0 when it refused, the
// UID is unknown or QUIT was already sent.
[[nodiscard]] int deleteMessage(SENTRELCONTEXT& run, SocketHandle server,
                                const ruvutils::csstring& uid);
// The size LIST announced for the UID's message; 0 when it is not listed.
uint64_t listedSize(const SENTRELCONTEXT& run, const ruvutils::csstring& uid);
// By when a message's TOP and RETR must be done when begun now (messageBase + its LIST
// size at the minimum rate).
SocketDeadline popMessageDeadline(const SENTRELCONTEXT& run, const ruvutils::csstring& uid);
// By when the server dialogue of a run begun at start must be done, run.hostList filled
// (runBase + perMessage for each listed message + all their sizes at the minimum rate).
SocketDeadline popRunDeadline(const SENTRELCONTEXT& run, SocketDeadline start);
// Puts a listed message into run.approvedList (its size into approvedTotal, its UID
// appended to approvedUidls): 1, or 0 when the UID is not in uidlMap or not in hostList.
int MessageApprove(SENTRELCONTEXT& run, const ruvutils::csstring& uid);

} // namespace engine
