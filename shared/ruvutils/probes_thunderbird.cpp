// probes_thunderbird - the Thunderbird profiles and the POP3 accounts in their prefs.js.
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

} // namespace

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
            if (kind == Install && equalsNoCase(key, "Default") &&
                installDefaults.size() < kMaxProfiles)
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

} // namespace mailprobes

} // namespace ruvutils
