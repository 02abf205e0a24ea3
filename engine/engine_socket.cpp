// engine_socket - the engine's own TCP connections, over POSIX sockets.
//
// Each wait is a poll() with a deadline; EINTR resumes the wait with the time
// that is left. Sends use MSG_NOSIGNAL, so a peer that has gone away gives an
// error rather than SIGPIPE.
#include "engine/engine_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "engine/tls_channel.h"
#include "platform/registry.h"
#include "ruvutils/log.h"

namespace engine {
namespace {

constexpr int kConnectWaitMs = 10000;
constexpr int kConnectWaits = 5;
constexpr int kReadyWaitMs = 1001;     // one second and 1,000 microseconds
constexpr int kSendRetryWaitMs = 5001; // five seconds and 1,000 microseconds
constexpr int kSendRetryWaitSeconds = 5;
constexpr uint32_t kDefaultSendChunk = 4096;

thread_local int quietDepth = 0;

bool dumpsAllowed() {
    return quietDepth == 0;
}

// The descriptor behind a handle, or -1 for a handle that cannot be one.
int fdOf(SocketHandle s) {
    return s <= static_cast<SocketHandle>(INT_MAX) ? static_cast<int>(s) : -1;
}

// poll() for one descriptor with a deadline: -1 error (errno set), 0 time-out,
// else the returned events.
int waitFor(int fd, short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return rc;
        return p.revents != 0 ? p.revents : POLLNVAL;
    }
}

// After a connect wait: 0 when the connection stands, else its error.
int connectError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno != 0 ? errno : EIO;
    return err;
}

} // namespace

QuietSocketDumps::QuietSocketDumps() {
    ++quietDepth;
}
QuietSocketDumps::~QuietSocketDumps() {
    --quietDepth;
}

bool socketDumpsAllowed() {
    return dumpsAllowed();
}

uint32_t readTcpSendSize() {
    platform::RegKey key;
    if (key.open(platform::Hive::CurrentUser, "SOFTWARE\\Veltrane\\VeltraneMailvane",
                 platform::RegAccess::Read) != platform::kRegSuccess)
        return 0;
    uint32_t v = 0;
    if (key.getDword("RUV TCP Send Size", v) != platform::kRegSuccess)
        return kDefaultSendChunk;
    return v;
}

int openConnection(SocketHandle& out, uint32_t ip, uint16_t port) {
    int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (raw < 0) {
        logWrite("openConnection failed to create socket.  Error=%x\n", errno);
        return -1;
    }
    auto fail = [raw](const char* why, int err) {
        logWrite("openConnection: %s: %d\n", why, err);
        ::close(raw);
        return -1;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ip;
    int waits = 0;
    for (;;) {
        if (::connect(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            break;
        int err = errno;
        if (err == EISCONN)
            break;
        if (err == EINTR)
            continue;
        if (err != EINPROGRESS && err != EALREADY)
            return fail("connect failed", err);
        int w = waitFor(raw, POLLOUT, kConnectWaitMs);
        if (w < 0)
            return fail("select failed", errno);
        if (w == 0) {
            if (++waits >= kConnectWaits)
                return fail("connect timed out", ETIMEDOUT);
            continue;
        }
        if ((w & POLLNVAL) != 0)
            return fail("select invalid return", EBADF);
        if (int e = connectError(raw); e != 0)
            return fail("connect failed", e);
        if ((w & POLLOUT) == 0)
            return fail("select invalid return", EIO);
        break;
    }
    out = static_cast<SocketHandle>(raw);
    return 0;
}

int dsocketReceive(SocketHandle s, char* buffer, uint32_t capacity, uint32_t& received, int tries) {
    int fd = fdOf(s);
    if (fd < 0 || !buffer || capacity == 0) {
        logWrite("dsocketrecv - invalid arguments\n");
        return -1;
    }
    int timeouts = 0;
    for (;;) {
        int w = waitFor(fd, POLLIN | POLLPRI, kReadyWaitMs);
        if (w < 0) {
            logWrite("dsocketrecv - Select failed %d\n", errno);
            return -1;
        }
        if (w == 0) {
            if (++timeouts >= tries) {
                logWrite("dsocketrecv - Select loop max reached\n");
                return -1;
            }
            continue;
        }
        if ((w & POLLNVAL) != 0) {
            logWrite("dsocketrecv - Select invalid return %d\n", w);
            return -1;
        }
        if ((w & POLLPRI) != 0) {
            logWrite("dsocketrecv - Select exception %d\n", w);
            return -1;
        }
        logWrite("dsocketrecv - Select allows read\n");
        break;
    }
    int budget = tries - timeouts;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, capacity, 0);
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                logWrite("dsocketReceive - Have would block....\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                if (--budget <= 0)
                    return -1;
                continue;
            }
            received = 0;
            logWrite("dsocketrecv - WSPRecv failed %d\n", err);
            return -1;
        }
        if (n == 0) {
            received = 0;
            logWrite("Received %d bytes - Closing socket\n", 0);
            return -2;
        }
        logWrite("Received %d bytes\n", static_cast<int>(n));
        if (dumpsAllowed())
            logHexData("Received data", buffer, static_cast<size_t>(n));
        received = static_cast<uint32_t>(n);
        return 0;
    }
}

int dsocketSend(SocketHandle s, const char* data, uint32_t length, int tries) {
    int fd = fdOf(s);
    if (fd < 0 || (!data && length > 0)) {
        logWrite("dsocketsend - invalid arguments\n");
        return -1;
    }
    int timeouts = 0;
    for (;;) {
        int w = waitFor(fd, POLLOUT, kReadyWaitMs);
        if (w < 0) {
            logWrite("dsocketsend - Select failed %d\n", errno);
            return -1;
        }
        if (w == 0) {
            if (++timeouts >= tries) {
                logWrite("dsocketsend - Select timeout max\n");
                return -1;
            }
            logWrite("dsocketsend - Select timeout - retrying\n");
            continue;
        }
        if ((w & POLLNVAL) != 0) {
            logWrite("dsocketsend - Invalid Select returned %d\n", w);
            return -1;
        }
        if ((w & POLLERR) != 0) {
            logWrite("dsocketsend - Select exception received %d\n", w);
            return -1;
        }
        if ((w & POLLOUT) == 0) {
            logWrite("dsocketsend - Invalid Select returned %d\n", w);
            return -1;
        }
        logWrite("dsocketsend - Select allows write\n");
        break;
    }
    int budget = tries - timeouts;
    const uint64_t chunk = readTcpSendSize();
    uint32_t sent = 0;
    while (sent < length) {
        uint32_t piece = length - sent;
        if (chunk != 0 && sent + chunk <= length)
            piece = static_cast<uint32_t>(chunk);
        ssize_t n = ::send(fd, data + sent, piece, MSG_NOSIGNAL);
        if (n >= 0) {
            logWrite("dsocketSend - Wrote %ld bytes\n", static_cast<long>(n));
            if (dumpsAllowed())
                logHexData("Sent data", data + sent, static_cast<size_t>(n));
            sent += static_cast<uint32_t>(n);
            continue;
        }
        int err = errno;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            logWrite("dsocketsend - failed %d\n", err);
            return -1;
        }
        logWrite("dsocketSend - Have would block....\n");
        for (;;) {
            int w = waitFor(fd, POLLOUT, kSendRetryWaitMs);
            if (w < 0) {
                logWrite("dsocketsend - Select (2) failed %d\n", errno);
                return -1;
            }
            if (w == 0) {
                logWrite("dsocketsend - Select loop timeout - retry writing\n");
                budget -= kSendRetryWaitSeconds;
                if (budget <= 0) {
                    logWrite("dsocketsend - Select Max Timeout %d\n", budget);
                    return -1;
                }
                continue;
            }
            if ((w & (POLLERR | POLLNVAL)) != 0) {
                logWrite("dsocketsend - Select (3) exception %d\n", w);
                return -1;
            }
            if ((w & POLLOUT) == 0) {
                logWrite("dsocketsend - Select (4) invalid return %d\n", w);
                return -1;
            }
            logWrite("dsocketsend - Select allows write\n");
            break;
        }
    }
    return 0;
}

int closeConnection(SocketHandle s) {
    logWrite("Socket Connection closed\n");
    int fd = fdOf(s);
    if (fd < 0)
        return EBADF;
    int err = 0;
    if (::shutdown(fd, SHUT_RDWR) != 0)
        err = errno;
    if (::close(fd) != 0)
        err = errno;
    return err;
}

EngineConnection::EngineConnection() = default;

EngineConnection::~EngineConnection() {
    close();
}

int EngineConnection::open(uint32_t ip, uint16_t port) {
    close();
    SocketHandle s = kInvalidSocket;
    int rc = openConnection(s, ip, port);
    if (rc == 0)
        s_ = s;
    return rc;
}

int EngineConnection::close() {
    if (tls_) {
        tls_->shutdown();
        tls_.reset();
    }
    tlsFailed_ = false;
    if (s_ == kInvalidSocket)
        return 0;
    SocketHandle s = s_;
    s_ = kInvalidSocket;
    return closeConnection(s);
}

int EngineConnection::startTls(std::string_view host, int tries, std::string& why) {
    if (!isOpen() || tls_ || tlsFailed_) {
        why = "the connection cannot take a TLS handshake now";
        return -1;
    }
    auto channel = std::make_unique<TlsChannel>();
    int rc = channel->handshake(s_, host, tries, why);
    if (rc != 0) {
        tlsFailed_ = true;
        return rc;
    }
    tls_ = std::move(channel);
    return 0;
}

std::string EngineConnection::tlsDescription() const {
    return tls_ ? tls_->description() : std::string();
}

int EngineConnection::send(const char* data, uint32_t length, int tries) {
    if (tlsFailed_)
        return -1;
    return tls_ ? tls_->send(data, length, tries) : dsocketSend(s_, data, length, tries);
}

int EngineConnection::receive(char* buffer, uint32_t capacity, uint32_t& received, int tries) {
    if (tlsFailed_)
        return -1;
    return tls_ ? tls_->receive(buffer, capacity, received, tries)
                : dsocketReceive(s_, buffer, capacity, received, tries);
}

} // namespace engine
