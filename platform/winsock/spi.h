// spi - the service-provider interface of the socket layer: types, codes, tables.
//
// Our own declarations of what a socket provider and the socket layer hand each
// other: the provider table that WSPStartup fills, the upcall table the layer
// passes in, protocol records and chains, buffers, overlapped records, error
// codes, FD_* notice bits, ioctl codes and extension-function identifiers.
//
// Conventions on this system:
//   - SOCKET is pointer-sized. A provider's SOCKET is a handle of its own, never
//     assumed to be a file descriptor (the base provider's are not).
//   - Wide text is char16_t, so protocol records keep their sizes:
//     WSAPROTOCOL_INFOW is 628 bytes, its ANSI form 372, GUID 16.
//   - Every function is a plain C function (no stdcall) and never throws.
//   - What is POSIX's on this system keeps the host's values: address families
//     (AF_INET6 is 10 here), socket types, protocols, option levels
//     (SOL_SOCKET), POSIX socket options, message flags (MSG_PEEK, MSG_WAITALL,
//     MSG_NOSIGNAL ...), shutdown directions, sockaddr and timeval. Only what
//     exists in Winsock alone keeps the Winsock number: error codes (WSAE*),
//     FD_* bits, the Winsock-only socket options (SO_PROTOCOL_INFOW ...), and the
//     ioctl codes, which are named WSA_FIONBIO, WSA_FIONREAD here because the
//     host's <sys/ioctl.h> owns FIONBIO and FIONREAD.
//   - The select set is WSFDSET (the host owns fd_set): a count and at most
//     WS_FD_SETSIZE (1024) handles.
//   - Additions of this system, beside the Winsock ones:
//       WSA_FLAG_ADOPT_DESCRIPTOR  WSPSocket flag: wrap an existing descriptor
//                                  (see base_provider.h)
//       WSA_FLAG_ADOPT_FAMILY_KNOWN  with it: the descriptor is a socket of af and type
//       SIO_REPLACE_DESCRIPTOR     WSPIoctl code: an adopted socket moves to
//                                  another descriptor of the same socket
//       SIO_PASS_THROUGH_ROUTE     WSPIoctl code: where a layer that has nothing
//                                  to do with a socket's data lets it go
//       PFL_PASS_THROUGH           catalogue flag: never layered (see catalog.h)
//       WSPAdoptionWanted          an optional second export of a layered provider:
//                                  whether a connect needs the chain at all
//       WSPUPCALLTABLE.lpWPUCompleteOverlappedRequest: the completion upcall
//                                  travels in the table instead of being
//                                  imported from the socket front by name.
//       WSPUPCALLTABLE.lpKernel    the kernel objects the provider shares with
//                                  the socket layer (kernel.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/time.h>

// --- Basic types -------------------------------------------------------------

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int BOOL;
typedef int INT;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef char16_t WCHAR;
typedef void* HANDLE;
typedef HANDLE WSAEVENT;
typedef struct HWND__* HWND; // a window of the window stand-in (opaque here)
typedef unsigned int GROUP;
typedef uintptr_t SOCKET;

static_assert(sizeof(SOCKET) == sizeof(void*), "SOCKET is pointer-sized");

inline constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
inline constexpr int SOCKET_ERROR = -1;

constexpr WORD MAKEWORD(BYTE low, BYTE high) {
    return static_cast<WORD>(low | (static_cast<WORD>(high) << 8));
}
constexpr BYTE LOBYTE(WORD w) {
    return static_cast<BYTE>(w & 0xFF);
}
constexpr BYTE HIBYTE(WORD w) {
    return static_cast<BYTE>(w >> 8);
}

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16);

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

// --- Error codes (Winsock numbers) --------------------------------------------

inline constexpr int WSA_INVALID_HANDLE = 6;
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSA_INVALID_PARAMETER = 87;
inline constexpr int WSA_OPERATION_ABORTED = 995;
inline constexpr int WSA_IO_INCOMPLETE = 996;
inline constexpr int WSA_IO_PENDING = 997;

inline constexpr int WSABASEERR = 10000;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAEDISCON = 10101;
inline constexpr int WSAENOMORE = 10102;
inline constexpr int WSAECANCELLED = 10103;
inline constexpr int WSAEINVALIDPROCTABLE = 10104;
inline constexpr int WSAEINVALIDPROVIDER = 10105;
inline constexpr int WSAEPROVIDERFAILEDINIT = 10106;
inline constexpr int WSASYSCALLFAILURE = 10107;
inline constexpr int WSASERVICE_NOT_FOUND = 10108;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSA_E_NO_MORE = 10110;
inline constexpr int WSA_E_CANCELLED = 10111;
inline constexpr int WSAEREFUSED = 10112;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// The status an overlapped record carries in Internal while its operation runs.
inline constexpr ULONG_PTR WSS_OPERATION_IN_PROGRESS = 259;

// --- FD_* notice bits ---------------------------------------------------------

inline constexpr LONG FD_READ = 0x01;
inline constexpr LONG FD_WRITE = 0x02;
inline constexpr LONG FD_OOB = 0x04;
inline constexpr LONG FD_ACCEPT = 0x08;
inline constexpr LONG FD_CONNECT = 0x10;
inline constexpr LONG FD_CLOSE = 0x20;
inline constexpr LONG FD_QOS = 0x40;
inline constexpr LONG FD_GROUP_QOS = 0x80;
inline constexpr LONG FD_ROUTING_INTERFACE_CHANGE = 0x100;
inline constexpr LONG FD_ADDRESS_LIST_CHANGE = 0x200;
inline constexpr int FD_MAX_EVENTS = 10;
inline constexpr LONG FD_ALL_EVENTS = (1 << FD_MAX_EVENTS) - 1;

inline constexpr int FD_READ_BIT = 0;
inline constexpr int FD_WRITE_BIT = 1;
inline constexpr int FD_OOB_BIT = 2;
inline constexpr int FD_ACCEPT_BIT = 3;
inline constexpr int FD_CONNECT_BIT = 4;
inline constexpr int FD_CLOSE_BIT = 5;

// The event word of a window notice: the event in the low 16 bits, the error
// in the high 16 bits.
constexpr LPARAM WSAMAKESELECTREPLY(WORD event, WORD error) {
    return static_cast<LPARAM>(static_cast<DWORD>(event) | (static_cast<DWORD>(error) << 16));
}
constexpr WORD WSAGETSELECTEVENT(LPARAM l) {
    return static_cast<WORD>(l & 0xFFFF);
}
constexpr WORD WSAGETSELECTERROR(LPARAM l) {
    return static_cast<WORD>((l >> 16) & 0xFFFF);
}

struct WSANETWORKEVENTS {
    LONG lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
};
typedef WSANETWORKEVENTS* LPWSANETWORKEVENTS;

// --- ioctl codes, socket options, flags ----------------------------------------

inline constexpr DWORD WSA_FIONBIO = 0x8004667E;  // in: 4-byte value, non-zero = non-blocking
inline constexpr DWORD WSA_FIONREAD = 0x4004667F; // out: 4-byte count of bytes readable
inline constexpr DWORD WSA_SIOCATMARK = 0x40047307;
inline constexpr DWORD SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006;
inline constexpr DWORD SIO_QUERY_PNP_HANDLE = 0x48000018;
// Ours (a vendor code): the handle's socket lives on from now on in the
// descriptor given (in: a 4-byte descriptor of the same open socket, e.g. a dup
// of the current one). The current descriptor is left open for the caller. The
// socket front uses it when a program closes the descriptor a socket was
// adopted from while a dup of it stays open. Layered providers pass it down
// like any other code they do not know.
inline constexpr DWORD SIO_REPLACE_DESCRIPTOR = 0x98007F01;

// Winsock-only options at level SOL_SOCKET (the host's SOL_SOCKET). They do not
// collide with any host option number.
inline constexpr int SO_PROTOCOL_INFOA = 0x2004;
inline constexpr int SO_PROTOCOL_INFOW = 0x2005;
inline constexpr int SO_UPDATE_ACCEPT_CONTEXT = 0x700B;
inline constexpr int SO_CONNECT_TIME = 0x700C;
inline constexpr int SO_UPDATE_CONNECT_CONTEXT = 0x7010;

inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// WSPSocket flags.
inline constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;
inline constexpr DWORD WSA_FLAG_MULTIPOINT_C_ROOT = 0x02;
inline constexpr DWORD WSA_FLAG_MULTIPOINT_C_LEAF = 0x04;
inline constexpr DWORD WSA_FLAG_MULTIPOINT_D_ROOT = 0x08;
inline constexpr DWORD WSA_FLAG_MULTIPOINT_D_LEAF = 0x10;
inline constexpr DWORD WSA_FLAG_NO_HANDLE_INHERIT = 0x80;
// Ours: the socket wraps the descriptor given in lpProtocolInfo->dwProviderReserved
// instead of making a new one (the socket front adopts a program's socket this
// way). Layered providers pass both the flag and dwProviderReserved down.
inline constexpr DWORD WSA_FLAG_ADOPT_DESCRIPTOR = 0x10000000;
// Ours, with WSA_FLAG_ADOPT_DESCRIPTOR: the caller made the descriptor as a socket of the
// address family af and the type type itself (the socket front's record of its socket()
// calls), so the provider that wraps it need not ask the kernel what it is.
inline constexpr DWORD WSA_FLAG_ADOPT_FAMILY_KNOWN = 0x20000000;

inline constexpr int FROM_PROTOCOL_INFO = -1;

// Conditional-accept answers.
inline constexpr int CF_ACCEPT = 0;
inline constexpr int CF_REJECT = 1;
inline constexpr int CF_DEFER = 2;

// --- Protocol records ----------------------------------------------------------

inline constexpr int MAX_PROTOCOL_CHAIN = 7;
inline constexpr int LAYERED_PROTOCOL = 0; // ChainLen of a layer's own entry
inline constexpr int BASE_PROTOCOL = 1;    // ChainLen of a base provider's entry
inline constexpr int WSAPROTOCOL_LEN = 255;

struct WSAPROTOCOLCHAIN {
    int ChainLen;                           // 0 layer, 1 base, 2..7 a chain
    DWORD ChainEntries[MAX_PROTOCOL_CHAIN]; // catalogue ids, top first
};

struct WSAPROTOCOL_INFOW {
    DWORD dwServiceFlags1;
    DWORD dwServiceFlags2;
    DWORD dwServiceFlags3;
    DWORD dwServiceFlags4;
    DWORD dwProviderFlags;
    GUID ProviderId;
    DWORD dwCatalogEntryId;
    WSAPROTOCOLCHAIN ProtocolChain;
    int iVersion;
    int iAddressFamily;
    int iMaxSockAddr;
    int iMinSockAddr;
    int iSocketType;
    int iProtocol;
    int iProtocolMaxOffset;
    int iNetworkByteOrder;
    int iSecurityScheme;
    DWORD dwMessageSize;
    DWORD dwProviderReserved;
    WCHAR szProtocol[WSAPROTOCOL_LEN + 1];
};
typedef WSAPROTOCOL_INFOW* LPWSAPROTOCOL_INFOW;

// The ANSI form: the first 116 bytes as above, then the name in 8-bit text.
struct WSAPROTOCOL_INFOA {
    DWORD dwServiceFlags1;
    DWORD dwServiceFlags2;
    DWORD dwServiceFlags3;
    DWORD dwServiceFlags4;
    DWORD dwProviderFlags;
    GUID ProviderId;
    DWORD dwCatalogEntryId;
    WSAPROTOCOLCHAIN ProtocolChain;
    int iVersion;
    int iAddressFamily;
    int iMaxSockAddr;
    int iMinSockAddr;
    int iSocketType;
    int iProtocol;
    int iProtocolMaxOffset;
    int iNetworkByteOrder;
    int iSecurityScheme;
    DWORD dwMessageSize;
    DWORD dwProviderReserved;
    char szProtocol[WSAPROTOCOL_LEN + 1];
};

static_assert(sizeof(WSAPROTOCOLCHAIN) == 32);
static_assert(sizeof(WSAPROTOCOL_INFOW) == 628);
static_assert(offsetof(WSAPROTOCOL_INFOW, szProtocol) == 116);
static_assert(sizeof(WSAPROTOCOL_INFOA) == 372);

// Service flags (dwServiceFlags1).
inline constexpr DWORD XP1_CONNECTIONLESS = 0x00000001;
inline constexpr DWORD XP1_GUARANTEED_DELIVERY = 0x00000002;
inline constexpr DWORD XP1_GUARANTEED_ORDER = 0x00000004;
inline constexpr DWORD XP1_MESSAGE_ORIENTED = 0x00000008;
inline constexpr DWORD XP1_PSEUDO_STREAM = 0x00000010;
inline constexpr DWORD XP1_GRACEFUL_CLOSE = 0x00000020;
inline constexpr DWORD XP1_EXPEDITED_DATA = 0x00000040;
inline constexpr DWORD XP1_CONNECT_DATA = 0x00000080;
inline constexpr DWORD XP1_DISCONNECT_DATA = 0x00000100;
inline constexpr DWORD XP1_SUPPORT_BROADCAST = 0x00000200;
inline constexpr DWORD XP1_SUPPORT_MULTIPOINT = 0x00000400;
inline constexpr DWORD XP1_MULTIPOINT_CONTROL_PLANE = 0x00000800;
inline constexpr DWORD XP1_MULTIPOINT_DATA_PLANE = 0x00001000;
inline constexpr DWORD XP1_QOS_SUPPORTED = 0x00002000;
inline constexpr DWORD XP1_INTERRUPT = 0x00004000;
inline constexpr DWORD XP1_UNI_SEND = 0x00008000;
inline constexpr DWORD XP1_UNI_RECV = 0x00010000;
inline constexpr DWORD XP1_IFS_HANDLES = 0x00020000;
inline constexpr DWORD XP1_PARTIAL_MESSAGE = 0x00040000;

// Provider flags (dwProviderFlags).
inline constexpr DWORD PFL_MULTIPLE_PROTO_ENTRIES = 0x00000001;
inline constexpr DWORD PFL_RECOMMENDED_PROTO_ENTRY = 0x00000002;
inline constexpr DWORD PFL_HIDDEN = 0x00000004;
inline constexpr DWORD PFL_MATCHES_PROTOCOL_ZERO = 0x00000008;
// Ours: sockets of this entry are never layered; the socket front leaves them
// as plain descriptors (IPv6 on this system).
inline constexpr DWORD PFL_PASS_THROUGH = 0x00010000;

inline constexpr int BIGENDIAN = 0x0000;
inline constexpr int LITTLEENDIAN = 0x0001;
inline constexpr int SECURITY_PROTOCOL_NONE = 0x0000;

// --- Buffers, overlapped records, threads, QoS -----------------------------------

struct WSABUF {
    ULONG len;
    char* buf;
};
typedef WSABUF* LPWSABUF;

struct WSAOVERLAPPED {
    ULONG_PTR Internal;     // status; WSS_OPERATION_IN_PROGRESS while running
    ULONG_PTR InternalHigh; // bytes transferred
    DWORD Offset;
    DWORD OffsetHigh;
    WSAEVENT hEvent;
};
typedef WSAOVERLAPPED* LPWSAOVERLAPPED;

typedef void (*LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwError, DWORD cbTransferred,
                                                   LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags);

struct WSATHREADID {
    HANDLE ThreadHandle;
    DWORD_PTR Reserved;
};
typedef WSATHREADID* LPWSATHREADID;

struct FLOWSPEC {
    ULONG TokenRate;
    ULONG TokenBucketSize;
    ULONG PeakBandwidth;
    ULONG Latency;
    ULONG DelayVariation;
    ULONG ServiceType;
    ULONG MaxSduSize;
    ULONG MinimumPolicedSize;
};

struct QOS {
    FLOWSPEC SendingFlowspec;
    FLOWSPEC ReceivingFlowspec;
    WSABUF ProviderSpecific;
};
typedef QOS* LPQOS;

// The select set of the provider interface.
inline constexpr UINT WS_FD_SETSIZE = 1024;
struct WSFDSET {
    UINT fd_count;
    SOCKET fd_array[WS_FD_SETSIZE];
};

inline void wsFdZero(WSFDSET* set) {
    set->fd_count = 0;
}
inline bool wsFdIsSet(SOCKET s, const WSFDSET* set) {
    for (UINT i = 0; set && i < set->fd_count && i < WS_FD_SETSIZE; ++i)
        if (set->fd_array[i] == s)
            return true;
    return false;
}
// Adds s once; false when the set is full.
inline bool wsFdSet(SOCKET s, WSFDSET* set) {
    if (wsFdIsSet(s, set))
        return true;
    if (set->fd_count >= WS_FD_SETSIZE)
        return false;
    set->fd_array[set->fd_count++] = s;
    return true;
}
inline void wsFdClear(SOCKET s, WSFDSET* set) {
    for (UINT i = 0; i < set->fd_count && i < WS_FD_SETSIZE; ++i) {
        if (set->fd_array[i] == s) {
            for (UINT j = i + 1; j < set->fd_count; ++j)
                set->fd_array[j - 1] = set->fd_array[j];
            --set->fd_count;
            return;
        }
    }
}

typedef int (*LPCONDITIONPROC)(LPWSABUF lpCallerId, LPWSABUF lpCallerData, LPQOS lpSQOS,
                               LPQOS lpGQOS, LPWSABUF lpCalleeId, LPWSABUF lpCalleeData, GROUP* g,
                               DWORD_PTR dwCallbackData);

// --- Extension functions -------------------------------------------------------

struct TRANSMIT_FILE_BUFFERS {
    void* Head;
    DWORD HeadLength;
    void* Tail;
    DWORD TailLength;
};
typedef TRANSMIT_FILE_BUFFERS* LPTRANSMIT_FILE_BUFFERS;

// One element of a TransmitPackets array: memory (pBuffer) or a file range.
struct TRANSMIT_PACKETS_ELEMENT {
    ULONG dwElFlags;
    ULONG cLength;
    int64_t nFileOffset;
    HANDLE hFile;
    void* pBuffer;
};
typedef TRANSMIT_PACKETS_ELEMENT* LPTRANSMIT_PACKETS_ELEMENT;

// TRANSMIT_PACKETS_ELEMENT.dwElFlags: exactly one of memory and file.
inline constexpr ULONG TP_ELEMENT_MEMORY = 0x01;
inline constexpr ULONG TP_ELEMENT_FILE = 0x02;
inline constexpr ULONG TP_ELEMENT_EOP = 0x04;

// TransmitFile, TransmitPackets and DisconnectEx flags.
inline constexpr DWORD TF_DISCONNECT = 0x01;
inline constexpr DWORD TF_REUSE_SOCKET = 0x02;

struct WSAMSG {
    sockaddr* name;
    INT namelen;
    LPWSABUF lpBuffers;
    ULONG dwBufferCount;
    WSABUF Control;
    ULONG dwFlags;
};
typedef WSAMSG* LPWSAMSG;

extern "C" {

typedef BOOL (*LPFN_TRANSMITFILE)(SOCKET hSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite,
                                  DWORD nNumberOfBytesPerSend, LPWSAOVERLAPPED lpOverlapped,
                                  LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers,
                                  DWORD dwFlags) noexcept;
typedef BOOL (*LPFN_ACCEPTEX)(SOCKET sListenSocket, SOCKET sAcceptSocket, void* lpOutputBuffer,
                              DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
                              DWORD dwRemoteAddressLength, DWORD* lpdwBytesReceived,
                              LPWSAOVERLAPPED lpOverlapped) noexcept;
typedef void (*LPFN_GETACCEPTEXSOCKADDRS)(void* lpOutputBuffer, DWORD dwReceiveDataLength,
                                          DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                                          sockaddr** LocalSockaddr, int* LocalSockaddrLength,
                                          sockaddr** RemoteSockaddr,
                                          int* RemoteSockaddrLength) noexcept;
typedef BOOL (*LPFN_TRANSMITPACKETS)(SOCKET hSocket, LPTRANSMIT_PACKETS_ELEMENT lpPacketArray,
                                     DWORD nElementCount, DWORD nSendSize,
                                     LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags) noexcept;
typedef BOOL (*LPFN_CONNECTEX)(SOCKET s, const sockaddr* name, int namelen, void* lpSendBuffer,
                               DWORD dwSendDataLength, DWORD* lpdwBytesSent,
                               LPWSAOVERLAPPED lpOverlapped) noexcept;
typedef BOOL (*LPFN_DISCONNECTEX)(SOCKET s, LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags,
                                  DWORD dwReserved) noexcept;
typedef int (*LPFN_WSARECVMSG)(SOCKET s, LPWSAMSG lpMsg, DWORD* lpdwNumberOfBytesRecvd,
                               LPWSAOVERLAPPED lpOverlapped,
                               LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) noexcept;

} // extern "C"

// The identifiers an application passes (16 bytes of input) with
// SIO_GET_EXTENSION_FUNCTION_POINTER to get each extension function.
inline constexpr GUID WSAID_TRANSMITFILE = {
    0xb5367df0, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};
inline constexpr GUID WSAID_ACCEPTEX = {
    0xb5367df1, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};
inline constexpr GUID WSAID_GETACCEPTEXSOCKADDRS = {
    0xb5367df2, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};
inline constexpr GUID WSAID_TRANSMITPACKETS = {
    0xd9689da0, 0x1f90, 0x11d3, {0x99, 0x71, 0x00, 0xc0, 0x4f, 0x68, 0xc8, 0x76}};
inline constexpr GUID WSAID_CONNECTEX = {
    0x25a207b9, 0xddf3, 0x4660, {0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e}};
inline constexpr GUID WSAID_DISCONNECTEX = {
    0x7fda2e11, 0x8630, 0x436f, {0xa0, 0x31, 0xf5, 0x36, 0xa6, 0xee, 0xc1, 0x57}};
inline constexpr GUID WSAID_WSARECVMSG = {
    0xf689d7c8, 0x6f1f, 0x436b, {0x8a, 0x53, 0xe5, 0x4f, 0xe3, 0x51, 0xc3, 0x22}};

// --- Provider start-up data ----------------------------------------------------

inline constexpr int WSPDESCRIPTION_LEN = 255;

struct WSPDATA {
    WORD wVersion;
    WORD wHighVersion;
    WCHAR szDescription[WSPDESCRIPTION_LEN + 1];
};
typedef WSPDATA* LPWSPDATA;

extern "C" {

// --- The provider table: 30 functions in the interface's order -----------------

typedef SOCKET (*LPWSPACCEPT)(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC lpfnCondition,
                              DWORD_PTR dwCallbackData, int* lpErrno) noexcept;
typedef int (*LPWSPADDRESSTOSTRING)(sockaddr* lpsaAddress, DWORD dwAddressLength,
                                    LPWSAPROTOCOL_INFOW lpProtocolInfo, WCHAR* lpszAddressString,
                                    DWORD* lpdwAddressStringLength, int* lpErrno) noexcept;
typedef int (*LPWSPASYNCSELECT)(SOCKET s, HWND hWnd, UINT wMsg, LONG lEvent, int* lpErrno) noexcept;
typedef int (*LPWSPBIND)(SOCKET s, const sockaddr* name, int namelen, int* lpErrno) noexcept;
typedef int (*LPWSPCANCELBLOCKINGCALL)(int* lpErrno) noexcept;
typedef int (*LPWSPCLEANUP)(int* lpErrno) noexcept;
typedef int (*LPWSPCLOSESOCKET)(SOCKET s, int* lpErrno) noexcept;
typedef int (*LPWSPCONNECT)(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData,
                            LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS,
                            int* lpErrno) noexcept;
typedef int (*LPWSPDUPLICATESOCKET)(SOCKET s, DWORD dwProcessId, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                                    int* lpErrno) noexcept;
typedef int (*LPWSPENUMNETWORKEVENTS)(SOCKET s, WSAEVENT hEventObject,
                                      LPWSANETWORKEVENTS lpNetworkEvents, int* lpErrno) noexcept;
typedef int (*LPWSPEVENTSELECT)(SOCKET s, WSAEVENT hEventObject, LONG lNetworkEvents,
                                int* lpErrno) noexcept;
typedef BOOL (*LPWSPGETOVERLAPPEDRESULT)(SOCKET s, LPWSAOVERLAPPED lpOverlapped,
                                         DWORD* lpcbTransfer, BOOL fWait, DWORD* lpdwFlags,
                                         int* lpErrno) noexcept;
typedef int (*LPWSPGETPEERNAME)(SOCKET s, sockaddr* name, int* namelen, int* lpErrno) noexcept;
typedef int (*LPWSPGETSOCKNAME)(SOCKET s, sockaddr* name, int* namelen, int* lpErrno) noexcept;
typedef int (*LPWSPGETSOCKOPT)(SOCKET s, int level, int optname, char* optval, int* optlen,
                               int* lpErrno) noexcept;
typedef BOOL (*LPWSPGETQOSBYNAME)(SOCKET s, LPWSABUF lpQOSName, LPQOS lpQOS, int* lpErrno) noexcept;
typedef int (*LPWSPIOCTL)(SOCKET s, DWORD dwIoControlCode, void* lpvInBuffer, DWORD cbInBuffer,
                          void* lpvOutBuffer, DWORD cbOutBuffer, DWORD* lpcbBytesReturned,
                          LPWSAOVERLAPPED lpOverlapped,
                          LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                          LPWSATHREADID lpThreadId, int* lpErrno) noexcept;
typedef SOCKET (*LPWSPJOINLEAF)(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData,
                                LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS, DWORD dwFlags,
                                int* lpErrno) noexcept;
typedef int (*LPWSPLISTEN)(SOCKET s, int backlog, int* lpErrno) noexcept;
typedef int (*LPWSPRECV)(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                         DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags, LPWSAOVERLAPPED lpOverlapped,
                         LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                         LPWSATHREADID lpThreadId, int* lpErrno) noexcept;
typedef int (*LPWSPRECVDISCONNECT)(SOCKET s, LPWSABUF lpInboundDisconnectData,
                                   int* lpErrno) noexcept;
typedef int (*LPWSPRECVFROM)(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                             DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags, sockaddr* lpFrom,
                             int* lpFromlen, LPWSAOVERLAPPED lpOverlapped,
                             LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                             LPWSATHREADID lpThreadId, int* lpErrno) noexcept;
typedef int (*LPWSPSELECT)(int nfds, WSFDSET* readfds, WSFDSET* writefds, WSFDSET* exceptfds,
                           const timeval* timeout, int* lpErrno) noexcept;
typedef int (*LPWSPSEND)(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                         DWORD* lpNumberOfBytesSent, DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
                         LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                         LPWSATHREADID lpThreadId, int* lpErrno) noexcept;
typedef int (*LPWSPSENDDISCONNECT)(SOCKET s, LPWSABUF lpOutboundDisconnectData,
                                   int* lpErrno) noexcept;
typedef int (*LPWSPSENDTO)(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                           DWORD* lpNumberOfBytesSent, DWORD dwFlags, const sockaddr* lpTo,
                           int iTolen, LPWSAOVERLAPPED lpOverlapped,
                           LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                           LPWSATHREADID lpThreadId, int* lpErrno) noexcept;
typedef int (*LPWSPSETSOCKOPT)(SOCKET s, int level, int optname, const char* optval, int optlen,
                               int* lpErrno) noexcept;
typedef int (*LPWSPSHUTDOWN)(SOCKET s, int how, int* lpErrno) noexcept;
typedef SOCKET (*LPWSPSOCKET)(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                              GROUP g, DWORD dwFlags, int* lpErrno) noexcept;
typedef int (*LPWSPSTRINGTOADDRESS)(WCHAR* AddressString, int AddressFamily,
                                    LPWSAPROTOCOL_INFOW lpProtocolInfo, sockaddr* lpAddress,
                                    int* lpAddressLength, int* lpErrno) noexcept;

struct WSPPROC_TABLE {
    LPWSPACCEPT lpWSPAccept;
    LPWSPADDRESSTOSTRING lpWSPAddressToString;
    LPWSPASYNCSELECT lpWSPAsyncSelect;
    LPWSPBIND lpWSPBind;
    LPWSPCANCELBLOCKINGCALL lpWSPCancelBlockingCall;
    LPWSPCLEANUP lpWSPCleanup;
    LPWSPCLOSESOCKET lpWSPCloseSocket;
    LPWSPCONNECT lpWSPConnect;
    LPWSPDUPLICATESOCKET lpWSPDuplicateSocket;
    LPWSPENUMNETWORKEVENTS lpWSPEnumNetworkEvents;
    LPWSPEVENTSELECT lpWSPEventSelect;
    LPWSPGETOVERLAPPEDRESULT lpWSPGetOverlappedResult;
    LPWSPGETPEERNAME lpWSPGetPeerName;
    LPWSPGETSOCKNAME lpWSPGetSockName;
    LPWSPGETSOCKOPT lpWSPGetSockOpt;
    LPWSPGETQOSBYNAME lpWSPGetQOSByName;
    LPWSPIOCTL lpWSPIoctl;
    LPWSPJOINLEAF lpWSPJoinLeaf;
    LPWSPLISTEN lpWSPListen;
    LPWSPRECV lpWSPRecv;
    LPWSPRECVDISCONNECT lpWSPRecvDisconnect;
    LPWSPRECVFROM lpWSPRecvFrom;
    LPWSPSELECT lpWSPSelect;
    LPWSPSEND lpWSPSend;
    LPWSPSENDDISCONNECT lpWSPSendDisconnect;
    LPWSPSENDTO lpWSPSendTo;
    LPWSPSETSOCKOPT lpWSPSetSockOpt;
    LPWSPSHUTDOWN lpWSPShutdown;
    LPWSPSOCKET lpWSPSocket;
    LPWSPSTRINGTOADDRESS lpWSPStringToAddress;
};
typedef WSPPROC_TABLE* LPWSPPROC_TABLE;

// Ours (a vendor code): asked of the top provider by the socket front. A layered
// provider that neither watches nor changes a socket's sends and receives (and
// will not until the next connect on it) may answer with the provider and
// handle its sends and receives go to, so that the front calls them there
// directly. In: the handle the call was made with (a layer that finds another
// handle in it was reached through a layer above, and must not answer). Out:
// a WSAPASSTHROUGHROUTE. Any other answer (a provider that does not know the
// code passes it down; the base provider refuses it) keeps the calls going
// through the top provider.
inline constexpr DWORD SIO_PASS_THROUGH_ROUTE = 0x98007F02;
struct WSAPASSTHROUGHROUTE {
    const WSPPROC_TABLE* table; // the provider the calls go to
    SOCKET socket;              // its handle of the socket
};

inline constexpr int WSPPROC_TABLE_ENTRIES = 30;
static_assert(sizeof(WSPPROC_TABLE) == WSPPROC_TABLE_ENTRIES * sizeof(void*));

// --- The upcall table: what the socket layer offers its providers ---------------

struct WSKERNELTABLE;

typedef void (*LPWSAUSERAPC)(DWORD_PTR dwContext);
typedef BOOL (*LPBLOCKINGCALLBACK)(DWORD_PTR dwContext);

typedef BOOL (*LPWPUCLOSEEVENT)(WSAEVENT hEvent, int* lpErrno) noexcept;
typedef int (*LPWPUCLOSESOCKETHANDLE)(SOCKET s, int* lpErrno) noexcept;
typedef WSAEVENT (*LPWPUCREATEEVENT)(int* lpErrno) noexcept;
typedef SOCKET (*LPWPUCREATESOCKETHANDLE)(DWORD dwCatalogEntryId, DWORD_PTR dwContext,
                                          int* lpErrno) noexcept;
typedef int (*LPWPUFDISSET)(SOCKET s, WSFDSET* fdset) noexcept;
typedef int (*LPWPUGETPROVIDERPATH)(GUID* lpProviderId, WCHAR* lpszProviderDllPath,
                                    int* lpProviderDllPathLen, int* lpErrno) noexcept;
typedef SOCKET (*LPWPUMODIFYIFSHANDLE)(DWORD dwCatalogEntryId, SOCKET ProposedHandle,
                                       int* lpErrno) noexcept;
typedef BOOL (*LPWPUPOSTMESSAGE)(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) noexcept;
typedef int (*LPWPUQUERYBLOCKINGCALLBACK)(DWORD dwCatalogEntryId,
                                          LPBLOCKINGCALLBACK* lplpfnCallback,
                                          DWORD_PTR* lpdwContext, int* lpErrno) noexcept;
typedef int (*LPWPUQUERYSOCKETHANDLECONTEXT)(SOCKET s, DWORD_PTR* lpContext, int* lpErrno) noexcept;
typedef int (*LPWPUQUEUEAPC)(LPWSATHREADID lpThreadId, LPWSAUSERAPC lpfnUserApc,
                             DWORD_PTR dwContext, int* lpErrno) noexcept;
typedef BOOL (*LPWPURESETEVENT)(WSAEVENT hEvent, int* lpErrno) noexcept;
typedef BOOL (*LPWPUSETEVENT)(WSAEVENT hEvent, int* lpErrno) noexcept;
typedef int (*LPWPUOPENCURRENTTHREAD)(LPWSATHREADID lpThreadId, int* lpErrno) noexcept;
typedef int (*LPWPUCLOSETHREAD)(LPWSATHREADID lpThreadId, int* lpErrno) noexcept;
typedef int (*LPWPUCOMPLETEOVERLAPPEDREQUEST)(SOCKET s, LPWSAOVERLAPPED lpOverlapped, DWORD dwError,
                                              DWORD cbTransferred, int* lpErrno) noexcept;

struct WSPUPCALLTABLE {
    LPWPUCLOSEEVENT lpWPUCloseEvent;
    LPWPUCLOSESOCKETHANDLE lpWPUCloseSocketHandle;
    LPWPUCREATEEVENT lpWPUCreateEvent;
    LPWPUCREATESOCKETHANDLE lpWPUCreateSocketHandle;
    LPWPUFDISSET lpWPUFDIsSet;
    LPWPUGETPROVIDERPATH lpWPUGetProviderPath;
    LPWPUMODIFYIFSHANDLE lpWPUModifyIFSHandle;
    LPWPUPOSTMESSAGE lpWPUPostMessage;
    LPWPUQUERYBLOCKINGCALLBACK lpWPUQueryBlockingCallback;
    LPWPUQUERYSOCKETHANDLECONTEXT lpWPUQuerySocketHandleContext;
    LPWPUQUEUEAPC lpWPUQueueApc;
    LPWPURESETEVENT lpWPUResetEvent;
    LPWPUSETEVENT lpWPUSetEvent;
    LPWPUOPENCURRENTTHREAD lpWPUOpenCurrentThread;
    LPWPUCLOSETHREAD lpWPUCloseThread;
    // Ours: carried in the table (see the top of this file).
    LPWPUCOMPLETEOVERLAPPEDREQUEST lpWPUCompleteOverlappedRequest;
    // Ours: the socket layer's kernel objects (kernel.h); null where a layer
    // offers none.
    const WSKERNELTABLE* lpKernel;
};
typedef WSPUPCALLTABLE* LPWSPUPCALLTABLE;

// The one export of a provider library, found by the name "WSPStartup".
// Returns 0 or a WSAE* code (not SOCKET_ERROR).
typedef int (*LPWSPSTARTUP)(WORD wVersionRequested, LPWSPDATA lpWSPData,
                            LPWSAPROTOCOL_INFOW lpProtocolInfo, WSPUPCALLTABLE UpcallTable,
                            LPWSPPROC_TABLE lpProcTable) noexcept;

// Ours: an optional export of a layered provider, found by the name
// "WSPAdoptionWanted" in the library of the top TCP/IPv4 chain after its
// WSPStartup. The socket front asks it before it hands a program's TCP/IPv4
// socket to the chain at the socket's first connect, with the address the
// program connects to. 0: neither this provider nor any below it has anything
// to do with a connection there, so the socket may stay the program's own (the
// front leaves it to the C library; a later connect on it is asked about
// again). Anything else, or no such export: the socket goes to the chain.
// Called on any thread, never with a lock of the front held; must not block.
typedef int (*LPWSPADOPTIONWANTED)(const sockaddr* name, int namelen) noexcept;
inline constexpr const char* kAdoptionWantedExport = "WSPAdoptionWanted";

// --- Catalogue and error functions of the socket layer (catalog.cpp, errors.cpp) -

// Lists every catalogue entry (base, layer and chain entries) in catalogue
// order. lpiProtocols: a 0-terminated list of protocol numbers to keep, or
// null for all. Returns the number of records written, or SOCKET_ERROR with
// WSAENOBUFS and *lpdwBufferLength set to the bytes needed when the buffer is
// too small (or null), WSAEFAULT for a null length, WSANO_RECOVERY when the
// catalogue was refused (unsafe or malformed; the reason goes to syslog).
int WSCEnumProtocols(int* lpiProtocols, LPWSAPROTOCOL_INFOW lpProtocolBuffer,
                     DWORD* lpdwBufferLength, int* lpErrno) noexcept;

// The library path of the provider with that GUID, as UTF-16 with a NUL.
// *lpProviderDllPathLen: in, the buffer's size in characters; out, the path's
// length with its NUL. A buffer that is too small: SOCKET_ERROR with WSAEFAULT
// and the length needed stored, so the caller can ask again. An unknown GUID:
// WSAEINVAL. The path is absolute, or "@base" for the base provider built into
// the socket layer (see provider_loader.h); it is never to be expanded.
int WSCGetProviderPath(GUID* lpProviderId, WCHAR* lpszProviderDllPath, int* lpProviderDllPathLen,
                       int* lpErrno) noexcept;

// The calling thread's last Winsock error (extension functions report through it).
void WSASetLastError(int iError) noexcept;
int WSAGetLastError() noexcept;

} // extern "C"
