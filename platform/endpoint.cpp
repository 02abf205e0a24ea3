// endpoint - per-user message endpoints in place of finding and posting to a window.
#include "platform/endpoint.h"

#include "platform/names.h"
#include "platform/paths.h"
#include "platform/runtime_objects.h"
#include "platform/unix_address.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

constexpr uint32_t kMagic = 0x50455652; // "RVEP" read as little-endian bytes

struct Wire {
    uint32_t magic;
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
};
static_assert(sizeof(Wire) == 24, "the wire format is 24 bytes");

using SocketAddress = UnixAddress;

std::optional<SocketAddress> addressFor(const std::string& path) {
    return unixAddressFor(path);
}

UniqueFd datagramSocket() {
    return UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// Whether a receiver is bound at the address: a datagram connect succeeds
// only then (a file left by a dead receiver gives ECONNREFUSED).
enum class Liveness { Live, Dead, Missing };
Liveness liveness(const SocketAddress& a) {
    UniqueFd s = datagramSocket();
    if (!s)
        return Liveness::Live; // cannot tell: never take over
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.length) == 0)
        return Liveness::Live;
    if (errno == ENOENT)
        return Liveness::Missing;
    return errno == ECONNREFUSED ? Liveness::Dead : Liveness::Live;
}

void setError(EndpointReceiver::Error* out, EndpointReceiver::Error e) {
    if (out)
        *out = e;
}

} // namespace

std::string endpointPath(std::string_view windowClass, std::string_view title) {
    std::string dir = runtimeDir();
    if (dir.empty())
        return std::string();
    // Length-prefixed so that ("ab", "c") and ("a", "bc") differ.
    std::string key =
        std::to_string(windowClass.size()) + ":" + std::string(windowClass) + std::string(title);
    char file[40];
    std::snprintf(file, sizeof file, "ep-%016llx.sock",
                  static_cast<unsigned long long>(stableHash(key)));
    return joinPath(dir, file);
}

bool postMessage(std::string_view windowClass, std::string_view title, uint32_t message,
                 uint64_t wParam, int64_t lParam) {
    std::string path = endpointPath(windowClass, title);
    if (path.empty())
        return false;
    auto a = addressFor(path);
    UniqueFd s = datagramSocket();
    if (!a || !s)
        return false;
    Wire w{kMagic, message, wParam, lParam};
    ssize_t n = ::sendto(s.get(), &w, sizeof w, MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&a->addr), a->length);
    return n == static_cast<ssize_t>(sizeof w);
}

bool windowExists(std::string_view windowClass, std::string_view title) {
    std::string path = endpointPath(windowClass, title);
    if (path.empty())
        return false;
    auto a = addressFor(path);
    if (!a)
        return false;
    UniqueFd s = datagramSocket();
    return s && ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a->addr), a->length) == 0;
}

EndpointReceiver::EndpointReceiver(UniqueFd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

EndpointReceiver::EndpointReceiver(EndpointReceiver&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {}

EndpointReceiver& EndpointReceiver::operator=(EndpointReceiver&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
    }
    return *this;
}

EndpointReceiver::~EndpointReceiver() {
    close();
}

std::optional<EndpointReceiver> EndpointReceiver::bind(std::string_view windowClass,
                                                       std::string_view title, Error* error) {
    setError(error, Error::SystemError);
    std::string path = endpointPath(windowClass, title);
    if (path.empty())
        return std::nullopt;
    // The guard keeps two new receivers from both removing a stale file and
    // one of them then removing the other's fresh socket.
    auto guard = GuardLock::acquire(path.substr(0, path.size() - 5) + ".epg");
    auto a = addressFor(path);
    UniqueFd s = datagramSocket();
    if (!guard || !a || !s)
        return std::nullopt;
    int on = 1;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return std::nullopt;
    const auto* sa = reinterpret_cast<const sockaddr*>(&a->addr);
    if (::bind(s.get(), sa, a->length) != 0) {
        if (errno != EADDRINUSE)
            return std::nullopt;
        if (liveness(*a) == Liveness::Live) {
            setError(error, Error::InUse);
            return std::nullopt;
        }
        ::unlink(path.c_str());
        if (::bind(s.get(), sa, a->length) != 0)
            return std::nullopt;
    }
    ::chmod(path.c_str(), 0600);
    setError(error, Error::None);
    return EndpointReceiver(std::move(s), std::move(path));
}

std::optional<EndpointMessage> EndpointReceiver::receive(int timeoutMs) {
    if (!fd_)
        return std::nullopt;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        Wire w{};
        iovec iov{&w, sizeof w};
        // Room for the credentials and a few descriptors a sender might attach
        // (closed at once: we take none).
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
        if (n >= 0) {
            bool fromUs = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET)
                    continue;
                if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    ucred cred{};
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    fromUs = cred.uid == ::geteuid();
                } else if (c->cmsg_type == SCM_RIGHTS) {
                    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (size_t i = 0; i < count; ++i) {
                        int fd;
                        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                        ::close(fd);
                    }
                }
            }
            if (fromUs && n == static_cast<ssize_t>(sizeof w) && !(msg.msg_flags & MSG_CTRUNC) &&
                w.magic == kMagic)
                return EndpointMessage{w.message, w.wParam, w.lParam};
            // Dropped: look at the next one, unless the time is up (a sender
            // flooding us with bad datagrams must not hold the caller).
            if (timeoutMs >= 0 && Clock::now() >= deadline)
                return std::nullopt;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::nullopt;
        int left = -1;
        if (timeoutMs >= 0) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (ms <= 0)
                return std::nullopt;
            left = static_cast<int>(ms);
        }
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, left) < 0 && errno != EINTR)
            return std::nullopt;
    }
}

void EndpointReceiver::close() noexcept {
    if (!fd_)
        return;
    // Nobody removes or replaces a live receiver's file, so it is still ours;
    // removed before the socket closes, so a new receiver never loses its own.
    ::unlink(path_.c_str());
    fd_.reset();
}

} // namespace platform
