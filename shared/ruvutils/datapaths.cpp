// datapaths - the data folder and the names of every per-account file in it.
#include "ruvutils/datapaths.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>

#include "platform/log.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "ruvutils/log.h"

namespace ruvutils {

namespace {

// Room for <base>#<part><extension> within a 255-byte file name.
constexpr size_t kBaseBytes = 120;
constexpr size_t kPartBytes = 120;

std::string inDataDir(const std::string& name) {
    if (name.empty())
        return std::string();
    std::string dir = platform::dataDir();
    return dir.empty() ? std::string() : platform::joinPath(dir, name);
}

} // namespace

int getSentrelPath(std::string& path) {
    path = platform::dataDir();
    return path.empty() ? 0 : 1;
}

int getSentrelPath(char* buffer, size_t size) {
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';
    std::string p;
    if (!getSentrelPath(p) || p.size() + 1 > size)
        return 0;
    std::memcpy(buffer, p.c_str(), p.size() + 1);
    return 1;
}

std::string accountFileBase(const cistring& accountName) {
    if (accountName.empty())
        return std::string();
    return platform::fileNameFor(view(accountName), kBaseBytes);
}

std::string accountDataFile(const cistring& accountName, std::string_view extension) {
    std::string base = accountFileBase(accountName);
    return base.empty() ? base : inDataDir(base + std::string(extension));
}

std::string accountIdentityFile(const cistring& accountName, std::string_view identity,
                                std::string_view extension) {
    std::string base = accountFileBase(accountName);
    if (base.empty())
        return base;
    return inDataDir(base + "#" + platform::fileNameFor(identity, kPartBytes) +
                     std::string(extension));
}

std::string cacheFilePath(const cistring& accountName, const csstring& uid) {
    std::string base = accountFileBase(accountName);
    if (base.empty() || uid.empty())
        return std::string();
    return inDataDir(base + "#" + platform::fileNameFor(uid, kPartBytes) + ".mhtml");
}

CacheFileNames::CacheFileNames(const cistring& accountName) {
    std::string base = accountFileBase(accountName);
    if (!base.empty())
        prefix_ = inDataDir(base + "#");
}

std::string CacheFileNames::path(const csstring& uid) const {
    if (prefix_.empty() || uid.empty())
        return std::string();
    std::string name = platform::fileNameFor(uid, kPartBytes);
    std::string p;
    p.reserve(prefix_.size() + name.size() + 6);
    p += prefix_;
    p += name;
    p += ".mhtml";
    return p;
}

std::string accountListPath() {
    return inDataDir("accounts.dat");
}

bool forEachAccountEntry(const cistring& accountName, std::string& folder,
                         const std::function<void(int folderFd, std::string_view name)>& each) {
    folder.clear();
    const std::string base = accountFileBase(accountName);
    if (base.empty() || getSentrelPath(folder) != 1)
        return false;
    struct DirCloser {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        logWrite("The data folder %s cannot be listed: %s\n", platform::shown(folder).c_str(),
                 std::strerror(errno));
        return false;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, base.size()) == base)
            each(::dirfd(dir.get()), name);
    }
    return true;
}

} // namespace ruvutils
