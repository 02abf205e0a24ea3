// library_loader - checked run-time loading from the program folder.
#include "tray/library_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace tray {
namespace {

// The file's canonical path when it and its folder pass the checks; "" (why set) otherwise.
std::string checkedPath(const std::string& path, std::string& why) {
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real)) {
        why = "no " + path;
        return {};
    }
    const std::string canonical(real);
    const size_t slash = canonical.rfind('/');
    const std::string folder = slash == 0 ? "/" : canonical.substr(0, slash);
    platform::UniqueFd dir;
    std::string folderWhy;
    if (platform::openTrustedFolder(folder, true, dir, nullptr, &folderWhy) !=
        platform::FolderTrust::Trusted) {
        why = "the folder of " + canonical + " is refused: " + folderWhy;
        return {};
    }
    struct stat st {};
    if (::fstatat(dir.get(), canonical.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        why = canonical + " is not a regular file";
        return {};
    }
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        why = canonical + " could have been written by another user";
        return {};
    }
    return canonical;
}

} // namespace

LoadedLibrary::LoadedLibrary(const std::string& folder, const std::string& name, bool keep) {
    if (folder.empty()) {
        why_ = "no program folder";
        return;
    }
    const std::string canonical = checkedPath(platform::joinPath(folder, name), why_);
    if (canonical.empty())
        return;
    handle_ = ::dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL | (keep ? RTLD_NODELETE : 0));
    if (!handle_) {
        const char* err = ::dlerror();
        why_ = "cannot load " + canonical + ": " + (err ? err : "unknown error");
    }
}

LoadedLibrary::~LoadedLibrary() {
    if (handle_)
        ::dlclose(handle_);
}

void* LoadedLibrary::symbol(const char* name) {
    if (!handle_)
        return nullptr;
    void* s = ::dlsym(handle_, name);
    if (!s)
        why_ = std::string("no export ") + name;
    return s;
}

} // namespace tray
