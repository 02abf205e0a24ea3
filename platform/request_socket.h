// request_socket - per-user request sockets: how one process asks another for something
// that wants an answer (a dialog, a message box), or hands it a stream of one-way notices
// (progress, status lines), beside the message endpoints of endpoint.h.
//
// A listener binds a SOCK_SEQPACKET socket in the runtime folder whose file name is a hash
// of its name: "rq-<16 hex>.sock" (guard file "rq-<16 hex>.rqg", see runtime_objects.h),
// mode 0600. Both ends check the other's user with SO_PEERCRED: the listener refuses a
// connection from another user, the connecting side refuses a listener of another user
// (the runtime folder is the user's own, 0700: this is the second lock on the door).
//
// Messages are records (the socket keeps their bounds), each at most kMaxRequestBytes:
//   offset size  field (host byte order)
//   0      4     magic 0x51525652 ("RVRQ")
//   4      4     kind (the caller's)
//   8      4     payload length n
//   12     n     payload
// A message that is longer than the bound (cut by the kernel), shorter than its header or
// its length field, or without the magic is dropped, with a line in the error log (sizes
// only, never the bytes: a payload may carry a password), and the next one is read.
//
// Nothing here waits unless asked: connecting to nobody, or to a listener whose queue is
// full, fails at once; send() never waits (a peer that lags loses the message).
#pragma once

#include "platform/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

// The bound of one message, header included.
inline constexpr size_t kMaxRequestBytes = 96 * 1024;
inline constexpr size_t kRequestHeaderBytes = 12;
inline constexpr size_t kMaxRequestPayload = kMaxRequestBytes - kRequestHeaderBytes;

struct RequestMessage {
    uint32_t kind = 0;
    std::string payload;
};

// The socket file for a name (tests and diagnostics); empty when the runtime folder is
// refused.
std::string requestSocketPath(std::string_view name);

// Whether a peer's user (SO_PEERCRED of fd) is expected; false when it cannot be read.
// seen (when given) gets the peer's uid, or -1.
bool peerUserIs(int fd, uid_t expected, long* seen = nullptr);

// One end of a connection, either side.
class RequestConnection {
public:
    enum class ConnectError { None, NoListener, Refused, SystemError };
    enum class SendResult { Sent, WouldBlock, Closed, TooLarge };
    enum class ReceiveStatus { Message, TimedOut, Closed };

    // Connects to the listener of that name, never waiting: NoListener when nobody
    // listens or its queue is full, Refused when the listener is another user's than
    // expectedUid (logged).
    [[nodiscard]] static std::optional<RequestConnection>
    connect(std::string_view name, ConnectError* error = nullptr, uid_t expectedUid = ::geteuid());

    // Adopts a connected descriptor (the listener's accept, tests' socketpairs).
    explicit RequestConnection(UniqueFd fd) : fd_(std::move(fd)) {}
    RequestConnection(RequestConnection&&) noexcept = default;
    RequestConnection& operator=(RequestConnection&&) noexcept = default;

    int fd() const { return fd_.get(); }

    // Sends one message without waiting.
    SendResult send(uint32_t kind, std::string_view payload) const;

    // The next valid message within timeoutMs (0: only what is queued; negative: no
    // limit). Closed when the peer has gone (or the socket failed). Bad messages are
    // dropped and logged (see above); a stream of them never holds the caller past the
    // time.
    ReceiveStatus receive(RequestMessage& out, int timeoutMs) const;

    // Whether the peer has hung up, without reading.
    bool peerClosed() const;

private:
    UniqueFd fd_;
};

class RequestListener {
public:
    enum class Error { None, InUse, SystemError };

    // Listens under name; a file left by a dead listener is replaced, a live one is
    // never taken over (InUse). Connections from users other than expectedUid are
    // refused.
    [[nodiscard]] static std::optional<RequestListener>
    listen(std::string_view name, Error* error = nullptr, uid_t expectedUid = ::geteuid());

    RequestListener(RequestListener&& other) noexcept;
    RequestListener& operator=(RequestListener&& other) noexcept;
    RequestListener(const RequestListener&) = delete;
    RequestListener& operator=(const RequestListener&) = delete;
    // Stops listening and removes the socket file.
    ~RequestListener();

    // Readable when a connection waits (for a poll loop); then call accept().
    int fd() const { return fd_.get(); }

    // The next waiting connection of our user, without waiting; connections of another
    // user are closed and logged on the way. nullopt when none waits.
    std::optional<RequestConnection> accept();

    // Accepts connections until stopFd becomes readable (or fails), handing each to
    // onConnection on this thread. For a host thread of its own.
    void acceptLoop(int stopFd, const std::function<void(RequestConnection&&)>& onConnection);

private:
    RequestListener(UniqueFd fd, std::string path, uid_t expectedUid);
    void close() noexcept;

    UniqueFd fd_;
    std::string path_;
    uid_t expectedUid_ = 0;
};

} // namespace platform
