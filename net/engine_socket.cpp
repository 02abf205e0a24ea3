// engine_socket - the engine's own TCP connections, over the installed transport.
//
// The waits of the transport are readiness waits with a deadline (POSIX: poll,
// resumed after EINTR with the time that is left). Sends never raise SIGPIPE
// (MSG_NOSIGNAL), so a peer that has gone away gives an error.
#include "net/engine_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/registry.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"

using namespace ruvutils;

namespace engine {
namespace {

std::atomic<int> gConnectWaitMs{10000};
constexpr int kConnectWaits = 5;
constexpr int kReadyWaitMs = 1001;     // one second and 1,000 microseconds
constexpr int kSendRetryWaitMs = 5001; // five seconds and 1,000 microseconds
constexpr int kSendRetryWaitSeconds = 5;
constexpr uint32_t kDefaultSendChunk = ruvutils::settings::kTcpSendSize.number;

thread_local int quietDepth = 0;

bool dumpsAllowed() {
    return quietDepth == 0;
}

// --- The POSIX transport ------------------------------------------------------------

// The descriptor behind a handle, or -1 for a handle that cannot be one.
int fdOf(SocketHandle s) {
    return s <= static_cast<SocketHandle>(INT_MAX) ? static_cast<int>(s) : -1;
}

SocketHandle posixCreate(int& err) noexcept {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return kInvalidSocket;
    }
    // Commands and messages go out in several sends (send-size pieces, headers before the
    // body): without this each small piece after the first waits for the peer's delayed
    // acknowledgement, tens of milliseconds per mail. A failure only costs that time.
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return static_cast<SocketHandle>(fd);
}

int posixConnect(SocketHandle s, uint32_t ip, uint16_t port, int& err) noexcept {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ip;
    for (;;) {
        if (::connect(fdOf(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return 0;
        err = errno;
        if (err == EINTR)
            continue;
        if (err == EISCONN)
            return 0;
        if (err == EINPROGRESS || err == EALREADY)
            return 1;
        return -1;
    }
}

// After a wait that reported a connect attempt's end: 0 when the connection
// stands, else its error.
int connectError(int fd) {
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0)
        return errno != 0 ? errno : EIO;
    return e;
}

int posixWait(SocketHandle s, int events, int timeoutMs, int& err) noexcept {
    using Clock = std::chrono::steady_clock;
    const int fd = fdOf(s);
    const bool read = (events & EngineSocketIo::kReadable) != 0;
    const bool write = (events & EngineSocketIo::kWritable) != 0;
    short asked = 0;
    if (read)
        asked |= POLLIN | POLLPRI;
    if (write)
        asked |= POLLOUT;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, asked, 0};
        int rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0) {
            err = errno;
            return -1;
        }
        if (rc == 0)
            return 0;
        if ((p.revents & POLLNVAL) != 0) {
            err = EBADF;
            return -1;
        }
        // As select answers: a reset or closed socket reads (the read then
        // tells), a failed connect is an exception of a socket waited on for
        // writing.
        int bits = 0;
        if (read && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            bits |= EngineSocketIo::kReadable;
        if (read && (p.revents & POLLPRI) != 0)
            bits |= EngineSocketIo::kException;
        if (write && (p.revents & POLLERR) != 0)
            bits |= EngineSocketIo::kException;
        else if (write && (p.revents & POLLOUT) != 0)
            bits |= connectError(fd) == 0 ? EngineSocketIo::kWritable : EngineSocketIo::kException;
        return bits;
    }
}

long posixReceive(SocketHandle s, char* buffer, uint32_t capacity, bool& wouldBlock,
                  int& err) noexcept {
    wouldBlock = false;
    for (;;) {
        ssize_t n = ::recv(fdOf(s), buffer, capacity, 0);
        if (n >= 0)
            return static_cast<long>(n);
        err = errno;
        if (err == EINTR)
            continue;
        wouldBlock = err == EAGAIN || err == EWOULDBLOCK;
        return -1;
    }
}

long posixSend(SocketHandle s, const char* data, uint32_t length, bool& wouldBlock,
               int& err) noexcept {
    wouldBlock = false;
    for (;;) {
        ssize_t n = ::send(fdOf(s), data, length, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<long>(n);
        err = errno;
        if (err == EINTR)
            continue;
        wouldBlock = err == EAGAIN || err == EWOULDBLOCK;
        return -1;
    }
}

int posixClose(SocketHandle s) noexcept {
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

constexpr EngineSocketIo kPosixIo = {posixCreate,  posixConnect, posixWait,
                                     posixReceive, posixSend,    posixClose};

std::atomic<const EngineSocketIo*> gIo{&kPosixIo};

const EngineSocketIo& io() {
    return *gIo.load(std::memory_order_acquire);
}

} // namespace

const EngineSocketIo* setEngineSocketIo(const EngineSocketIo* next) noexcept {
    return gIo.exchange(next ? next : &kPosixIo, std::memory_order_acq_rel);
}

std::chrono::milliseconds setConnectWait(std::chrono::milliseconds wait) {
    return std::chrono::milliseconds(gConnectWaitMs.exchange(static_cast<int>(wait.count())));
}

const EngineSocketIo& posixSocketIo() noexcept {
    return kPosixIo;
}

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
    const ruvutils::settings::Setting& size = ruvutils::settings::kTcpSendSize;
    if (key.open(size.hive, size.key, platform::RegAccess::Read) != platform::kRegSuccess)
        return 0;
    uint32_t v = 0;
    if (key.getDword(size.value, v) != platform::kRegSuccess)
        return kDefaultSendChunk;
    if (v == 0)
        return 0;
    return std::clamp(v, kMinTcpSendSize, kMaxTcpSendSize);
}

int openConnection(SocketHandle& out, uint32_t ip, uint16_t port) {
    const EngineSocketIo& t = io();
    int err = 0;
    SocketHandle s = t.create(err);
    if (s == kInvalidSocket) {
        logWrite("openConnection failed to create socket.  Error=%x\n", err);
        return -1;
    }
    auto fail = [&t, s](const char* why, int code) {
        logWrite("openConnection: %s: %d\n", why, code);
        t.close(s);
        return -1;
    };
    int waits = 0;
    for (;;) {
        int rc = t.connect(s, ip, port, err);
        if (rc == 0)
            break;
        if (rc < 0)
            return fail("connect failed", err);
        ruvutils::logFlush();
        int w = t.wait(s, EngineSocketIo::kWritable, gConnectWaitMs.load(), err);
        if (w < 0)
            return fail("select failed", err);
        if (w == 0) {
            if (++waits >= kConnectWaits)
                return fail("connect timed out", ETIMEDOUT);
            continue; // the next connect call tells whether it stands meanwhile
        }
        if ((w & EngineSocketIo::kException) != 0)
            return fail("connect failed", w);
        if ((w & EngineSocketIo::kWritable) == 0)
            return fail("select invalid return", w);
        break;
    }
    out = s;
    return 0;
}

namespace {

// The log texts of one side's readiness wait.
struct ReadyTexts {
    const char* failed;    // "%d": the error
    const char* exhausted; // all tries timed out
    const char* late;      // the deadline passed
    const char* retrying;  // one try timed out; null logs nothing
    const char* exception; // "%d": the wait's result
    const char* invalid;   // "%d": the wait's result
    const char* ready;
};

// The milliseconds left until deadline, at most cap; 0 once it has passed.
int msBefore(SocketDeadline deadline, int cap) {
    if (deadline == kNoSocketDeadline)
        return cap;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), cap));
}

// Waits until s is ready for want (kReadable or kWritable), at most tries waits of
// kReadyWaitMs and never past deadline; timeouts counts the waits that timed out. 0 ready,
// -1 failed.
int waitReady(const EngineSocketIo& t, SocketHandle s, int want, int tries, int& timeouts,
              const ReadyTexts& texts, SocketDeadline deadline = kNoSocketDeadline) {
    int err = 0;
    bool looked = false;
    for (;;) {
        const int waitMs = msBefore(deadline, kReadyWaitMs);
        if (waitMs == 0) {
            logWrite("%s", texts.late);
            return -1;
        }
        int w;
        if (!looked && ruvutils::logPending()) {
            // Lines gathered on this thread go out before it waits, not while it streams.
            looked = true;
            w = t.wait(s, want, 0, err);
            if (w == 0) {
                ruvutils::logFlush();
                continue;
            }
        } else {
            w = t.wait(s, want, waitMs, err);
        }
        if (w < 0) {
            logWrite(texts.failed, err);
            return -1;
        }
        if (w == 0) {
            if (waitMs < kReadyWaitMs)
                continue; // cut short by the deadline: the next round tells it has passed
            if (++timeouts >= tries) {
                logWrite("%s", texts.exhausted);
                return -1;
            }
            if (texts.retrying)
                logWrite("%s", texts.retrying);
            continue;
        }
        if ((w & EngineSocketIo::kException) != 0) {
            logWrite(texts.exception, w);
            return -1;
        }
        if ((w & want) == 0) {
            logWrite(texts.invalid, w);
            return -1;
        }
        logWrite("%s", texts.ready);
        return 0;
    }
}

} // namespace

int dsocketReceive(SocketHandle s, char* buffer, uint32_t capacity, uint32_t& received, int tries,
                   SocketDeadline deadline) {
    if (s == kInvalidSocket || !buffer || capacity == 0) {
        logWrite("dsocketrecv - invalid arguments\n");
        return -1;
    }
    const EngineSocketIo& t = io();
    static const ReadyTexts kTexts = {.failed = "dsocketrecv - Select failed %d\n",
                                      .exhausted = "dsocketrecv - Select loop max reached\n",
                                      .late = "dsocketrecv - deadline passed\n",
                                      .retrying = nullptr,
                                      .exception = "dsocketrecv - Select exception %d\n",
                                      .invalid = "dsocketrecv - Select invalid return %d\n",
                                      .ready = "dsocketrecv - Select allows read\n"};
    int err = 0;
    int timeouts = 0;
    if (waitReady(t, s, EngineSocketIo::kReadable, tries, timeouts, kTexts, deadline) != 0)
        return -1;
    int budget = tries - timeouts;
    for (;;) {
        bool wouldBlock = false;
        long n = t.receive(s, buffer, capacity, wouldBlock, err);
        if (n < 0) {
            if (wouldBlock) {
                logWrite("dsocketReceive - Have would block....\n");
                ruvutils::logFlush();
                std::this_thread::sleep_for(std::chrono::milliseconds(msBefore(deadline, 1000)));
                if (--budget <= 0 || msBefore(deadline, 1) == 0)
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
    if (s == kInvalidSocket || (!data && length > 0)) {
        logWrite("dsocketsend - invalid arguments\n");
        return -1;
    }
    const EngineSocketIo& t = io();
    static const ReadyTexts kTexts = {.failed = "dsocketsend - Select failed %d\n",
                                      .exhausted = "dsocketsend - Select timeout max\n",
                                      .late = "dsocketsend - deadline passed\n",
                                      .retrying = "dsocketsend - Select timeout - retrying\n",
                                      .exception = "dsocketsend - Select exception received %d\n",
                                      .invalid = "dsocketsend - Invalid Select returned %d\n",
                                      .ready = "dsocketsend - Select allows write\n"};
    int err = 0;
    int timeouts = 0;
    if (waitReady(t, s, EngineSocketIo::kWritable, tries, timeouts, kTexts) != 0)
        return -1;
    int budget = tries - timeouts;
    const uint64_t chunk = readTcpSendSize();
    uint32_t sent = 0;
    while (sent < length) {
        uint32_t piece = length - sent;
        if (chunk != 0 && sent + chunk <= length)
            piece = static_cast<uint32_t>(chunk);
        bool wouldBlock = false;
        long n = t.send(s, data + sent, piece, wouldBlock, err);
        if (n >= 0) {
            logWrite("dsocketSend - Wrote %ld bytes\n", n);
            if (dumpsAllowed())
                logHexData("Sent data", data + sent, static_cast<size_t>(n));
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (!wouldBlock) {
            logWrite("dsocketsend - failed %d\n", err);
            return -1;
        }
        logWrite("dsocketSend - Have would block....\n");
        ruvutils::logFlush();
        for (;;) {
            int w = t.wait(s, EngineSocketIo::kWritable, kSendRetryWaitMs, err);
            if (w < 0) {
                logWrite("dsocketsend - Select (2) failed %d\n", err);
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
            if ((w & EngineSocketIo::kException) != 0) {
                logWrite("dsocketsend - Select (3) exception %d\n", w);
                return -1;
            }
            if ((w & EngineSocketIo::kWritable) == 0) {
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
    if (s == kInvalidSocket)
        return EBADF;
    return io().close(s);
}

} // namespace engine
