// unix_address - the address of a Unix socket file in the runtime folder.
#include "platform/unix_address.h"

#include <cstddef>
#include <cstring>
#include <fcntl.h>

namespace platform {

std::optional<UnixAddress> unixAddressFor(const std::string& path) {
    UnixAddress a;
    a.addr.sun_family = AF_UNIX;
    std::string target = path;
    if (path.size() >= sizeof a.addr.sun_path) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return std::nullopt;
        std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
        a.dir.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!a.dir)
            return std::nullopt;
        target = "/proc/self/fd/" + std::to_string(a.dir.get()) + path.substr(slash);
        if (target.size() >= sizeof a.addr.sun_path)
            return std::nullopt;
    }
    std::memcpy(a.addr.sun_path, target.data(), target.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
    return a;
}

} // namespace platform
