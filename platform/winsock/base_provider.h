// base_provider - the base provider: the provider table over POSIX sockets, with Winsock's
// semantics.
//
// Every chain ends here (catalogue path "@base"). It reaches the kernel only
// through the C library's own functions (real_libc.h), never through anything
// the socket front or a program interposes.
//
// Handles. A base SOCKET is a handle of this provider, not a descriptor:
// (generation << 32) | ((slot + 1) << 2), never a small number. Each handle owns
// one descriptor (close-on-exec). A closed handle stays invalid (WSAENOTSOCK)
// even after its slot is reused. Calls on one handle from several threads are
// safe: each call holds a reference, and the descriptor is closed only when the
// last call has left, so a descriptor number is never reused under a running
// call.
//
// Close. WSPCloseSocket invalidates the handle at once. When other threads are
// inside calls on it, the socket is shut down first (both directions) so that a
// blocked receive, send, accept, connect or select wakes up; such a call then
// fails with WSAEINTR (unless it had already received data). The descriptor is
// closed when the last of them returns. Without other callers there is no
// shutdown, so a socket shared with a forked child is not disturbed.
//
// Adoption. WSPSocket with WSA_FLAG_ADOPT_DESCRIPTOR wraps the descriptor given
// in lpProtocolInfo->dwProviderReserved (it must be a socket, WSAENOTSOCK, of
// the record's address family when the record names one, WSAEAFNOSUPPORT; with
// WSA_FLAG_ADOPT_FAMILY_KNOWN the caller vouches that it is a socket of af)
// instead of making one: the handle then owns that descriptor, and closing the
// handle closes it.
// baseDetachSocket gives it back without closing. WSPIoctl with
// SIO_REPLACE_DESCRIPTOR moves the handle to another descriptor of the same
// socket (a dup); the old one is then the caller's to close.
//
// Winsock semantics where POSIX differs:
//   - errors are WSAE* codes (errors.h maps them back exactly);
//   - a non-blocking connect under way reports WSAEWOULDBLOCK; when it fails,
//     WSPSelect shows the socket in the except set (not the write set) and
//     SO_ERROR gives the WSAE* code (e.g. WSAECONNREFUSED); when it succeeds,
//     in the write set;
//   - sends never raise SIGPIPE (MSG_NOSIGNAL); a send after shutdown gives
//     WSAESHUTDOWN;
//   - WSPGetPeerName, WSPGetSockName, WSPAccept, WSPRecvFrom fail with WSAEFAULT
//     when the address buffer is too small (POSIX would truncate);
//   - a datagram cut short by a small buffer fails with WSAEMSGSIZE (the bytes
//     that fit are delivered and counted);
//   - an accepted socket is non-blocking when the listening one is;
//   - WSPSelect takes WSFDSET sets of handles, rewrites them to the ready ones
//     and returns their total; a time-out keeps microsecond precision.
// Flags, levels and options are the host's (see spi.h). SO_PROTOCOL_INFOW/A
// give the base entry for the socket's protocol; SO_UPDATE_ACCEPT_CONTEXT and
// SO_UPDATE_CONNECT_CONTEXT are accepted and need nothing here.
//
// Overlapped operations (WSPRecv, WSPRecvFrom, WSPSend, WSPSendTo with a
// WSAOVERLAPPED; WSPIoctl, whose codes all complete at once) are tried at once
// without blocking; one that would block is parked with the watcher, one
// thread over epoll (named "ruv-sockwatch"), started by the first operation or
// notice registration that needs it and stopped and joined by the last
// WSPCleanup (which aborts what is still parked). Operations of one socket and
// direction complete in the order issued; an overlapped send on a stream
// socket completes when every byte is sent. A completion sets Internal (0 or
// the WSAE* code) and InternalHigh (bytes), then goes to the completion
// routine as an APC to the issuing thread (lpThreadId, else the calling one),
// or else to the completion port the socket is associated with (kernel.h), or
// else signals hEvent (an hEvent with its low bit set never goes to a port).
// An operation that fails at once reports the error and completes nothing; one
// done at once returns 0 and still completes. WSPCloseSocket completes each
// operation still parked with WSA_OPERATION_ABORTED, exactly once, before it
// forgets the socket's port. Parked operations hold references, so no
// descriptor they use is closed or reused under them. WSPGetOverlappedResult
// reads the record (fWait waits for the completion).
//
// The kernel objects are those of the upcall table the provider was started
// with (lpKernel), else the socket layer's own.
//
// Notices (WSPEventSelect, WSPAsyncSelect) with Winsock's rules: the socket
// becomes non-blocking; a new call replaces the old registration and lEvent 0
// ends it; an event records the network events for WSPEnumNetworkEvents (which
// clears them and resets the event), a window gets
// WSAMAKESELECTREPLY(event, error) with wParam = the socket. Each event fires
// once until re-enabled: FD_READ (FD_OOB) by the next receive, FD_WRITE by a
// send that would block, FD_ACCEPT by an accept; FD_CONNECT comes once per
// connect, FD_CLOSE once (after the data is read). An accepted socket takes
// the listening socket's registration.
//
// Extension functions (SIO_GET_EXTENSION_FUNCTION_POINTER): AcceptEx (the
// accepting socket takes the new connection's descriptor; with a receive
// length it completes with the first data; addresses as GetAcceptExSockaddrs
// reads them, each block at least the address size + 16), ConnectEx (the
// socket must be bound; the data is sent after the connect), DisconnectEx
// (TF_REUSE_SOCKET gives the handle a fresh descriptor when no other call runs
// on it), TransmitFile (the HANDLE is a descriptor; Head, file, Tail; offset
// from the record when overlapped, else the file's position; TF_DISCONNECT),
// TransmitPackets (memory and file elements, TF_DISCONNECT), WSARecvMsg. Each
// runs overlapped, or to its end without a record. TF_REUSE_SOCKET is refused
// by TransmitFile and TransmitPackets (WSAEOPNOTSUPP).
//
// Not supported (WSAEOPNOTSUPP): WSPDuplicateSocket, WSPJoinLeaf,
// WSPGetQOSByName (FALSE), connect data. WSPCancelBlockingCall fails with
// WSAEINVAL: no Winsock 1 blocking call is ever in progress. Groups (g != 0)
// are refused with WSAEINVAL. WSPCleanup closes no socket, since adopted ones
// belong to the program.
#pragma once

#include "platform/winsock/spi.h"

namespace winsock {

// The base provider's WSPStartup: version 2.0 or later (else WSAVERNOTSUPPORTED),
// fills lpWSPData (2.2) and lpProcTable (all 30 entries). lpProtocolInfo and the
// upcall table are not needed. Returns 0, WSAEFAULT or WSAVERNOTSUPPORTED.
int baseWSPStartup(WORD wVersionRequested, LPWSPDATA lpWSPData, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                   WSPUPCALLTABLE UpcallTable, LPWSPPROC_TABLE lpProcTable) noexcept;

// The descriptor a base handle owns, or -1 when s is not an open base handle.
// Informational: the handle may be closed by another thread right after.
int baseSocketDescriptor(SOCKET s) noexcept;

// Forgets a handle without closing its descriptor, which is stored in *fd and
// belongs to the caller from now on. Calls already running on the handle go on
// with the descriptor until they return. 0, or SOCKET_ERROR with WSAENOTSOCK.
int baseDetachSocket(SOCKET s, int* fd, int* lpErrno) noexcept;

// Number of open base handles (tests and diagnostics).
size_t baseOpenSocketCount() noexcept;

} // namespace winsock
