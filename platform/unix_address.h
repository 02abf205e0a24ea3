// unix_address - the address of a Unix socket file in the runtime folder, for the
// message endpoints and the request sockets.
#pragma once

#include "platform/unique_fd.h"

#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace platform {

// A socket address for a path. A path too long for sun_path is reached through
// the folder's descriptor, kept open in dir for as long as the address is used.
struct UnixAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
    UniqueFd dir;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

std::optional<UnixAddress> unixAddressFor(const std::string& path);

} // namespace platform
