// runtime_objects - the files behind named kernel objects in the per-user runtime folder.
#include "platform/runtime_objects.h"

#include "platform/names.h"
#include "platform/paths.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {

std::optional<std::string> runtimeObjectPath(std::string_view name, std::string_view suffix) {
    if (name.empty() || name.size() > kMaxObjectNameLength)
        return std::nullopt;
    std::string dir = runtimeDir();
    if (dir.empty())
        return std::nullopt;
    return joinPath(dir, fileNameFor(name) + std::string(suffix));
}

LockResult lockWithin(int fd, int op, int timeoutMs) {
    if (timeoutMs < 0) {
        while (::flock(fd, op) != 0) {
            if (errno != EINTR)
                return LockResult::Failed;
        }
        return LockResult::Locked;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // flock has no timed form: poll, backing off from 1 ms to 10 ms, so a
    // 100 ms wait is honoured within a few milliseconds.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, op | LOCK_NB) == 0)
            return LockResult::Locked;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return LockResult::Failed;
        const auto now = Clock::now();
        if (now >= deadline)
            return LockResult::TimedOut;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(left < pause ? left : pause);
        if (pause < std::chrono::milliseconds(10))
            pause *= 2;
    }
}

UniqueFd openLockFile(const std::string& path, bool create) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd)
        return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EPERM;
        return UniqueFd();
    }
    return fd;
}

HolderProbe probeHolders(const std::string& path) {
    // O_RDONLY and O_NONBLOCK so that the probe also works on a FIFO without
    // waiting for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return errno == ENOENT ? HolderProbe::Missing : HolderProbe::Failed;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
        return HolderProbe::Free; // closing fd drops the probe's lock
    return errno == EWOULDBLOCK ? HolderProbe::Held : HolderProbe::Failed;
}

std::optional<GuardLock> GuardLock::acquire(const std::string& path, int timeoutMs) {
    UniqueFd fd = openLockFile(path, true);
    if (!fd)
        return std::nullopt;
    if (lockWithin(fd.get(), LOCK_EX, timeoutMs) != LockResult::Locked)
        return std::nullopt;
    return GuardLock(std::move(fd));
}

} // namespace platform
