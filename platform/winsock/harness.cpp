// harness - drives the provider chain the way a Windows program drives its socket library.
#include "platform/winsock/harness.h"

#include "platform/winsock/upcalls.h"

#include <algorithm>

namespace winsock {
namespace {

bool tableComplete(const WSPPROC_TABLE& table) {
    const auto* entries = reinterpret_cast<void* const*>(&table);
    return std::all_of(entries, entries + WSPPROC_TABLE_ENTRIES,
                       [](void* p) { return p != nullptr; });
}

int failed(int code) {
    WSASetLastError(code);
    return SOCKET_ERROR;
}

SOCKET failedSocket(int code) {
    WSASetLastError(code);
    return INVALID_SOCKET;
}

} // namespace

SocketHarness::~SocketHarness() {
    cleanup();
}

int SocketHarness::startup(std::string* why) {
    std::lock_guard<std::mutex> guard(mutex_);
    Catalog catalog;
    if (loadCatalog(catalog, why) != CatalogStatus::Ok)
        return WSASYSNOTREADY;
    catalog_ = std::move(catalog);
    started_ = true;
    return 0;
}

int SocketHarness::cleanup() {
    std::unordered_map<SOCKET, Provider*> open;
    std::unordered_map<DWORD, std::unique_ptr<Provider>> providers;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!started_)
            return failed(WSANOTINITIALISED);
        started_ = false;
        open.swap(sockets_);
        providers.swap(providers_);
    }
    for (auto& [s, p] : open) {
        int err = 0;
        p->table.lpWSPCloseSocket(s, &err);
    }
    for (auto& [id, p] : providers) {
        int err = 0;
        p->table.lpWSPCleanup(&err);
        p->library.unload();
    }
    return 0;
}

SocketHarness::Provider* SocketHarness::providerFor(int af, int type, int protocol, int& err) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!started_) {
        err = WSANOTINITIALISED;
        return nullptr;
    }
    const CatalogEntry* entry = catalog_.findTop(af, type, protocol);
    if (!entry) {
        err = WSAEAFNOSUPPORT;
        return nullptr;
    }
    auto found = providers_.find(entry->id());
    if (found != providers_.end())
        return found->second.get();
    auto p = std::make_unique<Provider>();
    p->info = entry->info;
    if (p->library.load(entry->path) != 0) {
        err = WSAEPROVIDERFAILEDINIT;
        return nullptr;
    }
    int result = p->library.startup()(MAKEWORD(2, 2), &p->data, &p->info, upcallTable(), &p->table);
    if (result != 0) {
        p->library.unload();
        err = result;
        return nullptr;
    }
    if (!tableComplete(p->table)) {
        int ignored = 0;
        if (p->table.lpWSPCleanup)
            p->table.lpWSPCleanup(&ignored);
        p->library.unload();
        err = WSAEINVALIDPROCTABLE;
        return nullptr;
    }
    Provider* raw = p.get();
    providers_.emplace(entry->id(), std::move(p));
    return raw;
}

SocketHarness::Provider* SocketHarness::providerOf(SOCKET s) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = sockets_.find(s);
    return found == sockets_.end() ? nullptr : found->second;
}

void SocketHarness::remember(SOCKET s, Provider* p) {
    std::lock_guard<std::mutex> guard(mutex_);
    sockets_[s] = p;
}

void SocketHarness::forget(SOCKET s) {
    std::lock_guard<std::mutex> guard(mutex_);
    sockets_.erase(s);
}

int SocketHarness::finish(int result, int err) noexcept {
    if (result == SOCKET_ERROR) {
        WSASetLastError(err != 0 ? err : WSASYSCALLFAILURE);
        return SOCKET_ERROR;
    }
    WSASetLastError(0);
    return result;
}

int SocketHarness::lastError() noexcept {
    return WSAGetLastError();
}

size_t SocketHarness::openSockets() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sockets_.size();
}

const WSPPROC_TABLE* SocketHarness::procTable(SOCKET s) {
    Provider* p = providerOf(s);
    return p ? &p->table : nullptr;
}

const WSAPROTOCOL_INFOW* SocketHarness::protocolInfo(SOCKET s) {
    Provider* p = providerOf(s);
    return p ? &p->info : nullptr;
}

SOCKET SocketHarness::socket(int af, int type, int protocol, DWORD flags) {
    int err = 0;
    Provider* p = providerFor(af, type, protocol, err);
    if (!p)
        return failedSocket(err);
    WSAPROTOCOL_INFOW info = p->info;
    SOCKET s = p->table.lpWSPSocket(af, type, protocol, &info, 0, flags, &err);
    if (s == INVALID_SOCKET)
        return failedSocket(err != 0 ? err : WSASYSCALLFAILURE);
    remember(s, p);
    WSASetLastError(0);
    return s;
}

template <typename Call> int SocketHarness::onSocket(SOCKET s, Call&& call) {
    Provider* p = providerOf(s);
    if (!p)
        return failed(WSAENOTSOCK);
    int err = 0;
    int r = call(p->table, err);
    return finish(r, err);
}

int SocketHarness::bind(SOCKET s, const sockaddr* name, int namelen) {
    return onSocket(
        s, [&](const WSPPROC_TABLE& t, int& err) { return t.lpWSPBind(s, name, namelen, &err); });
}

int SocketHarness::listen(SOCKET s, int backlog) {
    return onSocket(
        s, [&](const WSPPROC_TABLE& t, int& err) { return t.lpWSPListen(s, backlog, &err); });
}

SOCKET SocketHarness::accept(SOCKET s, sockaddr* addr, int* addrlen) {
    Provider* p = providerOf(s);
    if (!p)
        return failedSocket(WSAENOTSOCK);
    int err = 0;
    SOCKET a = p->table.lpWSPAccept(s, addr, addrlen, nullptr, 0, &err);
    if (a == INVALID_SOCKET)
        return failedSocket(err != 0 ? err : WSASYSCALLFAILURE);
    remember(a, p);
    WSASetLastError(0);
    return a;
}

int SocketHarness::connect(SOCKET s, const sockaddr* name, int namelen) {
    return onSocket(s, [&](const WSPPROC_TABLE& t, int& err) {
        return t.lpWSPConnect(s, name, namelen, nullptr, nullptr, nullptr, nullptr, &err);
    });
}

int SocketHarness::send(SOCKET s, const char* buf, int len, int flags) {
    Provider* p = providerOf(s);
    if (!p)
        return failed(WSAENOTSOCK);
    if (len < 0)
        return failed(WSAEINVAL);
    WSABUF b{static_cast<ULONG>(len), const_cast<char*>(buf)};
    DWORD sent = 0;
    int err = 0;
    int r = p->table.lpWSPSend(s, &b, 1, &sent, static_cast<DWORD>(flags), nullptr, nullptr,
                               currentThreadId(), &err);
    return finish(r == 0 ? static_cast<int>(sent) : r, err);
}

int SocketHarness::recv(SOCKET s, char* buf, int len, int flags) {
    Provider* p = providerOf(s);
    if (!p)
        return failed(WSAENOTSOCK);
    if (len < 0)
        return failed(WSAEINVAL);
    WSABUF b{static_cast<ULONG>(len), buf};
    DWORD got = 0;
    DWORD fl = static_cast<DWORD>(flags);
    int err = 0;
    int r = p->table.lpWSPRecv(s, &b, 1, &got, &fl, nullptr, nullptr, currentThreadId(), &err);
    return finish(r == 0 ? static_cast<int>(got) : r, err);
}

int SocketHarness::sendTo(SOCKET s, const char* buf, int len, int flags, const sockaddr* to,
                          int tolen) {
    Provider* p = providerOf(s);
    if (!p)
        return failed(WSAENOTSOCK);
    if (len < 0)
        return failed(WSAEINVAL);
    WSABUF b{static_cast<ULONG>(len), const_cast<char*>(buf)};
    DWORD sent = 0;
    int err = 0;
    int r = p->table.lpWSPSendTo(s, &b, 1, &sent, static_cast<DWORD>(flags), to, tolen, nullptr,
                                 nullptr, currentThreadId(), &err);
    return finish(r == 0 ? static_cast<int>(sent) : r, err);
}

int SocketHarness::recvFrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    Provider* p = providerOf(s);
    if (!p)
        return failed(WSAENOTSOCK);
    if (len < 0)
        return failed(WSAEINVAL);
    WSABUF b{static_cast<ULONG>(len), buf};
    DWORD got = 0;
    DWORD fl = static_cast<DWORD>(flags);
    int err = 0;
    int r = p->table.lpWSPRecvFrom(s, &b, 1, &got, &fl, from, fromlen, nullptr, nullptr,
                                   currentThreadId(), &err);
    return finish(r == 0 ? static_cast<int>(got) : r, err);
}

int SocketHarness::select(int nfds, WSFDSET* readfds, WSFDSET* writefds, WSFDSET* exceptfds,
                          const timeval* timeout) {
    Provider* p = nullptr;
    bool any = false;
    for (WSFDSET* set : {readfds, writefds, exceptfds}) {
        for (UINT i = 0; set && i < set->fd_count && i < WS_FD_SETSIZE && !p; ++i) {
            any = true;
            p = providerOf(set->fd_array[i]);
        }
    }
    if (!any)
        return failed(WSAEINVAL);
    if (!p)
        return failed(WSAENOTSOCK);
    int err = 0;
    int r = p->table.lpWSPSelect(nfds, readfds, writefds, exceptfds, timeout, &err);
    return finish(r, err);
}

int SocketHarness::ioctlSocket(SOCKET s, DWORD cmd, ULONG* arg) {
    Provider* p = providerOf(s);
    if (!p)
        return failed(WSAENOTSOCK);
    if (!arg)
        return failed(WSAEFAULT);
    DWORD returned = 0;
    int err = 0;
    bool input = cmd == WSA_FIONBIO;
    int r = p->table.lpWSPIoctl(s, cmd, input ? arg : nullptr, input ? sizeof *arg : 0,
                                input ? nullptr : arg, input ? 0 : sizeof *arg, &returned, nullptr,
                                nullptr, currentThreadId(), &err);
    return finish(r, err);
}

int SocketHarness::getSockOpt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    return onSocket(s, [&](const WSPPROC_TABLE& t, int& err) {
        return t.lpWSPGetSockOpt(s, level, optname, optval, optlen, &err);
    });
}

int SocketHarness::setSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    return onSocket(s, [&](const WSPPROC_TABLE& t, int& err) {
        return t.lpWSPSetSockOpt(s, level, optname, optval, optlen, &err);
    });
}

int SocketHarness::getPeerName(SOCKET s, sockaddr* name, int* namelen) {
    return onSocket(s, [&](const WSPPROC_TABLE& t, int& err) {
        return t.lpWSPGetPeerName(s, name, namelen, &err);
    });
}

int SocketHarness::getSockName(SOCKET s, sockaddr* name, int* namelen) {
    return onSocket(s, [&](const WSPPROC_TABLE& t, int& err) {
        return t.lpWSPGetSockName(s, name, namelen, &err);
    });
}

int SocketHarness::shutdown(SOCKET s, int how) {
    return onSocket(
        s, [&](const WSPPROC_TABLE& t, int& err) { return t.lpWSPShutdown(s, how, &err); });
}

int SocketHarness::closeSocket(SOCKET s) {
    Provider* p = providerOf(s);
    if (!p)
        return failed(WSAENOTSOCK);
    int err = 0;
    int r = p->table.lpWSPCloseSocket(s, &err);
    if (r == 0)
        forget(s);
    return finish(r, err);
}

int SocketHarness::wsaRecv(SOCKET s, WSABUF* buffers, DWORD count, DWORD* bytes, DWORD* flags,
                           LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    return onSocket(s, [&](const WSPPROC_TABLE& t, int& err) {
        return t.lpWSPRecv(s, buffers, count, bytes, flags, overlapped, routine, currentThreadId(),
                           &err);
    });
}

int SocketHarness::wsaSend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* bytes, DWORD flags,
                           LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    return onSocket(s, [&](const WSPPROC_TABLE& t, int& err) {
        return t.lpWSPSend(s, buffers, count, bytes, flags, overlapped, routine, currentThreadId(),
                           &err);
    });
}

BOOL SocketHarness::getOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, DWORD* bytes,
                                        BOOL wait, DWORD* flags) {
    Provider* p = providerOf(s);
    if (!p) {
        WSASetLastError(WSAENOTSOCK);
        return 0;
    }
    int err = 0;
    BOOL ok = p->table.lpWSPGetOverlappedResult(s, overlapped, bytes, wait, flags, &err);
    WSASetLastError(ok ? 0 : (err != 0 ? err : WSASYSCALLFAILURE));
    return ok;
}

int SocketHarness::ioctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                         DWORD* returned, LPWSAOVERLAPPED overlapped,
                         LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    return onSocket(s, [&](const WSPPROC_TABLE& t, int& err) {
        return t.lpWSPIoctl(s, code, in, inLength, out, outLength, returned, overlapped, routine,
                            currentThreadId(), &err);
    });
}

void* SocketHarness::extensionFunction(SOCKET s, const GUID& id) {
    GUID copy = id;
    void* function = nullptr;
    DWORD returned = 0;
    if (ioctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &copy, sizeof copy, &function, sizeof function,
              &returned) != 0)
        return nullptr;
    return function;
}

int SocketHarness::eventSelect(SOCKET s, WSAEVENT event, LONG events) {
    return onSocket(s, [&](const WSPPROC_TABLE& t, int& err) {
        return t.lpWSPEventSelect(s, event, events, &err);
    });
}

int SocketHarness::enumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS out) {
    return onSocket(s, [&](const WSPPROC_TABLE& t, int& err) {
        return t.lpWSPEnumNetworkEvents(s, event, out, &err);
    });
}

int SocketHarness::asyncSelect(SOCKET s, HWND window, UINT msg, LONG events) {
    return onSocket(s, [&](const WSPPROC_TABLE& t, int& err) {
        return t.lpWSPAsyncSelect(s, window, msg, events, &err);
    });
}

WSAEVENT SocketHarness::createEvent() noexcept {
    return kernelTable().CreateEvent(1, 0);
}

BOOL SocketHarness::closeEvent(WSAEVENT event) noexcept {
    return kernelTable().CloseHandle(event);
}

BOOL SocketHarness::setEvent(WSAEVENT event) noexcept {
    return kernelTable().SetEvent(event);
}

BOOL SocketHarness::resetEvent(WSAEVENT event) noexcept {
    return kernelTable().ResetEvent(event);
}

DWORD SocketHarness::waitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll,
                                           DWORD milliseconds, BOOL alertable) noexcept {
    return kernelTable().WaitForMultipleObjectsEx(count, events, waitAll, milliseconds, alertable);
}

DWORD SocketHarness::sleepEx(DWORD milliseconds, BOOL alertable) noexcept {
    return kernelTable().SleepEx(milliseconds, alertable);
}

HANDLE SocketHarness::createIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key,
                                             DWORD threads) noexcept {
    return kernelTable().CreateIoCompletionPort(file, existing, key, threads);
}

BOOL SocketHarness::getQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key,
                                              LPWSAOVERLAPPED* overlapped,
                                              DWORD milliseconds) noexcept {
    return kernelTable().GetQueuedCompletionStatus(port, bytes, key, overlapped, milliseconds);
}

BOOL SocketHarness::postQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                                               LPWSAOVERLAPPED overlapped) noexcept {
    return kernelTable().PostQueuedCompletionStatus(port, bytes, key, overlapped);
}

BOOL SocketHarness::closeHandle(HANDLE handle) noexcept {
    return kernelTable().CloseHandle(handle);
}

} // namespace winsock
