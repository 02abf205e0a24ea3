// probes_common - what the readers of the mail programs' files share: the
// bounds on what is read, the log line, text checks, bounded reads and the
// account a mailbox makes. Internal to probes*.cpp; probes.h is the interface.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "ruvutils/probes.h"

namespace ruvutils {

namespace mailprobes::detail {

// Bounds on what is read from the programs' files.
inline constexpr size_t kMaxRcBytes = 1u << 20;    // .mailrc, .fetchmailrc, accountrc, profiles.ini
inline constexpr size_t kMaxPrefsBytes = 8u << 20; // prefs.js
inline constexpr size_t kMaxLineBytes = 16u << 10; // one line (a logical line for mailx)
inline constexpr size_t kMaxPrefsLineBytes = 64u << 10;
inline constexpr size_t kMaxTokenBytes = 4096; // one fetchmail word or quoted text
inline constexpr size_t kMaxAccountsPerFile = 256;
inline constexpr size_t kMaxAccounts = 1024; // all programs together
inline constexpr size_t kMaxProfiles = 32;
inline constexpr size_t kMaxSections = 1024;  // sections, blocks or entries of one file
inline constexpr size_t kMaxPrefs = 20000;    // prefs kept from one prefs.js
inline constexpr size_t kMaxFieldBytes = 256; // user names, addresses, display names
inline constexpr size_t kMaxHostBytes = 253;
inline constexpr size_t kMaxAccountNameBytes = 200;

// One diagnostic line. Callers pass file names and line numbers, never the
// text of a line: the files may hold passwords.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

using platform::shown;

std::string_view trim(std::string_view s);

bool hasControl(std::string_view s);

bool isDigits(std::string_view s);

// A host name or IPv4 literal: letters, digits, "-", "_" and ".", labels not
// empty, not beginning with "-".
bool validHost(std::string_view h);

// A decimal port 1..65535 as canonical text, or "" when s is not one.
std::string portText(std::string_view s);

// %XX decoding of a URL's user part; a "%" not followed by two hex digits stays.
std::string percentDecoded(std::string_view s);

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

enum class ReadStatus { Ok, Missing, NotFile, TooLarge, Failed };

// Reads a regular file of at most cap bytes. Never opens anything but a
// regular file (a FIFO would block), and stops at cap even when the file grows.
ReadStatus readBounded(const std::string& path, size_t cap, std::string& out);

// The file's text; a missing file gives nullopt quietly, any other failure
// gives nullopt with a log line.
std::optional<std::string> readConfig(const std::string& path, size_t cap);

bool isRegularFile(const std::string& path);

bool isFolder(const std::string& path);

std::string envText(const char* name);

// The login name, for mailboxes whose files name no user (both mailx and
// fetchmail then log in with it).
std::string loginName();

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
                                        const std::string& source, size_t line);

// The accounts of one file, at most kMaxAccountsPerFile.
struct Collector {
    std::vector<EmailAccount> accounts;
    bool full = false;
};

void addFound(Collector& out, const Found& f, MailProgram program, const std::string& source,
              size_t line);

// "Name <addr>", "addr (Name)" or "addr"; the first address of a list.
void parseFrom(std::string_view v, std::string& address, std::string& name);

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

// A file or folder in the home folder; empty without one.
std::string inHome(const char* name);

} // namespace mailprobes::detail

} // namespace ruvutils
