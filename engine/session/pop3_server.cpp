// pop3_server - the virtual POP3 server: login paths, account choice and the local replies.
#include "engine/session/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/outward.h"
#include "engine/session/session_text.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/ui.h"
#include "ruvadb/ruvadb.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/probes.h"

using namespace ruvutils;
using namespace ruvadb;
using namespace ruvlogs;

namespace engine {

namespace {

constexpr const char* kProductCaption = "Veltrane Mailvane 2005";

// A message number or line count: decimal digits only, minimum..INT_MAX; anything
// else (a sign, a letter, too many digits) is no number.
std::optional<int> parseNumber(std::string_view word, int minimum) {
    if (word.empty() || word.size() > 10)
        return std::nullopt;
    long long value = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < minimum || value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

// A decoded AUTH LOGIN line that may go into a command: no control bytes (a CR or LF
// would smuggle a second command to the server).
std::optional<std::string> decodedLoginText(const std::string& line) {
    std::optional<std::string> text = base64Decode(stringTrim(withoutLineEnd(line)), kMaxLoginText);
    if (text)
        for (unsigned char c : *text)
            if (c < 0x20 || c == 0x7F)
                return std::nullopt;
    return text;
}

std::string shownName(const cistring& name) {
    return platform::printable(view(name), 200);
}

// Copies the template address database to the account's file; never over a file that
// exists (the copy is linked into place, which fails when the name is taken).
void copyTemplateDatabase(const EmailAccount& account) {
    std::string dir;
    if (!getSentrelPath(dir))
        return;
    const std::string from = platform::joinPath(dir, "ruv.adb");
    const std::string to = adbPathFor(view(account.accountName));
    if (to.empty() || platform::fileExists(to))
        return;
    std::optional<std::string> bytes = platform::readFile(from, kAdbReceivedMaxBytes);
    if (!bytes)
        return;
    const std::string temp = to + ".new";
    if (!platform::writeFileAtomic(temp, *bytes))
        return;
    if (::link(temp.c_str(), to.c_str()) != 0 && errno != EEXIST)
        logWrite("Could not create the address database %s: %s\n", platform::printable(to).c_str(),
                 std::strerror(errno));
    platform::removeFile(temp);
}

} // namespace

// --- Login ----------------------------------------------------------------------------

SENTRELCONTEXT::LineResult SENTRELCONTEXT::handleUser(const std::string& line, bool authLogin) {
    if (loggedIn) {
        replyText(reply::kLoggedOn);
        return LineResult::Local;
    }
    // A new USER voids whatever an earlier one decided.
    releaseLoginMutexes();
    awaiting_.clear();
    userInvalid_ = false;
    password.clear();

    std::string name;
    if (authLogin) {
        std::optional<std::string> decoded = decodedLoginText(line);
        if (!decoded) {
            authLoginPending = 0;
            replyText(reply::kAuthRefused);
            return LineResult::Local;
        }
        name = *decoded;
    } else {
        name = argumentText(line, 5, kMaxLoginText);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
    }
    userName = toCi(name);
    if (userName.empty())
        AppReportDebugEvent("Recieved no User name on POP3 session");
    logWrite("Found the user name: %s\n", shownName(userName).c_str());
    std::string refused;
    if (platform::dataDir(&refused).empty()) {
        refuseUnprotectedLogin("user " + shownName(userName) + ": " + refused);
        return LineResult::Local;
    }

    const uint32_t ip = serverAddress.sin_addr.s_addr;
    const cistring* user = userName.empty() ? nullptr : &userName;
    if (!selectLoginAccount(user, ip) && !configureLoginAccount(user, ip)) {
        account.clear();
        userInvalid_ = true;
        authLoginPending = 0;
        replyText(reply::kUserInvalid);
        return LineResult::Local;
    }
    // What goes to a server that never saw the AUTH answered here: a plain USER.
    const std::string serverLine = authLogin ? "USER " + name + "\r\n" : line;
    if (!account.enabled) {
        stepAside();
        forwardRaw(serverLine);
        return LineResult::Forward;
    }
    int proxy = 0;
    int thread = 0;
    if (!lockLoginMutexes(proxy, thread))
        return LineResult::Local;
    if (proxy && thread) {
        logWrite("Allowing Login through proxy\n");
        forward(serverLine, Awaiting::User);
        return LineResult::Forward;
    }
    if (proxy) {
        releaseProxySession();
        stepAside();
        AppReportDebugEvent("Release Thread - Got Proxy - No Thread Proxy");
        forwardRaw(serverLine);
        return LineResult::Forward;
    }
    if (thread) {
        replyText(reply::kUser); // a filtering run holds the account: the local path
        return LineResult::Local;
    }
    stepAside();
    forwardRaw(serverLine);
    return LineResult::Forward;
}

SENTRELCONTEXT::LineResult SENTRELCONTEXT::handlePass(const std::string& line, bool authLogin) {
    authLoginPending = 0;
    platform::SecretString given;
    if (authLogin) {
        std::optional<std::string> decoded = decodedLoginText(line);
        if (!decoded) {
            replyText(reply::kAuthRefused);
            return LineResult::Local;
        }
        given = *decoded;
    } else {
        given = argumentText(line, 5, kMaxLoginText);
    }
    platform::addSecret(given);
    if (loggedIn) {
        replyText(reply::kLoggedOn);
        return LineResult::Local;
    }
    if (userInvalid_ || account.accountName.empty() || (!proxyHeld && !threadHeld)) {
        replyText(reply::kUserInvalid);
        return LineResult::Local;
    }
    password = given;
    if (proxyHeld) {
        // Forwarded path: the server decides; nothing is stored before its "+OK".
        releaseThreadSession();
        forward(authLogin ? "PASS " + std::string(given) + "\r\n" : line, Awaiting::Pass);
        return LineResult::Forward;
    }
    // Local path: a filtering run holds the account; the stored password decides.
    platform::SecretString stored = account.pop3Password;
    EmailAccountSet list;
    if (loadAccountSet(list) == 1)
        if (const EmailAccount* e = list.findByAccountName(account.accountName))
            stored = e->pop3Password;
    if (!stored.empty() && secureEquals(given, stored)) {
        loggedIn = 1;
        loadMessageLists();
        replyText(reply::kPass);
        return LineResult::Local;
    }
    logWrite("Local login refused for account %s\n", shownName(account.accountName).c_str());
    password.clear();
    releaseThreadSession();
    replyText(reply::kBadPassword);
    return LineResult::Local;
}

SENTRELCONTEXT::LineResult SENTRELCONTEXT::handleAuth(const std::string& line) {
    if (loggedIn) {
        replyText(reply::kLoggedOn);
        return LineResult::Local;
    }
    if (proxyHeld) {
        // The server is in the middle of a USER/PASS login: no second mechanism.
        replyText(reply::kAuthRefused);
        return LineResult::Local;
    }
    // The mechanism is the second word, whole: "AUTH LOGIN", not "AUTH XLOGIN".
    const std::vector<std::string_view> words = splitWords(line);
    if (words.size() > 1 && sameWordCi(words[1], "LOGIN")) {
        authLoginPending = 1;
        userName.clear();
    }
    authSeen = 1;
    authLine = withoutLineEnd(line);
    replyText(reply::kAuth);
    return LineResult::Local;
}

SENTRELCONTEXT::LineResult SENTRELCONTEXT::handleNtlm(const std::string& line) {
    ntlmLogin = 1;
    ntlmPending = 1;
    if (loggedIn) {
        ntlmPending = 0;
        replyText(reply::kLoggedOn);
        return LineResult::Local;
    }
    releaseLoginMutexes();
    awaiting_.clear();
    userName.clear();
    const uint32_t ip = serverAddress.sin_addr.s_addr;
    if ((!selectLoginAccount(nullptr, ip) && !configureLoginAccount(nullptr, ip)) ||
        !account.enabled) {
        stepAside();
        forwardRaw(line);
        return LineResult::Forward;
    }
    int proxy = 0;
    int thread = 0;
    if (!lockLoginMutexes(proxy, thread))
        return LineResult::Local;
    if (thread) {
        if (!proxy)
            releaseThreadSession();
        forward(line, Awaiting::Ntlm);
        return LineResult::Forward;
    }
    if (proxy) {
        releaseProxySession();
        AppReportDebugEvent("Release Thread - Got Proxy - No Thread Proxy");
    }
    stepAside();
    forwardRaw(line);
    return LineResult::Forward;
}

void SENTRELCONTEXT::serverAcceptedLogin() {
    loggedIn = 1;
    storePassword();
    loadMessageLists();
}

void SENTRELCONTEXT::serverRefusedLogin() {
    releaseProxySession();
    releaseThreadSession();
    password.clear();
}

// Stores the password the server has just accepted, in the session's account and in
// every list entry of the account (and as SMTP password where SMTP logs in as POP3).
void SENTRELCONTEXT::storePassword() {
    if (password == account.pop3Password)
        return;
    auto take = [this](EmailAccount& a) {
        a.pop3Password = password;
        if (!a.smtpAccount.empty() && toCs(a.smtpAccount) == toCs(a.pop3Account))
            a.smtpPassword = password;
    };
    take(account);
    EmailAccountSet list;
    if (loadAccountSet(list) != 1)
        return;
    bool changed = false;
    for (EmailAccount& e : list)
        if (e.accountName == account.accountName) {
            take(e);
            changed = true;
        }
    if (changed && !saveAccountSet(list))
        logWrite("Could not store the password of account %s\n",
                 shownName(account.accountName).c_str());
}

void SENTRELCONTEXT::loadMessageLists() {
    marked_.clear();
    loadDeletedList();
    loadVirtualMessageList();
}

int SENTRELCONTEXT::selectLoginAccount(const cistring* user, uint32_t ip) {
    accounts.reset();
    loadAccountSet(accounts);
    EmailAccount* entry = user ? accounts.findByNameAndIP(*user, ip) : accounts.findByIP(ip);
    if (!entry || !entry->isComplete())
        return 0;
    account = *entry;
    if (updateEmailAccount(accounts, account) == 1 && !saveAccountSet(accounts))
        logWrite("Could not save the account list\n");
    if (!account.smtpAccount.empty()) {
        if (toCs(account.smtpAccount) == toCs(account.pop3Account))
            account.smtpPassword = password;
        else if (account.smtpPassword.empty())
            return 0;
    }
    entry = accounts.findByAccountName(account.accountName);
    if (entry && !entry->enabled && !entry->keepDisabled) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "Veltrane Mailvane 2005 is disabled for %s\nKeep Account Disabled?",
                      toCs(account.accountName).c_str());
        platform::MessageBoxRequest box{text, "Veltrane Mailvane Disabled Notice",
                                        platform::Buttons::YesNo, platform::Icon::Warning, true};
        if (platform::ui().messageBox(box) == platform::Answer::Yes) {
            entry->keepDisabled = true;
            entry->removeTempFiles();
        } else {
            entry->enabled = true;
        }
        if (!saveAccountSet(accounts))
            logWrite("Could not save the account list\n");
        // This session keeps the flags it found, so it steps aside.
    }
    logWrite("Using email account %s\n", shownName(account.accountName).c_str());
    return 1;
}

int SENTRELCONTEXT::configureLoginAccount(const cistring* user, uint32_t ip) {
    accounts.reset();
    loadAccountSet(accounts);
    EmailAccountSet found;
    EmailAccount* entry = nullptr;
    if (getSystemEmailAccounts(found) == 1)
        entry = user ? found.findByNameAndIP(*user, ip) : found.findByIP(ip);
    const std::string warning = "you should configure this email account with Veltrane "
                                "Mailvane 2005, otherwise you would not be able to get emails "
                                "for this account.";
    auto addToList = [this](EmailAccount& a) {
        // Two accounts never share a name: it names their files and mutexes.
        if (!IsUniqueAccountName(accounts, a.accountName, a.application))
            MakeUniqueAccountName(accounts, a, a.application);
        accounts.add(a);
        if (!saveAccountSet(accounts))
            logWrite("Could not save the account list\n");
    };

    if (entry) {
        account = *entry;
        const bool usable =
            account.isComplete() && (account.smtpAccount.empty() ||
                                     toCs(account.smtpAccount) == toCs(account.pop3Account) ||
                                     !account.smtpPassword.empty());
        if (usable) {
            addToList(account);
            copyTemplateDatabase(account);
            return 1;
        }
        logWrite("Incomplete Account information\n");
        std::string text = "The account information for\n\n Account: " + toCs(account.accountName) +
                           "\n POP Server: " + toCs(account.pop3Server) + "\n" +
                           "\nis incomplete.  Please providing the missing information in the "
                           "following" +
                           " configuration screen";
        platform::ui().messageBox(
            {text, kProductCaption, platform::Buttons::Ok, platform::Icon::Error, false});
        if (!outward()->showEmailConfigDialog(account)) {
            platform::ui().messageBox(
                {warning, "Warning", platform::Buttons::Ok, platform::Icon::Warning, false});
            return 0;
        }
        EmailAccount* listed = user ? accounts.findByNameAndIP(*user, ip) : accounts.findByIP(ip);
        if (listed) {
            *listed = account;
            if (!saveAccountSet(accounts, AccountSave::KeepDamaged))
                logWrite("Could not save the account list\n");
        } else {
            addToList(account);
        }
        return 1;
    }

    logWrite("Could not determine the POP account in use\n");
    platform::ui().messageBox(
        {std::string("The account information is missing.\n") +
             "Please providing the missing information in the following" + " configuration screen",
         kProductCaption, platform::Buttons::Ok, platform::Icon::Error, true});
    account.clear();
    if (user)
        account.pop3Account = *user;
    account.application = "Other";
    if (!outward()->showEmailConfigDialog(account)) {
        platform::ui().messageBox(
            {warning, "Warning", platform::Buttons::Ok, platform::Icon::Warning, false});
        return 0;
    }
    account.autoUpdate = false;
    addToList(account);
    return 1;
}

// --- Local replies --------------------------------------------------------------------

void SENTRELCONTEXT::replyText(std::string_view text) {
    ReplyPart part;
    part.text.assign(text);
    replies_.push_back(std::move(part));
    updateReplyState();
}

void SENTRELCONTEXT::replyStat() {
    if (!loggedIn) {
        replyText(reply::kNotLoggedOn);
        return;
    }
    char line[96];
    std::snprintf(line, sizeof line, "+OK %zu %llu\r\n", virtualList._size(),
                  static_cast<unsigned long long>(virtualTotal));
    replyText(line);
}

// The message a command names. present: the command gave an argument at all.
const HostMsgRecord* SENTRELCONTEXT::messageFor(const std::string& line, bool& present) {
    std::vector<std::string_view> words = splitWords(line);
    present = words.size() > 1;
    if (!present)
        return nullptr;
    std::optional<int> n = parseNumber(words[1], 1);
    return n ? virtualList.locate(*n) : nullptr;
}

void SENTRELCONTEXT::replyList(const std::string& line, bool uidl) {
    if (!loggedIn) {
        replyText(reply::kNotLoggedOn);
        return;
    }
    bool present = false;
    const HostMsgRecord* entry = messageFor(line, present);
    std::string text;
    char buf[128];
    if (present) {
        if (!entry) {
            replyText(reply::kBadNumber);
            return;
        }
        if (uidl) {
            text = "+OK " + std::to_string(entry->number) + " " + entry->uid + "\r\n";
        } else {
            std::snprintf(buf, sizeof buf, "+OK %d %llu\r\n", entry->number,
                          static_cast<unsigned long long>(entry->size));
            text = buf;
        }
    } else {
        text.assign(uidl ? reply::kUidlHead : reply::kListHead);
        for (const auto& [number, e] : virtualList) {
            if (uidl) {
                text += std::to_string(number) + " " + e.uid + "\r\n";
            } else {
                std::snprintf(buf, sizeof buf, "%d %llu\r\n", number,
                              static_cast<unsigned long long>(e.size));
                text += buf;
            }
        }
        if (!uidl && virtualList._size() == 0)
            text.append(reply::kListEmpty);
        text.append(reply::kEnd);
    }
    if (traceData)
        logWrite(uidl ? "Generated UIDL: %s\n" : "Generated LIST: %s\n",
                 platform::printable(text).c_str());
    replyText(text);
}

bool SENTRELCONTEXT::markedForDeletion(const csstring& uid) const {
    return std::find(marked_.begin(), marked_.end(), uid) != marked_.end();
}

// Opens a message's cache file for serving: it must be a whole cached reply.
bool SENTRELCONTEXT::openCacheFile(const HostMsgRecord& entry, platform::UniqueFd& fd,
                                   uint64_t& size) {
    const std::string path = getCacheFileName(entry.uid);
    const std::string shown = platform::printable(path);
    if (path.empty()) {
        logWrite("Failed CreateFile opening HTML Mail file %s\n", shown.c_str());
        return false;
    }
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        logWrite("Failed CreateFile opening HTML Mail file %s\n", shown.c_str());
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        logWrite("Failed GetFileSize  HTML Mail file %s\n", shown.c_str());
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 8) {
        logWrite("Failed File Size HTML Mail file %s\n", shown.c_str());
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    char head[3], tail[5];
    if (::pread(fd.get(), head, 3, 0) != 3 ||
        ::pread(fd.get(), tail, 5, static_cast<off_t>(size - 5)) != 5 ||
        std::memcmp(head, "+OK", 3) != 0 || std::memcmp(tail, "\r\n.\r\n", 5) != 0) {
        logWrite("Failed vbufferfile HTML Mail file %s\n", shown.c_str());
        return false;
    }
    return true;
}

void SENTRELCONTEXT::replyRetr(const std::string& line) {
    if (!loggedIn) {
        replyText(reply::kNotLoggedOn);
        return;
    }
    bool present = false;
    const HostMsgRecord* entry = messageFor(line, present);
    if (!entry) {
        logWrite("Failed finding Message in LISTMAP %s\n",
                 platform::printable(withoutLineEnd(line)).c_str());
        replyText(reply::kBadNumber);
        return;
    }
    ReplyPart part;
    uint64_t size = 0;
    if (markedForDeletion(entry->uid) || !openCacheFile(*entry, part.file, size)) {
        replyText(reply::kMissingFile);
        return;
    }
    part.remaining = size;
    part.path = getCacheFileName(entry->uid);
    replies_.push_back(std::move(part));
    updateReplyState();
}

// TOP n m from the cache: the header block and m lines of the body.
void SENTRELCONTEXT::replyTop(const std::string& line) {
    if (!loggedIn) {
        replyText(reply::kNotLoggedOn);
        return;
    }
    std::vector<std::string_view> words = splitWords(line);
    std::optional<int> lines = words.size() > 2 ? parseNumber(words[2], 0) : std::nullopt;
    bool present = false;
    const HostMsgRecord* entry = messageFor(line, present);
    if (!entry || !lines) {
        replyText(reply::kBadNumber);
        return;
    }
    ReplyPart part;
    uint64_t size = 0;
    if (markedForDeletion(entry->uid) || !openCacheFile(*entry, part.file, size)) {
        replyText(reply::kMissingFile);
        return;
    }
    // Walk the file: past the server's status line, the header block up to its empty
    // line, then the body's lines; the last line "." is never part of the range.
    const uint64_t last = size - 3;
    uint64_t begin = 0, cut = last, lineStart = 0, pos = 0;
    bool statusDone = false, inBody = false, done = false;
    int bodyLines = 0;
    char prev = 0;
    char block[65536];
    while (!done && pos < last) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof block, last - pos));
        const ssize_t got = ::pread(part.file.get(), block, want, static_cast<off_t>(pos));
        if (got <= 0) {
            replyText(reply::kMissingFile);
            return;
        }
        for (ssize_t i = 0; i < got && !done; ++i) {
            const char c = block[i];
            if (c == '\n') {
                const uint64_t at = pos + static_cast<uint64_t>(i);
                const uint64_t length = at - lineStart; // without the LF
                const bool emptyLine = length == 0 || (length == 1 && prev == '\r');
                if (!statusDone) {
                    statusDone = true;
                    begin = at + 1;
                } else if (!inBody) {
                    if (emptyLine) {
                        inBody = true;
                        if (*lines == 0) {
                            cut = at + 1;
                            done = true;
                        }
                    }
                } else if (++bodyLines == *lines) {
                    cut = at + 1;
                    done = true;
                }
                lineStart = at + 1;
            }
            prev = c;
        }
        pos += static_cast<uint64_t>(got);
    }
    if (!statusDone) {
        replyText(reply::kMissingFile);
        return;
    }
    cut = std::min(cut, last);
    replyText(reply::kTopHead);
    part.offset = begin;
    part.remaining = cut > begin ? cut - begin : 0;
    part.path = getCacheFileName(entry->uid);
    if (part.remaining > 0)
        replies_.push_back(std::move(part));
    replyText(reply::kEnd);
}

void SENTRELCONTEXT::replyDele(const std::string& line) {
    if (!loggedIn) {
        replyText(reply::kNotLoggedOn);
        return;
    }
    bool present = false;
    const HostMsgRecord* entry = messageFor(line, present);
    if (!entry) {
        replyText(reply::kBadNumber);
        return;
    }
    // Only marked: the files change at QUIT, so a session that breaks off loses nothing.
    if (!markedForDeletion(entry->uid))
        marked_.push_back(entry->uid);
    replyText(reply::kDele);
}

void SENTRELCONTEXT::replyQuit() {
    if (loggedIn && !marked_.empty()) {
        for (const csstring& uid : marked_)
            if (!deletedSet.locate(uid))
                deletedSet.add(MessageRecord(uid));
        if (recordClientDeletion()) {
            for (const csstring& uid : marked_) {
                const std::string path = getCacheFileName(uid);
                if (!path.empty() && !platform::removeFile(path))
                    logWrite("Failed deleting local file [%s] [%d]\n",
                             platform::printable(path).c_str(), errno);
            }
        } else {
            logWrite("The deletions of this session were not recorded; the cache is kept\n");
        }
        marked_.clear();
    }
    replyText(reply::kQuit);
    ended = 1;
}

// --- Handing the reply to the mail program --------------------------------------------

size_t SENTRELCONTEXT::readPart(ReplyPart& part, char* destination, size_t capacity,
                                bool toLineEnd) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(capacity, part.left()));
    if (n == 0)
        return 0;
    if (!part.isFile()) {
        if (toLineEnd) {
            const size_t nl = part.text.find('\n', part.textPos);
            if (nl != std::string::npos && nl - part.textPos + 1 < n)
                n = nl - part.textPos + 1;
        }
        std::memcpy(destination, part.text.data() + part.textPos, n);
        part.textPos += n;
        return n;
    }
    const ssize_t got = ::pread(part.file.get(), destination, n, static_cast<off_t>(part.offset));
    if (got <= 0) {
        // The file ended before its size: end the reply so the mail program stays in step.
        logWrite("Cache file %s ended early; the reply is ended\n",
                 platform::printable(part.path).c_str());
        part.file.reset();
        part.remaining = 0;
        part.text = "\r\n.\r\n";
        part.textPos = 0;
        return readPart(part, destination, capacity, toLineEnd);
    }
    part.offset += static_cast<uint64_t>(got);
    part.remaining -= static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
}

size_t SENTRELCONTEXT::readParts(char* destination, size_t capacity) {
    size_t n = 0;
    while (n < capacity && !replies_.empty()) {
        n += readPart(replies_.front(), destination + n, capacity - n, false);
        if (replies_.front().left() == 0)
            replies_.pop_front();
    }
    return n;
}

void SENTRELCONTEXT::refillReadAhead(size_t limit) {
    readAheadLength = 0;
    readAheadStart_ = 0;
    while (!replies_.empty() && replies_.front().left() == 0)
        replies_.pop_front();
    if (replies_.empty())
        return;
    ReplyPart& part = replies_.front();
    readAheadFromFile_ = part.isFile();
    // Text: one line of the reply; a file: one block.
    readAheadLength = static_cast<int>(readPart(part, readAhead, limit, !part.isFile()));
    if (part.left() == 0)
        replies_.pop_front();
}

void SENTRELCONTEXT::updateReplyState() {
    uint64_t left = static_cast<uint64_t>(readAheadLength);
    for (const ReplyPart& p : replies_)
        left += p.left();
    pendingBytes = static_cast<int64_t>(left);
    if (readAheadLength > 0)
        replyMode = readAheadFromFile_ ? 2 : 1;
    else if (!replies_.empty())
        replyMode = replies_.front().isFile() ? 2 : 1;
    else
        replyMode = 0;
    if (left == 0)
        replies_.clear();
}

int SENTRELCONTEXT::readResponseBuffer(char* destination, size_t capacity, DWORD* length,
                                       DWORD flags) {
    const bool peek = (flags & MSG_PEEK) != 0;
    if (peek)
        peekMode = 1;
    size_t n = 0;
    bool fromText = replyMode == 1;
    if (destination && capacity > 0) {
        if (!peekMode) {
            n = readParts(destination, capacity);
        } else {
            if (readAheadLength == 0)
                refillReadAhead(std::min(capacity, kReadAheadBytes));
            fromText = !readAheadFromFile_;
            const size_t held = static_cast<size_t>(readAheadLength);
            const char* first = readAhead + readAheadStart_;
            if (held > capacity) {
                std::memcpy(destination, first, capacity);
                n = capacity;
                if (peek) {
                    if (traceData)
                        logWrite("readResponseBuffer: peeking at partial data from read ahead "
                                 "buffer\n");
                } else {
                    // The bytes handed over leave the front; the rest stays where it is.
                    readAheadStart_ += capacity;
                    readAheadLength = static_cast<int>(held - capacity);
                    if (traceData)
                        logWrite("readResponseBuffer: removing partial data from read ahead "
                                 "buffer\n");
                }
            } else {
                std::memcpy(destination, first, held);
                n = held;
                if (peek) {
                    if (traceData)
                        logWrite(
                            "readResponseBuffer: peeking at all data from read ahead buffer\n");
                } else {
                    readAheadLength = 0;
                    readAheadStart_ = 0;
                    if (traceData)
                        logWrite("readResponseBuffer: removing all data from read ahead buffer\n");
                }
            }
        }
    }
    updateReplyState();
    if (traceData) {
        logWrite("readResponseBuffer: input length=%zu, returned length=%zu\n", capacity, n);
        if (fromText && n > 0) // message bytes stay out of the log
            logHexData("readResponseBuffer", destination, n);
    }
    if (length)
        *length = static_cast<DWORD>(n);
    return static_cast<int>(n);
}

} // namespace engine
