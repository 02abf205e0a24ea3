// read_only_folder - see read_only_folder.h.
#include "support/read_only_folder.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace fs = std::filesystem;

ReadOnlyFolder::ReadOnlyFolder(const std::string& folder) : folder_(folder) {
    if (::geteuid() != 0) {
        std::vector<std::string> paths{folder};
        for (const auto& e : fs::directory_iterator(folder))
            paths.push_back(e.path().string());
        for (const std::string& p : paths) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
                continue;
            modes_.emplace_back(p, st.st_mode & 07777);
            ::chmod(p.c_str(), st.st_mode & 07555);
        }
        ok_ = true;
        return;
    }
    // Only this thread moves to the new namespace; nothing it mounts reaches the host's.
    const char* step = "unshare(CLONE_NEWNS)";
    if (::unshare(CLONE_NEWNS) == 0) {
        step = "making the mounts private";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            step = "bind mount";
            mounted_ = ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
            if (mounted_) {
                step = "read-only remount";
                ok_ = ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                              nullptr) == 0;
            }
        }
    }
    if (!ok_)
        why_ = std::string(step) + ": " + std::strerror(errno);
}

ReadOnlyFolder::~ReadOnlyFolder() {
    if (mounted_)
        ::umount2(folder_.c_str(), MNT_DETACH);
    for (auto it = modes_.rbegin(); it != modes_.rend(); ++it)
        ::chmod(it->first.c_str(), it->second);
}

} // namespace testsupport
