// trust - whether a file that every process loads could have been written by someone else.
#include "platform/winsock/trust.h"

#include "platform/paths.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsock {
namespace {

std::atomic<int> gSecureOverride{-1};

void say(std::string* why, const std::string& text) {
    if (why)
        *why = text;
}

bool ownerTrusted(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

} // namespace

bool secureMode() noexcept {
    int forced = gSecureOverride.load();
    if (forced >= 0)
        return forced != 0;
    return ::getauxval(AT_SECURE) != 0;
}

void setSecureModeForTest(int mode) noexcept {
    gSecureOverride.store(mode < 0 ? -1 : mode != 0);
}

TrustResult openTrustedFolder(const std::string& dir, platform::UniqueFd& out,
                              std::string* canonical, std::string* why) {
    switch (platform::openTrustedFolder(dir, true, out, canonical, why)) {
    case platform::FolderTrust::Trusted:
        return TrustResult::Trusted;
    case platform::FolderTrust::Missing:
        return TrustResult::Missing;
    case platform::FolderTrust::Refused:
        break;
    }
    return TrustResult::Refused;
}

TrustResult openTrustedFile(int dirFd, const std::string& name, int flags, platform::UniqueFd& out,
                            std::string* why, struct stat* stat) {
    platform::UniqueFd fd(::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            say(why, "no such file: " + name);
            return TrustResult::Missing;
        }
        say(why, (errno == ELOOP ? std::string("a symbolic link: ")
                                 : "cannot open " + std::string(std::strerror(errno)) + ": ") +
                     name);
        return TrustResult::Refused;
    }
    if (!trustedFile(fd.get(), name, why, stat))
        return TrustResult::Refused;
    out = std::move(fd);
    return TrustResult::Trusted;
}

bool trustedFile(int fd, const std::string& name, std::string* why, struct stat* stat) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        say(why, "not a regular file: " + name);
        return false;
    }
    if (!ownerTrusted(st)) {
        say(why, "file owned by another user: " + name);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        say(why, "file writable by other users: " + name);
        return false;
    }
    if (stat)
        *stat = st;
    return true;
}

bool checkProviderLibrary(const std::string& path, std::string* canonical, std::string* why) {
    if (path.empty() || path[0] != '/') {
        say(why, "provider library path is not absolute: " + path);
        return false;
    }
    // The usual case without realpath's question about every folder on the way: the
    // trust walk makes the folder canonical, and a file that is no link, opened without
    // following one, is its own canonical name in it. A link, a file that is not there or
    // anything refused takes the walk below, which says why.
    if (const size_t slash = path.rfind('/'); slash + 1 < path.size()) {
        const std::string name = path.substr(slash + 1);
        std::string folder;
        platform::UniqueFd dir, fd;
        if (name != "." && name != ".." &&
            openTrustedFolder(slash == 0 ? std::string("/") : path.substr(0, slash), dir, &folder,
                              nullptr) == TrustResult::Trusted &&
            openTrustedFile(dir.get(), name, O_PATH, fd, nullptr) == TrustResult::Trusted) {
            if (canonical)
                *canonical = folder == "/" ? "/" + name : folder + "/" + name;
            return true;
        }
    }
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real)) {
        say(why, "provider library missing: " + path + ": " + std::strerror(errno));
        return false;
    }
    std::string file(real);
    size_t slash = file.rfind('/');
    std::string folder = slash == 0 ? std::string("/") : file.substr(0, slash);
    std::string name = file.substr(slash + 1);
    platform::UniqueFd dir;
    if (openTrustedFolder(folder, dir, nullptr, why) != TrustResult::Trusted)
        return false;
    platform::UniqueFd fd;
    if (openTrustedFile(dir.get(), name, O_PATH, fd, why) != TrustResult::Trusted)
        return false;
    if (canonical)
        *canonical = file;
    return true;
}

} // namespace winsock
