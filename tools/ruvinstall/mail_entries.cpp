// mail_entries - the menu entries of the mail programs, started through ruv-run.
#include "tools/ruvinstall/mail_entries.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "ruvutils/settings_catalog.h"

namespace mailentries {
namespace {

constexpr size_t kMaxEntryBytes = 256 * 1024;
constexpr std::string_view kMainGroup = "Desktop Entry";
constexpr std::string_view kActionGroup = "Desktop Action ";
// Reserved characters of an Exec argument: an argument holding one is quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80           ? 1
                   : (c >> 5) == 0x6  ? 2
                   : (c >> 4) == 0xE  ? 3
                   : (c >> 3) == 0x1E ? 4
                                      : 0;
        if (n == 0 || i + n > s.size())
            return false;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += n;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A string value's escapes undone (\s \n \t \r \\; any other backslash stays as written).
std::string unescapeString(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[i + 1]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            out += v[i + 1];
            break;
        }
        ++i;
    }
    return out;
}

std::string escapeString(std::string_view v) {
    std::string out;
    for (char c : v) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// One line of a desktop file as read.
struct Line {
    enum Kind { Blank, Comment, Group, Key } kind = Blank;
    std::string_view raw;   // as written, without its line end
    std::string_view end;   // "\n", "\r\n" or "" (the last line)
    std::string group;      // Group: its name; Key: the group it is in
    std::string key;        // Key: the key with its locale, as written
    std::string_view value; // Key: the value after '=' and the blanks around it
};

// The file read into lines, or nullopt with why (see mail_entries.h).
std::optional<std::vector<Line>> readLines(std::string_view text, std::string* why) {
    auto bad = [why](const std::string& reason) {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (text.size() > kMaxEntryBytes)
        return bad("larger than 256 KiB");
    if (!validUtf8(text))
        return bad("not UTF-8");
    std::vector<Line> lines;
    std::set<std::string> groups, keys;
    std::string group;
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        ++number;
        size_t stop = text.find('\n', at);
        Line l;
        l.end = stop == std::string_view::npos ? std::string_view() : text.substr(stop, 1);
        std::string_view raw =
            text.substr(at, stop == std::string_view::npos ? text.npos : stop - at);
        at = stop == std::string_view::npos ? text.size() : stop + 1;
        if (!raw.empty() && raw.back() == '\r' && stop != std::string_view::npos) {
            raw.remove_suffix(1);
            l.end = text.substr(at - 2, 2);
        }
        l.raw = raw;
        const std::string where = "line " + std::to_string(number);
        if (raw.find('\0') != std::string_view::npos || raw.find('\r') != std::string_view::npos)
            return bad(where + " holds a control character");
        const std::string_view body = trim(raw);
        if (body.empty()) {
            l.kind = Line::Blank;
        } else if (body.front() == '#') {
            l.kind = Line::Comment;
        } else if (body.front() == '[') {
            if (body.back() != ']' || body.size() < 3)
                return bad(where + " is no group header");
            l.kind = Line::Group;
            l.group = std::string(body.substr(1, body.size() - 2));
            for (char c : l.group)
                if (c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    return bad(where + " is no group header");
            if (groups.empty() && l.group != kMainGroup)
                return bad("the first group is not [Desktop Entry]");
            if (!groups.insert(l.group).second)
                return bad("the group [" + l.group + "] comes twice");
            group = l.group;
            keys.clear();
        } else {
            const size_t eq = body.find('=');
            if (eq == std::string_view::npos)
                return bad(where + " is no group, key or comment");
            const std::string_view key = trim(body.substr(0, eq));
            // A key: letters, digits and '-', then an optional [locale].
            const size_t open = key.find('[');
            const std::string_view base = key.substr(0, open);
            bool ok = !base.empty() && std::all_of(base.begin(), base.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-';
            });
            if (open != std::string_view::npos)
                ok = ok && key.back() == ']' && key.size() > open + 2 &&
                     key.find_first_of("[]= ", open + 1) == key.size() - 1;
            if (!ok)
                return bad(where + " is no group, key or comment");
            if (group.empty())
                return bad(where + " is a key outside any group");
            l.kind = Line::Key;
            l.group = group;
            l.key = std::string(key);
            // Blanks at the value's end belong to it: only those before it are dropped.
            l.value = raw.substr(raw.find('=') + 1);
            while (!l.value.empty() && (l.value.front() == ' ' || l.value.front() == '\t'))
                l.value.remove_prefix(1);
            if (!keys.insert(l.key).second)
                return bad("the key " + l.key + " comes twice in [" + group + "]");
        }
        lines.push_back(l);
    }
    if (groups.empty())
        return bad("no [Desktop Entry] group");
    return lines;
}

const Line* findKey(const std::vector<Line>& lines, std::string_view group, std::string_view key) {
    for (const Line& l : lines)
        if (l.kind == Line::Key && l.group == group && l.key == key)
            return &l;
    return nullptr;
}

bool isTrue(const Line* l) {
    return l && trim(l->value) == "true";
}

bool execGroup(const std::string& group) {
    return group == kMainGroup || group.rfind(kActionGroup, 0) == 0;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void say(std::string* why, const std::string& text) {
    if (why)
        *why = text;
}

// True when path is a regular file (links followed); its text in text.
bool readEntry(const std::string& path, std::string& text) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    auto read = platform::readFile(path, kMaxEntryBytes + 1);
    if (!read)
        return false;
    text = std::move(*read);
    return true;
}

// What lies at a copy's place: nothing, our copy (text in text), or anything else.
enum class AtTarget { Nothing, Ours, Theirs };

bool carriesOurMark(std::string_view text) {
    bool mark = false, wraps = false;
    for (size_t at = 0; at < text.size();) {
        size_t stop = text.find('\n', at);
        std::string_view line =
            text.substr(at, stop == std::string_view::npos ? text.npos : stop - at);
        at = stop == std::string_view::npos ? text.size() : stop + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        mark = mark || line == kMark;
        wraps = wraps || line.rfind(std::string(kWrapsKey) + "=", 0) == 0;
    }
    return mark && wraps;
}

AtTarget atTarget(const std::string& path, std::string& text) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? AtTarget::Nothing : AtTarget::Theirs;
    if (!S_ISREG(st.st_mode))
        return AtTarget::Theirs;
    auto read = platform::readFile(path, kMaxEntryBytes + 4096);
    if (!read || !carriesOurMark(*read))
        return AtTarget::Theirs;
    text = std::move(*read);
    return AtTarget::Ours;
}

bool removeOurs(const std::string& path, Report& report, const std::string& because) {
    if (!platform::removeFile(path)) {
        report.ok = false;
        report.lines.push_back("cannot remove " + path + ": " + std::strerror(errno));
        return false;
    }
    report.lines.push_back("removed " + path + " (" + because + ")");
    return true;
}

} // namespace

const std::vector<std::string_view>& mailProgramEntryNames() {
    static const std::vector<std::string_view> names = {
        // Thunderbird, as distributions and Mozilla name it.
        "thunderbird.desktop", "org.mozilla.Thunderbird.desktop",
        "net.thunderbird.Thunderbird.desktop", "mozilla-thunderbird.desktop",
        "thunderbird-esr.desktop",
        // Claws Mail, Sylpheed.
        "claws-mail.desktop", "org.claws_mail.Claws-Mail.desktop", "sylpheed.desktop",
        // Evolution, KMail, Balsa.
        "org.gnome.Evolution.desktop", "evolution.desktop", "org.kde.kmail2.desktop",
        "org.kde.kmail.desktop", "kmail.desktop", "balsa.desktop", "org.desktop.Balsa.desktop",
        // SeaMonkey's mail, and the terminal mail programs that have an entry.
        "seamonkey-mail.desktop", "mutt.desktop", "neomutt.desktop", "alpine.desktop"};
    return names;
}

Places placesFromEnvironment() {
    Places p;
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    for (size_t at = 0; at <= list.size();) {
        size_t stop = list.find(':', at);
        if (stop == std::string::npos)
            stop = list.size();
        std::string dir = list.substr(at, stop - at);
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        // A relative folder counts as not there, as the base-directory rules say.
        if (!dir.empty() && dir[0] == '/')
            p.systemFolders.push_back(platform::joinPath(dir, "applications"));
        at = stop + 1;
    }
    if (p.systemFolders.empty())
        p.systemFolders = {"/usr/local/share/applications", "/usr/share/applications"};
    if (::geteuid() == 0) {
        p.systemWide = true;
        p.target = p.systemFolders.front();
    } else {
        const std::string root = platform::dataRoot();
        p.target = root.empty() ? root : platform::joinPath(root, "applications");
    }
    return p;
}

std::optional<std::vector<std::string>> execArguments(std::string_view value) {
    const std::string line = unescapeString(value);
    std::vector<std::string> args;
    std::string arg;
    bool inArg = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '\\' && i + 1 < line.size() && std::strchr("\"`$\\", line[i + 1])) {
                arg += line[++i];
            } else if (c == '"') {
                quoted = false;
                // A quoted argument is whole: the next character must end it.
                if (i + 1 < line.size() && line[i + 1] != ' ' && line[i + 1] != '\t')
                    return std::nullopt;
            } else {
                arg += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inArg)
                args.push_back(std::move(arg)), arg.clear(), inArg = false;
        } else if (c == '"') {
            if (inArg)
                return std::nullopt;
            inArg = quoted = true;
        } else {
            arg += c;
            inArg = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (inArg)
        args.push_back(std::move(arg));
    if (args.empty() || args[0].empty() || args[0][0] == '%')
        return std::nullopt;
    return args;
}

std::string execArgument(const std::string& argument) {
    std::string a;
    const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
    if (quote)
        a += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            a += '\\';
        a += c;
        if (c == '%')
            a += '%';
    }
    if (quote)
        a += '"';
    return escapeString(a);
}

std::optional<std::string> wrappedEntry(std::string_view text, const std::string& ruvRun,
                                        const std::string& source, std::string* why,
                                        std::string* name) {
    auto lines = readLines(text, why);
    if (!lines)
        return std::nullopt;
    if (const Line* type = findKey(*lines, kMainGroup, "Type");
        !type || trim(type->value) != "Application") {
        say(why, "not an application's entry");
        return std::nullopt;
    }
    if (isTrue(findKey(*lines, kMainGroup, "Hidden"))) {
        say(why, "a hidden (deleted) entry");
        return std::nullopt;
    }
    if (findKey(*lines, kMainGroup, kWrapsKey)) {
        say(why, "a copy made by this system itself");
        return std::nullopt;
    }
    const Line* exec = findKey(*lines, kMainGroup, "Exec");
    if (!exec) {
        say(why, "no Exec line to start its program through ruv-run");
        return std::nullopt;
    }
    if (findKey(*lines, kMainGroup, "X-Flatpak") ||
        findKey(*lines, kMainGroup, "X-SnapInstanceName")) {
        say(why, "its program runs in a sandbox (Flatpak or Snap) the socket front cannot enter");
        return std::nullopt;
    }
    for (const Line& l : *lines) {
        if (l.kind != Line::Key || l.key != "Exec" || !execGroup(l.group))
            continue;
        const auto args = execArguments(l.value);
        if (!args) {
            say(why, "the Exec line of [" + l.group + "] cannot be read");
            return std::nullopt;
        }
        const std::string program = baseName((*args)[0]);
        if (program == "flatpak" || program == "snap" || (*args)[0].rfind("/snap/", 0) == 0) {
            say(why,
                "its program runs in a sandbox (Flatpak or Snap) the socket front cannot enter");
            return std::nullopt;
        }
    }
    if (const Line* n = findKey(*lines, kMainGroup, "Name"); name)
        *name = n ? unescapeString(trim(n->value)) : baseName(source);

    // The last key line of the main group: our lines go after it.
    size_t lastMainKey = 0;
    for (size_t i = 0; i < lines->size(); ++i)
        if ((*lines)[i].kind == Line::Key && (*lines)[i].group == kMainGroup)
            lastMainKey = i;
    const std::string start = execArgument(ruvRun) + " ";
    std::string out;
    out.reserve(text.size() + 512);
    for (size_t i = 0; i < lines->size(); ++i) {
        const Line& l = (*lines)[i];
        if (l.kind == Line::Key && l.key == "Exec" && execGroup(l.group))
            out += "Exec=" + start + std::string(l.value);
        else if (l.kind == Line::Key && l.group == kMainGroup && l.key == "DBusActivatable" &&
                 isTrue(&l))
            out += "DBusActivatable=false";
        else
            out += l.raw;
        out += l.end.empty() ? std::string_view("\n") : l.end;
        if (i == lastMainKey) {
            out += "# Veltrane Mailvane: a copy whose programs start through ruv-run, removed "
                   "when the system is\n# uninstalled (then the entry it was made from is used "
                   "again).\n";
            out += std::string(kMark) + "\n";
            out += std::string(kWrapsKey) + "=" + escapeString(source) + "\n";
        }
    }
    return out;
}

Report wrapEntries(const Places& places, const std::string& ruvRun) {
    Report report;
    if (places.target.empty()) {
        report.ok = false;
        report.lines.push_back("no home folder to keep the mail programs' entries in");
        return report;
    }
    if (ruvRun.empty() || ruvRun[0] != '/' || !validUtf8(ruvRun) ||
        std::any_of(ruvRun.begin(), ruvRun.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        report.ok = false;
        report.lines.push_back("ruv-run's path cannot stand in an Exec line: " +
                               platform::printable(ruvRun, 200));
        return report;
    }
    for (std::string_view nameView : mailProgramEntryNames()) {
        const std::string name(nameView);
        const std::string target = platform::joinPath(places.target, name);
        // The entry the desktop would use without our copy: the first of the system's
        // folders (below the target's, system-wide) that has one.
        std::string source, text;
        for (size_t i = places.systemWide ? 1 : 0; i < places.systemFolders.size(); ++i) {
            const std::string candidate = platform::joinPath(places.systemFolders[i], name);
            if (places.systemFolders[i] != places.target && readEntry(candidate, text)) {
                source = candidate;
                break;
            }
        }
        std::string existing;
        const AtTarget at = atTarget(target, existing);
        if (at == AtTarget::Theirs) {
            // The user's own copy, or (system-wide) the program's entry where a copy would go.
            report.lines.push_back(target +
                                   " is not ours: left as it is, and its program is not "
                                   "protected when started from it. To protect it, begin each "
                                   "of its Exec lines with " +
                                   execArgument(ruvRun) + " and a blank");
            continue;
        }
        if (source.empty()) {
            if (at == AtTarget::Ours)
                removeOurs(target, report, "the program's own entry is gone");
            continue;
        }
        std::string why, program;
        const auto copy = wrappedEntry(text, ruvRun, source, &why, &program);
        if (!copy) {
            report.lines.push_back(source + " left alone: " + why);
            if (at == AtTarget::Ours)
                removeOurs(target, report, "its entry can no longer be wrapped");
            continue;
        }
        if (at == AtTarget::Ours && existing == *copy) {
            report.protectedPrograms.push_back(program);
            continue;
        }
        // The menu folder made readable by everyone (system-wide, every user's desktop reads
        // it).
        if (!platform::makeDirs(places.target, 0755) ||
            !platform::writeFileAtomic(target, *copy, 0644)) {
            report.ok = false;
            report.lines.push_back("cannot write " + target + ": " + std::strerror(errno));
            continue;
        }
        report.protectedPrograms.push_back(program);
        report.lines.push_back((at == AtTarget::Ours ? "rewrote " : "wrote ") + target + " from " +
                               source + ": " + program + " starts through " + ruvRun);
    }
    return report;
}

Report unwrapEntries(const Places& places) {
    Report report;
    if (places.target.empty())
        return report;
    DIR* dir = ::opendir(places.target.c_str());
    if (!dir)
        return report;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0)
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = platform::joinPath(places.target, name);
        std::string text;
        if (atTarget(path, text) == AtTarget::Ours)
            removeOurs(path, report, "the program's own entry is used again");
    }
    return report;
}

std::string summary(const Report& report, const std::string& ruvRun) {
    std::string s;
    if (report.protectedPrograms.empty()) {
        s = "No mail program's menu entry was found to protect.";
    } else {
        s = "Protected when started from the menu: ";
        for (size_t i = 0; i < report.protectedPrograms.size(); ++i)
            s += (i ? ", " : "") + report.protectedPrograms[i];
        s += ".";
    }
    return s +
           " A mail program started another way (from a terminal, a file manager or "
           "another launcher) is not protected: start it with " +
           ruvRun + " PROGRAM.";
}

std::string ruvRunOf(const std::string& programFolder) {
    std::string prefix = programFolder;
    for (int i = 0; i < 2; ++i) {
        const size_t slash = prefix.rfind('/');
        prefix =
            slash == std::string::npos || slash == 0 ? std::string("/") : prefix.substr(0, slash);
    }
    return platform::joinPath(prefix, "bin/ruv-run");
}

bool setKeepEntries(bool on) {
    namespace rs = ruvutils::settings;
    platform::RegKey key;
    uint32_t now = 0;
    if (on)
        // A value already so is not written again: an install run twice changes nothing.
        return key.create(platform::Hive::LocalMachine, rs::kProductKey) == platform::kRegSuccess &&
               ((key.getDword(kKeepValue, now) == platform::kRegSuccess && now == 1) ||
                key.setDword(kKeepValue, 1) == platform::kRegSuccess);
    const platform::RegStatus opened = key.open(platform::Hive::LocalMachine, rs::kProductKey);
    if (opened == platform::kRegNotFound)
        return true;
    if (opened != platform::kRegSuccess)
        return false;
    const platform::RegStatus gone = key.deleteValue(kKeepValue);
    return gone == platform::kRegSuccess || gone == platform::kRegNotFound;
}

std::optional<Report> keepOnQuietStart(const std::string& programFolder) {
    namespace rs = ruvutils::settings;
    platform::RegKey key;
    uint32_t keep = 0;
    if (programFolder.empty() ||
        key.open(platform::Hive::LocalMachine, rs::kProductKey, platform::RegAccess::Read) !=
            platform::kRegSuccess ||
        key.getDword(kKeepValue, keep) != platform::kRegSuccess || keep != 1)
        return std::nullopt;
    struct stat st;
    if (::stat(programFolder.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
        Report r;
        r.lines.push_back("the mail programs' entries of an install for every user are kept by "
                          "its install, run again as root");
        return r;
    }
    const std::string ruvRun = ruvRunOf(programFolder);
    if (::access(ruvRun.c_str(), X_OK) != 0) {
        Report r;
        r.ok = false;
        r.lines.push_back("no ruv-run to start the mail programs through: " + ruvRun);
        return r;
    }
    return wrapEntries(placesFromEnvironment(), ruvRun);
}

} // namespace mailentries
