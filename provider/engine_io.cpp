// engine_io - the engine's own connections through the provider's entry points.
//
// In a mail program's process the engine connects to mail servers itself (the
// filtering run's POP3 client, the sender of challenges and notices). Those
// connections are made with the provider's own WSPSocket, marked internal in
// their records, and driven by the provider's own entry points, so that no hook
// ever sees them: no session, no proxy mode, no filtering run at their close,
// even for a connection to port 110 or 25. The readiness waits are WSPSelect
// calls; the deadlines and retries are the engine's (engine_socket.h). Errors
// are Winsock codes.
#include "provider/provider.h"

#include "net/engine_socket.h"
#include "ruvutils/log.h"

#include <arpa/inet.h>
#include <memory>

using namespace ruvutils;

namespace ruvlsp {
namespace {

// The calling thread's record, as the socket layer names threads.
LPWSATHREADID thisThread() {
    thread_local WSATHREADID record{};
    thread_local bool opened = false;
    if (!opened) {
        int err = 0;
        const WSPUPCALLTABLE& up = upcalls();
        opened = up.lpWPUOpenCurrentThread && up.lpWPUOpenCurrentThread(&record, &err) == 0;
    }
    return opened ? &record : nullptr;
}

SOCKET handleOf(engine::SocketHandle s) {
    return static_cast<SOCKET>(s);
}

engine::SocketHandle ioCreate(int& err) noexcept {
    SOCKET s = WSPSocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED, &err);
    if (s == INVALID_SOCKET)
        return engine::kInvalidSocket;
    {
        int lookup = 0;
        SocketRef r(s, &lookup);
        if (!r) {
            logWrite("openConnection: WPUQuerySocketHandle() failed: %d - set API\r\n", lookup);
            int ignored = 0;
            WSPCloseSocket(s, &ignored);
            err = lookup;
            return engine::kInvalidSocket;
        }
        std::lock_guard<std::mutex> g(r->lock);
        r->internal = true;
    }
    ULONG nonBlocking = 1;
    DWORD returned = 0;
    if (WSPIoctl(s, WSA_FIONBIO, &nonBlocking, sizeof nonBlocking, nullptr, 0, &returned, nullptr,
                 nullptr, thisThread(), &err) != 0) {
        logWrite("openConnection: WPSIoctl() set to non-blocking failed: %d\r\n", err);
        int ignored = 0;
        WSPShutdown(s, SD_BOTH, &ignored);
        WSPCloseSocket(s, &ignored);
        return engine::kInvalidSocket;
    }
    return static_cast<engine::SocketHandle>(s);
}

int ioConnect(engine::SocketHandle s, uint32_t ip, uint16_t port, int& err) noexcept {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ip;
    if (WSPConnect(handleOf(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, nullptr,
                   nullptr, nullptr, nullptr, &err) == 0)
        return 0;
    if (err == WSAEISCONN)
        return 0;
    if (err == WSAEWOULDBLOCK || err == WSAEALREADY || err == WSAEINPROGRESS)
        return 1;
    return -1;
}

int ioWait(engine::SocketHandle s, int events, int timeoutMs, int& err) noexcept {
    std::unique_ptr<WSFDSET[]> sets(new (std::nothrow) WSFDSET[3]);
    if (!sets) {
        err = WSAENOBUFS;
        return -1;
    }
    const SOCKET h = handleOf(s);
    for (int k = 0; k < 3; ++k)
        wsFdZero(&sets[k]);
    const bool read = (events & engine::EngineSocketIo::kReadable) != 0;
    const bool write = (events & engine::EngineSocketIo::kWritable) != 0;
    if (read)
        wsFdSet(h, &sets[0]);
    if (write)
        wsFdSet(h, &sets[1]);
    wsFdSet(h, &sets[2]);
    timeval wait{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000};
    int n =
        WSPSelect(0, read ? &sets[0] : nullptr, write ? &sets[1] : nullptr, &sets[2], &wait, &err);
    if (n == SOCKET_ERROR)
        return -1;
    if (n == 0)
        return 0;
    int bits = 0;
    if (read && wsFdIsSet(h, &sets[0]))
        bits |= engine::EngineSocketIo::kReadable;
    if (write && wsFdIsSet(h, &sets[1]))
        bits |= engine::EngineSocketIo::kWritable;
    if (wsFdIsSet(h, &sets[2]))
        bits |= engine::EngineSocketIo::kException;
    return bits;
}

long ioReceive(engine::SocketHandle s, char* buffer, uint32_t capacity, bool& wouldBlock,
               int& err) noexcept {
    WSABUF b{capacity, buffer};
    DWORD got = 0;
    DWORD flags = 0;
    wouldBlock = false;
    if (WSPRecv(handleOf(s), &b, 1, &got, &flags, nullptr, nullptr, thisThread(), &err) != 0) {
        wouldBlock = err == WSAEWOULDBLOCK;
        return -1;
    }
    return static_cast<long>(got);
}

long ioSend(engine::SocketHandle s, const char* data, uint32_t length, bool& wouldBlock,
            int& err) noexcept {
    WSABUF b{length, const_cast<char*>(data)};
    DWORD sent = 0;
    wouldBlock = false;
    if (WSPSend(handleOf(s), &b, 1, &sent, 0, nullptr, nullptr, thisThread(), &err) != 0) {
        wouldBlock = err == WSAEWOULDBLOCK;
        return -1;
    }
    return static_cast<long>(sent);
}

int ioClose(engine::SocketHandle s) noexcept {
    int err = 0;
    int last = 0;
    if (WSPShutdown(handleOf(s), SD_BOTH, &err) != 0)
        last = err;
    if (WSPCloseSocket(handleOf(s), &err) != 0)
        last = err;
    return last;
}

constexpr engine::EngineSocketIo kProviderIo = {ioCreate,  ioConnect, ioWait,
                                                ioReceive, ioSend,    ioClose};

} // namespace

const engine::EngineSocketIo& providerSocketIo() noexcept {
    return kProviderIo;
}

void installEngineSocketIo() noexcept {
    engine::setEngineSocketIo(&kProviderIo);
}

void removeEngineSocketIo() noexcept {
    engine::setEngineSocketIo(nullptr);
}

} // namespace ruvlsp
