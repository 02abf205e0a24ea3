// probes - the mail programs installed for this user, and what the readers of
// their files share.
#include "ruvutils/probes.h"
#include "ruvutils/probes_common.h"

#include "ruvutils/text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/log.h"
#include "platform/paths.h"
#include "ruvutils/log.h"

namespace ruvutils {

namespace mailprobes {
namespace detail {

void note(const char* format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    logWrite("Mail accounts: %s", line);
}

// ---------------------------------------------------------------- text

std::string_view trim(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

bool hasControl(std::string_view s) {
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return true;
    }
    return false;
}

bool isDigits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A host name or IPv4 literal: letters, digits, "-", "_" and ".", labels not
// empty, not beginning with "-".
bool validHost(std::string_view h) {
    if (h.empty() || h.size() > kMaxHostBytes)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        char c = h[i];
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || (c == '-' && label > 0);
        if (!ok || ++label > 63)
            return false;
    }
    return label > 0;
}

// A decimal port 1..65535 as canonical text, or "" when s is not one.
std::string portText(std::string_view s) {
    s = trim(s);
    if (!isDigits(s) || s.size() > 5)
        return {};
    unsigned long v = std::strtoul(std::string(s).c_str(), nullptr, 10);
    if (v == 0 || v > 65535)
        return {};
    return std::to_string(v);
}

// %XX decoding of a URL's user part; a "%" not followed by two hex digits stays.
std::string percentDecoded(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---------------------------------------------------------------- files

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

// Reads a regular file of at most cap bytes. Never opens anything but a
// regular file (a FIFO would block), and stops at cap even when the file grows.
ReadStatus readBounded(const std::string& path, size_t cap, std::string& out) {
    out.clear();
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return (path.empty() || errno == ENOENT || errno == ENOTDIR) ? ReadStatus::Missing
                                                                     : ReadStatus::Failed;
    if (!S_ISREG(st.st_mode))
        return ReadStatus::NotFile;
    if (static_cast<unsigned long long>(st.st_size) > cap)
        return ReadStatus::TooLarge;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return errno == ENOENT ? ReadStatus::Missing : ReadStatus::Failed;
    if (::fstat(fd.get(), &st) != 0)
        return ReadStatus::Failed;
    if (!S_ISREG(st.st_mode))
        return ReadStatus::NotFile;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadStatus::Failed;
        if (n == 0)
            break;
        if (out.size() + static_cast<size_t>(n) > cap) {
            out.clear();
            return ReadStatus::TooLarge;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return ReadStatus::Ok;
}

// The file's text; a missing file gives nullopt quietly, any other failure
// gives nullopt with a log line.
std::optional<std::string> readConfig(const std::string& path, size_t cap) {
    std::string text;
    switch (readBounded(path, cap, text)) {
    case ReadStatus::Ok:
        return text;
    case ReadStatus::Missing:
        return std::nullopt;
    case ReadStatus::NotFile:
        note("%s: not a regular file, ignored", shown(path).c_str());
        return std::nullopt;
    case ReadStatus::TooLarge:
        note("%s: larger than %zu bytes, ignored", shown(path).c_str(), cap);
        return std::nullopt;
    case ReadStatus::Failed:
        break;
    }
    note("%s: cannot be read (errno %d), ignored", shown(path).c_str(), errno);
    return std::nullopt;
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The login name, for mailboxes whose files name no user (both mailx and
// fetchmail then log in with it).
std::string loginName() {
    std::string u = envText("USER");
    if (u.empty())
        u = envText("LOGNAME");
    return u;
}

// ---------------------------------------------------------------- accounts

// A checked account, or nullopt (with a log line) when the mailbox cannot be
// used: no host name, no user, or a user that would not survive a POP3 command.
std::optional<EmailAccount> makeAccount(const Found& f, MailProgram program,
                                        const std::string& source, size_t line) {
    const std::string where = shown(source) + " line " + std::to_string(line);
    std::string_view server = trim(f.server);
    if (!validHost(server)) {
        note("%s: POP3 server is not a host name, mailbox skipped", where.c_str());
        return std::nullopt;
    }
    if (f.user.empty()) {
        note("%s: no POP3 user name, mailbox skipped", where.c_str());
        return std::nullopt;
    }
    if (f.user.size() > kMaxFieldBytes || hasControl(f.user)) {
        note("%s: POP3 user name too long or holds control characters, mailbox skipped",
             where.c_str());
        return std::nullopt;
    }
    EmailAccount a;
    a.application = applicationName(program);
    a.pop3Server = toCi(server);
    a.pop3Account = toCi(f.user);
    a.pop3Ssl = f.ssl ? "1" : "0";
    a.pop3Authenticate = f.spa ? "1" : "0";
    std::string port = portText(f.port);
    if (port.empty() && !trim(f.port).empty())
        note("%s: POP3 port is not a port number, default used", where.c_str());
    a.pop3Port = toCi(port.empty() ? (f.ssl ? "995" : "110") : port);

    std::string_view address = trim(f.address);
    if (!address.empty()) {
        if (address.size() <= kMaxFieldBytes && !hasControl(address) &&
            address.find('@') != std::string_view::npos &&
            address.find(' ') == std::string_view::npos)
            a.emailAddress = toCi(address);
        else
            note("%s: e-mail address is not an address, left empty", where.c_str());
    }
    std::string_view display = trim(f.displayName);
    if (!display.empty()) {
        if (display.size() <= kMaxFieldBytes && !hasControl(display))
            a.displayName = toCi(display);
        else
            note("%s: display name too long or holds control characters, left empty",
                 where.c_str());
    }

    std::string_view smtp = trim(f.smtpServer);
    if (!smtp.empty() && !validHost(smtp)) {
        note("%s: SMTP server is not a host name, left empty", where.c_str());
        smtp = {};
    }
    if (!smtp.empty()) {
        a.smtpServer = toCi(smtp);
        a.smtpSsl = f.smtpSsl ? "1" : "0";
        std::string sport = portText(f.smtpPort);
        if (sport.empty() && !trim(f.smtpPort).empty())
            note("%s: SMTP port is not a port number, default used", where.c_str());
        a.smtpPort = toCi(sport.empty() ? (f.smtpSsl ? "465" : "25") : sport);
        if (f.smtpAuth) {
            std::string_view su = trim(f.smtpUser);
            if (su.size() > kMaxFieldBytes || hasControl(su)) {
                note("%s: SMTP user name too long or holds control characters, POP3 user used",
                     where.c_str());
                su = {};
            }
            if (f.smtpSpa) {
                a.smtpAuthMode = "1";
                a.smtpAuthenticate = "1";
                a.smtpAccount = toCi(su.empty() ? std::string_view(f.user) : su);
            } else if (su.empty() || su == f.user) {
                a.smtpAuthMode = "2";
                a.smtpAccount = a.pop3Account;
            } else {
                a.smtpAuthMode = "3";
                a.smtpAccount = toCi(su);
            }
        }
    }
    return a;
}

void addFound(Collector& out, const Found& f, MailProgram program, const std::string& source,
              size_t line) {
    if (out.accounts.size() >= kMaxAccountsPerFile) {
        if (!out.full)
            note("%s line %zu: more than %zu mailboxes, the rest skipped", shown(source).c_str(),
                 line, kMaxAccountsPerFile);
        out.full = true;
        return;
    }
    if (auto a = makeAccount(f, program, source, line))
        out.accounts.push_back(std::move(*a));
}

// "Name <addr>", "addr (Name)" or "addr"; the first address of a list.
void parseFrom(std::string_view v, std::string& address, std::string& name) {
    v = trim(v);
    size_t lt = v.find('<');
    size_t gt = lt == std::string_view::npos ? lt : v.find('>', lt);
    if (gt != std::string_view::npos) {
        address = std::string(trim(v.substr(lt + 1, gt - lt - 1)));
        std::string_view n = trim(v.substr(0, lt));
        if (n.size() >= 2 && n.front() == '"' && n.back() == '"')
            n = n.substr(1, n.size() - 2);
        name = std::string(trim(n));
        return;
    }
    size_t comma = v.find(',');
    if (comma != std::string_view::npos)
        v = trim(v.substr(0, comma));
    size_t paren = v.find('(');
    if (paren != std::string_view::npos) {
        size_t close = v.find(')', paren);
        name = std::string(
            trim(v.substr(paren + 1, close == std::string_view::npos ? std::string_view::npos
                                                                     : close - paren - 1)));
        v = trim(v.substr(0, paren));
    }
    address = std::string(v);
}

// ---------------------------------------------------------------- home folders

std::string inHome(const char* name) {
    std::string home = homeDir();
    return home.empty() ? std::string() : platform::joinPath(home, name);
}

} // namespace detail

using namespace detail;

// ---------------------------------------------------------------- public

MailProgram programFor(ProbeSlot slot) {
    for (const ProbeMapping& m : kProbeMap)
        if (m.slot == slot)
            return m.program;
    return MailProgram::Thunderbird; // not reached: every slot is in the table
}

const char* applicationName(MailProgram program) {
    switch (program) {
    case MailProgram::Thunderbird:
        return "Thunderbird";
    case MailProgram::ClawsMail:
        return "Claws Mail";
    case MailProgram::Mailx:
        return "mailx";
    case MailProgram::Fetchmail:
        return "fetchmail";
    }
    return "Other";
}

std::string homeDir() {
    std::string h = envText("HOME");
    if (h.empty() || h.front() != '/')
        return {};
    while (h.size() > 1 && h.back() == '/')
        h.pop_back();
    return h;
}

std::string thunderbirdDir() {
    return inHome(".thunderbird");
}

std::string clawsMailDir() {
    return inHome(".claws-mail");
}

std::string mailrcPath() {
    std::string rc = envText("MAILRC");
    return rc.empty() ? inHome(".mailrc") : rc;
}

std::string fetchmailrcPath() {
    std::string fh = envText("FETCHMAILHOME");
    return fh.empty() ? inHome(".fetchmailrc") : platform::joinPath(fh, "fetchmailrc");
}

bool isInstalled(MailProgram program) {
    switch (program) {
    case MailProgram::Thunderbird:
        return !listThunderbirdProfiles().empty();
    case MailProgram::ClawsMail:
        return isFolder(clawsMailDir());
    case MailProgram::Mailx:
        return isRegularFile(mailrcPath());
    case MailProgram::Fetchmail:
        return isRegularFile(fetchmailrcPath());
    }
    return false;
}

std::vector<EmailAccount> gatherAccounts(MailProgram program) {
    std::vector<EmailAccount> out;
    auto take = [&](std::vector<EmailAccount> found) {
        for (EmailAccount& a : found)
            if (out.size() < kMaxAccounts)
                out.push_back(std::move(a));
    };
    switch (program) {
    case MailProgram::Thunderbird:
        for (const ThunderbirdProfile& p : listThunderbirdProfiles()) {
            std::string path = platform::joinPath(p.path, "prefs.js");
            if (auto text = readConfig(path, kMaxPrefsBytes))
                take(parseThunderbirdPrefs(*text, path));
        }
        break;
    case MailProgram::ClawsMail: {
        std::string dir = clawsMailDir();
        if (dir.empty())
            break;
        std::string path = platform::joinPath(dir, "accountrc");
        if (auto text = readConfig(path, kMaxRcBytes))
            take(parseClawsAccountrc(*text, path));
        break;
    }
    case MailProgram::Mailx: {
        std::string path = mailrcPath();
        if (auto text = readConfig(path, kMaxRcBytes))
            take(parseMailrc(*text, path));
        break;
    }
    case MailProgram::Fetchmail: {
        std::string path = fetchmailrcPath();
        if (auto text = readConfig(path, kMaxRcBytes))
            take(parseFetchmailrc(*text, path));
        break;
    }
    }
    return out;
}

cistring baseAccountName(const EmailAccount& a) {
    auto safe = [](const cistring& s) {
        std::string out;
        for (char c : s) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_' || c == '@' || c == '+';
            out += ok ? c : '_';
        }
        return out;
    };
    std::string user = safe(a.pop3Account);
    std::string server = safe(a.pop3Server);
    const size_t room = kMaxAccountNameBytes - 2; // less the brackets
    if (server.size() + user.size() > room) {
        // Each keeps at least half the room when both are long.
        size_t keepUser =
            std::min(user.size(), std::max(room / 2, room - std::min(server.size(), room)));
        user.resize(keepUser);
        server.resize(std::min(server.size(), room - user.size()));
    }
    return toCi(server + "[" + user + "]");
}

std::vector<EmailAccount> finishAccounts(std::vector<EmailAccount> found) {
    std::vector<EmailAccount> out;
    std::map<std::string, size_t> byMailbox;
    for (EmailAccount& a : found) {
        std::string key =
            lowerCopy(view(a.pop3Server)) + '\n' + toCs(a.pop3Account) + '\n' + toCs(a.pop3Port);
        auto it = byMailbox.find(key);
        if (it == byMailbox.end()) {
            if (out.size() >= kMaxAccounts)
                continue;
            byMailbox.emplace(key, out.size());
            out.push_back(std::move(a));
            continue;
        }
        EmailAccount& first = out[it->second];
        if (first.emailAddress.empty())
            first.emailAddress = a.emailAddress;
        if (first.displayName.empty())
            first.displayName = a.displayName;
        if (first.smtpServer.empty() && !a.smtpServer.empty()) {
            first.smtpServer = a.smtpServer;
            first.smtpPort = a.smtpPort;
            first.smtpSsl = a.smtpSsl;
            first.smtpAccount = a.smtpAccount;
            first.smtpAuthMode = a.smtpAuthMode;
            first.smtpAuthenticate = a.smtpAuthenticate;
        }
    }
    std::set<cistring> used;
    for (EmailAccount& a : out) {
        cistring base = baseAccountName(a);
        cistring name = base;
        for (int n = 2; used.count(name); ++n)
            name = base + toCi(" (" + std::to_string(n) + ")");
        used.insert(name);
        a.accountName = name;
        a.pop3Password.clear();
        a.smtpPassword.clear();
        a.enabled = true;
        a.keepDisabled = false;
        a.autoUpdate = true;
    }
    return out;
}

} // namespace mailprobes

int getSystemEmailAccounts(EmailAccountSet& set) {
    using namespace mailprobes;
    set.reset();
    std::vector<EmailAccount> found;
    for (MailProgram p : kPrograms)
        for (EmailAccount& a : gatherAccounts(p))
            found.push_back(std::move(a));
    for (EmailAccount& a : finishAccounts(std::move(found)))
        set.add(a);
    return set._size() > 0 ? 1 : 0;
}

namespace {
int probe(mailprobes::ProbeSlot slot) {
    return mailprobes::isInstalled(mailprobes::programFor(slot)) ? 1 : 0;
}
} // namespace

int IsOutlookInstalled() {
    return probe(mailprobes::ProbeSlot::Outlook);
}
int IsOutlookExpressInstalled() {
    return probe(mailprobes::ProbeSlot::OutlookExpress);
}
int IsEudoraInstalled() {
    return probe(mailprobes::ProbeSlot::Eudora);
}
int IsNetscapeInstalled() {
    return probe(mailprobes::ProbeSlot::Netscape);
}
int IsOperaInstalled() {
    return probe(mailprobes::ProbeSlot::Opera);
}

} // namespace ruvutils
