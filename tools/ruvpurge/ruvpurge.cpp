// RuvPurge - removes the system's shared libraries from the program folder, for the
// uninstaller. It acts only when its whole command line equals the guard text
// (purge_guard.h); anything else makes it end at once. It shows nothing and ends with 0.
//
// The program folder is the folder this program itself lies in (/proc/self/exe, its links
// resolved). Only the fixed names below are removed, each only when it is a regular file
// directly in that folder: a link of that name, or a folder, stays (and what a link points
// to is never touched). A name with no file is passed over. The files go at once: a
// running process that has a library mapped keeps its mapping.
//
// It links nothing of the system.
#include "tools/ruvpurge/purge_guard.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The system's libraries, in the order they are removed.
constexpr const char* kLibraries[] = {
    "libRuvGUI.so", "libRuvInit.so", "libRuvLSP.so", "libRuvRun.so", "libRuvSync.so",
};

// The folder of this program, opened; -1 when it cannot be found.
int openOwnFolder() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return -1;
    std::string path(exe, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return -1;
    path.resize(slash == 0 ? 1 : slash);
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], ruvpurge::kPurgeGuard) != 0)
        return 0;
    const int folder = openOwnFolder();
    if (folder < 0)
        return 0;
    for (const char* name : kLibraries) {
        struct stat st;
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            (void)::unlinkat(folder, name, 0);
    }
    ::close(folder);
    return 0;
}
