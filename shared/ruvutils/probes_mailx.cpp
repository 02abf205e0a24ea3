// probes_mailx - the POP3 accounts in a mailx .mailrc (s-nail and its kin).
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

} // namespace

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

} // namespace mailprobes

} // namespace ruvutils
