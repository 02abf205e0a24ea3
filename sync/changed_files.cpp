// changed_files - counts an account's data files that hold data.
#include "sync/changed_files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "ruvutils/datapaths.h"
#include "sync/ruvsync.h"

using namespace ruvutils;

namespace ruvsync {
const char* dataFileExtension(int kind) {
    switch (kind) {
    case kAutoSyncAddressDatabase:
        return ".adb";
    case kAutoSyncChallengeFile:
        return ".RFA";
    case kAutoSyncQuarantineFile:
        return ".QDB";
    default:
        return nullptr;
    }
}
} // namespace ruvsync

int IsAutoSyncDataFileUsed(const char* name) {
    if (!name || !*name || std::string_view(name).find('/') != std::string_view::npos)
        return 0;
    std::string dir = platform::dataDir();
    if (dir.empty())
        return 0;
    std::string path = platform::joinPath(dir, name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        dwNyrSyncError = static_cast<uint32_t>(errno);
        return 0;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        dwNyrSyncError = static_cast<uint32_t>(errno ? errno : EINVAL);
        ::close(fd);
        return 0;
    }
    int used = 0;
    char block[4096];
    for (;;) {
        ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            dwNyrSyncError = static_cast<uint32_t>(errno);
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got && !used; ++i)
            used = block[i] != ' ' ? 1 : 0;
        if (used)
            break;
    }
    ::close(fd);
    return used;
}

int CountAutoSyncChangedFiles(const char* account, int kind, int, int, time_t time) {
    const char* extension = ruvsync::dataFileExtension(kind);
    if (!account || !extension)
        return 0;
    std::string base = accountFileBase(toCi(account));
    if (base.empty())
        return 0;
    std::string name = base + extension;
    if (!IsAutoSyncDataFileUsed(name.c_str()))
        return 0;
    if (time != 0) {
        struct stat st;
        std::string path = platform::joinPath(platform::dataDir(), name);
        if (::stat(path.c_str(), &st) != 0 || st.st_mtime <= time)
            return 0;
    }
    return 1;
}
