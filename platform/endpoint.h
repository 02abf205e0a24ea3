// endpoint - per-user message endpoints: how one process posts a window message
// to another's top-level window, found by window class and title.
//
// A receiver binds a Unix datagram socket in the runtime folder whose file
// name is a hash of (class, title): "ep-<16 hex>.sock" (with a guard file
// "ep-<16 hex>.epg", see runtime_objects.h). postMessage() sends
// one fixed-size datagram to it and never blocks: nobody listening, or a
// receiver whose queue is full, means the message is dropped and false is
// returned. The receiver takes only datagrams of exactly the wire size, with
// the right magic, sent by its own user (kernel-attached SCM_CREDENTIALS).
//
// Wire format (host byte order, 24 bytes):
//   offset size  field
//   0      4     magic 0x50455652 ("RVEP")
//   4      4     message
//   8      8     wParam
//   16     8     lParam (signed)
//
// A socket file left by a dead receiver is replaced when a new receiver binds;
// a live one is never taken over (bind then fails with InUse). When the
// runtime folder's path is too long for sun_path, the socket is reached
// through /proc/self/fd/<folder descriptor>/.
#pragma once

#include "platform/unique_fd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct EndpointMessage {
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
};

// Posts a message to the window of that class and title; false when there is
// no such window or it cannot take the message now. Never waits.
bool postMessage(std::string_view windowClass, std::string_view title, uint32_t message,
                 uint64_t wParam, int64_t lParam);

// Whether a receiver for that class and title is listening.
bool windowExists(std::string_view windowClass, std::string_view title);

// The socket file for a class and title (tests and diagnostics).
std::string endpointPath(std::string_view windowClass, std::string_view title);

class EndpointReceiver {
public:
    enum class Error { None, InUse, SystemError };

    [[nodiscard]] static std::optional<EndpointReceiver>
    bind(std::string_view windowClass, std::string_view title, Error* error = nullptr);

    EndpointReceiver(EndpointReceiver&& other) noexcept;
    EndpointReceiver& operator=(EndpointReceiver&& other) noexcept;
    EndpointReceiver(const EndpointReceiver&) = delete;
    EndpointReceiver& operator=(const EndpointReceiver&) = delete;
    // Stops listening and removes the socket file.
    ~EndpointReceiver();

    // Readable when a datagram waits (for a poll loop); then call receive(0).
    int fd() const { return fd_.get(); }

    // The next valid message within timeoutMs (0: only what is queued;
    // negative: no limit). Datagrams of another size, magic or user are
    // dropped silently.
    [[nodiscard]] std::optional<EndpointMessage> receive(int timeoutMs);

private:
    EndpointReceiver(UniqueFd fd, std::string path);
    void close() noexcept;

    UniqueFd fd_;
    std::string path_;
};

} // namespace platform
