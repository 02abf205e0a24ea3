// harness - drives the provider chain the way a Windows program drives its socket library.
//
// The socket front serves POSIX programs: their sockets are descriptors, and
// they never ask for window notices or overlapped operations. The harness
// serves tests that need every other path of a provider: it hands out the
// handles the top provider makes (application handles from the upcall table,
// or a base provider's own handles; never descriptors), reports errors as
// Winsock does (SOCKET_ERROR or INVALID_SOCKET, the code in WSAGetLastError),
// and gives direct access to the provider's procedure table for the calls it
// does not wrap yet.
//
// Providers are found as the socket library finds them: the first catalogue
// entry that serves the address family, socket type and protocol of a new
// socket (Catalog::findTop); its library is loaded and started (WSPStartup
// with the upcall table of upcalls.h) the first time an entry is used, once per
// catalogue entry. A select goes to the provider of the first socket it names,
// which must serve every socket in the sets (as with Winsock).
//
// Overlapped calls, notices and extension functions go to the top provider as
// a Windows program's do; they pass the calling thread's record
// (currentThreadId()) as the thread an APC is queued to. Events, waits,
// completion ports and alertable sleeps are the kernel table's (kernel.h),
// with Winsock's results: WSA_INVALID_HANDLE for a stale event, the kernel's
// error in lastError() otherwise.
//
// One harness per test; its calls may come from several threads.
#pragma once

#include "platform/winsock/catalog.h"
#include "platform/winsock/kernel.h"
#include "platform/winsock/provider_loader.h"
#include "platform/winsock/spi.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace winsock {

class SocketHarness {
public:
    SocketHarness() = default;
    // Closes the sockets still open and cleans every started provider up.
    ~SocketHarness();
    SocketHarness(const SocketHarness&) = delete;
    SocketHarness& operator=(const SocketHarness&) = delete;

    // WSAStartup: reads the catalogue. 0, or WSASYSNOTREADY when the catalogue
    // was refused or is malformed (the reason in why).
    [[nodiscard]] int startup(std::string* why = nullptr);
    // WSACleanup: closes the sockets still open, then WSPCleanup and unload
    // every provider started. 0, or SOCKET_ERROR with WSANOTINITIALISED.
    int cleanup();

    // The socket calls, with Winsock's results. A null or too short buffer
    // argument is the provider's to refuse (WSAEFAULT).
    SOCKET socket(int af, int type, int protocol, DWORD flags = 0);
    int bind(SOCKET s, const sockaddr* name, int namelen);
    int listen(SOCKET s, int backlog);
    SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
    int connect(SOCKET s, const sockaddr* name, int namelen);
    int send(SOCKET s, const char* buf, int len, int flags);
    int recv(SOCKET s, char* buf, int len, int flags);
    int sendTo(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
    int recvFrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
    int select(int nfds, WSFDSET* readfds, WSFDSET* writefds, WSFDSET* exceptfds,
               const timeval* timeout);
    // cmd: WSA_FIONBIO (arg in) or WSA_FIONREAD (arg out).
    int ioctlSocket(SOCKET s, DWORD cmd, ULONG* arg);
    int getSockOpt(SOCKET s, int level, int optname, char* optval, int* optlen);
    int setSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen);
    int getPeerName(SOCKET s, sockaddr* name, int* namelen);
    int getSockName(SOCKET s, sockaddr* name, int* namelen);
    int shutdown(SOCKET s, int how);
    int closeSocket(SOCKET s);

    // Overlapped receive and send (WSARecv, WSASend): 0 when done at once
    // (the completion is still delivered), SOCKET_ERROR with WSA_IO_PENDING
    // when it runs on, or another error.
    int wsaRecv(SOCKET s, WSABUF* buffers, DWORD count, DWORD* bytes, DWORD* flags,
                LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
    int wsaSend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* bytes, DWORD flags,
                LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
    // WSAGetOverlappedResult: TRUE, or FALSE with the operation's error
    // (WSA_IO_INCOMPLETE while it runs and wait is FALSE).
    BOOL getOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, DWORD* bytes, BOOL wait,
                             DWORD* flags);
    // WSAIoctl, overlapped or not (SIO_GET_EXTENSION_FUNCTION_POINTER gives the
    // top provider's extension functions).
    int ioctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
              DWORD* returned, LPWSAOVERLAPPED overlapped = nullptr,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = nullptr);
    // The extension function for a GUID from s's provider, or null (lastError() tells).
    void* extensionFunction(SOCKET s, const GUID& id);

    // Notices: WSAEventSelect, WSAEnumNetworkEvents, WSAAsyncSelect.
    int eventSelect(SOCKET s, WSAEVENT event, LONG events);
    int enumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS out);
    int asyncSelect(SOCKET s, HWND window, UINT msg, LONG events);

    // Events and waits (WSACreateEvent: manual reset, not signalled).
    static WSAEVENT createEvent() noexcept;
    static BOOL closeEvent(WSAEVENT event) noexcept;
    static BOOL setEvent(WSAEVENT event) noexcept;
    static BOOL resetEvent(WSAEVENT event) noexcept;
    // WSAWaitForMultipleEvents: WAIT_OBJECT_0 + i, WAIT_TIMEOUT, WAIT_IO_COMPLETION, WAIT_FAILED.
    static DWORD waitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll,
                                       DWORD milliseconds, BOOL alertable) noexcept;
    // SleepEx: 0, or WAIT_IO_COMPLETION when APCs ran.
    static DWORD sleepEx(DWORD milliseconds, BOOL alertable) noexcept;

    // Completion ports: the kernel table's calls.
    static HANDLE createIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key,
                                         DWORD threads = 0) noexcept;
    static BOOL getQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key,
                                          LPWSAOVERLAPPED* overlapped, DWORD milliseconds) noexcept;
    static BOOL postQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                                           LPWSAOVERLAPPED overlapped) noexcept;
    static BOOL closeHandle(HANDLE handle) noexcept;

    // The procedure table of the provider that made s (null for a handle the
    // harness did not hand out), and the protocol record it was started with.
    const WSPPROC_TABLE* procTable(SOCKET s);
    const WSAPROTOCOL_INFOW* protocolInfo(SOCKET s);

    // The calling thread's last error (WSAGetLastError).
    static int lastError() noexcept;
    size_t openSockets();

private:
    struct Provider {
        ProviderLibrary library;
        WSPPROC_TABLE table{};
        WSAPROTOCOL_INFOW info{};
        WSPDATA data{};
    };

    // The provider serving a new socket, started on first use; null with the
    // Winsock code in err.
    Provider* providerFor(int af, int type, int protocol, int& err);
    Provider* providerOf(SOCKET s);
    // Calls the provider of s with its procedure table and an error slot; a handle the
    // harness did not hand out fails with WSAENOTSOCK.
    template <typename Call> int onSocket(SOCKET s, Call&& call);
    void remember(SOCKET s, Provider* p);
    void forget(SOCKET s);
    // Sets the thread's last error from a provider result: 0 when ok.
    static int finish(int result, int err) noexcept;

    std::mutex mutex_; // guards everything below
    bool started_ = false;
    Catalog catalog_;
    std::unordered_map<DWORD, std::unique_ptr<Provider>> providers_; // by catalogue id
    std::unordered_map<SOCKET, Provider*> sockets_;
};

} // namespace winsock
