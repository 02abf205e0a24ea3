// passthrough_provider - a minimal layered provider for the socket-layer tests.
//
// It layers itself the way the system's own provider does: WSPStartup reads the
// catalogue, finds the provider below its chain (the chain with its own first
// element dropped, or the base entry), loads it and starts it; every entry
// point then finds its record from the application's handle
// (WPUQuerySocketHandleContext), calls the provider below with the lower
// socket and returns its result unchanged.
//
// For readiness tests it can also play a proxy, told by the environment of the
// process (read at the first WSPStartup):
//   RUV_TEST_PROXY_PORT=<port>     sockets connected to that port are proxied
//   RUV_TEST_PROXY_PENDING=<n>     a proxied socket holds n local bytes from connect
//   RUV_TEST_PROVIDER_LOG=<file>   one line per connect ("connect <port>") and per
//                                  close ("close <port> sent=<n> received=<n>",
//                                  the bytes that went through the provider below)
//   RUV_TEST_PROVIDER_FAIL=startup WSPStartup fails with WSAEPROVIDERFAILEDINIT
//   RUV_TEST_PROVIDER_LEAVE_PORT=<port>  WSPAdoptionWanted answers that a connect to
//                                  that port needs no chain (every other one does)
// A proxied socket answers a send of exactly "LOCAL <n>\r\n" itself (nothing
// reaches the server; n more local bytes are held). Held bytes are served by
// receives before anything from below (the bytes 'a', 'b', ... 'z', 'a' ...,
// counted over the socket's life; MSG_PEEK leaves them held), count in
// FIONREAD, and make the socket ready for reading in WSPSelect.
#include "platform/winsock/base_provider.h"
#include "platform/winsock/provider_loader.h"
#include "platform/winsock/spi.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kMaxHeld = 1u << 20;

struct Chain {
    WSAPROTOCOL_INFOW own{};   // this layer's chain entry
    WSAPROTOCOL_INFOW below{}; // the entry of the provider below
    winsock::ProviderLibrary library;
    WSPPROC_TABLE next{};
};

struct Sock {
    SOCKET lower = INVALID_SOCKET;
    Chain* chain = nullptr;
    std::atomic<int> refs{1}; // the handle's own reference, plus one per running call
    std::atomic<bool> closed{false};
    std::mutex lock;                  // guards the proxy state
    std::atomic<bool> proxied{false}; // set at connect; read without the lock first
    uint32_t held = 0;
    uint64_t served = 0;
    uint16_t port = 0;
    std::atomic<uint64_t> sent{0}, received{0};
};

struct Settings {
    int proxyPort = -1;
    uint32_t pendingAtConnect = 0;
    std::string log;
    bool failStartup = false;
    int leavePort = -1;
};

std::mutex gLock; // start-up, cleanup and the handle-to-record lookups
int gStarts = 0;
WSPUPCALLTABLE gUp{};
Settings gSettings;
std::vector<std::unique_ptr<Chain>>* gChains = nullptr;
bool gForkHandlers = false;
// The port whose connects need no chain (read without the lock by WSPAdoptionWanted).
std::atomic<int> gLeavePort{-1};

void unref(Sock* s) {
    if (s->refs.fetch_sub(1) == 1)
        delete s;
}

// A running call's reference to a record, found from the application's handle.
class Ref {
public:
    Ref(SOCKET app, int* err) {
        std::lock_guard<std::mutex> guard(gLock);
        DWORD_PTR context = 0;
        if (gUp.lpWPUQuerySocketHandleContext(app, &context, err) != 0 || context == 0) {
            if (err)
                *err = WSAENOTSOCK;
            return;
        }
        sock_ = reinterpret_cast<Sock*>(context);
        sock_->refs.fetch_add(1);
    }
    ~Ref() {
        if (sock_)
            unref(sock_);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    explicit operator bool() const { return sock_ != nullptr; }
    Sock* operator->() const { return sock_; }
    Sock* get() const { return sock_; }

private:
    Sock* sock_ = nullptr;
};

int fail(int* err, int code) {
    if (err)
        *err = code;
    return SOCKET_ERROR;
}

void logLine(const std::string& line) {
    if (gSettings.log.empty())
        return;
    int fd = ::open(gSettings.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // A test log line lost: the test that reads it will say so.
    }
    ::close(fd);
}

Settings readSettings() {
    Settings s;
    if (const char* p = std::getenv("RUV_TEST_PROXY_PORT"))
        s.proxyPort = std::atoi(p);
    if (const char* p = std::getenv("RUV_TEST_PROXY_PENDING"))
        s.pendingAtConnect = std::min<uint32_t>(static_cast<uint32_t>(std::atoi(p)), kMaxHeld);
    if (const char* p = std::getenv("RUV_TEST_PROVIDER_LOG"))
        s.log = p;
    if (const char* p = std::getenv("RUV_TEST_PROVIDER_FAIL"))
        s.failStartup = std::strcmp(p, "startup") == 0;
    if (const char* p = std::getenv("RUV_TEST_PROVIDER_LEAVE_PORT"))
        s.leavePort = std::atoi(p);
    return s;
}

Chain* chainFor(const WSAPROTOCOL_INFOW* info) {
    if (!gChains || gChains->empty())
        return nullptr;
    if (info)
        for (auto& c : *gChains)
            if (c->own.dwCatalogEntryId == info->dwCatalogEntryId)
                return c.get();
    return gChains->front().get();
}

// The entry of the provider below the chain entry own, from the catalogue.
bool findBelow(const WSAPROTOCOL_INFOW& own, WSAPROTOCOL_INFOW& below) {
    DWORD size = 0;
    int err = 0;
    if (WSCEnumProtocols(nullptr, nullptr, &size, &err) != SOCKET_ERROR || err != WSAENOBUFS)
        return false;
    std::vector<WSAPROTOCOL_INFOW> all(size / sizeof(WSAPROTOCOL_INFOW));
    int n = WSCEnumProtocols(nullptr, all.data(), &size, &err);
    if (n == SOCKET_ERROR)
        return false;
    const WSAPROTOCOLCHAIN& mine = own.ProtocolChain;
    if (mine.ChainLen < 2)
        return false;
    for (int i = 0; i < n; ++i) {
        const WSAPROTOCOLCHAIN& c = all[i].ProtocolChain;
        if (mine.ChainLen == 2) {
            if (c.ChainLen == 1 && all[i].dwCatalogEntryId == mine.ChainEntries[1]) {
                below = all[i];
                return true;
            }
            continue;
        }
        if (c.ChainLen != mine.ChainLen - 1)
            continue;
        if (std::equal(c.ChainEntries, c.ChainEntries + c.ChainLen, mine.ChainEntries + 1)) {
            below = all[i];
            return true;
        }
    }
    return false;
}

int startChain(WORD version, LPWSPDATA data, const WSAPROTOCOL_INFOW& own) {
    auto c = std::make_unique<Chain>();
    c->own = own;
    if (!findBelow(own, c->below))
        return WSAEPROVIDERFAILEDINIT;
    if (c->library.loadById(c->below.ProviderId) != 0)
        return WSAEPROVIDERFAILEDINIT;
    int r = c->library.startup()(version, data, &c->below, gUp, &c->next);
    if (r != 0)
        return r;
    const auto* entries = reinterpret_cast<void* const*>(&c->next);
    if (!std::all_of(entries, entries + WSPPROC_TABLE_ENTRIES, [](void* p) { return p; }))
        return WSAEPROVIDERFAILEDINIT;
    gChains->push_back(std::move(c));
    return 0;
}

// Wraps a socket of the provider below in a record and an application handle.
SOCKET wrap(Chain* chain, SOCKET lower, bool adopted, int* err) {
    auto* s = new (std::nothrow) Sock;
    if (!s) {
        int ignored = 0;
        chain->next.lpWSPCloseSocket(lower, &ignored);
        fail(err, WSAENOBUFS);
        return INVALID_SOCKET;
    }
    s->lower = lower;
    s->chain = chain;
    SOCKET app = gUp.lpWPUCreateSocketHandle(chain->own.dwCatalogEntryId,
                                             reinterpret_cast<DWORD_PTR>(s), err);
    if (app == INVALID_SOCKET) {
        int ignored = 0, fd = -1;
        // An adopted descriptor stays the program's.
        if (adopted && chain->library.isBase())
            winsock::baseDetachSocket(lower, &fd, &ignored);
        else
            chain->next.lpWSPCloseSocket(lower, &ignored);
        delete s;
        return INVALID_SOCKET;
    }
    return app;
}

// The held bytes a receive takes: copies them into the buffers.
DWORD serveHeld(Sock& s, LPWSABUF buffers, DWORD count, bool peek) {
    DWORD total = 0;
    uint64_t at = s.served;
    for (DWORD i = 0; i < count && total < s.held; ++i) {
        DWORD n = std::min<DWORD>(buffers[i].len, s.held - total);
        for (DWORD k = 0; k < n; ++k)
            buffers[i].buf[k] = static_cast<char>('a' + (at + total + k) % 26);
        total += n;
    }
    if (!peek) {
        s.held -= total;
        s.served += total;
    }
    return total;
}

// "LOCAL <n>\r\n": the number, or -1.
long localCommand(LPWSABUF buffers, DWORD count) {
    if (count != 1 || !buffers || buffers[0].len < 9 || buffers[0].len > 20)
        return -1;
    std::string text(buffers[0].buf, buffers[0].len);
    if (text.compare(0, 6, "LOCAL ") != 0 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        return -1;
    std::string digits = text.substr(6, text.size() - 8);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::min<long>(std::atol(digits.c_str()), kMaxHeld);
}

// --- Entry points -----------------------------------------------------------------------

SOCKET WSPAccept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC condition, DWORD_PTR data,
                 int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return INVALID_SOCKET;
    SOCKET lower = r->chain->next.lpWSPAccept(r->lower, addr, addrlen, condition, data, err);
    if (lower == INVALID_SOCKET)
        return INVALID_SOCKET;
    return wrap(r->chain, lower, false, err);
}

int WSPAddressToString(sockaddr* address, DWORD length, LPWSAPROTOCOL_INFOW info, WCHAR* out,
                       DWORD* outLength, int* err) noexcept {
    Chain* c = chainFor(info);
    if (!c)
        return fail(err, WSAEINVAL);
    return c->next.lpWSPAddressToString(address, length, &c->below, out, outLength, err);
}

int WSPAsyncSelect(SOCKET s, HWND window, UINT message, LONG events, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPAsyncSelect(r->lower, window, message, events, err);
}

int WSPBind(SOCKET s, const sockaddr* name, int namelen, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPBind(r->lower, name, namelen, err);
}

int WSPCancelBlockingCall(int* err) noexcept {
    return fail(err, WSAEINVAL);
}

int WSPCleanup(int* err) noexcept {
    std::unique_ptr<std::vector<std::unique_ptr<Chain>>> chains;
    {
        std::lock_guard<std::mutex> guard(gLock);
        if (gStarts == 0)
            return fail(err, WSANOTINITIALISED);
        if (--gStarts > 0) {
            *err = 0;
            return 0;
        }
        chains.reset(gChains);
        gChains = nullptr;
    }
    for (auto& c : *chains) {
        int ignored = 0;
        c->next.lpWSPCleanup(&ignored);
        c->library.unload();
    }
    *err = 0;
    return 0;
}

int WSPCloseSocket(SOCKET s, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    if (r->closed.exchange(true))
        return fail(err, WSAENOTSOCK);
    // Logged while the socket's descriptor is still open: the log's own descriptor, opened
    // for the line, must not take the number the close frees, or a copy the program makes on
    // another thread racing its close would copy the log where without the layer it fails.
    if (r->port != 0)
        logLine("close " + std::to_string(r->port) + " sent=" + std::to_string(r->sent.load()) +
                " received=" + std::to_string(r->received.load()));
    int lowerErr = 0;
    r->chain->next.lpWSPCloseSocket(r->lower, &lowerErr);
    {
        std::lock_guard<std::mutex> guard(gLock);
        int ignored = 0;
        gUp.lpWPUCloseSocketHandle(s, &ignored);
    }
    unref(r.get()); // the handle's own reference
    *err = 0;
    return 0;
}

int WSPConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF callerData,
               LPWSABUF calleeData, LPQOS sqos, LPQOS gqos, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    if (name && namelen >= static_cast<int>(sizeof(sockaddr_in)) && name->sa_family == AF_INET) {
        sockaddr_in a;
        std::memcpy(&a, name, sizeof a);
        std::lock_guard<std::mutex> guard(r->lock);
        if (r->port != ntohs(a.sin_port)) {
            r->port = ntohs(a.sin_port);
            r->proxied = gSettings.proxyPort == r->port;
            r->held = r->proxied ? gSettings.pendingAtConnect : 0;
            logLine("connect " + std::to_string(r->port));
        }
    }
    return r->chain->next.lpWSPConnect(r->lower, name, namelen, callerData, calleeData, sqos, gqos,
                                       err);
}

int WSPDuplicateSocket(SOCKET s, DWORD process, LPWSAPROTOCOL_INFOW info, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPDuplicateSocket(r->lower, process, info, err);
}

int WSPEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS events, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPEnumNetworkEvents(r->lower, event, events, err);
}

int WSPEventSelect(SOCKET s, WSAEVENT event, LONG events, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPEventSelect(r->lower, event, events, err);
}

BOOL WSPGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, DWORD* transferred, BOOL wait,
                            DWORD* flags, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return 0;
    return r->chain->next.lpWSPGetOverlappedResult(r->lower, overlapped, transferred, wait, flags,
                                                   err);
}

int WSPGetPeerName(SOCKET s, sockaddr* name, int* namelen, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPGetPeerName(r->lower, name, namelen, err);
}

int WSPGetSockName(SOCKET s, sockaddr* name, int* namelen, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPGetSockName(r->lower, name, namelen, err);
}

int WSPGetSockOpt(SOCKET s, int level, int optname, char* optval, int* optlen, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPGetSockOpt(r->lower, level, optname, optval, optlen, err);
}

BOOL WSPGetQOSByName(SOCKET s, LPWSABUF name, LPQOS qos, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return 0;
    return r->chain->next.lpWSPGetQOSByName(r->lower, name, qos, err);
}

int WSPIoctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
             DWORD* returned, LPWSAOVERLAPPED overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE completion, LPWSATHREADID thread,
             int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    int result = r->chain->next.lpWSPIoctl(r->lower, code, in, inLength, out, outLength, returned,
                                           overlapped, completion, thread, err);
    if (result == 0 && r->proxied && code == WSA_FIONREAD && out && outLength >= sizeof(uint32_t)) {
        std::lock_guard<std::mutex> guard(r->lock);
        if (r->held > 0) {
            uint32_t count = 0;
            std::memcpy(&count, out, sizeof count);
            count += r->held;
            std::memcpy(out, &count, sizeof count);
        }
    }
    return result;
}

SOCKET WSPJoinLeaf(SOCKET s, const sockaddr* name, int namelen, LPWSABUF callerData,
                   LPWSABUF calleeData, LPQOS sqos, LPQOS gqos, DWORD flags, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return INVALID_SOCKET;
    SOCKET lower = r->chain->next.lpWSPJoinLeaf(r->lower, name, namelen, callerData, calleeData,
                                                sqos, gqos, flags, err);
    if (lower == INVALID_SOCKET || lower == r->lower)
        return lower == INVALID_SOCKET ? INVALID_SOCKET : s;
    return wrap(r->chain, lower, false, err);
}

int WSPListen(SOCKET s, int backlog, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPListen(r->lower, backlog, err);
}

int WSPRecv(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* received, DWORD* flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion,
            LPWSATHREADID thread, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    if (r->proxied && !overlapped && received && flags && (buffers || count == 0)) {
        std::lock_guard<std::mutex> guard(r->lock);
        if (r->proxied && r->held > 0) {
            *received = serveHeld(*r.get(), buffers, count, (*flags & MSG_PEEK) != 0);
            *flags = 0;
            *err = 0;
            return 0;
        }
    }
    int result = r->chain->next.lpWSPRecv(r->lower, buffers, count, received, flags, overlapped,
                                          completion, thread, err);
    if (result == 0 && received && !overlapped)
        r->received += *received;
    return result;
}

int WSPRecvDisconnect(SOCKET s, LPWSABUF data, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPRecvDisconnect(r->lower, data, err);
}

int WSPRecvFrom(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* received, DWORD* flags,
                sockaddr* from, int* fromlen, LPWSAOVERLAPPED overlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE completion, LPWSATHREADID thread,
                int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    int result = r->chain->next.lpWSPRecvFrom(r->lower, buffers, count, received, flags, from,
                                              fromlen, overlapped, completion, thread, err);
    if (result == 0 && received && !overlapped)
        r->received += *received;
    return result;
}

struct SelectEntry {
    SOCKET app;
    SOCKET lower;
    bool held;
};

int WSPSelect(int nfds, WSFDSET* readfds, WSFDSET* writefds, WSFDSET* exceptfds,
              const timeval* timeout, int* err) noexcept {
    WSFDSET* given[3] = {readfds, writefds, exceptfds};
    std::unique_ptr<WSFDSET[]> lower(new (std::nothrow) WSFDSET[3]);
    if (!lower)
        return fail(err, WSAENOBUFS);
    std::vector<SelectEntry> entries[3];
    std::vector<std::unique_ptr<Ref>> refs;
    Chain* chain = nullptr;
    bool anyHeld = false;
    for (int k = 0; k < 3; ++k) {
        lower[k].fd_count = 0;
        for (UINT i = 0; given[k] && i < given[k]->fd_count && i < WS_FD_SETSIZE; ++i) {
            SOCKET app = given[k]->fd_array[i];
            int ignored = 0;
            auto ref = std::make_unique<Ref>(app, &ignored);
            if (!*ref)
                return fail(err, WSAENOTSOCK);
            bool held = false;
            if (k == 0 && (*ref)->proxied) {
                std::lock_guard<std::mutex> guard((*ref)->lock);
                held = (*ref)->proxied && (*ref)->held > 0;
            }
            anyHeld = anyHeld || held;
            if (!chain)
                chain = (*ref)->chain;
            entries[k].push_back({app, (*ref)->lower, held});
            wsFdSet((*ref)->lower, &lower[k]);
            refs.push_back(std::move(ref));
        }
    }
    if (!chain)
        return fail(err, WSAEINVAL);
    timeval zero{0, 0};
    int n =
        chain->next.lpWSPSelect(nfds, readfds ? &lower[0] : nullptr, writefds ? &lower[1] : nullptr,
                                exceptfds ? &lower[2] : nullptr, anyHeld ? &zero : timeout, err);
    if (n == SOCKET_ERROR && !anyHeld)
        return SOCKET_ERROR;
    int count = 0;
    for (int k = 0; k < 3; ++k) {
        if (!given[k])
            continue;
        given[k]->fd_count = 0;
        for (const SelectEntry& e : entries[k]) {
            bool ready = (n != SOCKET_ERROR && wsFdIsSet(e.lower, &lower[k])) || e.held;
            if (ready && !wsFdIsSet(e.app, given[k])) {
                wsFdSet(e.app, given[k]);
                ++count;
            }
        }
    }
    *err = 0;
    return count;
}

int WSPSend(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion,
            LPWSATHREADID thread, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    if (r->proxied && !overlapped && sent) {
        std::lock_guard<std::mutex> guard(r->lock);
        long local = localCommand(buffers, count);
        if (local >= 0) {
            r->held = std::min<uint32_t>(r->held + static_cast<uint32_t>(local), kMaxHeld);
            *sent = buffers[0].len;
            *err = 0;
            return 0;
        }
    }
    int result = r->chain->next.lpWSPSend(r->lower, buffers, count, sent, flags, overlapped,
                                          completion, thread, err);
    if (result == 0 && sent && !overlapped)
        r->sent += *sent;
    return result;
}

int WSPSendDisconnect(SOCKET s, LPWSABUF data, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPSendDisconnect(r->lower, data, err);
}

int WSPSendTo(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD flags, const sockaddr* to,
              int tolen, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion,
              LPWSATHREADID thread, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    int result = r->chain->next.lpWSPSendTo(r->lower, buffers, count, sent, flags, to, tolen,
                                            overlapped, completion, thread, err);
    if (result == 0 && sent && !overlapped)
        r->sent += *sent;
    return result;
}

int WSPSetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen,
                  int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPSetSockOpt(r->lower, level, optname, optval, optlen, err);
}

int WSPShutdown(SOCKET s, int how, int* err) noexcept {
    Ref r(s, err);
    if (!r)
        return SOCKET_ERROR;
    return r->chain->next.lpWSPShutdown(r->lower, how, err);
}

SOCKET WSPSocket(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP g, DWORD flags,
                 int* err) noexcept {
    Chain* chain = nullptr;
    {
        std::lock_guard<std::mutex> guard(gLock);
        chain = chainFor(info);
    }
    if (!chain) {
        if (err)
            *err = WSAEAFNOSUPPORT;
        return INVALID_SOCKET;
    }
    WSAPROTOCOL_INFOW below = chain->below;
    if (info)
        below.dwProviderReserved = info->dwProviderReserved;
    SOCKET lower = chain->next.lpWSPSocket(af, type, protocol, &below, g, flags, err);
    if (lower == INVALID_SOCKET)
        return INVALID_SOCKET;
    return wrap(chain, lower, (flags & WSA_FLAG_ADOPT_DESCRIPTOR) != 0, err);
}

int WSPStringToAddress(WCHAR* text, int family, LPWSAPROTOCOL_INFOW info, sockaddr* address,
                       int* length, int* err) noexcept {
    Chain* c = chainFor(info);
    if (!c)
        return fail(err, WSAEINVAL);
    return c->next.lpWSPStringToAddress(text, family, &c->below, address, length, err);
}

constexpr WSPPROC_TABLE kTable = {
    WSPAccept,
    WSPAddressToString,
    WSPAsyncSelect,
    WSPBind,
    WSPCancelBlockingCall,
    WSPCleanup,
    WSPCloseSocket,
    WSPConnect,
    WSPDuplicateSocket,
    WSPEnumNetworkEvents,
    WSPEventSelect,
    WSPGetOverlappedResult,
    WSPGetPeerName,
    WSPGetSockName,
    WSPGetSockOpt,
    WSPGetQOSByName,
    WSPIoctl,
    WSPJoinLeaf,
    WSPListen,
    WSPRecv,
    WSPRecvDisconnect,
    WSPRecvFrom,
    WSPSelect,
    WSPSend,
    WSPSendDisconnect,
    WSPSendTo,
    WSPSetSockOpt,
    WSPShutdown,
    WSPSocket,
    WSPStringToAddress,
};

} // namespace

extern "C" __attribute__((visibility("default"))) int WSPStartup(WORD version, LPWSPDATA data,
                                                                 LPWSAPROTOCOL_INFOW info,
                                                                 WSPUPCALLTABLE upcalls,
                                                                 LPWSPPROC_TABLE table) noexcept {
    if (!data || !table || !info)
        return WSAEFAULT;
    try {
        std::lock_guard<std::mutex> guard(gLock);
        gUp = upcalls;
        if (!gForkHandlers) {
            ::pthread_atfork([] { gLock.lock(); }, [] { gLock.unlock(); }, [] { gLock.unlock(); });
            gForkHandlers = true;
        }
        if (gStarts == 0) {
            gSettings = readSettings();
            gLeavePort.store(gSettings.leavePort);
            if (gSettings.failStartup)
                return WSAEPROVIDERFAILEDINIT;
            gChains = new std::vector<std::unique_ptr<Chain>>();
        }
        bool known = false;
        for (auto& c : *gChains)
            known = known || c->own.dwCatalogEntryId == info->dwCatalogEntryId;
        if (!known) {
            int r = startChain(version, data, *info);
            if (r != 0) {
                if (gStarts == 0) {
                    delete gChains;
                    gChains = nullptr;
                }
                return r;
            }
        }
        ++gStarts;
        data->wVersion = MAKEWORD(2, 2);
        data->wHighVersion = MAKEWORD(2, 2);
        std::memset(data->szDescription, 0, sizeof data->szDescription);
        *table = kTable;
        return 0;
    } catch (...) {
        return WSAENOBUFS;
    }
}

extern "C" __attribute__((visibility("default"))) int WSPAdoptionWanted(const sockaddr* name,
                                                                        int namelen) noexcept {
    if (!name || namelen < static_cast<int>(sizeof(sockaddr_in)) || name->sa_family != AF_INET)
        return 1;
    sockaddr_in peer{};
    std::memcpy(&peer, name, sizeof peer);
    return ntohs(peer.sin_port) == gLeavePort.load() ? 0 : 1;
}
