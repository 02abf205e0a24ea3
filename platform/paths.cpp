// paths - where the system keeps its data, program files and runtime objects.
#include "platform/paths.h"

#include "platform/log.h"
#include "platform/names.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// Distinct refusals a process reports; later ones still reach the caller's why.
constexpr size_t kMaxReported = 64;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A folder named by an XDG variable or HOME: a relative value counts as unset.
std::string absoluteEnv(const char* name) {
    std::string v = env(name);
    return !v.empty() && v[0] == '/' ? v : std::string();
}

std::string homeDir() {
    std::string h = absoluteEnv("HOME");
    if (!h.empty())
        return h;
    // cron, su and services may start a program without HOME.
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::string();
}

// A folder under the home folder's XDG base: the variable when set, else home + fallback.
std::string xdgBase(const char* variable, const char* underHome) {
    std::string base = absoluteEnv(variable);
    if (!base.empty())
        return base;
    std::string home = homeDir();
    return home.empty() ? home : joinPath(home, underHome);
}

std::string stripSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

void say(std::string* why, const std::string& text) {
    if (why)
        *why = text;
}

// What a folder looked like when it passed the check, and who checked it.
struct Seen {
    dev_t device;
    ino_t inode;
    uid_t owner;
    mode_t mode;
    uid_t checker;
    bool operator==(const Seen& o) const {
        return device == o.device && inode == o.inode && owner == o.owner && mode == o.mode &&
               checker == o.checker;
    }
};

struct Checked {
    std::mutex lock;                    // guards both
    std::map<std::string, Seen> passed; // by owner rule and path
    std::set<std::string> reported;
};

Checked& checked() {
    static Checked* c = new Checked; // never destroyed: threads may log during exit
    return *c;
}

Seen seen(const struct stat& st) {
    return Seen{st.st_dev, st.st_ino, st.st_uid, st.st_mode, ::geteuid()};
}

// Where a refusal is reported: the data folder's only to syslog, as the diagnostic log
// lives in it (and asks for it while logging).
enum class Report { Syslog, SyslogAndLog };

// Reports a refusal once per process and text.
void refuse(const std::string& what, const std::string& reason, Report report, std::string* why) {
    const std::string line = what + " folder refused: " + reason;
    say(why, line);
    {
        Checked& c = checked();
        std::lock_guard<std::mutex> g(c.lock);
        if (c.reported.size() >= kMaxReported || !c.reported.insert(line).second)
            return;
    }
    if (report == Report::SyslogAndLog)
        reportError(line);
    else
        syslogLine(LOG_ERR, line);
}

// The override variable's folder: nullopt when unset; "" (refused) when relative.
std::optional<std::string> overrideDir(const char* name, const std::string& what, Report report,
                                       std::string* why) {
    std::string o = env(name);
    if (o.empty())
        return std::nullopt;
    if (o[0] != '/') {
        refuse(what, std::string(name) + " is not an absolute path: " + printable(o, 200), report,
               why);
        return std::string();
    }
    return o;
}

enum class Make { Yes, No };

// path when it passes the folder check (made first with Make::Yes), else "". opened, when
// given, gets the folder opened for the check when it was checked now (not answered from
// what this process checked before).
std::string usable(const std::string& path, bool rootMayOwn, Make make, const std::string& what,
                   Report report, std::string* why, UniqueFd* opened = nullptr) {
    if (path.empty()) {
        refuse(what, "no home folder to keep it in", report, why);
        return path;
    }
    const std::string clean = stripSlash(path);
    const std::string key = (rootMayOwn ? "root or user:" : "user:") + clean;
    Checked& c = checked();
    {
        std::lock_guard<std::mutex> g(c.lock);
        auto known = c.passed.find(key);
        struct stat st;
        if (known != c.passed.end()) {
            if (::stat(clean.c_str(), &st) == 0 && seen(st) == known->second)
                return clean;
            c.passed.erase(known);
        }
    }
    if (make == Make::Yes && !makeDirs(clean)) {
        refuse(what, "cannot make " + clean + ": " + std::strerror(errno), report, why);
        return std::string();
    }
    UniqueFd fd;
    std::string reason;
    FolderTrust t = openTrustedFolder(clean, rootMayOwn, fd, nullptr, &reason);
    struct stat st;
    if (t == FolderTrust::Trusted && ::fstat(fd.get(), &st) != 0) {
        reason = "cannot check " + clean + ": " + std::strerror(errno);
        t = FolderTrust::Refused;
    }
    if (t != FolderTrust::Trusted) {
        refuse(what, reason, report, why);
        return std::string();
    }
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.passed[key] = seen(st);
    }
    if (opened)
        *opened = std::move(fd);
    return clean;
}

bool ownerTrusted(const struct stat& st, bool rootMayOwn) {
    // Root's folders (most of those above) are passed without asking who we are.
    return (rootMayOwn && st.st_uid == 0) || st.st_uid == ::geteuid();
}

// leaf: the folder itself (no sticky exception, owner as asked); above it root or the
// user may own a folder, and others may write it only when it is sticky. st: the
// folder's status.
bool statTrusted(const struct stat& st, const std::string& path, bool leaf, bool rootMayOwn,
                 std::string* why) {
    if (!S_ISDIR(st.st_mode)) {
        say(why, "not a folder: " + path);
        return false;
    }
    if (!ownerTrusted(st, !leaf || rootMayOwn)) {
        say(why, "folder owned by another user: " + path);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (leaf || (st.st_mode & S_ISVTX) == 0)) {
        say(why, "folder writable by other users: " + path);
        return false;
    }
    return true;
}

// The same check of the folder open as fd.
bool folderTrusted(int fd, const std::string& path, bool leaf, bool rootMayOwn, std::string* why) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        say(why, "not a folder: " + path);
        return false;
    }
    return statTrusted(st, path, leaf, rootMayOwn, why);
}

// Where the program folder is, unchecked; "" when RUV_PROGRAM_DIR is relative or the
// library's own location cannot be found.
std::string programLocation() {
    std::string o = env("RUV_PROGRAM_DIR");
    if (!o.empty())
        return o[0] == '/' ? stripSlash(o) : std::string();
    Dl_info info{};
    link_map* object = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&programLocation), &info,
                  reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 ||
        !info.dli_fname)
        return std::string();
    // Linked into the program itself (Ruv32), the loader names the object by the program's
    // argv[0], which is "Ruv32" when a shell or the desktop found it through PATH: the
    // program's own file then comes from the kernel.
    char real[PATH_MAX];
    if (object && object->l_name && object->l_name[0] == '\0') {
        const ssize_t n = ::readlink("/proc/self/exe", real, sizeof real - 1);
        if (n <= 0)
            return std::string();
        real[n] = '\0';
    } else if (!::realpath(info.dli_fname, real)) {
        return std::string();
    }
    std::string self(real);
    size_t s = self.rfind('/');
    std::string folder = s == std::string::npos ? std::string(".") : self.substr(0, s);
    // Installed: <prefix>/lib/veltrane-mailvane/<binary>. In the build tree the
    // binaries sit in build/bin and build/lib; the program folder is build/lib/veltrane-mailvane.
    size_t t = folder.rfind('/');
    std::string leaf = t == std::string::npos ? folder : folder.substr(t + 1);
    if (leaf == "veltrane-mailvane")
        return folder;
    std::string prefix = t == std::string::npos ? std::string(".") : folder.substr(0, t);
    return joinPath(prefix, "lib/veltrane-mailvane");
}

} // namespace

std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    std::string r = stripSlash(a);
    size_t i = 0;
    while (i < b.size() && b[i] == '/')
        ++i;
    if (r != "/")
        r += '/';
    return r + b.substr(i);
}

bool makeDirs(const std::string& path, unsigned mode) {
    if (path.empty())
        return false;
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty() && ::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            return false;
        pos = next + 1;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// True when path is written the canonical way: absolute, no empty, "." or ".." part, no
// slash at its end ("/" itself is).
bool plainAbsolute(std::string_view path) {
    if (path.empty() || path[0] != '/')
        return false;
    if (path.size() == 1)
        return true;
    if (path.back() == '/')
        return false;
    for (size_t pos = 1; pos <= path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        if (part.empty() || part == "." || part == "..")
            return false;
        pos = end + 1;
    }
    return true;
}

// The folder the last walk by path on this thread passed, while a SharedFolderWalk lives.
thread_local std::string* tSharedWalk = nullptr;

// The length of the longest folder path both canonical paths lie in or are ("/a/b" of
// "/a/b/c" and "/a/b/d", and of "/a/b" and "/a/b/c"); 0 when they share only "/".
size_t sharedFolders(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    size_t shared = 0;
    for (size_t i = 1; i <= n; ++i) {
        const bool endA = i == a.size() || a[i] == '/';
        const bool endB = i == b.size() || b[i] == '/';
        if (endA && endB)
            shared = i;
        else if (i == n || a[i] != b[i])
            break;
    }
    return shared;
}

std::atomic<bool> gFolderByFolder{false};
std::atomic<unsigned> gFolderByFolderWalks{0};

// The walk below with one status question per folder and one open: every folder of the
// canonical path is asked about by its path from the root down, a link at its end not
// followed (a link is no folder and fails), then the last folder is opened without a
// link anywhere on the way and must be the one checked (device and inode). As safe as
// the walk by descriptors: no other user may write a folder checked (or, in a sticky one,
// rename or remove what he does not own), so none can swap a folder below one checked
// before it, and the folder opened is proved to be the folder checked. True with out set
// when all passed; false, with nothing said, when anything did not (a folder refused or
// missing, a change under way, a kernel without the open): the walk below then finds out
// why.
bool walkTrustedByPath(const std::string& path, bool rootMayOwn, UniqueFd& out) {
    if (gFolderByFolder.load(std::memory_order_relaxed))
        return false;
    std::string prefix = path; // cut at each slash in turn, "/" first
    struct stat st;
    // Under a SharedFolderWalk the walk starts below the folders the last walk passed.
    size_t first = 1;
    if (tSharedWalk && !tSharedWalk->empty()) {
        const size_t shared = sharedFolders(path, *tSharedWalk);
        if (shared > 0)
            first = shared >= path.size() ? path.size() : path.find('/', shared + 1);
        if (first == std::string::npos)
            first = path.size();
    }
    for (size_t end = first;;) {
        const bool leaf = end >= path.size();
        const char cut = leaf ? '\0' : prefix[end];
        if (!leaf)
            prefix[end] = '\0';
        const int asked = ::fstatat(AT_FDCWD, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (!leaf)
            prefix[end] = cut;
        if (asked != 0 || !statTrusted(st, path, leaf, rootMayOwn, nullptr))
            return false;
        if (leaf)
            break;
        end = path.find('/', end + 1);
        if (end == std::string::npos)
            end = path.size();
    }
    UniqueFd fd(openWithoutLinks(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat opened;
    if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino || !statTrusted(opened, path, true, rootMayOwn, nullptr))
        return false;
    if (tSharedWalk)
        *tSharedWalk = path;
    out = std::move(fd);
    return true;
}

// Opens every folder of the canonical path from the root down, none through a link, and
// checks each; Refused with why when one fails the check, Missing (why untouched) when one
// cannot be opened so.
FolderTrust walkTrusted(const std::string& path, bool rootMayOwn, UniqueFd& out, std::string* why) {
    if (walkTrustedByPath(path, rootMayOwn, out))
        return FolderTrust::Trusted;
    gFolderByFolderWalks.fetch_add(1, std::memory_order_relaxed);
    UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd || !folderTrusted(fd.get(), "/", path == "/", rootMayOwn, why))
        return FolderTrust::Refused;
    std::string walked;
    size_t pos = 1;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(pos, end - pos);
        walked += "/" + part;
        UniqueFd next(
            ::openat(fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            say(why, "cannot open folder " + walked + ": " + std::strerror(errno));
            return FolderTrust::Missing;
        }
        if (!folderTrusted(next.get(), walked, end == path.size(), rootMayOwn, why))
            return FolderTrust::Refused;
        fd = std::move(next);
        pos = end + 1;
    }
    out = std::move(fd);
    return FolderTrust::Trusted;
}

} // namespace

int openWithoutLinks(const std::string& path, int flags) {
    // Called by its number: the C library offers no wrapper yet.
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

SharedFolderWalk::SharedFolderWalk() : previous_(tSharedWalk) {
    tSharedWalk = &passed_;
}

SharedFolderWalk::~SharedFolderWalk() {
    tSharedWalk = previous_;
}

void walkFolderByFolderForTest(bool on) noexcept {
    gFolderByFolder.store(on);
}

unsigned folderByFolderWalksForTest() noexcept {
    return gFolderByFolderWalks.load();
}

FolderTrust openTrustedFolder(const std::string& dir, bool rootMayOwn, UniqueFd& out,
                              std::string* canonical, std::string* why) {
    if (dir.empty() || dir[0] != '/') {
        say(why, "not an absolute path: " + dir);
        return FolderTrust::Refused;
    }
    // The usual case without realpath's question about every folder on the way: a path
    // written the canonical way whose folders all open without following a link is its own
    // canonical path. Anything else (a link on the way, a folder missing) goes the long way.
    if (plainAbsolute(dir)) {
        std::string ignored;
        const FolderTrust direct = walkTrusted(dir, rootMayOwn, out, &ignored);
        if (direct != FolderTrust::Missing) {
            if (direct == FolderTrust::Refused)
                say(why, ignored);
            else if (canonical)
                *canonical = dir;
            return direct;
        }
    }
    char real[PATH_MAX];
    if (!::realpath(dir.c_str(), real)) {
        if (errno == ENOENT) {
            say(why, "no such folder: " + dir);
            return FolderTrust::Missing;
        }
        say(why, "cannot resolve " + dir + ": " + std::strerror(errno));
        return FolderTrust::Refused;
    }
    std::string path(real);
    const FolderTrust walked = walkTrusted(path, rootMayOwn, out, why);
    if (walked == FolderTrust::Missing)
        return FolderTrust::Refused; // realpath found it, the walk could not open it
    if (walked == FolderTrust::Trusted && canonical)
        *canonical = path;
    return walked;
}

std::string dataRoot() {
    return xdgBase("XDG_DATA_HOME", ".local/share");
}

std::string dataDir(std::string* why) {
    constexpr Report kReport = Report::Syslog;
    if (std::optional<std::string> o = overrideDir("RUV_DATA_DIR", "data", kReport, why))
        return o->empty() ? *o : usable(*o, false, Make::Yes, "data", kReport, why);
    std::string base = xdgBase("XDG_DATA_HOME", ".local/share");
    return usable(base.empty() ? base : joinPath(base, "Veltrane/Veltrane Mailvane"), false,
                  Make::Yes, "data", kReport, why);
}

std::string hiveDir(std::string* why) {
    constexpr Report kReport = Report::SyslogAndLog;
    if (std::optional<std::string> o = overrideDir("RUV_HIVE_DIR", "hive", kReport, why))
        return o->empty() ? *o : usable(*o, false, Make::Yes, "hive", kReport, why);
    std::string base = xdgBase("XDG_CONFIG_HOME", ".config");
    return usable(base.empty() ? base : joinPath(base, "Veltrane"), false, Make::Yes, "hive",
                  kReport, why);
}

std::string hklmDir(std::string* why, UniqueFd* checked) {
    constexpr Report kReport = Report::SyslogAndLog;
    if (std::optional<std::string> o = overrideDir("RUV_HKLM_DIR", "HKLM hive", kReport, why))
        return o->empty() ? *o : usable(*o, true, Make::Yes, "HKLM hive", kReport, why, checked);
    // Tests and per-user installs keep the machine hive beside the user's hive.
    if (std::optional<std::string> hive = overrideDir("RUV_HIVE_DIR", "hive", kReport, why))
        return hive->empty() ? *hive
                             : usable(joinPath(*hive, "machine"), true, Make::Yes, "HKLM hive",
                                      kReport, why, checked);
    // <prefix>/lib/veltrane-mailvane -> <prefix>/etc/veltrane-mailvane when it is there
    // or can be made, else the user's configuration folder.
    std::string prog = programLocation();
    if (!prog.empty()) {
        std::string prefix = prog;
        for (int i = 0; i < 2; ++i) {
            size_t s = prefix.rfind('/');
            prefix = s == std::string::npos || s == 0 ? std::string("/") : prefix.substr(0, s);
        }
        std::string etc = joinPath(prefix, "etc/veltrane-mailvane");
        // One question when the folder is there: an install's, which a user may not write.
        struct stat st;
        if ((::stat(etc.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) || makeDirs(etc))
            return usable(etc, true, Make::No, "HKLM hive", kReport, why, checked);
    }
    std::string user = hiveDir(why);
    return user.empty() ? user
                        : usable(joinPath(user, "machine"), true, Make::Yes, "HKLM hive", kReport,
                                 why, checked);
}

std::string runtimeDir(std::string* why) {
    constexpr Report kReport = Report::SyslogAndLog;
    if (std::optional<std::string> o = overrideDir("RUV_RUNTIME_DIR", "runtime", kReport, why))
        return o->empty() ? *o : usable(*o, false, Make::Yes, "runtime", kReport, why);
    // The login session's folder: XDG_RUNTIME_DIR, else the one logind keeps while the
    // user is logged in anywhere (looked for once: a process never moves its objects), so
    // that a job started by cron meets the desktop's objects. One that is not the user's
    // (su keeps the one of the user before) is passed over.
    static const std::string logind = [] {
        std::string path = "/run/user/" + std::to_string(::geteuid());
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? path : std::string();
    }();
    for (const std::string& base : {absoluteEnv("XDG_RUNTIME_DIR"), logind}) {
        struct stat st;
        if (!base.empty() && ::stat(base.c_str(), &st) == 0 &&
            !usable(base, false, Make::No, "login session's runtime", kReport, nullptr).empty())
            return usable(joinPath(base, "veltrane"), false, Make::Yes, "runtime", kReport, why);
    }
    std::string cache = xdgBase("XDG_CACHE_HOME", ".cache");
    return usable(
        cache.empty() ? cache : joinPath(cache, "Veltrane/run-" + fileNameFor(computerName(), 64)),
        false, Make::Yes, "runtime", kReport, why);
}

std::string programDir(std::string* why) {
    constexpr Report kReport = Report::SyslogAndLog;
    if (std::optional<std::string> o = overrideDir("RUV_PROGRAM_DIR", "program", kReport, why))
        return o->empty() ? *o : usable(*o, true, Make::No, "program", kReport, why);
    std::string location = programLocation();
    if (location.empty()) {
        refuse("program", "the library's own location cannot be found", kReport, why);
        return location;
    }
    return usable(location, true, Make::No, "program", kReport, why);
}

std::string computerName() {
    std::string o = env("RUV_COMPUTER_NAME");
    if (!o.empty())
        return o;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0)
        return "localhost";
    return host;
}

} // namespace platform
