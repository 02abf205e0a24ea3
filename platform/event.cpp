// event - manual-reset and auto-reset events, in one process or across processes.
#include "platform/event.h"

#include "platform/runtime_objects.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

constexpr mode_t kManualMark = S_IXUSR;

struct EventFiles {
    std::string fifo, guard;
};

std::optional<EventFiles> filesFor(std::string_view name) {
    auto fifo = runtimeObjectPath(name, ".evt");
    auto guard = runtimeObjectPath(name, ".evg");
    if (!fifo || !guard)
        return std::nullopt;
    return EventFiles{std::move(*fifo), std::move(*guard)};
}

void setError(Event::Error* out, Event::Error e) {
    if (out)
        *out = e;
}

// Readable now?
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLIN);
}

// Opens an existing FIFO of ours; checks it is one.
UniqueFd openFifo(const std::string& path, struct stat* st) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return fd;
    if (::fstat(fd.get(), st) != 0 || !S_ISFIFO(st->st_mode) || st->st_uid != ::geteuid())
        return UniqueFd();
    return fd;
}

bool isEventFd(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[64] = {};
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string_view(target, static_cast<size_t>(n)) == "anon_inode:[eventfd]";
}

Event::Reset typeOf(const struct stat& st) {
    return (st.st_mode & kManualMark) ? Event::Reset::Manual : Event::Reset::Auto;
}

} // namespace

Event::Event(Kind kind, Reset reset, UniqueFd fd, std::string name)
    : kind_(kind), reset_(reset), fd_(std::move(fd)), name_(std::move(name)) {}

Event::Event(Event&& other) noexcept
    : kind_(other.kind_), reset_(other.reset_), fd_(std::move(other.fd_)),
      name_(std::move(other.name_)) {}

Event& Event::operator=(Event&& other) noexcept {
    if (this != &other) {
        close();
        kind_ = other.kind_;
        reset_ = other.reset_;
        fd_ = std::move(other.fd_);
        name_ = std::move(other.name_);
    }
    return *this;
}

Event::~Event() {
    close();
}

std::optional<Event> Event::create(Reset reset, bool initiallySet) {
    // Not EFD_SEMAPHORE: a read takes the whole count, which is what makes
    // repeated set() calls one signal.
    UniqueFd fd(::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd)
        return std::nullopt;
    return Event(Kind::EventFd, reset, std::move(fd), std::string());
}

std::optional<Event> Event::createNamed(std::string_view name, Reset reset, bool initiallySet,
                                        bool* alreadyExisted, Error* error) {
    if (name.empty() || name.size() > kMaxObjectNameLength) {
        setError(error, Error::InvalidName);
        return std::nullopt;
    }
    auto files = filesFor(name);
    auto guard = files ? GuardLock::acquire(files->guard) : std::nullopt;
    if (!guard) {
        setError(error, Error::SystemError);
        return std::nullopt;
    }
    HolderProbe probe = probeHolders(files->fifo);
    if (probe == HolderProbe::Failed) {
        setError(error, Error::SystemError);
        return std::nullopt;
    }
    struct stat st {};
    UniqueFd fd;
    if (probe == HolderProbe::Held) {
        fd = openFifo(files->fifo, &st);
        reset = fd ? typeOf(st) : reset;
    } else {
        // Missing, or left by holders that are gone: a fresh object.
        if (probe == HolderProbe::Free)
            ::unlink(files->fifo.c_str());
        if (::mkfifo(files->fifo.c_str(), 0600) == 0) {
            fd = openFifo(files->fifo, &st);
            if (fd &&
                (::fchmod(fd.get(), reset == Reset::Manual ? 0600 | kManualMark : 0600) != 0 ||
                 (initiallySet && ::write(fd.get(), "s", 1) != 1)))
                fd.reset();
            if (!fd)
                ::unlink(files->fifo.c_str());
        }
    }
    // Under the guard nobody tries an exclusive lock, so this is granted now.
    if (!fd || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        setError(error, Error::SystemError);
        return std::nullopt;
    }
    if (alreadyExisted)
        *alreadyExisted = probe == HolderProbe::Held;
    setError(error, Error::None);
    return Event(Kind::Fifo, reset, std::move(fd), std::string(name));
}

std::optional<Event> Event::openNamed(std::string_view name, Error* error) {
    if (name.empty() || name.size() > kMaxObjectNameLength) {
        setError(error, Error::InvalidName);
        return std::nullopt;
    }
    auto files = filesFor(name);
    auto guard = files ? GuardLock::acquire(files->guard) : std::nullopt;
    if (!guard) {
        setError(error, Error::SystemError);
        return std::nullopt;
    }
    HolderProbe probe = probeHolders(files->fifo);
    if (probe != HolderProbe::Held) {
        setError(error, probe == HolderProbe::Failed ? Error::SystemError : Error::NotFound);
        return std::nullopt;
    }
    struct stat st {};
    UniqueFd fd = openFifo(files->fifo, &st);
    if (!fd || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        setError(error, Error::SystemError);
        return std::nullopt;
    }
    setError(error, Error::None);
    return Event(Kind::Fifo, typeOf(st), std::move(fd), std::string(name));
}

std::optional<Event> Event::adoptInherited(int fd, Reset reset) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::nullopt;
    Kind kind;
    if (S_ISFIFO(st.st_mode)) {
        if (typeOf(st) != reset)
            return std::nullopt;
        kind = Kind::Fifo;
    } else {
        // An eventfd is the only other kind we hand out; anything else (a
        // file, a socket, a terminal) is refused.
        if (!isEventFd(fd))
            return std::nullopt;
        kind = Kind::EventFd;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return std::nullopt;
    return Event(kind, reset, UniqueFd(fd), std::string());
}

bool Event::set() {
    if (!fd_)
        return false;
    if (kind_ == Kind::EventFd) {
        uint64_t one = 1;
        return ::write(fd_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
    }
    // Already signalled: nothing to add (keeps the pipe from filling).
    if (readable(fd_.get()))
        return true;
    ssize_t n = ::write(fd_.get(), "s", 1);
    return n == 1 || (n < 0 && errno == EAGAIN); // a full pipe is signalled
}

bool Event::consume() {
    if (kind_ == Kind::EventFd) {
        uint64_t count = 0;
        return ::read(fd_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    }
    // One read takes every byte present: sets that arrived while the event
    // was signalled were no-ops. Concurrent setters leave at most a few bytes.
    char buf[512];
    return ::read(fd_.get(), buf, sizeof buf) > 0;
}

bool Event::reset() {
    if (!fd_)
        return false;
    if (kind_ == Kind::EventFd) {
        consume();
        return true;
    }
    char buf[512];
    while (::read(fd_.get(), buf, sizeof buf) > 0) {
    }
    return errno == EAGAIN;
}

Event::WaitResult Event::wait(int timeoutMs) {
    if (!fd_)
        return WaitResult::Failed;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int left = -1;
        if (timeoutMs >= 0) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = ms > 0 ? static_cast<int>(ms) : 0;
        }
        pollfd p{fd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, left);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::Failed;
        }
        if (r > 0) {
            if (p.revents & (POLLERR | POLLNVAL))
                return WaitResult::Failed;
            if (p.revents & POLLIN) {
                if (reset_ == Reset::Manual || consume())
                    return WaitResult::Signalled;
                // Another waiter took the signal first: wait on.
            }
        }
        if (left == 0)
            return WaitResult::TimedOut;
    }
}

void Event::close() noexcept {
    if (!fd_)
        return;
    fd_.reset();
    if (kind_ != Kind::Fifo || name_.empty())
        return;
    try {
        auto files = filesFor(name_);
        auto guard = files ? GuardLock::acquire(files->guard) : std::nullopt;
        if (guard && probeHolders(files->fifo) == HolderProbe::Free)
            ::unlink(files->fifo.c_str());
    } catch (...) {
        // Out of memory: the FIFO stays; the next create replaces it.
    }
}

} // namespace platform
