// probes_fetchmail - the POP3 accounts in a .fetchmailrc.
#include "ruvutils/probes.h"
#include "ruvutils/probes_common.h"

#include "ruvutils/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "platform/log.h"
#include "platform/paths.h"
#include "ruvutils/log.h"

namespace ruvutils {

namespace mailprobes {

using namespace detail;

namespace {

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

} // namespace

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
                (equalsNoCase(tokens[i + 1].text, "here") ||
                 equalsNoCase(tokens[i + 1].text, "there")))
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

} // namespace mailprobes

} // namespace ruvutils
