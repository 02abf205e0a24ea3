// paths - where the system keeps its data, program files and runtime objects.
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string homeDir() {
    std::string h = env("HOME");
    return h.empty() ? std::string("/tmp") : h;
}

std::string stripSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

std::string made(const std::string& path) { return makeDirs(path) ? stripSlash(path) : std::string(); }

// The data folder is asked for on every log line and file name: once it has been made, one
// stat tells that it is still there (a folder removed meanwhile is made again).
std::string madeDataDir(const std::string& path) {
    static std::mutex lock;
    static std::string last;
    {
        std::lock_guard<std::mutex> g(lock);
        struct stat st;
        if (!last.empty() && path == last && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return stripSlash(path);
    }
    std::string r = made(path);
    std::lock_guard<std::mutex> g(lock);
    last = r.empty() ? std::string() : path;
    return r;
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

bool makeDirs(const std::string& path) {
    if (path.empty())
        return false;
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        pos = next + 1;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dataDir() {
    std::string o = env("RUV_DATA_DIR");
    if (!o.empty())
        return madeDataDir(o);
    std::string base = env("XDG_DATA_HOME");
    if (base.empty())
        base = joinPath(homeDir(), ".local/share");
    return madeDataDir(joinPath(base, "Veltrane/Veltrane Mailvane"));
}

std::string hiveDir() {
    std::string o = env("RUV_HIVE_DIR");
    if (!o.empty())
        return made(o);
    std::string base = env("XDG_CONFIG_HOME");
    if (base.empty())
        base = joinPath(homeDir(), ".config");
    return made(joinPath(base, "Veltrane"));
}

std::string hklmDir() {
    std::string o = env("RUV_HKLM_DIR");
    if (!o.empty())
        return made(o);
    // Tests and per-user installs keep the machine hive beside the user's hive.
    std::string hive = env("RUV_HIVE_DIR");
    if (!hive.empty())
        return made(joinPath(hive, "machine"));
    std::string prog = programDir();
    // <prefix>/lib/veltrane-mailvane -> <prefix>/etc/veltrane-mailvane when writable,
    // else fall back to the user's configuration folder.
    std::string prefix = prog;
    for (int i = 0; i < 2; ++i) {
        size_t s = prefix.rfind('/');
        prefix = s == std::string::npos || s == 0 ? std::string("/") : prefix.substr(0, s);
    }
    std::string etc = joinPath(prefix, "etc/veltrane-mailvane");
    if (::access(etc.c_str(), W_OK) == 0 || makeDirs(etc))
        return stripSlash(etc);
    std::string user = hiveDir();
    return user.empty() ? user : made(joinPath(user, "machine"));
}

std::string runtimeDir() {
    std::string o = env("RUV_RUNTIME_DIR");
    if (!o.empty())
        return made(o);
    std::string base = env("XDG_RUNTIME_DIR");
    if (!base.empty())
        return made(joinPath(base, "veltrane"));
    return made("/tmp/veltrane-" + std::to_string(::getuid()));
}

std::string programDir() {
    std::string o = env("RUV_PROGRAM_DIR");
    if (!o.empty())
        return stripSlash(o);
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&programDir), &info) == 0 || !info.dli_fname)
        return std::string();
    char real[PATH_MAX];
    if (!::realpath(info.dli_fname, real))
        return std::string();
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
