// named_mutex - named mutexes shared by threads and processes of one user.
#include "platform/named_mutex.h"

#include "platform/runtime_objects.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

struct MutexFiles {
    std::string hold, own, guard;
};

bool validName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxObjectNameLength;
}

std::optional<MutexFiles> filesFor(std::string_view name) {
    auto hold = runtimeObjectPath(name, ".h");
    auto own = runtimeObjectPath(name, ".o");
    auto guard = runtimeObjectPath(name, ".g");
    if (!hold || !own || !guard)
        return std::nullopt;
    return MutexFiles{std::move(*hold), std::move(*own), std::move(*guard)};
}

void setError(NamedMutex::Error* out, NamedMutex::Error e) {
    if (out)
        *out = e;
}

// Opens or creates the handle under the name's guard. With mayCreate false a
// name nobody holds is NotFound.
std::optional<std::pair<UniqueFd, UniqueFd>> openHandle(std::string_view name, bool mayCreate,
                                                        bool* existed, NamedMutex::Error* error) {
    if (!validName(name)) {
        setError(error, NamedMutex::Error::InvalidName);
        return std::nullopt;
    }
    auto files = filesFor(name);
    if (!files) {
        setError(error, NamedMutex::Error::SystemError);
        return std::nullopt;
    }
    auto guard = GuardLock::acquire(files->guard);
    if (!guard) {
        setError(error, NamedMutex::Error::SystemError);
        return std::nullopt;
    }
    HolderProbe probe = probeHolders(files->hold);
    if (probe == HolderProbe::Failed) {
        setError(error, NamedMutex::Error::SystemError);
        return std::nullopt;
    }
    const bool live = probe == HolderProbe::Held;
    if (!live && !mayCreate) {
        setError(error, NamedMutex::Error::NotFound);
        return std::nullopt;
    }
    UniqueFd hold = openLockFile(files->hold, true);
    UniqueFd own = openLockFile(files->own, true);
    // Under the guard nobody else tries an exclusive lock on E.h, so the
    // shared lock is granted at once.
    if (!hold || !own || ::flock(hold.get(), LOCK_SH | LOCK_NB) != 0) {
        setError(error, NamedMutex::Error::SystemError);
        return std::nullopt;
    }
    if (existed)
        *existed = live;
    setError(error, NamedMutex::Error::None);
    return std::make_pair(std::move(hold), std::move(own));
}

bool isRegularFile(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

NamedMutex::NamedMutex(std::string name, UniqueFd hold, UniqueFd own)
    : name_(std::move(name)), hold_(std::move(hold)), own_(std::move(own)) {}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : name_(std::move(other.name_)), hold_(std::move(other.hold_)), own_(std::move(other.own_)),
      ownCount_(std::exchange(other.ownCount_, 0)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        close();
        name_ = std::move(other.name_);
        hold_ = std::move(other.hold_);
        own_ = std::move(other.own_);
        ownCount_ = std::exchange(other.ownCount_, 0);
    }
    return *this;
}

NamedMutex::~NamedMutex() {
    close();
}

std::optional<NamedMutex> NamedMutex::openExisting(std::string_view name, Error* error) {
    auto fds = openHandle(name, false, nullptr, error);
    if (!fds)
        return std::nullopt;
    return NamedMutex(std::string(name), std::move(fds->first), std::move(fds->second));
}

std::optional<NamedMutex> NamedMutex::create(std::string_view name, bool* alreadyExisted,
                                             Error* error) {
    auto fds = openHandle(name, true, alreadyExisted, error);
    if (!fds)
        return std::nullopt;
    return NamedMutex(std::string(name), std::move(fds->first), std::move(fds->second));
}

std::optional<NamedMutex> NamedMutex::adoptInherited(int holdFd, int ownFd) {
    if (holdFd == ownFd || !isRegularFile(holdFd) || !isRegularFile(ownFd))
        return std::nullopt;
    if (::fcntl(holdFd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(ownFd, F_SETFD, FD_CLOEXEC) != 0)
        return std::nullopt;
    return NamedMutex(std::string(), UniqueFd(holdFd), UniqueFd(ownFd));
}

bool NamedMutex::exists(std::string_view name) {
    if (!validName(name))
        return false;
    auto files = filesFor(name);
    if (!files)
        return false;
    auto guard = GuardLock::acquire(files->guard);
    return guard && probeHolders(files->hold) == HolderProbe::Held;
}

NamedMutex::WaitResult NamedMutex::wait(int timeoutMs) {
    if (!own_)
        return WaitResult::Failed;
    if (ownCount_ > 0) {
        ++ownCount_;
        return WaitResult::Acquired;
    }
    switch (lockWithin(own_.get(), LOCK_EX, timeoutMs)) {
    case LockResult::Locked:
        ownCount_ = 1;
        return WaitResult::Acquired;
    case LockResult::TimedOut:
        return WaitResult::TimedOut;
    case LockResult::Failed:
        break;
    }
    return WaitResult::Failed;
}

bool NamedMutex::release() {
    if (ownCount_ <= 0 || !own_)
        return false;
    if (--ownCount_ == 0)
        ::flock(own_.get(), LOCK_UN);
    return true;
}

void NamedMutex::close() noexcept {
    if (!hold_ && !own_)
        return;
    ownCount_ = 0;
    own_.reset(); // closing drops ownership and existence locks
    hold_.reset();
    if (name_.empty())
        return; // adopted: the files stay until a named handle cleans up
    try {
        auto files = filesFor(name_);
        if (!files)
            return;
        auto guard = GuardLock::acquire(files->guard);
        if (!guard)
            return;
        // Every open of E.h happens under the guard, so when nobody holds it
        // now nobody can be about to.
        if (probeHolders(files->hold) == HolderProbe::Free) {
            ::unlink(files->hold.c_str());
            ::unlink(files->own.c_str());
        }
    } catch (...) {
        // Out of memory: the files stay; the next create reuses them.
    }
}

} // namespace platform
