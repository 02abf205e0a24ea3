// provider - the layered provider's state: the next providers, the socket records and their locks.
//
// One PROVIDER per protocol chain that starts with this layer (catalogue order);
// one SOCK_INFO per socket an application made through the layer. The socket
// layer keeps the record's address as the context of the application's handle,
// so every entry point finds its record from the handle it is given.
//
// Locks and who they guard:
//   global lock     start-up, cleanup, the provider array, the handle-to-record
//                   lookups and the last release of a record (so a record cannot
//                   be freed between being found and being counted)
//   PROVIDER.lock   the provider's list of records (insert and unlink only)
//   SOCK_INFO.lock  the record's mail state and its session: every hook call, the
//                   close of the socket (which may start a filtering run and wait
//                   up to 20 s for it). Never held across a blocking lower call
//                   other than the few bytes a session forwards to the server.
// Order: a record's lock before the global lock; a provider's list lock is taken
// alone. The global lock is held only for short steps, never while waiting.
//
// Lifetime of a record. Every entry point holds a reference from
// FindAndLockSocketContext to UnlockSocketContext. WSPCloseSocket closes the
// lower socket and the application's handle at once (no new lookup can find the
// record), marks it closing and drops its own reference; whichever reference is
// the last frees the record with its session. A close while another thread is
// still inside a call on the socket therefore never frees the record under it.
#pragma once

#include "engine/session.h"
#include "platform/winsock/provider_loader.h"
#include "platform/winsock/spi.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace ruvlsp {

struct SOCK_INFO;

// The extension functions of a next provider, as its PROVIDER keeps them.
enum Extension {
    kAcceptEx,
    kTransmitFile,
    kGetAcceptExSockaddrs,
    kTransmitPackets,
    kConnectEx,
    kDisconnectEx,
    kWSARecvMsg,
};

struct PROVIDER {
    WSAPROTOCOL_INFOW NextProvider{};  // the next provider's protocol record
    WSAPROTOCOL_INFOW LayerProvider{}; // this layer's chain entry
    WSPPROC_TABLE NextProcTable{};     // filled by the next provider's WSPStartup
    // The next provider's extension functions, each loaded on first use (guarded by lock),
    // in the order of the Extension enumeration above.
    void* extensions[7] = {};
    bool hasNext = false;    // the chain's next entry was found in the catalogue
    std::string libraryPath; // the next provider's library, as the catalogue gives it
    winsock::ProviderLibrary module;
    bool started = false;      // the next provider's WSPStartup succeeded
    SOCK_INFO* head = nullptr; // the list of this provider's records
    std::mutex lock;           // guards head and the links, and the extension slots
};

struct SOCK_INFO {
    std::atomic<SOCKET> lowerSocket{
        INVALID_SOCKET};                // the next provider's socket (a close clears it)
    SOCKET appSocket = INVALID_SOCKET;  // the application's handle
    std::atomic<bool> closing{false};   // closed; freed by the last reference
    std::atomic<int> refCount{0};       // entry points using the record
    std::atomic<uint32_t> bytesSent{0}; // counted by the calls that count them (diagnostics)
    std::atomic<uint32_t> bytesReceived{0};
    uint16_t port = 0;                         // remote port of the last connect (host order)
    sockaddr_in peerAddress{};                 // its address part only
    engine::SENTRELCONTEXT* session = nullptr; // owned
    LPWSATHREADID threadId = nullptr;          // caller of the last intercepted send or receive
    bool internal = false;                     // the engine's own socket: no hook ever runs
    bool proxyOn = false;                      // POP3 proxy mode
    DWORD createFlags = 0;
    int64_t dataPending = 0; // the session's pending reply bytes after the last served call
    bool asyncSelect = false;
    bool isPop3 = false;
    bool isSmtp = false;
    bool isImap = false;
    HWND window = nullptr;
    UINT message = 0;
    LONG eventMask = 0;
    std::mutex lock;
    PROVIDER* provider = nullptr;
    SOCK_INFO* prev = nullptr;
    SOCK_INFO* next = nullptr;
};

// --- Process-wide state (startup.cpp) ----------------------------------------------------

// The global lock.
std::mutex& globalLock() noexcept;
// The upcall table the socket layer passed (the latest WSPStartup).
const WSPUPCALLTABLE& upcalls() noexcept;
// The started providers (empty before start-up or when no chain is over this layer).
std::vector<PROVIDER*>& providers() noexcept;
// This layer's own catalogue id.
DWORD ownCatalogId() noexcept;

// The provider whose next provider runs a call for this thread (WSPCancelBlockingCall).
extern thread_local PROVIDER* tCurrentProvider;
// Sets the slot around one call into a next provider.
class NextCall {
public:
    explicit NextCall(PROVIDER* p) noexcept { tCurrentProvider = p; }
    ~NextCall() { tCurrentProvider = nullptr; }
    NextCall(const NextCall&) = delete;
    NextCall& operator=(const NextCall&) = delete;
};

// --- Socket records (socket_context.cpp) --------------------------------------------------

// The record of an application handle with one reference taken, or null (*lpErrno set,
// nothing taken).
SOCK_INFO* FindAndLockSocketContext(SOCKET appSocket, int* lpErrno) noexcept;
// Gives a reference back; the last one of a closing record frees it.
void UnlockSocketContext(SOCK_INFO* record) noexcept;
// A zeroed record for lowerSocket, window and message inherited from inherit when given,
// linked into the provider's list when insert. Null when no memory is left.
SOCK_INFO* NewSocketContext(PROVIDER* provider, SOCKET lowerSocket, const SOCK_INFO* inherit,
                            bool insert) noexcept;
// Frees a record and its session (the record is unlinked and referenced by nobody).
void DeleteSocketContext(SOCK_INFO* record) noexcept;
void InsertSocketInfo(PROVIDER* provider, SOCK_INFO* record) noexcept;
void RemoveSocketInfo(PROVIDER* provider, SOCK_INFO* record) noexcept;
// The record whose lower socket is lowerSocket, in provider's list or every list; no
// reference is taken (the caller holds the global lock for as long as it uses it).
SOCK_INFO* FindSocketByProviderHandle(PROVIDER* provider, SOCKET lowerSocket) noexcept;

// A reference held for a scope.
class SocketRef {
public:
    SocketRef(SOCKET appSocket, int* lpErrno) noexcept
        : record_(FindAndLockSocketContext(appSocket, lpErrno)) {}
    ~SocketRef() {
        if (record_)
            UnlockSocketContext(record_);
    }
    SocketRef(const SocketRef&) = delete;
    SocketRef& operator=(const SocketRef&) = delete;
    explicit operator bool() const noexcept { return record_ != nullptr; }
    SOCK_INFO* operator->() const noexcept { return record_; }
    SOCK_INFO* get() const noexcept { return record_; }

private:
    SOCK_INFO* record_;
};

// The provider trace: one line to the diagnostic log.
void DebugTrace(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Sets *lpErrno (when given) and returns SOCKET_ERROR.
inline int failWith(int* lpErrno, int code) noexcept {
    if (lpErrno)
        *lpErrno = code;
    return SOCKET_ERROR;
}

// --- Mail ports (interception.cpp) ---------------------------------------------------------

// 1 when port (host order) is of that kind: the built-in port, or a non-zero value named by
// the port in decimal under the HKCU key of that kind. Read at every call.
int IsPopPort(uint16_t port) noexcept;
// The kinds at once (one reading of the lists): kPortPop, kPortImap, kPortSmtp bits.
inline constexpr int kPortPop = 1;
inline constexpr int kPortImap = 2;
inline constexpr int kPortSmtp = 4;
int classifyPort(uint16_t port) noexcept;
int IsImapPort(uint16_t port) noexcept;
int IsSmtpPort(uint16_t port) noexcept;

// The registry keys of the port lists.
inline constexpr const char* kPopPortsKey =
    "SOFTWARE\\Veltrane\\VeltraneMailvane\\Accounts\\PopPorts";
inline constexpr const char* kImapPortsKey =
    "SOFTWARE\\Veltrane\\VeltraneMailvane\\Accounts\\ImapPorts";
inline constexpr const char* kSmtpPortsKey =
    "SOFTWARE\\Veltrane\\VeltraneMailvane\\Accounts\\SmtpPorts";

// True when a proxied POP3 socket has a local reply for the application (or reads as
// closed after QUIT); the caller holds the record's lock.
bool proxyReadReady(const SOCK_INFO& record) noexcept;

// --- Engine connections (engine_io.cpp) ---------------------------------------------------

// Routes the engine's connections through this provider (at the first WSPStartup), and
// back to POSIX sockets (at the last WSPCleanup).
void installEngineSocketIo() noexcept;
void removeEngineSocketIo() noexcept;

// --- The provider table (entry points) ---------------------------------------------------

void fillProcTable(WSPPROC_TABLE& table) noexcept;

} // namespace ruvlsp

// The entry points, C functions as the socket layer calls them.
extern "C" {
int WSPStartup(WORD wVersionRequested, LPWSPDATA lpWSPData, LPWSAPROTOCOL_INFOW lpProtocolInfo,
               WSPUPCALLTABLE UpcallTable, LPWSPPROC_TABLE lpProcTable) noexcept;
}

namespace ruvlsp {

SOCKET WSPAccept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC lpfnCondition,
                 DWORD_PTR dwCallbackData, int* lpErrno) noexcept;
int WSPAddressToString(sockaddr* lpsaAddress, DWORD dwAddressLength,
                       LPWSAPROTOCOL_INFOW lpProtocolInfo, WCHAR* lpszAddressString,
                       DWORD* lpdwAddressStringLength, int* lpErrno) noexcept;
int WSPAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, LONG lEvent, int* lpErrno) noexcept;
int WSPBind(SOCKET s, const sockaddr* name, int namelen, int* lpErrno) noexcept;
int WSPCancelBlockingCall(int* lpErrno) noexcept;
int WSPCleanup(int* lpErrno) noexcept;
int WSPCloseSocket(SOCKET s, int* lpErrno) noexcept;
int WSPConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData,
               LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS, int* lpErrno) noexcept;
int WSPDuplicateSocket(SOCKET s, DWORD dwProcessId, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                       int* lpErrno) noexcept;
int WSPEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents,
                         int* lpErrno) noexcept;
int WSPEventSelect(SOCKET s, WSAEVENT hEventObject, LONG lNetworkEvents, int* lpErrno) noexcept;
BOOL WSPGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, DWORD* lpcbTransfer, BOOL fWait,
                            DWORD* lpdwFlags, int* lpErrno) noexcept;
int WSPGetPeerName(SOCKET s, sockaddr* name, int* namelen, int* lpErrno) noexcept;
int WSPGetSockName(SOCKET s, sockaddr* name, int* namelen, int* lpErrno) noexcept;
int WSPGetSockOpt(SOCKET s, int level, int optname, char* optval, int* optlen,
                  int* lpErrno) noexcept;
BOOL WSPGetQOSByName(SOCKET s, LPWSABUF lpQOSName, LPQOS lpQOS, int* lpErrno) noexcept;
int WSPIoctl(SOCKET s, DWORD dwIoControlCode, void* lpvInBuffer, DWORD cbInBuffer,
             void* lpvOutBuffer, DWORD cbOutBuffer, DWORD* lpcbBytesReturned,
             LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
             LPWSATHREADID lpThreadId, int* lpErrno) noexcept;
SOCKET WSPJoinLeaf(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData,
                   LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS, DWORD dwFlags,
                   int* lpErrno) noexcept;
int WSPListen(SOCKET s, int backlog, int* lpErrno) noexcept;
int WSPRecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd,
            DWORD* lpFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
            int* lpErrno) noexcept;
int WSPRecvDisconnect(SOCKET s, LPWSABUF lpInboundDisconnectData, int* lpErrno) noexcept;
int WSPRecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd,
                DWORD* lpFlags, sockaddr* lpFrom, int* lpFromlen, LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                int* lpErrno) noexcept;
int WSPSelect(int nfds, WSFDSET* readfds, WSFDSET* writefds, WSFDSET* exceptfds,
              const timeval* timeout, int* lpErrno) noexcept;
int WSPSend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent,
            DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
            int* lpErrno) noexcept;
int WSPSendDisconnect(SOCKET s, LPWSABUF lpOutboundDisconnectData, int* lpErrno) noexcept;
int WSPSendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent,
              DWORD dwFlags, const sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
              int* lpErrno) noexcept;
int WSPSetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen,
                  int* lpErrno) noexcept;
int WSPShutdown(SOCKET s, int how, int* lpErrno) noexcept;
SOCKET WSPSocket(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g,
                 DWORD dwFlags, int* lpErrno) noexcept;
int WSPStringToAddress(WCHAR* AddressString, int AddressFamily, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                       sockaddr* lpAddress, int* lpAddressLength, int* lpErrno) noexcept;

// The extension-function wrappers handed out by WSPIoctl.
BOOL ExtTransmitFile(SOCKET hSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite,
                     DWORD nNumberOfBytesPerSend, LPWSAOVERLAPPED lpOverlapped,
                     LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers, DWORD dwFlags) noexcept;
BOOL ExtAcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, void* lpOutputBuffer,
                 DWORD dwReceiveDataLength, DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                 DWORD* lpdwBytesReceived, LPWSAOVERLAPPED lpOverlapped) noexcept;
BOOL ExtConnectEx(SOCKET s, const sockaddr* name, int namelen, void* lpSendBuffer,
                  DWORD dwSendDataLength, DWORD* lpdwBytesSent,
                  LPWSAOVERLAPPED lpOverlapped) noexcept;
BOOL ExtDisconnectEx(SOCKET s, LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags,
                     DWORD dwReserved) noexcept;
BOOL ExtTransmitPackets(SOCKET hSocket, LPTRANSMIT_PACKETS_ELEMENT lpPacketArray,
                        DWORD nElementCount, DWORD nSendSize, LPWSAOVERLAPPED lpOverlapped,
                        DWORD dwFlags) noexcept;
int ExtWSARecvMsg(SOCKET s, LPWSAMSG lpMsg, DWORD* lpdwNumberOfBytesRecvd,
                  LPWSAOVERLAPPED lpOverlapped,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) noexcept;

} // namespace ruvlsp
