// socket_support - small helpers the socket layer's tests share: loopback addresses, the kernel table.
#pragma once

#include "platform/winsock/kernel.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace wstest {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline const sockaddr* sa(const sockaddr_in& a) {
    return reinterpret_cast<const sockaddr*>(&a);
}

inline const WSKERNELTABLE& k() {
    return winsock::kernelTable();
}

} // namespace wstest
