// engine_socket - the engine's own TCP connections (the POP3 client of a
// filtering run and the SMTP sender), which no mail session ever watches.
//
// Four blocking functions with deadlines built from one-second readiness
// waits. Every progress line goes to the diagnostic log (logWrite); data is
// dumped with logHexData unless a QuietSocketDumps guard lives on the thread.
//
// Results: openConnection 0 / -1; dsocketReceive 0 (at least one byte), -2
// (the peer closed; received set to 0), -1 (failure or time-out);
// dsocketSend 0 (every byte sent) / -1; closeConnection the error of its last
// failed step (the transport's code, below), 0 when every step succeeded.
// After a failed receive or send the socket stays open: the caller closes it.
//
// Transport. The functions run over an EngineSocketIo: POSIX sockets unless a
// host library has installed its own. The layered provider (libRuvLSP) installs
// one that drives its own entry points on sockets it marks internal, so that a
// mail program's process never intercepts the engine's own connections, even
// where the socket front stands in front of the C library. Error codes are the
// transport's: errno values over POSIX, Winsock codes through the provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace engine {

class TlsChannel;

// The handle of an engine connection; pointer-sized like every socket handle
// of the socket layer.
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~static_cast<SocketHandle>(0);
static_assert(sizeof(SocketHandle) == sizeof(void*), "socket handles are pointer-sized");

// The transport under the connections. Every function is called from C-like
// code and never throws; failures come back as -1 (or kInvalidSocket) with the
// transport's error code in err.
struct EngineSocketIo {
    // Readiness bits of wait().
    static constexpr int kReadable = 1;
    static constexpr int kWritable = 2;
    static constexpr int kException = 4; // out-of-band data, or a connect that failed

    // A new non-blocking TCP/IPv4 socket.
    SocketHandle (*create)(int& err) noexcept;
    // Starts or continues the connect to ip (network order) and port (host
    // order): 0 connected (also "already connected"), 1 under way, -1 failed.
    int (*connect)(SocketHandle s, uint32_t ip, uint16_t port, int& err) noexcept;
    // Waits up to timeoutMs for what events asks (kReadable, kWritable;
    // exceptions are always reported): the bits that hold, 0 on time-out, -1
    // when the wait itself failed.
    int (*wait)(SocketHandle s, int events, int timeoutMs, int& err) noexcept;
    // One receive or send: the bytes moved (a receive of 0: the peer closed),
    // or -1 with err; wouldBlock tells a failure that only means "not now".
    long (*receive)(SocketHandle s, char* buffer, uint32_t capacity, bool& wouldBlock,
                    int& err) noexcept;
    long (*send)(SocketHandle s, const char* data, uint32_t length, bool& wouldBlock,
                 int& err) noexcept;
    // Shuts both directions down and closes: 0, or the error of the last
    // failed step.
    int (*close)(SocketHandle s) noexcept;
};

// One connect wait of openConnection (10,000 ms unless set; tests shorten it). Returns
// the one set before.
std::chrono::milliseconds setConnectWait(std::chrono::milliseconds wait);

// Installs io as the transport of this process (null: POSIX sockets) and
// returns the one installed before. Connections opened over one transport
// must be used and closed over it: install at start, before any connection.
const EngineSocketIo* setEngineSocketIo(const EngineSocketIo* io) noexcept;
// The POSIX transport (the default).
const EngineSocketIo& posixSocketIo() noexcept;

// Connects to ip (IPv4, network byte order) and port (host byte order): at
// most five waits of 10 seconds. 0 with the socket in out; -1 (out untouched,
// nothing left open) on any failure.
[[nodiscard]] int openConnection(SocketHandle& out, uint32_t ip, uint16_t port);

// The point in time by which a receive gives up whatever its tries allow.
using SocketDeadline = std::chrono::steady_clock::time_point;
inline constexpr SocketDeadline kNoSocketDeadline = SocketDeadline::max();

// One read of whatever arrives first, into buffer (capacity bytes): up to
// tries one-second waits for readiness, then the read (a read that would
// block sleeps a second and uses up one more try). received is left as the
// caller set it when the readiness wait times out; otherwise it is set (0 for
// a closed connection or a failed read). With a deadline, the waits and
// sleeps are cut short there and the receive fails (-1) once it has passed:
// a peer that trickles bytes cannot stretch a reply past it.
[[nodiscard]] int dsocketReceive(SocketHandle s, char* buffer, uint32_t capacity,
                                 uint32_t& received, int tries,
                                 SocketDeadline deadline = kNoSocketDeadline);

// Sends every byte: up to tries one-second waits for the first readiness,
// then pieces of the chunk size (readTcpSendSize) with five-second waits
// between them, which use up the same budget.
[[nodiscard]] int dsocketSend(SocketHandle s, const char* data, uint32_t length, int tries);

// Shuts the connection down both ways and closes it.
int closeConnection(SocketHandle s);

// The send chunk size: the HKCU product key's "RUV TCP Send Size" (DWORD,
// ruvutils::settings::kTcpSendSize), 4096 when the key exists without it, 0 (no
// chunking) without the key or with a stored 0. Any other value is held to
// kMinTcpSendSize..kMaxTcpSendSize: a chunk of a few bytes would turn one
// message into a million sends. Read at every send.
inline constexpr uint32_t kMinTcpSendSize = 512;
inline constexpr uint32_t kMaxTcpSendSize = 1u << 20;
uint32_t readTcpSendSize();

// While one lives on a thread, the socket functions of that thread log byte
// counts but no data dumps: for the credential lines of a login.
class QuietSocketDumps {
public:
    QuietSocketDumps();
    ~QuietSocketDumps();
    QuietSocketDumps(const QuietSocketDumps&) = delete;
    QuietSocketDumps& operator=(const QuietSocketDumps&) = delete;
};

// False while a QuietSocketDumps lives on the calling thread.
bool socketDumpsAllowed();

// An open connection, closed (closeConnection) when its owner goes. After
// startTls its data travels encrypted (tls_channel.h); send and receive
// choose the way.
class EngineConnection {
public:
    EngineConnection();
    ~EngineConnection();
    EngineConnection(const EngineConnection&) = delete;
    EngineConnection& operator=(const EngineConnection&) = delete;

    // openConnection into this object (closing what it held first).
    [[nodiscard]] int open(uint32_t ip, uint16_t port);
    bool isOpen() const { return s_ != kInvalidSocket; }
    SocketHandle get() const { return s_; }
    // Sends the TLS close when the channel stands, then closeConnection when
    // open; 0 when nothing was open.
    int close();

    // The TLS handshake on the open connection (the server has agreed to
    // STARTTLS), verifying the server as host: 0, or -1 / -2 with a
    // printable reason in why (TlsChannel::handshake). The connection stays
    // open either way; after a failure it carries nothing more.
    [[nodiscard]] int startTls(std::string_view host, int tries, std::string& why);
    bool isTls() const { return tls_ != nullptr; }
    // Protocol and cipher of the channel, "" without one.
    std::string tlsDescription() const;

    // dsocketSend / dsocketReceive on the connection, or through its TLS channel.
    [[nodiscard]] int send(const char* data, uint32_t length, int tries);
    [[nodiscard]] int receive(char* buffer, uint32_t capacity, uint32_t& received, int tries);

private:
    SocketHandle s_ = kInvalidSocket;
    std::unique_ptr<TlsChannel> tls_;
    bool tlsFailed_ = false; // a handshake failed: nothing more goes over the connection
};

} // namespace engine
