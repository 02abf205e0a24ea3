// datapaths - the data folder and the names of every per-account file in it.
#include "ruvutils/datapaths.h"

#include <cstring>

#include "platform/names.h"
#include "platform/paths.h"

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

} // namespace ruvutils
