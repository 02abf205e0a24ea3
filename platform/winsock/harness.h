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
// One harness per test; its calls may come from several threads.
#pragma once

#include "platform/winsock/catalog.h"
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
