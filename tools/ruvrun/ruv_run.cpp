// ruv_run - runs a program with the socket front placed in it (LD_PRELOAD).
//
//   ruv-run PROGRAM [ARGS]
//   ruv-run --session on|off|status
//
// --session: the session-wide preload, on the user's word only (nothing else turns it
// on). "on" writes $XDG_CONFIG_HOME/environment.d/60-veltrane-mailvane.conf (default
// ~/.config) holding LD_PRELOAD=${LD_PRELOAD:+$LD_PRELOAD:}<front>, which the user's
// systemd manager reads at the next login for what it and the desktop session it starts
// run (not cron, not SSH logins); "off" removes that file; "status" prints "on <front>"
// or "off". A file of that name that does not carry our first line is never changed or
// removed (exit 1). Exit 0 otherwise, 1 on a failure, 125 when "on" finds no front or
// refuses it.
//
// The front, libws2front.so, is found from ruv-run's own location, never from
// the environment or the working folder, in this order:
//   <dir>/../lib/veltrane-mailvane/libws2front.so   an install: <prefix>/bin/ruv-run
//   <dir>/../lib/libws2front.so                     the build tree: build/bin, build/lib
//   <dir>/libws2front.so                            installed side by side
// Its absolute path is added at the end of LD_PRELOAD (libraries the user
// preloads already keep their place; the front is not added twice), then
// PROGRAM is run in place of ruv-run, found through PATH like a shell would.
//
// The front is named in LD_PRELOAD only when no other user can have put it there: its
// folder passes the check every folder the system loads from passes (owned by the user or
// root, not writable by group or others, every folder above closed to them or sticky) and
// the file is the user's or root's, closed to group and others. Otherwise ruv-run names
// the folder or file that failed and starts nothing ("--session on" writes nothing).
//
// A socket catalogue that is there but cannot be used (refused by the folder
// and file checks, malformed, or named by a relative RUV_CATALOG_DIR) would let
// the program run without the layer: ruv-run then says why and does not start it.
//
// The catalogue checked is the one the front will read: found from the front's
// folder as the front finds it from its own (RUV_PROGRAM_DIR, when set, decides
// for both).
//
// Exit status: the program's; 125 when the front cannot be found or is refused (or its
// path cannot stand in LD_PRELOAD) or the catalogue cannot be used, 126 when the
// program cannot be run, 127 when it is not found.
//
// Every program started through ruv-run pays its start, so it is linked
// statically (C and C++ runtimes included): no dynamic loader, no library to map
// or relocate before the program's own start.
#include "platform/paths.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/trust.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kFront = "libws2front.so";
// How the front is opened to see that it is there and readable (the loader must read it, or
// the program would run unprotected).
constexpr int kReadable = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

std::string ownFolder() {
    char self[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return std::string();
    std::string exe(self, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// The canonical path of a file this program may read, or "". The file is opened once and
// the kernel names what it opened (/proc/self/fd), every link resolved as realpath
// resolves them: three calls where realpath asks about each folder on the way, which
// every start would pay. Without /proc, realpath.
std::string readableCanonical(const std::string& path) {
    const int fd = ::open(path.c_str(), kReadable);
    if (fd < 0)
        return std::string();
    // Formatted by hand: printf's machinery would be paged in for this one line at every
    // start.
    char link[32] = "/proc/self/fd/";
    const size_t prefix = std::strlen(link);
    *std::to_chars(link + prefix, link + sizeof link - 1, fd).ptr = '\0';
    char real[PATH_MAX];
    ssize_t n = ::readlink(link, real, sizeof real - 1);
    ::close(fd);
    if (n > 0 && real[0] == '/')
        return std::string(real, static_cast<size_t>(n));
    return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

// The front found beside this program, opened (fd) to see that it is there and readable.
struct Front {
    std::string path;
    platform::UniqueFd fd;
};

Front findFront() {
    std::string dir = ownFolder();
    if (dir.empty())
        return {};
    // dir is canonical, so "<dir>/.." is its parent as written: each candidate is written
    // the canonical way, and one opened with no link on the way is its own canonical name,
    // without asking /proc which file was opened. A link on the way, or a kernel or sandbox
    // that cannot open so, takes the longer way; a missing candidate gives way to the next.
    const std::string parent = dir.substr(0, dir.rfind('/'));
    const std::string candidates[] = {
        parent + "/lib/veltrane-mailvane/" + kFront,
        parent + "/lib/" + kFront,
        dir + "/" + kFront,
    };
    for (const std::string& c : candidates) {
        platform::UniqueFd fd(platform::openWithoutLinks(c, kReadable));
        if (fd)
            return {c, std::move(fd)};
        if (errno == ENOENT)
            continue;
        if (std::string real = readableCanonical(c); !real.empty())
            return {real, platform::UniqueFd(::open(real.c_str(), kReadable))};
    }
    return {};
}

// Whether the front may be named in LD_PRELOAD: its folder passes the folder check every
// folder the system loads from passes (owned by the user or root, closed to group and
// others, every folder above closed or sticky), and the file itself is a regular file of
// the user or root that group and others cannot write. Otherwise why says which folder or
// file failed. Under the SharedFolderWalk of main, the folders above the catalogue's folder
// checked just before are not asked about again: in an install the two folders share the
// prefix, and the front's check costs only the folders below it.
bool frontTrusted(const Front& front, std::string& why) {
    const size_t slash = front.path.rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : front.path.substr(0, slash);
    platform::UniqueFd dir;
    std::string reason;
    if (platform::openTrustedFolder(folder, true, dir, nullptr, &reason) !=
        platform::FolderTrust::Trusted) {
        why = reason;
        return false;
    }
    // The file was opened through folders no other user can change: what it names is what
    // the loader will map.
    return winsock::trustedFile(front.fd.get(), front.path, &why);
}

// True when list (LD_PRELOAD: separated by colons or blanks) names path already.
bool listed(const std::string& list, const std::string& path) {
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find_first_of(": \t", pos);
        if (end == std::string::npos)
            end = list.size();
        if (list.compare(pos, end - pos, path) == 0 && end - pos == path.size())
            return true;
        pos = end + 1;
    }
    return false;
}

// The program folder as platform::programLocation() finds it from the front's path:
// <prefix>/lib/veltrane-mailvane in an install, <build>/lib/veltrane-mailvane in the
// build tree (a folder named otherwise stands for <its parent>/lib/veltrane-mailvane).
std::string programFolderOf(const std::string& front) {
    const std::string folder = front.substr(0, front.rfind('/'));
    const size_t slash = folder.rfind('/');
    const std::string leaf = slash == std::string::npos ? folder : folder.substr(slash + 1);
    if (leaf == "veltrane-mailvane")
        return folder;
    const std::string parent =
        slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    return parent + "/lib/veltrane-mailvane";
}

// --- The session preload ----------------------------------------------------------------

constexpr const char* kSessionMark =
    "# Veltrane Mailvane: the socket front in the desktop session (ruv-run --session off)";

std::string sessionFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && config[0] == '/')
        base = config;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        base = std::string(home) + "/.config";
    else
        return {};
    return base + "/environment.d/60-veltrane-mailvane.conf";
}

bool readAll(const std::string& path, std::string& text) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buffer[4096];
    size_t n;
    text.clear();
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return true;
}

int session(const std::string& what) {
    const std::string file = sessionFile();
    if (file.empty()) {
        std::fprintf(stderr, "ruv-run: no home folder to keep the session file in\n");
        return 1;
    }
    std::string text;
    const bool present = readAll(file, text);
    const bool ours = present && text.rfind(std::string(kSessionMark) + "\n", 0) == 0;
    if (present && !ours) {
        std::fprintf(stderr, "ruv-run: %s was not written by ruv-run; left as it is\n",
                     file.c_str());
        return 1;
    }
    if (what == "status") {
        const size_t at = text.rfind('}');
        std::printf("%s\n",
                    ours ? ("on " + text.substr(at + 1, text.find('\n', at) - at - 1)).c_str()
                         : "off");
        return 0;
    }
    if (what == "off") {
        if (ours && ::unlink(file.c_str()) != 0) {
            std::fprintf(stderr, "ruv-run: %s: %s\n", file.c_str(), std::strerror(errno));
            return 1;
        }
        return 0;
    }
    const Front found = findFront();
    const std::string& front = found.path;
    if (front.empty() || front.find_first_of(": \t\n$\\\"'") != std::string::npos) {
        std::fprintf(stderr, "ruv-run: no front that can be preloaded beside this program\n");
        return 125;
    }
    if (std::string why; !frontTrusted(found, why)) {
        std::fprintf(stderr,
                     "ruv-run: the front %s is refused (%s); the session preload is not"
                     " turned on\n",
                     front.c_str(), why.c_str());
        return 125;
    }
    const std::string want =
        std::string(kSessionMark) + "\nLD_PRELOAD=${LD_PRELOAD:+$LD_PRELOAD:}" + front + "\n";
    if (text == want)
        return 0;
    const std::string folder = file.substr(0, file.rfind('/'));
    const std::string parent = folder.substr(0, folder.rfind('/'));
    ::mkdir(parent.c_str(), 0700);
    ::mkdir(folder.c_str(), 0755);
    const std::string temp = file + ".new";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f || std::fwrite(want.data(), 1, want.size(), f) != want.size() || std::fclose(f) != 0 ||
        ::chmod(temp.c_str(), 0644) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) {
        std::fprintf(stderr, "ruv-run: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
        ::unlink(temp.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--session") == 0 &&
        (std::strcmp(argv[2], "on") == 0 || std::strcmp(argv[2], "off") == 0 ||
         std::strcmp(argv[2], "status") == 0))
        return session(argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: ruv-run PROGRAM [ARGS]\n");
        return 125;
    }
    // The catalogue's folder and the front's are checked in one walk (see frontTrusted).
    platform::SharedFolderWalk walk;
    const Front found = findFront();
    const std::string& front = found.path;
    if (front.empty()) {
        std::fprintf(stderr, "ruv-run: cannot find %s beside this program\n", kFront);
        return 125;
    }
    if (front.find_first_of(": \t\n") != std::string::npos) {
        std::fprintf(stderr, "ruv-run: the path %s cannot be preloaded (it holds a separator)\n",
                     front.c_str());
        return 125;
    }
    // A static program cannot ask the loader where it lies: the program folder the
    // catalogue's default place derives from is named for the check, and only for it.
    const bool named = std::getenv("RUV_PROGRAM_DIR") != nullptr;
    if (!named)
        ::setenv("RUV_PROGRAM_DIR", programFolderOf(front).c_str(), 1);
    std::string why;
    const winsock::CatalogStatus status = winsock::checkCatalog(&why);
    if (!named)
        ::unsetenv("RUV_PROGRAM_DIR");
    if (status != winsock::CatalogStatus::Ok) {
        std::fprintf(stderr,
                     "ruv-run: the socket catalogue cannot be used (%s); %s is not started"
                     " without protection\n",
                     why.c_str(), argv[1]);
        return 125;
    }
    if (std::string why; !frontTrusted(found, why)) {
        std::fprintf(stderr,
                     "ruv-run: the front %s is refused (%s); %s is not started without"
                     " protection\n",
                     front.c_str(), why.c_str(), argv[1]);
        return 125;
    }
    const char* current = std::getenv("LD_PRELOAD");
    std::string preload = current ? current : "";
    if (!listed(preload, front))
        preload = preload.empty() ? front : preload + ":" + front;
    if (::setenv("LD_PRELOAD", preload.c_str(), 1) != 0) {
        std::fprintf(stderr, "ruv-run: %s\n", std::strerror(errno));
        return 125;
    }
    ::execvp(argv[1], argv + 1);
    int e = errno;
    std::fprintf(stderr, "ruv-run: %s: %s\n", argv[1], std::strerror(e));
    return e == ENOENT ? 127 : 126;
}
