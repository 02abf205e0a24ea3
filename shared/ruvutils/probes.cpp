// probes - the mail programs installed for this user, and the POP3 accounts they hold.
#include "ruvutils/probes.h"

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

namespace mailprobes {
namespace {

// Bounds on what is read from the programs' files.
constexpr size_t kMaxRcBytes = 1u << 20;    // .mailrc, .fetchmailrc, accountrc, profiles.ini
constexpr size_t kMaxPrefsBytes = 8u << 20; // prefs.js
constexpr size_t kMaxLineBytes = 16u << 10; // one line (a logical line for mailx)
constexpr size_t kMaxPrefsLineBytes = 64u << 10;
constexpr size_t kMaxTokenBytes = 4096; // one fetchmail word or quoted text
constexpr size_t kMaxAccountsPerFile = 256;
constexpr size_t kMaxAccounts = 1024; // all programs together
constexpr size_t kMaxProfiles = 32;
constexpr size_t kMaxSections = 1024;  // sections, blocks or entries of one file
constexpr size_t kMaxPrefs = 20000;    // prefs kept from one prefs.js
constexpr size_t kMaxFieldBytes = 256; // user names, addresses, display names
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxAccountNameBytes = 200;

// ---------------------------------------------------------------- logging

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One diagnostic line. Callers pass file names and line numbers, never the
// text of a line: the files may hold passwords.
void note(const char* format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    logWrite("Mail accounts: %s", line);
}

using platform::shown;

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

// Calls f(lineNumber, line) for each line of text; lines end at LF, a CR
// before it is dropped. A line longer than maxLine is reported and skipped.
template <typename F>
void forEachLine(std::string_view text, size_t maxLine, const std::string& source, F&& f) {
    size_t pos = 0;
    size_t number = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > maxLine) {
            note("%s line %zu: line longer than %zu bytes skipped", shown(source).c_str(), number,
                 maxLine);
            continue;
        }
        if (!f(number, line))
            return;
    }
}

// ---------------------------------------------------------------- files

enum class ReadStatus { Ok, Missing, NotFile, TooLarge, Failed };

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

// What a parser found for one mailbox, before it is checked.
struct Found {
    std::string server;
    std::string user;
    std::string port;
    bool ssl = false;
    bool spa = false; // secure password authentication (NTLM)
    std::string address;
    std::string displayName;
    std::string smtpServer;
    std::string smtpPort;
    bool smtpSsl = false;
    bool smtpAuth = false;
    bool smtpSpa = false;
    std::string smtpUser; // empty: the POP3 user
};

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

// The accounts of one file, at most kMaxAccountsPerFile.
struct Collector {
    std::vector<EmailAccount> accounts;
    bool full = false;
};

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

// ---------------------------------------------------------------- INI files

// Calls section(line, name) at each "[name]" and entry(line, key, value) at
// each "key=value"; blank lines and lines beginning with "#" or ";" are
// comments; any other line is reported and skipped.
template <typename S, typename E>
void parseIni(std::string_view text, const std::string& source, S&& section, E&& entry) {
    forEachLine(text, kMaxLineBytes, source, [&](size_t n, std::string_view line) {
        std::string_view t = trim(line);
        if (t.empty() || t.front() == '#' || t.front() == ';')
            return true;
        if (t.front() == '[') {
            if (t.back() != ']') {
                note("%s line %zu: malformed section header skipped", shown(source).c_str(), n);
                return true;
            }
            return section(n, trim(t.substr(1, t.size() - 2)));
        }
        size_t eq = t.find('=');
        if (eq == std::string_view::npos || trim(t.substr(0, eq)).empty()) {
            note("%s line %zu: malformed line skipped", shown(source).c_str(), n);
            return true;
        }
        entry(n, trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
        return true;
    });
}

// ---------------------------------------------------------------- Thunderbird

// The attributes read from prefs.js; nothing else is kept (no password pref
// can be kept by accident).
bool wantedPref(std::string_view name) {
    static const char* const kExact[] = {"mail.accountmanager.accounts", "mail.smtp.defaultserver"};
    for (const char* e : kExact)
        if (name == e)
            return true;
    struct Group {
        const char* prefix;
        std::array<const char*, 8> attrs;
    };
    static const Group kGroups[] = {
        {"mail.account.", {"server", "identities"}},
        {"mail.server.",
         {"type", "hostname", "userName", "port", "socketType", "authMethod", "name"}},
        {"mail.identity.", {"useremail", "fullName", "smtpServer"}},
        {"mail.smtpserver.", {"hostname", "port", "username", "socketType", "authMethod"}},
    };
    for (const Group& g : kGroups) {
        std::string_view p = g.prefix;
        if (name.substr(0, p.size()) != p)
            continue;
        std::string_view rest = name.substr(p.size());
        size_t dot = rest.find('.');
        if (dot == 0 || dot == std::string_view::npos)
            return false;
        std::string_view attr = rest.substr(dot + 1);
        for (const char* a : g.attrs)
            if (a && attr == a)
                return true;
        return false;
    }
    return false;
}

// A JavaScript string literal starting at s[i] (a quote); i ends after it.
bool parseJsString(std::string_view s, size_t& i, std::string& out) {
    char quote = s[i++];
    out.clear();
    auto hexValue = [&](size_t at, size_t digits, unsigned long& v) {
        if (at + digits > s.size())
            return false;
        v = 0;
        for (size_t k = 0; k < digits; ++k) {
            char c = s[at + k];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0)
                return false;
            v = v * 16 + static_cast<unsigned long>(d);
        }
        return true;
    };
    while (i < s.size()) {
        char c = s[i++];
        if (c == quote)
            return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size())
            return false;
        char e = s[i++];
        unsigned long v = 0;
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x':
            if (!hexValue(i, 2, v))
                return false;
            i += 2;
            appendUtf8(out, static_cast<uint32_t>(v));
            break;
        case 'u':
            if (!hexValue(i, 4, v))
                return false;
            i += 4;
            if (v >= 0xD800 && v < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                unsigned long low = 0;
                if (hexValue(i + 2, 4, low) && low >= 0xDC00 && low < 0xE000) {
                    v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
            }
            appendUtf8(out, static_cast<uint32_t>(v));
            break;
        default:
            out += e; // \\ \" \' and any other escaped character
        }
    }
    return false;
}

// user_pref("name", value); with value a string, an integer, true or false.
bool parseUserPref(std::string_view line, std::string& name, std::string& value) {
    std::string_view t = trim(line);
    constexpr std::string_view kHead = "user_pref(";
    if (t.substr(0, kHead.size()) != kHead)
        return false;
    size_t i = kHead.size();
    auto skipBlanks = [&] {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t'))
            ++i;
    };
    skipBlanks();
    if (i >= t.size() || (t[i] != '"' && t[i] != '\'') || !parseJsString(t, i, name))
        return false;
    skipBlanks();
    if (i >= t.size() || t[i] != ',')
        return false;
    ++i;
    skipBlanks();
    if (i >= t.size())
        return false;
    if (t[i] == '"' || t[i] == '\'') {
        if (!parseJsString(t, i, value))
            return false;
    } else {
        size_t b = i;
        while (i < t.size() && t[i] != ')' && t[i] != ' ' && t[i] != '\t')
            ++i;
        value = std::string(t.substr(b, i - b));
        std::string_view num = value;
        if (!num.empty() && num.front() == '-')
            num.remove_prefix(1);
        if (value != "true" && value != "false" && !isDigits(num))
            return false;
    }
    skipBlanks();
    if (i >= t.size() || t[i] != ')')
        return false;
    ++i;
    skipBlanks();
    if (i < t.size() && t[i] == ';')
        ++i;
    std::string_view rest = trim(t.substr(i));
    return rest.empty() || rest.substr(0, 2) == "//";
}

std::vector<std::string> splitList(std::string_view list) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= list.size() && out.size() < kMaxSections) {
        size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos)
            comma = list.size();
        std::string_view item = trim(list.substr(pos, comma - pos));
        if (!item.empty())
            out.emplace_back(item);
        pos = comma + 1;
    }
    return out;
}

// Orders "account2" before "account10".
bool naturalLess(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        size_t d = s.size();
        while (d > 0 && s[d - 1] >= '0' && s[d - 1] <= '9')
            --d;
        unsigned long n = 0;
        if (d < s.size() && s.size() - d <= 9)
            n = std::strtoul(s.c_str() + d, nullptr, 10);
        return std::make_pair(s.substr(0, d), n);
    };
    auto pa = split(a);
    auto pb = split(b);
    if (pa != pb)
        return pa < pb;
    return a < b;
}

// ---------------------------------------------------------------- mailx

// Splits one logical line of a mailx start-up file into words, as its shell-like
// syntax does: blanks separate words; '...' is literal; "..." keeps all but \"
// \\ \$ \`; $'...' knows the C escapes; a backslash outside quotes takes the
// next character; an unquoted "#" at the start of a word begins a comment.
// False when a quotation is not closed.
bool splitWords(std::string_view line, std::vector<std::string>& words) {
    words.clear();
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= n || line[i] == '#')
            return true;
        std::string word;
        while (i < n && line[i] != ' ' && line[i] != '\t') {
            char c = line[i];
            if (c == '\'') {
                size_t close = line.find('\'', i + 1);
                if (close == std::string_view::npos)
                    return false;
                word.append(line.substr(i + 1, close - i - 1));
                i = close + 1;
            } else if (c == '"') {
                ++i;
                bool closed = false;
                while (i < n) {
                    char d = line[i++];
                    if (d == '"') {
                        closed = true;
                        break;
                    }
                    if (d == '\\' && i < n &&
                        (line[i] == '"' || line[i] == '\\' || line[i] == '$' || line[i] == '`'))
                        d = line[i++];
                    word += d;
                }
                if (!closed)
                    return false;
            } else if (c == '$' && i + 1 < n && line[i + 1] == '\'') {
                i += 2;
                bool closed = false;
                while (i < n) {
                    char d = line[i++];
                    if (d == '\'') {
                        closed = true;
                        break;
                    }
                    if (d == '\\' && i < n) {
                        char e = line[i++];
                        switch (e) {
                        case 'n':
                            d = '\n';
                            break;
                        case 't':
                            d = '\t';
                            break;
                        case 'r':
                            d = '\r';
                            break;
                        default:
                            d = e;
                        }
                    }
                    word += d;
                }
                if (!closed)
                    return false;
            } else if (c == '\\') {
                if (i + 1 < n)
                    word += line[i + 1];
                i += 2;
            } else {
                word += c;
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
    return true;
}

using Vars = std::map<std::string, std::string>;

struct MailxScope {
    std::string name;
    size_t line = 0;
    Vars vars;
    std::set<std::string> unset; // names a block unsets
};

// The variables a mailbox is built from; no other variable is kept (the file
// may set passwords in others).
bool wantedVar(std::string_view name) {
    static const char* const kVars[] = {"inbox", "folder", "user",      "from",
                                        "mta",   "smtp",   "smtp-auth", "smtp-auth-user"};
    for (const char* v : kVars)
        if (name == v)
            return true;
    return false;
}

// Applies "set" or "unset" arguments to a scope.
void applySet(MailxScope& scope, bool isSet, const std::vector<std::string>& words,
              const std::string& source, size_t line) {
    for (size_t k = 1; k < words.size(); ++k) {
        const std::string& w = words[k];
        size_t eq = isSet ? w.find('=') : std::string::npos;
        std::string name = w.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
        bool on = isSet;
        if (isSet && eq == std::string::npos && name.size() > 2 && name.compare(0, 2, "no") == 0) {
            name = name.substr(2); // "set nofoo" unsets foo
            on = false;
        }
        if (name.empty() || name.size() > 128) {
            note("%s line %zu: malformed variable name skipped", shown(source).c_str(), line);
            continue;
        }
        if (!wantedVar(name))
            continue;
        if (on) {
            scope.vars[name] = value;
            scope.unset.erase(name);
        } else {
            scope.vars.erase(name);
            scope.unset.insert(name);
        }
    }
}

struct Url {
    std::string scheme; // lower case
    std::string user;   // decoded
    std::string host;
    std::string port;
};

// scheme://[user[:password]@]host[:port][/path]; the password is dropped
// unread. Without "://" the whole text is host[:port] with defaultScheme.
std::optional<Url> parseUrl(std::string_view v, std::string_view defaultScheme) {
    Url u;
    v = trim(v);
    size_t sep = v.find("://");
    if (sep == std::string_view::npos) {
        u.scheme = std::string(defaultScheme);
    } else {
        u.scheme = lowerCopy(v.substr(0, sep));
        v = v.substr(sep + 3);
    }
    std::string_view authority = v.substr(0, v.find_first_of("/?"));
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        u.user = percentDecoded(userinfo.substr(0, userinfo.find(':')));
        authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        u.host = std::string(authority); // an IPv6 literal: refused later
    } else {
        size_t colon = authority.rfind(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            u.port = std::string(authority.substr(colon + 1));
    }
    if (u.host.empty())
        return std::nullopt;
    return u;
}

std::string varOf(const Vars& vars, const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
}

// The mailbox of one mailx scope (top-level settings merged with a block's).
void mailxAccount(const Vars& vars, Collector& out, const std::string& source, size_t line) {
    std::string box;
    for (const char* name : {"inbox", "folder"}) {
        std::string v = varOf(vars, name);
        if (startsWithNoCase(v, "pop3://") || startsWithNoCase(v, "pop3s://")) {
            box = v;
            break;
        }
    }
    if (box.empty())
        return; // no POP3 mailbox in this scope (a local or IMAP one)
    auto url = parseUrl(box, "pop3");
    if (!url) {
        note("%s line %zu: POP3 mailbox has no host, skipped", shown(source).c_str(), line);
        return;
    }
    Found f;
    f.server = url->host;
    f.port = url->port;
    f.ssl = url->scheme == "pop3s";
    f.user = url->user;
    if (f.user.empty())
        f.user = varOf(vars, "user");
    if (f.user.empty())
        f.user = loginName();
    parseFrom(varOf(vars, "from"), f.address, f.displayName);

    std::string mta = varOf(vars, "mta");
    if (mta.empty())
        mta = varOf(vars, "smtp");
    std::string_view m = trim(mta);
    if (!m.empty() && m.front() != '/') {
        if (auto s = parseUrl(m, "smtp")) {
            if (s->scheme == "smtp" || s->scheme == "smtps" || s->scheme == "submission" ||
                s->scheme == "submissions") {
                f.smtpServer = s->host;
                f.smtpPort = s->port;
                f.smtpSsl = s->scheme == "smtps" || s->scheme == "submissions";
                if (f.smtpPort.empty() && s->scheme == "submission")
                    f.smtpPort = "587";
                std::string authUser = varOf(vars, "smtp-auth-user");
                if (authUser.empty())
                    authUser = s->user;
                std::string auth = lowerCopy(varOf(vars, "smtp-auth"));
                f.smtpUser = authUser;
                f.smtpAuth = auth != "none" && (!authUser.empty() || !auth.empty());
            } else {
                note("%s line %zu: unknown mail transfer scheme, no SMTP server taken",
                     shown(source).c_str(), line);
            }
        }
    }
    addFound(out, f, MailProgram::Mailx, source, line);
}

// ---------------------------------------------------------------- fetchmail

struct Token {
    std::string text;
    bool quoted = false;
    size_t line = 0;
};

// fetchmail's words: blanks and the noise characters , ; : separate them, "#"
// at the start of a word begins a comment, '...' and "..." are quoted (with C
// escapes in both). Stops with a log line at a quotation that is not closed
// or a word that is too long; the words before it are kept and complete is
// set false.
std::vector<Token> fetchmailTokens(std::string_view text, const std::string& source,
                                   bool& complete) {
    complete = true;
    std::vector<Token> out;
    size_t i = 0;
    size_t line = 1;
    const size_t n = text.size();
    auto isSep = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == ':';
    };
    while (i < n) {
        char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (isSep(c)) {
            ++i;
            continue;
        }
        if (c == '#') {
            while (i < n && text[i] != '\n')
                ++i;
            continue;
        }
        Token t;
        t.line = line;
        if (c == '"' || c == '\'') {
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < n) {
                char d = text[i++];
                if (d == c) {
                    closed = true;
                    break;
                }
                if (d == '\n')
                    ++line;
                if (d == '\\' && i < n) {
                    char e = text[i++];
                    d = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                    if (e == '\n')
                        ++line;
                }
                t.text += d;
                if (t.text.size() > kMaxTokenBytes)
                    break;
            }
            if (!closed) {
                note("%s line %zu: quotation not closed or too long, rest of the file ignored",
                     shown(source).c_str(), t.line);
                complete = false;
                break;
            }
        } else {
            while (i < n && !isSep(text[i]) && t.text.size() <= kMaxTokenBytes)
                t.text += text[i++];
            if (t.text.size() > kMaxTokenBytes) {
                note("%s line %zu: word too long, rest of the file ignored", shown(source).c_str(),
                     t.line);
                complete = false;
                break;
            }
        }
        out.push_back(std::move(t));
    }
    return out;
}

// Keywords whose one argument must not be read as a keyword ("auth password").
bool takesArgument(std::string_view kw) {
    static const char* const kWords[] = {
        "auth",           "authenticate", "timeout",      "envelope",       "qvirtual",
        "interface",      "monitor",      "plugin",       "plugout",        "principal",
        "folder",         "smtphost",     "fetchdomains", "smtpaddress",    "smtpname",
        "antispam",       "mda",          "bsmtp",        "lmtp",           "preconnect",
        "postconnect",    "limit",        "warnings",     "batchlimit",     "fetchlimit",
        "fetchsizelimit", "fastuidl",     "expunge",      "sslcert",        "sslkey",
        "sslproto",       "sslcertfile",  "sslcertpath",  "sslfingerprint", "sslcommonname",
        "properties",     "aka",          "localdomains", "uidl",           "tracepolls",
        "idfile",         "logfile",      "postmaster",   "daemon",         "pidfile"};
    for (const char* w : kWords)
        if (kw == w)
            return true;
    return false;
}

bool isFetchmailKeyword(const Token& t) {
    if (t.quoted)
        return false;
    static const char* const kWords[] = {"poll",     "skip",     "server", "defaults", "via",
                                         "proto",    "protocol", "port",   "service",  "user",
                                         "username", "is",       "to",     "here",     "there",
                                         "pass",     "password", "ssl",    "no"};
    std::string w = lowerCopy(t.text);
    for (const char* k : kWords)
        if (w == k)
            return true;
    return takesArgument(w);
}

struct FetchUser {
    std::string remote;
    size_t line = 0;
    bool hasSsl = false;
    bool ssl = false;
};

struct FetchEntry {
    bool active = false;
    bool isDefaults = false;
    bool skipped = false;
    size_t line = 0;
    std::string host;
    std::string via;
    std::string proto;
    std::string port;
    bool ssl = false;
    std::vector<FetchUser> users;
};

// Maps a port or service name to a port number text ("" when unknown).
std::string fetchmailPort(std::string_view p) {
    if (equalsNoCase(p, "pop3"))
        return "110";
    if (equalsNoCase(p, "pop3s"))
        return "995";
    if (equalsNoCase(p, "imap"))
        return "143";
    if (equalsNoCase(p, "imaps"))
        return "993";
    return std::string(p);
}

void fetchmailEntryDone(const FetchEntry& e, Collector& out, const std::string& source) {
    if (!e.active || e.isDefaults || e.skipped)
        return;
    std::string proto = lowerCopy(e.proto);
    std::string port = fetchmailPort(e.port);
    bool pop3 =
        proto == "pop3" || proto == "apop" || proto == "rpop" || proto == "kpop" || proto == "sdps";
    if (proto.empty() || proto == "auto")
        pop3 =
            port != "143" && port != "993"; // fetchmail tries the protocols; IMAP ports say which
    if (!pop3)
        return;
    std::vector<FetchUser> users = e.users;
    if (users.empty())
        users.push_back(FetchUser{loginName(), e.line, false, false});
    for (const FetchUser& u : users) {
        Found f;
        f.server = e.via.empty() ? e.host : e.via;
        f.user = u.remote;
        f.port = port;
        f.ssl = u.hasSsl ? u.ssl : e.ssl;
        if (f.user.find('@') != std::string::npos)
            f.address = f.user; // fetchmail knows no address; a user name that is one is the best
        addFound(out, f, MailProgram::Fetchmail, source, u.line ? u.line : e.line);
    }
}

// ---------------------------------------------------------------- home folders

std::string inHome(const char* name) {
    std::string home = homeDir();
    return home.empty() ? std::string() : platform::joinPath(home, name);
}

} // namespace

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

std::vector<ThunderbirdProfile> parseProfilesIni(std::string_view text, const std::string& folder) {
    struct Raw {
        std::string name, path;
        bool relative = true;
        bool relativeSet = false;
        bool isDefault = false;
    };
    std::vector<Raw> raws;
    std::set<std::string> installDefaults;
    enum { Other, Profile, Install } kind = Other;
    const std::string source = platform::joinPath(folder, "profiles.ini");
    parseIni(
        text, source,
        [&](size_t n, std::string_view name) {
            kind = Other;
            if (startsWithNoCase(name, "Profile")) {
                if (raws.size() >= kMaxProfiles) {
                    note("%s line %zu: more than %zu profiles, the rest skipped",
                         shown(source).c_str(), n, kMaxProfiles);
                    return false;
                }
                raws.emplace_back();
                kind = Profile;
            } else if (startsWithNoCase(name, "Install")) {
                kind = Install;
            }
            return true;
        },
        [&](size_t, std::string_view key, std::string_view value) {
            if (kind == Install && equalsNoCase(key, "Default") && installDefaults.size() < kMaxProfiles)
                installDefaults.insert(std::string(value));
            if (kind != Profile)
                return;
            Raw& r = raws.back();
            if (equalsNoCase(key, "Name"))
                r.name = std::string(value);
            else if (equalsNoCase(key, "Path"))
                r.path = std::string(value);
            else if (equalsNoCase(key, "IsRelative")) {
                r.relative = value == "1";
                r.relativeSet = true;
            } else if (equalsNoCase(key, "Default"))
                r.isDefault = value == "1";
        });
    std::vector<ThunderbirdProfile> out;
    for (const Raw& r : raws) {
        if (r.path.empty() || hasControl(r.path) || hasControl(r.name)) {
            note("%s: profile without a usable path skipped", shown(source).c_str());
            continue;
        }
        bool relative = r.relativeSet ? r.relative : r.path.front() != '/';
        ThunderbirdProfile p;
        p.name = r.name;
        p.path = relative ? platform::joinPath(folder, r.path) : r.path;
        p.isDefault = r.isDefault || installDefaults.count(r.path) > 0;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<ThunderbirdProfile> listThunderbirdProfiles() {
    std::string folder = thunderbirdDir();
    if (folder.empty())
        return {};
    auto text = readConfig(platform::joinPath(folder, "profiles.ini"), kMaxRcBytes);
    if (!text)
        return {};
    return parseProfilesIni(*text, folder);
}

std::vector<EmailAccount> parseThunderbirdPrefs(std::string_view text, const std::string& source) {
    std::map<std::string, std::string> prefs;
    bool inBlockComment = false;
    bool full = false;
    forEachLine(text, kMaxPrefsLineBytes, source, [&](size_t n, std::string_view line) {
        std::string_view t = trim(line);
        if (inBlockComment) {
            if (t.find("*/") != std::string_view::npos)
                inBlockComment = false;
            return true;
        }
        if (t.empty() || t.substr(0, 2) == "//" || t.front() == '#')
            return true;
        if (t.substr(0, 2) == "/*") {
            inBlockComment = t.find("*/", 2) == std::string_view::npos;
            return true;
        }
        std::string name, value;
        if (!parseUserPref(t, name, value)) {
            note("%s line %zu: malformed preference line skipped", shown(source).c_str(), n);
            return true;
        }
        if (!wantedPref(name))
            return true;
        if (prefs.size() >= kMaxPrefs && !prefs.count(name)) {
            if (!full)
                note("%s line %zu: more than %zu mail preferences, the rest skipped",
                     shown(source).c_str(), n, kMaxPrefs);
            full = true;
            return true;
        }
        prefs[name] = std::move(value);
        return true;
    });
    auto get = [&](const std::string& key) {
        auto it = prefs.find(key);
        return it == prefs.end() ? std::string() : it->second;
    };

    std::vector<std::string> accounts = splitList(get("mail.accountmanager.accounts"));
    if (accounts.empty()) {
        std::set<std::string> keys;
        const std::string prefix = "mail.account.";
        for (const auto& [name, value] : prefs) {
            if (name.compare(0, prefix.size(), prefix) != 0)
                continue;
            size_t dot = name.find('.', prefix.size());
            if (dot != std::string::npos && keys.size() < kMaxSections)
                keys.insert(name.substr(prefix.size(), dot - prefix.size()));
        }
        accounts.assign(keys.begin(), keys.end());
        std::sort(accounts.begin(), accounts.end(), naturalLess);
    }

    Collector out;
    for (const std::string& acct : accounts) {
        std::string server = get("mail.account." + acct + ".server");
        if (server.empty())
            continue;
        const std::string s = "mail.server." + server + ".";
        if (!equalsNoCase(get(s + "type"), "pop3"))
            continue;
        Found f;
        f.server = get(s + "hostname");
        f.user = get(s + "userName");
        f.port = get(s + "port");
        f.ssl = get(s + "socketType") == "3";
        f.spa = get(s + "authMethod") == "6";
        std::vector<std::string> ids = splitList(get("mail.account." + acct + ".identities"));
        std::string smtpKey;
        if (!ids.empty()) {
            const std::string id = "mail.identity." + ids.front() + ".";
            f.address = get(id + "useremail");
            f.displayName = get(id + "fullName");
            smtpKey = get(id + "smtpServer");
        }
        if (f.address.empty() && get(s + "name").find('@') != std::string::npos)
            f.address = get(s + "name");
        if (smtpKey.empty())
            smtpKey = get("mail.smtp.defaultserver");
        if (!smtpKey.empty()) {
            const std::string m = "mail.smtpserver." + smtpKey + ".";
            f.smtpServer = get(m + "hostname");
            f.smtpPort = get(m + "port") == "0" ? std::string() : get(m + "port");
            f.smtpSsl = get(m + "socketType") == "3";
            f.smtpUser = get(m + "username");
            std::string method = get(m + "authMethod");
            f.smtpAuth =
                method != "1" && (!f.smtpUser.empty() || (!method.empty() && method != "0"));
            f.smtpSpa = method == "6";
        }
        addFound(out, f, MailProgram::Thunderbird, source, 0);
    }
    return std::move(out.accounts);
}

std::vector<EmailAccount> parseClawsAccountrc(std::string_view text, const std::string& source) {
    static const char* const kKeys[] = {
        "protocol",  "receive_server", "user_id",       "set_popport", "pop_port",
        "ssl_pop",   "address",        "name",          "smtp_server", "set_smtpport",
        "smtp_port", "ssl_smtp",       "use_smtp_auth", "smtp_user_id"};
    struct Section {
        size_t line = 0;
        std::map<std::string, std::string> keys;
    };
    std::vector<Section> sections;
    bool inAccount = false;
    parseIni(
        text, source,
        [&](size_t n, std::string_view name) {
            inAccount = startsWithNoCase(name, "Account:");
            if (!inAccount)
                return true;
            if (sections.size() >= kMaxSections) {
                note("%s line %zu: more than %zu sections, the rest skipped", shown(source).c_str(),
                     n, kMaxSections);
                return false;
            }
            sections.emplace_back();
            sections.back().line = n;
            return true;
        },
        [&](size_t, std::string_view key, std::string_view value) {
            if (!inAccount)
                return;
            for (const char* k : kKeys)
                if (key == k)
                    sections.back().keys[k] = std::string(value);
        });
    Collector out;
    for (const Section& sec : sections) {
        auto get = [&](const char* key) {
            auto it = sec.keys.find(key);
            return it == sec.keys.end() ? std::string() : it->second;
        };
        if (get("protocol") != "0")
            continue; // 0 is POP3; IMAP, news, local and none are not mailboxes of ours
        Found f;
        f.server = get("receive_server");
        f.user = get("user_id");
        f.ssl = get("ssl_pop") == "1";
        if (get("set_popport") != "0")
            f.port = get("pop_port");
        f.address = get("address");
        f.displayName = get("name");
        f.smtpServer = get("smtp_server");
        f.smtpSsl = get("ssl_smtp") == "1";
        if (get("set_smtpport") != "0")
            f.smtpPort = get("smtp_port");
        f.smtpAuth = get("use_smtp_auth") == "1";
        f.smtpUser = get("smtp_user_id");
        addFound(out, f, MailProgram::ClawsMail, source, sec.line);
    }
    return std::move(out.accounts);
}

std::vector<EmailAccount> parseMailrc(std::string_view text, const std::string& source) {
    // Join continued lines (an odd number of backslashes at the end), then
    // read each logical line.
    std::vector<std::pair<size_t, std::string>> lines;
    std::string pending;
    size_t pendingLine = 0;
    bool dropping = false; // the logical line grew too long
    forEachLine(text, kMaxLineBytes, source, [&](size_t n, std::string_view line) {
        if (pending.empty() && !dropping)
            pendingLine = n;
        else
            line = trim(line).empty() ? line : line.substr(line.find_first_not_of(" \t"));
        size_t slashes = 0;
        while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\')
            ++slashes;
        bool continued = slashes % 2 == 1;
        if (continued)
            line.remove_suffix(1);
        if (!dropping && pending.size() + line.size() > kMaxLineBytes) {
            note("%s line %zu: continued line longer than %zu bytes skipped", shown(source).c_str(),
                 pendingLine, kMaxLineBytes);
            dropping = true;
            pending.clear();
        }
        if (!dropping)
            pending.append(line);
        if (!continued) {
            if (!dropping)
                lines.emplace_back(pendingLine, std::move(pending));
            pending.clear();
            dropping = false;
        }
        return true;
    });
    if (!pending.empty() && !dropping)
        lines.emplace_back(pendingLine, std::move(pending));

    MailxScope top;
    std::vector<MailxScope> blocks;
    enum { Top, InAccount, InDefine } state = Top;
    size_t openedAt = 0;
    std::vector<std::string> words;
    for (auto& [n, line] : lines) {
        if (!splitWords(line, words)) {
            note("%s line %zu: quotation not closed, line skipped", shown(source).c_str(), n);
            continue;
        }
        if (words.empty())
            continue;
        const std::string cmd = words[0];
        if (state != Top && words.size() == 1 && cmd == "}") {
            state = Top;
            continue;
        }
        if (state == InDefine)
            continue; // a macro's body runs only when called
        if (cmd == "account" || cmd == "define") {
            if (words.size() == 3 && words[2] == "{") {
                if (state != Top) {
                    note("%s line %zu: block opened inside a block, the outer block dropped",
                         shown(source).c_str(), n);
                    blocks.pop_back();
                }
                openedAt = n;
                if (cmd == "define") {
                    state = InDefine;
                } else if (blocks.size() >= kMaxSections) {
                    note("%s line %zu: more than %zu accounts, the rest skipped",
                         shown(source).c_str(), n, kMaxSections);
                    state = InDefine; // skip its body
                } else {
                    state = InAccount;
                    blocks.emplace_back();
                    blocks.back().name = words[1];
                    blocks.back().line = n;
                }
            } else if (words.size() > 2 || (cmd == "define" && words.size() != 2)) {
                note("%s line %zu: malformed %s line skipped", shown(source).c_str(), n,
                     cmd.c_str());
            }
            continue;
        }
        MailxScope& scope = state == InAccount ? blocks.back() : top;
        if (cmd == "set" || cmd == "se")
            applySet(scope, true, words, source, n);
        else if (cmd == "unset" || cmd == "uns")
            applySet(scope, false, words, source, n);
    }
    if (state != Top) {
        note("%s line %zu: block not closed at the end of the file, dropped", shown(source).c_str(),
             openedAt);
        if (state == InAccount)
            blocks.pop_back();
    }

    Collector out;
    mailxAccount(top.vars, out, source, 0);
    for (const MailxScope& b : blocks) {
        Vars merged = top.vars;
        for (const std::string& u : b.unset)
            merged.erase(u);
        for (const auto& [name, value] : b.vars)
            merged[name] = value;
        mailxAccount(merged, out, source, b.line);
    }
    return std::move(out.accounts);
}

std::vector<EmailAccount> parseFetchmailrc(std::string_view text, const std::string& source) {
    bool complete = true;
    std::vector<Token> tokens = fetchmailTokens(text, source, complete);
    Collector out;
    FetchEntry defaults;
    FetchEntry cur;
    size_t entries = 0;
    bool negate = false;
    bool pendingHereUser = false; // "user NAME here": the remote name comes with "is NAME there"
    auto next = [&](size_t& i) -> const Token* {
        return i + 1 < tokens.size() ? &tokens[++i] : nullptr;
    };
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        std::string kw = t.quoted ? std::string() : lowerCopy(t.text);
        bool wasNegated = negate;
        negate = false;
        if (kw == "poll" || kw == "skip" || kw == "server" || kw == "defaults") {
            fetchmailEntryDone(cur, out, source);
            if (cur.isDefaults)
                defaults = cur;
            if (++entries > kMaxSections) {
                note("%s line %zu: more than %zu entries, the rest skipped", shown(source).c_str(),
                     t.line, kMaxSections);
                cur = FetchEntry{};
                break;
            }
            if (kw == "defaults") {
                cur = FetchEntry{};
                cur.active = cur.isDefaults = true;
                cur.line = t.line;
                continue;
            }
            const Token* host = next(i);
            cur = defaults;
            cur.isDefaults = false;
            cur.users.clear();
            cur.via.clear();
            cur.active = true;
            cur.skipped = kw == "skip";
            cur.line = t.line;
            if (!host || isFetchmailKeyword(*host)) {
                note("%s line %zu: %s without a server name, entry skipped", shown(source).c_str(),
                     t.line, kw.c_str());
                cur.skipped = true;
                if (host)
                    --i;
                continue;
            }
            cur.host = host->text;
            pendingHereUser = false;
            continue;
        }
        if (!cur.active)
            continue; // global "set ..." lines and anything before the first entry
        if (kw == "via") {
            if (const Token* a = next(i))
                cur.via = a->text;
        } else if (kw == "proto" || kw == "protocol") {
            if (const Token* a = next(i))
                cur.proto = a->text;
        } else if (kw == "port" || kw == "service") {
            if (const Token* a = next(i))
                cur.port = a->text;
        } else if (kw == "user" || kw == "username") {
            const Token* a = next(i);
            if (!a) {
                complete = false;
                break;
            }
            FetchUser u;
            u.remote = a->text;
            u.line = a->line;
            pendingHereUser = false;
            if (i + 1 < tokens.size() && !tokens[i + 1].quoted) {
                std::string side = lowerCopy(tokens[i + 1].text);
                if (side == "here") {
                    u.remote.clear(); // a local name; the remote one follows "is"
                    pendingHereUser = true;
                    ++i;
                } else if (side == "there") {
                    ++i;
                }
            }
            if (!cur.isDefaults)
                cur.users.push_back(std::move(u));
        } else if (kw == "is" || kw == "to") {
            while (i + 1 < tokens.size() && !isFetchmailKeyword(tokens[i + 1])) {
                const Token& name = tokens[++i];
                bool there = i + 1 < tokens.size() && !tokens[i + 1].quoted &&
                             equalsNoCase(tokens[i + 1].text, "there");
                if (there && pendingHereUser && !cur.users.empty() &&
                    cur.users.back().remote.empty())
                    cur.users.back().remote = name.text;
            }
            if (i + 1 < tokens.size() && !tokens[i + 1].quoted &&
                (equalsNoCase(tokens[i + 1].text, "here") || equalsNoCase(tokens[i + 1].text, "there")))
                ++i;
            pendingHereUser = false;
        } else if (kw == "pass" || kw == "password") {
            next(i); // the password is never read into anything
        } else if (kw == "ssl") {
            if (!cur.users.empty()) {
                cur.users.back().hasSsl = true;
                cur.users.back().ssl = !wasNegated;
            } else {
                cur.ssl = !wasNegated;
            }
        } else if (kw == "no") {
            negate = true;
        } else if (!kw.empty() && takesArgument(kw)) {
            next(i);
        }
    }
    if (complete)
        fetchmailEntryDone(cur, out, source);
    else if (cur.active && !cur.isDefaults && !cur.skipped)
        note("%s line %zu: entry cut short by the error, skipped", shown(source).c_str(), cur.line);
    return std::move(out.accounts);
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
