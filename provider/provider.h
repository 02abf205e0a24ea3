// provider - the layered provider's state: the next providers, the socket records and their locks.
//
// One PROVIDER per protocol chain that starts with this layer (catalogue order);
// one SOCK_INFO per socket an application made through the layer. The socket
// layer keeps the record's slot and generation as the context of the application's
// handle, so every entry point finds its record from the handle it is given.
//
// Locks and who they guard:
//   global lock     start-up, cleanup, the provider array, and the linked records
//                   found by their lower socket (FindSocketByProviderHandle): once a
//                   program has looked a record up that way, the last release of a
//                   record passes through it before the record is given out again.
//                   The handle-to-record lookup of every entry point takes no lock.
//   PROVIDER.lock   the next provider's extension slots (taken alone)
//   SOCK_INFO.lock  the record's mail state and its session: every hook call, the
//                   close of the socket (which may start a filtering run and wait
//                   up to 20 s for it). Never held across a blocking lower call
//                   other than the few bytes a session forwards to the server.
// Order: a record's lock before the global lock. The global lock is held only for
// short steps, never while waiting.
//
// Lifetime of a record. Records come from a pool of slabs that are never freed:
// a released record goes back to the pool's free list and is given to a later
// socket, so making and closing a socket allocates nothing. Every entry point holds
// a reference from FindAndLockSocketContext to UnlockSocketContext. WSPCloseSocket
// closes the lower socket and the application's handle at once (no new lookup can
// find the record), marks it closing and drops its own reference; whichever
// reference is the last releases the record with its session. A close while
// another thread is still inside a call on the socket therefore never releases the
// record under it. Each time the pool gives a record out its generation is raised,
// and the application's handle carries the record's slot and generation: a lookup
// that read the handle just before it was closed counts on the record and then sees
// it closing or in a later life; it gives the count back and fails. Such a late
// count lands on memory that is still a record, and it can release only a record
// whose own life is closing (the release is claimed against the whole life word).
//
// Per call on a connection without a mail session (hooked false) no lock is taken:
// the record's lock guards the session and is taken only once one was given. A
// connect that gives no session to a record that never had one takes no lock either.
#pragma once

#include "engine/session/session.h"
#include "platform/winsock/kernel.h"
#include "platform/winsock/provider_loader.h"
#include "platform/winsock/spi.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace engine {
struct EngineSocketIo;
}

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
    bool started = false; // the next provider's WSPStartup succeeded
    std::mutex lock;      // guards the extension slots
};

// The marks of a record's life word (SOCK_INFO::life); the generation is its upper half.
inline constexpr uint64_t kLifeClosing = 1;   // closed; released by the last reference
inline constexpr uint64_t kLifeReleasing = 2; // the last reference claimed the release
inline constexpr int kLifeGenerationShift = 32;

struct SOCK_INFO {
    std::atomic<SOCKET> lowerSocket{
        INVALID_SOCKET}; // the next provider's socket (a close clears it)
    // The application's handle. Atomic, as window and message below: the relay reads the
    // three under the global lock while the socket's own calls change them under the
    // record's lock.
    std::atomic<SOCKET> appSocket{INVALID_SOCKET};
    // The generation of the record's present life (upper half) and its kLifeClosing and
    // kLifeReleasing marks. A record's generation only grows; the pool sets it, with the
    // marks cleared, when it gives the record out.
    std::atomic<uint64_t> life{0};
    // Entry points using the record. Never reset: a late lookup's count given back after
    // the record went to another socket still balances.
    std::atomic<int> refCount{0};
    std::atomic<uint32_t> bytesSent{0}; // counted by the calls that count them (diagnostics)
    std::atomic<uint32_t> bytesReceived{0};
    // Remote port (host order) and IPv4 address (network order) of the last connect;
    // written under the record's lock, or without it by a connect that gives no session
    // to a record that never had one.
    std::atomic<uint16_t> port{0};
    std::atomic<in_addr_t> peerAddress{0};
    engine::SENTRELCONTEXT* session = nullptr; // owned
    LPWSATHREADID threadId = nullptr;          // caller of the last intercepted send or receive
    // The engine's own socket: no hook ever runs. Set once, before the engine connects it;
    // read without the record's lock.
    std::atomic<bool> internal{false};
    bool proxyOn = false; // POP3 proxy mode
    DWORD createFlags = 0;
    int64_t dataPending = 0; // the session's pending reply bytes after the last served call
    bool asyncSelect = false;
    bool isPop3 = false;
    bool isSmtp = false;
    bool isImap = false;
    // A session was given to the record at some time (set under lock, never cleared):
    // until then no hook applies and the send and receive paths skip the record's lock.
    std::atomic<bool> hooked{false};
    std::atomic<HWND> window{nullptr};
    std::atomic<UINT> message{0};
    LONG eventMask = 0;
    // Overlapped operations issued and not yet completed (each holds a reference); guarded
    // by lock. A close while some are outstanding leaves the rest to the last completion.
    int outstandingOps = 0;
    HANDLE completionPort = nullptr; // the port the lower socket was associated with
    bool released = false;           // the deferred release ran (handle closed, unlinked)
    std::mutex lock;
    PROVIDER* provider = nullptr;
    // Linked: found by its lower socket (FindSocketByProviderHandle) and aborted by the
    // last cleanup. Set once the application's handle exists, cleared at the close.
    std::atomic<bool> linked{false};
    // The record's slot in the pool (fixed when the pool makes it).
    uint32_t index = 0;

    bool isClosing() const noexcept {
        return (life.load(std::memory_order_seq_cst) & kLifeClosing) != 0;
    }
    // Marks the present life closing; false when it was marked already.
    bool markClosing() noexcept {
        return (life.fetch_or(kLifeClosing, std::memory_order_seq_cst) & kLifeClosing) == 0;
    }
    // Claims the release of a closing life: true for exactly one caller of that life.
    bool claimRelease() noexcept {
        uint64_t now = life.load(std::memory_order_seq_cst);
        return (now & (kLifeClosing | kLifeReleasing)) == kLifeClosing &&
               life.compare_exchange_strong(now, now | kLifeReleasing, std::memory_order_seq_cst);
    }
};

// --- Process-wide state (startup.cpp) ----------------------------------------------------

// Storage for a process-wide object that is constant-initialised (declared constinit, no
// guard on the way to it) and never destroyed: sockets may still be used while the process
// ends.
template <class T> union Immortal {
    constexpr Immortal() : value() {}
    ~Immortal() {}
    T value;
};

// The global lock.
std::mutex& globalLock() noexcept;
// The upcall table the socket layer passed (the latest WSPStartup).
const WSPUPCALLTABLE& upcalls() noexcept;
// The started providers (empty before start-up or when no chain is over this layer).
std::vector<PROVIDER*>& providers() noexcept;
// This layer's own catalogue id.
DWORD ownCatalogId() noexcept;
// Every chain of this layer goes straight to the built-in base provider (set by the
// first start-up, cleared by the last cleanup).
bool onlyBaseBelow() noexcept;

// The provider whose next provider runs a call for this thread (WSPCancelBlockingCall).
// Set around every lower call: in the static TLS block (the library needs static TLS
// already), not looked up through __tls_get_addr each time, and constant-initialised, so
// that no use calls a wrapper that would initialise it.
extern constinit thread_local PROVIDER* tCurrentProvider __attribute__((tls_model("initial-exec")));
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
// A fresh record from the pool for lowerSocket, window and message inherited from inherit
// when given, linked when insert. Null when no memory is left.
SOCK_INFO* NewSocketContext(PROVIDER* provider, SOCKET lowerSocket, const SOCK_INFO* inherit,
                            bool insert) noexcept;
// Ends a record's life: its session is freed and the record goes back to the pool (it is
// unlinked and referenced by nobody but late lookups, which fail).
void DeleteSocketContext(SOCK_INFO* record) noexcept;
// Links a record (it is found by its lower socket from now on) and signals the relay.
void InsertSocketInfo(PROVIDER* provider, SOCK_INFO* record) noexcept;
void RemoveSocketInfo(PROVIDER* provider, SOCK_INFO* record) noexcept;
// The linked record whose lower socket is lowerSocket, of provider or of any; no reference
// is taken (the caller holds the global lock for as long as it uses it).
SOCK_INFO* FindSocketByProviderHandle(PROVIDER* provider, SOCKET lowerSocket) noexcept;
// The linked records of provider, for the last cleanup (the global lock is held).
std::vector<SOCK_INFO*> linkedSockets(PROVIDER* provider);
// The handle context naming a record's present life (what WPUCreateSocketHandle keeps).
DWORD_PTR socketContextOf(const SOCK_INFO& record) noexcept;
// The record a handle context names with one reference taken, or null (*lpErrno set,
// nothing taken) when that life of the record is closing or over.
SOCK_INFO* lockSocketContext(DWORD_PTR context, int* lpErrno) noexcept;
// Diagnostics for tests: records the pool made, and those free now.
struct SocketRecordStats {
    size_t made;
    size_t free;
};
SocketRecordStats socketRecordStats() noexcept;
// Fork: the pool's lock, which only the making of a record takes, is held across a fork.
void lockRecordsForFork() noexcept;
void unlockRecordsAfterFork() noexcept;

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
// the port in decimal under the HKCU key of that kind. The lists are read again after a
// registry write of this process, and after another process's within a tenth of a second.
int IsPopPort(uint16_t port) noexcept;
// The kinds at once (one reading of the lists): kPortPop, kPortImap, kPortSmtp bits.
inline constexpr int kPortPop = 1;
inline constexpr int kPortImap = 2;
inline constexpr int kPortSmtp = 4;
int classifyPort(uint16_t port) noexcept;
int IsImapPort(uint16_t port) noexcept;
int IsSmtpPort(uint16_t port) noexcept;
// How long, in nanoseconds, the lists read are trusted before the hive is looked at again
// (a tenth of a second); returns the interval before. For tests: 0 looks at every call.
int64_t setPortListsLookAgain(int64_t nanoseconds) noexcept;

// True when a proxied POP3 socket has a local reply for the application (or reads as
// closed after QUIT); the caller holds the record's lock.
bool proxyReadReady(const SOCK_INFO& record) noexcept;

// Sends the bytes the session wants at the server through the next provider, all of them
// (waits for room on a non-blocking socket). 0 or the Winsock error.
int sendToServer(SOCK_INFO& r, const std::string& bytes, LPWSATHREADID thread) noexcept;

// The event a served receive reports to a window-notified program, and the early close of
// the lower socket once QUIT was answered and every reply byte read. The caller holds the
// record's lock and has set dataPending.
LONG proxyRecvEvent(SOCK_INFO& r) noexcept;

// --- Kernel objects of the socket layer -------------------------------------------------

// The socket layer's kernel table, or null when it offers none (overlapped operations and
// window notices are then refused).
const WSKERNELTABLE* kernel() noexcept;

// --- Overlapped operations (overlapped.cpp) -----------------------------------------------

// Operation kinds.
enum OperationKind : int {
    kOpIoctl = 1,
    kOpRecv = 2,
    kOpRecvFrom = 3,
    kOpSend = 4,
    kOpSendTo = 5,
    kOpTransmitFile = 6,
    kOpAcceptEx = 7,
    kOpConnectEx = 8,
    kOpDisconnectEx = 9,
    kOpTransmitPackets = 10,
    kOpWSARecvMsg = 11,
};

// The largest address an operation holds (send-to, ConnectEx).
inline constexpr int kOperationAddressBytes = 128;
// The most buffers one overlapped receive or send may name.
inline constexpr DWORD kMaxOperationBuffers = 1024;

struct OverlappedOperation {
    WSAOVERLAPPED ProviderOverlapped{}; // first: the next provider's completion names it
    PROVIDER* Provider = nullptr;
    SOCK_INFO* SockInfo = nullptr; // referenced while the operation lives
    SOCKET CallerSocket = INVALID_SOCKET;
    SOCKET ProviderSocket = INVALID_SOCKET;
    DWORD Spare = 0;
    int Error = 0;
    struct IoctlArgs {
        DWORD code;
        void* in;
        DWORD inLength;
        void* out;
        DWORD outLength;
        DWORD bytesReturned;
    };
    struct IoArgs { // receive, receive-from, send, send-to
        LPWSABUF buffers;
        DWORD count;
        DWORD bytes;
        DWORD flags;
        sockaddr* from; // receive-from
        int* fromLength;
        unsigned char to[kOperationAddressBytes]; // send-to
        int toLength;
    };
    struct TransmitFileArgs {
        HANDLE file;
        DWORD bytesToWrite;
        DWORD bytesPerSend;
        LPTRANSMIT_FILE_BUFFERS buffers;
        DWORD flags;
    };
    struct AcceptExArgs {
        SOCKET acceptSocket;
        SOCKET acceptLower;
        void* output;
        DWORD receiveLength;
        DWORD localLength;
        DWORD remoteLength;
        DWORD bytes;
    };
    struct ConnectExArgs {
        unsigned char name[kOperationAddressBytes];
        int nameLength;
        void* sendBuffer;
        DWORD sendLength;
        DWORD bytes;
    };
    struct DisconnectExArgs {
        DWORD flags;
        DWORD reserved;
    };
    struct TransmitPacketsArgs {
        LPTRANSMIT_PACKETS_ELEMENT packets;
        DWORD count;
        DWORD sendSize;
        DWORD flags;
    };
    struct RecvMsgArgs {
        LPWSAMSG msg;
        DWORD bytes;
    };
    union {
        IoctlArgs ioctl;
        IoArgs io;
        TransmitFileArgs transmitFile;
        AcceptExArgs acceptEx;
        ConnectExArgs connectEx;
        DisconnectExArgs disconnectEx;
        TransmitPacketsArgs transmitPackets;
        RecvMsgArgs recvMsg;
    };
    int Operation = 0;
    WSATHREADID CallerThreadId{}; // a released record carries 0x0BADBEEF in its first word
    LPWSAOVERLAPPED lpCallerOverlapped = nullptr;
    LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCallerCompletionRoutine = nullptr;
    OverlappedOperation* next = nullptr;
    // The caller's buffer array, copied (the caller may reuse it once the call returned).
    WSABUF inlineBuffers[4]{};
    WSABUF* heapBuffers = nullptr;
    bool served = false; // answered by the mail session, never issued
};

// An operation record counted on the record (one reference and one outstanding operation
// taken), or null (no memory).
OverlappedOperation* GetOverlappedStructure(SOCK_INFO* record) noexcept;
// Gives an unissued record back and takes its count and reference back.
void ReturnUnusedOperation(OverlappedOperation* op) noexcept;
// Copies a buffer array into the operation. False when it is too long or no memory is left.
[[nodiscard]] bool CopyBuffers(OverlappedOperation* op, const WSABUF* buffers,
                               DWORD count) noexcept;
void CopyOverlappedOffsets(OverlappedOperation* op, const WSAOVERLAPPED* caller) noexcept;
// Resets the caller's event when one is set; false when that fails.
[[nodiscard]] bool ResetCallerEvent(const WSAOVERLAPPED* caller) noexcept;
// An operation record for an overlapped call of an entry point: counted on the record, the
// caller's event reset (when no completion routine is given), offsets and thread copied.
// Null with *lpErrno set (WSAEOPNOTSUPP without kernel objects).
OverlappedOperation* prepareOperation(SOCK_INFO& r, SOCKET app, LPWSAOVERLAPPED overlapped,
                                      LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
                                      LPWSATHREADID thread, const char* noRecord,
                                      int* lpErrno) noexcept;
// The same for a receive or send: the buffer array copied in (too long: WSAEINVAL; no
// memory: WSAEFAULT) and the kind set.
OverlappedOperation* prepareBufferOperation(SOCK_INFO& r, SOCKET app, LPWSAOVERLAPPED overlapped,
                                            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
                                            LPWSATHREADID thread, const WSABUF* buffers,
                                            DWORD count, int kind, const char* noRecord,
                                            int* lpErrno) noexcept;
// Queues a filled operation as an entry point reports it: 0, or SOCKET_ERROR with the code
// (normally WSA_IO_PENDING) in *lpErrno.
int queueOperation(OverlappedOperation* op, SOCK_INFO& r, int* lpErrno) noexcept;
// Issues an operation; 0 (done at once, completion delivered), WSA_IO_PENDING, or the error
// (the operation is then released and the caller's structure holds the error).
int QueueOverlappedOperation(OverlappedOperation* op, SOCK_INFO* record) noexcept;
// The completion step: the caller's structure gets error, bytes and flags, the caller is
// told (event, port or routine), the deferred release runs and the record is released.
// error WSA_IO_PENDING asks the next provider for the result.
void IntermediateCompletionRoutine(DWORD error, DWORD bytes, OverlappedOperation* op,
                                   DWORD flags) noexcept;
// Stops the workers (joins them) and closes the port; the pool is kept for reuse.
void ShutdownOverlappedManager() noexcept;

// Diagnostics for tests: records made, records free, workers running.
struct OverlappedPoolStats {
    size_t made;
    size_t free;
    size_t workers;
};
OverlappedPoolStats overlappedPoolStats() noexcept;

// --- Extension functions (extensions.cpp) ---------------------------------------------------

// The next provider's extension function for a GUID, loaded into its slot on first use.
// 0, or SOCKET_ERROR with *lpErrno set.
int LoadExtensionFunction(void** slot, const GUID& id, PROVIDER* p, SOCKET lower,
                          LPWSATHREADID thread, int* lpErrno) noexcept;
// The wrapper handed out for a GUID and the slot of the next provider's function; null for
// a GUID without a wrapper.
void* extensionWrapper(const GUID& id, Extension* slot) noexcept;

// --- Relay and proxy windows (windows.cpp) -------------------------------------------------

inline constexpr UINT WM_ASYNC_RELAY = WM_USER + 1;
inline constexpr UINT WM_PROXY_NOTICE = WM_USER + 2;

// A notice made up for a proxied connection, posted to the proxy window.
struct ProxyNotice {
    HWND window;
    UINT message;
    SOCKET socket;
    LONG event;
};

// The relay and proxy windows, each made with its thread on first use (none without kernel
// objects or when they cannot be made).
HWND GetWorkerWindow() noexcept;
HWND ProxyGetWorkerWindow() noexcept;
// Ends a window's thread (WM_CLOSE, then joins it). Never with the global lock held.
int DestroyWorkerWindow() noexcept;
int DestroyProxyWindow() noexcept;
// Signals the relay that a record was linked.
void signalSocketInserted() noexcept;
// Posts a made-up notice for a window-notified socket (asyncSelect set) through the proxy
// window; when consultMask, only for an event the program asked for. failText is traced
// when the post fails. The caller holds the record's lock.
void postProxyNotice(SOCK_INFO& r, LONG event, bool consultMask, const char* failText) noexcept;

// How the relay waits for a late-linked record, and the proxy window's spacing between
// notices, are the timings' relayWait and proxySpacing (engine/outward.h); tests set them.

// --- Engine connections (engine_io.cpp) ---------------------------------------------------

// Routes the engine's connections through this provider (at the first WSPStartup), and
// back to POSIX sockets (at the last WSPCleanup).
void installEngineSocketIo() noexcept;
void removeEngineSocketIo() noexcept;
// The provider's transport (what installEngineSocketIo installs).
const engine::EngineSocketIo& providerSocketIo() noexcept;

// --- The filtering run (run_loader.cpp) ---------------------------------------------------

// Installs the door of this process (engine/outward.h) whose filtering runs are RuvProc or
// a thread of libRuvRun.so, loaded on first need from beside this library.
void installRunLauncher();

// --- The provider table (entry points) ---------------------------------------------------

void fillProcTable(WSPPROC_TABLE& table) noexcept;

} // namespace ruvlsp

// The entry points, C functions as the socket layer calls them.
extern "C" {
int WSPStartup(WORD wVersionRequested, LPWSPDATA lpWSPData, LPWSAPROTOCOL_INFOW lpProtocolInfo,
               WSPUPCALLTABLE UpcallTable, LPWSPPROC_TABLE lpProcTable) noexcept;
// Whether a connect to name needs this layer (see spi.h): only one to a mail port does,
// and only this layer can say so, when nothing but the base provider lies below it.
int WSPAdoptionWanted(const sockaddr* name, int namelen) noexcept;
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
