// session - SENTRELCONTEXT, the mail session of one intercepted mail connection: the
// hooks the provider calls, the login choice, the virtual POP3 server and the SMTP watch.
//
// Who calls what. The provider makes a session when a mail program connects to a POP3,
// SMTP or IMAP port, calls resetLoginState on a POP3 session, and then, on the mail
// program's own thread inside its socket call (one call at a time per session):
//
//   send, before the proxy mode       processPreSend (logs, 0)
//   send, in the proxy mode / SMTP    processSendBuffer; see "Sends" below
//   receive, in the proxy mode        processPreRecv: 1 = served from the session's reply
//   receive that reached the server   processPostRecv (the session reads the server's reply)
//   close of a proxied POP3 socket    startFilteringSession, then the session is destroyed
//
// Sends. processSendBuffer reads the mail program's bytes as command lines: a line split
// over several sends is put together first, and several lines in one send are taken one
// by one in order. Result 0: the caller's buffers go to the server unchanged. Result 1:
// the session took the bytes; what must still reach the server is in takeServerBytes()
// (often nothing), and a local reply may be pending (pendingBytes). Lines that follow a
// line forwarded to the server wait in the session until the server has answered it,
// so that replies reach the mail program in the order of its commands; they are taken
// when processPostRecv sees that answer, and whatever they send is again in
// takeServerBytes(). The caller therefore sends takeServerBytes() after each of
// processSendBuffer and processPostRecv, and leaves the proxy mode once steppedAside is 1.
//
// Logins (POP3). USER picks the account (by user name and server address) and one of
// three paths with the account's two named mutexes "<account name>.pop3.pxy" (proxy)
// and "<account name>.pop3.thd" (thread):
//   forwarded     both taken: USER and PASS go to the server; the server's "+OK" logs in,
//                 stores the password and loads the approved messages; the proxy mutex is
//                 kept until the close hands it to a filtering run
//   local         a filtering run holds the proxy mutex, the thread mutex is free: the
//                 session answers USER and PASS itself, checking PASS against the stored
//                 password, and serves the cache; it starts no run
//   stepped aside otherwise (or a disabled account): the dialogue passes untouched
//   refused      the data folder is refused, or a mutex cannot be taken because of an
//                error, not because a session or run holds it (the runtime folder is
//                refused, a lock file cannot be made): "-ERR" (kNotProtected), an error
//                event and a log line saying why; the server never sees the login, so
//                nothing reaches the mail program unfiltered
// Mail is served only to a logged-in session. Every mutex a session holds is released
// when no hand-over happens (refused login, a second USER, a close without a login) and
// at the latest when the session is destroyed.
//
// Virtual POP3 server. After the login STAT, LIST, UIDL, RETR, TOP, DELE, RSET, NOOP,
// CAPA and QUIT are answered from the approved messages of the account's cache. A command
// is its whole first word, in any case ("STATUS" is no STAT, "PASSX" no PASS); a line
// whose word is none of the server's goes to the server as it stands. DELE
// only marks: the cache files are removed and the delete queue written at QUIT; a
// session that breaks off deletes nothing. A marked message still shows in STAT, LIST
// and UIDL; RETR and TOP of it answer that the local file is missing.
//
// SMTP watch. Every byte the mail program sends goes on unchanged; the watch reads the
// command lines and follows the server's replies, which come one per command line in the
// order of the lines, pipelined or not (RFC 2920). It learns the recipients of a message
// sent from an account's own address, and only what the server took: MAIL accepted
// (2xx) names the sender, each RCPT accepted (2xx) adds its recipient, and only when the
// message's end (CR LF "." CR LF) got a 2xx reply are that transaction's recipients
// approved; a refused RCPT, a refused DATA or message, RSET, EHLO and HELO learn nothing.
// Once it cannot follow any more (STARTTLS accepted, BDAT, a line that is no reply,
// more than kMaxWatchBytes kept) it learns nothing more on the connection.
//
// Secrets. PASS arguments, AUTH arguments and every line of an AUTH exchange are
// registered with the log sink (platform::addSecret) before anything is logged, so they
// never reach a log in any form. PASS, AUTH and APOP are known by the same whole-word rule
// as the dispatch, so a line is registered exactly when it is taken as such a command.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.h"
#include "platform/named_mutex.h"
#include "platform/secret.h"
#include "platform/unique_fd.h"
#include "platform/winsock/spi.h"
#include "ruvutils/ruvutils.h"

namespace engine {

// Session types, as the provider passes them.
inline constexpr uint16_t kSessionPop3 = 1;
inline constexpr uint16_t kSessionSmtp = 2;
inline constexpr uint16_t kSessionImap = 4;

// The read-ahead buffer used once the mail program peeks.
inline constexpr size_t kReadAheadBytes = 8193;
// Longest user name and password taken from a command.
inline constexpr size_t kMaxLoginText = 259;
// Longest command line the session accepts from the mail program; a longer one is
// refused (POP3) or passed on unread (SMTP).
inline constexpr size_t kMaxCommandLine = 4096;
// Most bytes of command lines held while the server answers an earlier one.
inline constexpr size_t kMaxHeldBytes = 64 * 1024;
// Most bytes the SMTP watch keeps (command lines whose replies are due, recipients the
// server accepted); past it the watch stops following the connection.
inline constexpr size_t kMaxWatchBytes = 256 * 1024;
// How long a mutex is waited for.
inline constexpr int kMutexWaitMs = 100;

// The local replies (texts of the system, byte for byte).
namespace reply {
inline constexpr std::string_view kQuit = "+OK Mailvane POP3 User logged off.\r\n";
inline constexpr std::string_view kCapa = "+OK Mailvane Capabilty List Follows\r\nTOP\r\nUSER\r\n"
                                          "UIDL\r\nIMPLEMENTATION nurvo\r\n.\r\n";
inline constexpr std::string_view kListHead = "+OK Mailvane virtual LIST follows\r\n";
inline constexpr std::string_view kListEmpty = "0 messages (0 octets)\r\n";
inline constexpr std::string_view kUidlHead = "+OK Mailvane virtual UIDL follows\r\n";
inline constexpr std::string_view kTopHead = "+OK Mailvane virtual TOP follows\r\n";
inline constexpr std::string_view kEnd = ".\r\n";
inline constexpr std::string_view kMissingFile = "-ERR Mailvane Local file is missing.\r\n";
inline constexpr std::string_view kDele = "+OK Mailvane file deleted\r\n";
inline constexpr std::string_view kBadNumber = "-ERR Invalid message number.\r\n";
inline constexpr std::string_view kUser = "+OK Mailvane POP3 User requires password.\r\n";
inline constexpr std::string_view kPass = "+OK Mailvane POP3 User successfully logged on.\r\n";
inline constexpr std::string_view kAuth = "+OK Mailvane POP3 login requires user.\r\n";
inline constexpr std::string_view kUserInvalid = "-ERR Mailvane POP3 User Invalid.\r\n";
inline constexpr std::string_view kBadPassword = "-ERR Mailvane POP3 Invalid password.\r\n";
inline constexpr std::string_view kNotLoggedOn = "-ERR Mailvane POP3 User not logged on.\r\n";
inline constexpr std::string_view kLoggedOn = "-ERR Mailvane POP3 User already logged on.\r\n";
inline constexpr std::string_view kAuthRefused = "-ERR Mailvane POP3 use USER and PASS.\r\n";
inline constexpr std::string_view kTooLong = "-ERR Mailvane POP3 command line too long.\r\n";
inline constexpr std::string_view kRset = "+OK Mailvane POP3 deletions undone.\r\n";
inline constexpr std::string_view kNoop = "+OK Mailvane POP3 still here.\r\n";
inline constexpr std::string_view kNotProtected =
    "-ERR Mailvane POP3 cannot lock this account; login refused (see the log).\r\n";
} // namespace reply

// The base of the account's mutex names: the account name followed by ".pop3"; "" while
// the account's POP3 user name or account name is empty.
std::string sessionMutexBase(const ruvutils::EmailAccount& account);
// The name of the event a filtering run signals: the account name + "VeltraneMailvaneProxy".
std::string proxyEventName(const ruvutils::EmailAccount& account);

// Blocks of the session heap: zero-filled; null when no memory is left.
void* allocSessionContext(size_t bytes) noexcept;
void freeSessionContext(void* block) noexcept;

// The cache file check: the file's size when it is a whole cached reply (begins with
// "+OK", ends with CR LF "." CR LF); otherwise it is deleted (when present) and 0 is
// the result.
uint64_t checkCacheFile(const std::string& path);

class SENTRELCONTEXT {
public:
    // Sessions live on the session heap; a failed allocation yields null.
    static void* operator new(size_t bytes) noexcept { return allocSessionContext(bytes); }
    static void operator delete(void* block) noexcept { freeSessionContext(block); }

    SENTRELCONTEXT(SOCKET socket, uint16_t sessionType, int port, const sockaddr_in& server);
    // Closes every handle still open (an owned mutex is released with it); overwrites every
    // secret and command line it holds.
    ~SENTRELCONTEXT();
    SENTRELCONTEXT(const SENTRELCONTEXT&) = delete;
    SENTRELCONTEXT& operator=(const SENTRELCONTEXT&) = delete;

    // --- Hooks --------------------------------------------------------------------------
    int resetLoginState();
    // POP3 with a local reply pending: fills the buffers from it and returns 1; also 1,
    // with 0 bytes, once QUIT was answered and nothing is left (the connection reads as
    // closed). Otherwise 0 (the receive goes to the server).
    int processPreRecv(WSABUF* buffers, DWORD count, DWORD* received, DWORD* flags);
    // The server's reply as the mail program receives it. Always 0.
    int processPostRecv(const WSABUF* buffers, DWORD count, DWORD received);
    // A send before the proxy mode: logged (secrets masked). Always 0.
    int processPreSend(const WSABUF* buffers, DWORD count, DWORD sent);
    // A send in the proxy mode (POP3) or on an SMTP session. See "Sends" above; SMTP
    // always gives 0.
    int processSendBuffer(const WSABUF* buffers, DWORD count, DWORD* sent);
    // The same for one contiguous buffer.
    int processSendBuffer(std::string_view data);
    int processPostRecv(std::string_view data);
    int processPreSend(std::string_view data);

    // Bytes the session wants sent to the server (taken: the session forgets them).
    [[nodiscard]] std::string takeServerBytes();
    bool hasServerBytes() const { return !outbox_.empty(); }

    // --- Named mutexes (type is always 1) -------------------------------------------------
    int lockThreadSession(int type = 1);
    int lockProxySession(int type = 1);
    int releaseThreadSession();
    int releaseProxySession();

    // At the close of a proxied POP3 socket: hands the account to a filtering run when
    // the session logged in through the server (the door's launchFilteringRun, see
    // engine/outward.h); releases every mutex otherwise, after the door's
    // refusedCloseDelay.
    int startFilteringSession();

    // --- Virtual POP3 server ------------------------------------------------------------
    // Hands the next part of the pending local reply (MSG_PEEK in flags peeks); result
    // and *length: the bytes placed.
    int readResponseBuffer(char* destination, size_t capacity, DWORD* length, DWORD flags);
    // A usable configured account for the user name (null: any user) and the server's
    // IPv4 address (network order) put into account: 1, else 0.
    int selectLoginAccount(const ruvutils::cistring* user, uint32_t ip);
    // The account found in the installed mail programs' settings or completed by the
    // user in the account dialog: 1, else 0.
    int configureLoginAccount(const ruvutils::cistring* user, uint32_t ip);

    // --- Local store (message_store.cpp) --------------------------------------------------
    std::string getCacheFileName(const ruvutils::csstring& uid) const;
    std::string getMsgsFileName() const;
    std::string getUidlFileName() const;
    std::string getDelFileName() const;
    // Writes the message list of approvedList (see message_store.h); 0 when no name can
    // be formed, else 1.
    int writeMsgsFile();
    // Fills virtualList from the quarantine file's approved records whose cache files
    // are whole (records in the delete queue left out); 0 when the file cannot be read.
    int loadVirtualMessageList();
    // Reads the delete queue into deletedSet; 1 when the file was there and whole.
    int loadDeletedList();
    // Merges deletedSet into the delete queue; 0 when it could not be written (nothing is
    // lost: a damaged queue is left as it is).
    int recordClientDeletion();

    // --- SMTP watch (smtp_watch.cpp) ------------------------------------------------------
    // Fills senderAccounts with the complete accounts whose address is the sender.
    int selectAccountBySender(const ruvutils::cistring& sender);

    // --- The record ---------------------------------------------------------------------
    ruvutils::LIST_MAP approvedList;
    ruvutils::LIST_MAP virtualList;
    ruvutils::LIST_MAP hostList;
    ruvutils::UIDL_MAP uidlMap;
    ruvutils::QuarantineSet deletedSet;
    SOCKET socket = 0;
    ruvutils::cistring userName;
    platform::SecretString password; // wiped when dropped, as every secret here
    platform::SecretString authLine; // the AUTH command line (may carry an AUTH argument)
    int recipientsPending = 0;
    int loggedIn = 0;
    int64_t pendingBytes = 0;
    int authSeen = 0;
    int proxyHeld = 0;
    int threadHeld = 0;
    int steppedAside = 0;
    int ended = 0;
    int ntlmLogin = 0;
    int ntlmPending = 0;
    std::optional<platform::NamedMutex> threadMutex;
    std::optional<platform::NamedMutex> proxyMutex;
    std::optional<platform::Event> proxyEvent;
    int programType = 0;
    int port = 0;
    uint16_t sessionType = 0;
    sockaddr_in serverAddress{};
    ruvutils::EmailAccount account;
    ruvutils::AddressSet recipients; // SMTP: the RCPT lines the server accepted in this transaction
    ruvutils::EmailAccountSet senderAccounts;
    ruvutils::EmailAccountSet accounts;
    bool progress = false; // a run's downloads step the door's progress indicator
    uint64_t virtualTotal = 0;
    ruvutils::VUIDL_MAP approvedUidls;
    uint64_t approvedTotal = 0;
    int smtpDataMode = 0;
    int replyMode = 0; // 0 none, 1 text, 2 cache file (of the reply part served next)
    int authLoginPending = 0;
    ruvutils::cistring lastCommand = "None";
    std::ofstream listOutput;
    char readAhead[kReadAheadBytes] = {};
    int readAheadLength = 0;
    int peekMode = 0;
    // The diagnostic lines of every command and receive (with their hex dumps), written only
    // in the debug mode (the HKLM "Debug" value, read when the session is made); errors and
    // changes of state are logged always.
    bool traceData = false;

private:
    // One part of the local reply: text, or a byte range of an open cache file.
    struct ReplyPart {
        std::string text;
        size_t textPos = 0;
        platform::UniqueFd file;
        uint64_t offset = 0;
        uint64_t remaining = 0;
        std::string path; // for log lines
        bool isFile() const { return file.valid(); }
        uint64_t left() const { return isFile() ? remaining : text.size() - textPos; }
    };
    // What a forwarded line waits for.
    enum class Awaiting { User, Pass, Ntlm, Other };
    // An SMTP command line (or the end of a message) whose reply is due.
    struct SmtpAwaited {
        enum class Kind { Other, Mail, Rcpt, Data, EndOfData, Reset, StartTls } kind;
        std::string text;     // Mail: the sender; Rcpt: the line (empty: never learnt)
        bool ownMail = false; // EndOfData: one of the system's own mails
    };

    // Dispatch (session.cpp).
    enum class LineResult { Local, Forward };
    void takeClientBytes(std::string_view data);
    void dispatchHeld();
    LineResult dispatchPop3(const std::string& line);
    void noteSecrets(const std::string& line);
    void logCommand(const char* where, const std::string& line);
    void serverLine(const std::string& line);
    void forward(const std::string& line, Awaiting what);
    void forwardRaw(std::string_view bytes);
    void stepAside();
    void releaseLoginMutexes();
    int lockMutex(bool proxy);
    int releaseMutex(bool proxy);
    void mutexFailed(int error);
    bool lockLoginMutexes(int& proxy, int& thread);
    void refuseUnprotectedLogin(const std::string& why);

    // Virtual POP3 server (pop3_server.cpp).
    LineResult handleUser(const std::string& line, bool authLogin);
    LineResult handlePass(const std::string& line, bool authLogin);
    LineResult handleAuth(const std::string& line);
    LineResult handleNtlm(const std::string& line);
    void serverAcceptedLogin();
    void serverRefusedLogin();
    void storePassword();
    void loadMessageLists();
    void replyText(std::string_view text);
    void replyStat();
    void replyList(const std::string& line, bool uidl);
    void replyRetr(const std::string& line);
    void replyTop(const std::string& line);
    void replyDele(const std::string& line);
    void replyQuit();
    const ruvutils::HostMsgRecord* messageFor(const std::string& line, bool& present);
    bool openCacheFile(const ruvutils::HostMsgRecord& entry, platform::UniqueFd& fd,
                       uint64_t& size);
    size_t readParts(char* destination, size_t capacity);
    size_t readPart(ReplyPart& part, char* destination, size_t capacity, bool toLineEnd);
    void refillReadAhead(size_t limit);
    void updateReplyState();
    bool markedForDeletion(const ruvutils::csstring& uid) const;

    // SMTP watch (smtp_watch.cpp).
    void smtpSend(std::string_view data);
    void smtpCommand(const std::string& line);
    void smtpReply(const std::string& line);
    void smtpAnswered(const SmtpAwaited& awaited, int code);
    void smtpAwait(SmtpAwaited awaited);
    void smtpEndTransaction();
    void smtpStopWatching(const char* why);
    bool ownMail(std::string_view firstData) const;
    void learnRecipients();

    std::deque<ReplyPart> replies_;
    bool readAheadFromFile_ = false; // readAhead holds bytes of a cache file
    size_t readAheadStart_ = 0;      // where the bytes held in readAhead begin
    std::string clientPartial_;      // a command line not yet ended
    std::string preSendPartial_;     // the same before the proxy mode (for the log)
    bool skippingLongLine_ = false;  // the rest of an over-long line is dropped
    std::deque<std::string> held_;   // lines waiting for the server's answer
    size_t heldBytes_ = 0;
    std::deque<Awaiting> awaiting_; // forwarded lines whose answers are due
    std::string serverPartial_;     // a reply line not yet ended (first bytes only)
    bool serverLineLong_ = false;
    std::string outbox_;           // bytes for the server
    bool userInvalid_ = false;     // the last USER found no account
    bool authExchange_ = false;    // the lines sent now belong to an AUTH exchange
    std::vector<ruvutils::csstring> marked_; // DELE in this session, in order

    // SMTP watch.
    std::deque<SmtpAwaited> smtpAwaiting_; // lines (and a message's end) whose replies are due
    size_t smtpWatchBytes_ = 0;            // kept by the watch (see kMaxWatchBytes)
    bool smtpDataSent_ = false;            // the message's end was sent (data mode)
    bool smtpOwnMail_ = false;             // the message under way is one of ours
    std::string smtpDataTail_;             // the last bytes of the message sent so far
    bool smtpStopped_ = false;             // the watch no longer follows the connection
    // Why the last lockMutex failed for an error rather than because the mutex is held
    // ("" when it did not).
    std::string mutexError_;
};

// Empties a run copy's uidlMap, hostList and approvedUidls; approvedTotal = 0. Here rather
// than with the POP3 client, so that the launcher in libRuvLSP.so draws nothing of the run.
void resetMessageLists(SENTRELCONTEXT& run);

} // namespace engine
