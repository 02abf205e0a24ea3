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
// the record's address family when the record names one, WSAEAFNOSUPPORT)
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
// Not yet (their entries exist and fail with WSAEOPNOTSUPP): overlapped calls
// (a WSAOVERLAPPED or completion routine given), WSPAsyncSelect, WSPEventSelect,
// WSPEnumNetworkEvents, WSPGetOverlappedResult, extension-function pointers
// (SIO_GET_EXTENSION_FUNCTION_POINTER), WSPDuplicateSocket, WSPJoinLeaf,
// WSPGetQOSByName (FALSE), connect data. WSPCancelBlockingCall fails with
// WSAEINVAL: no Winsock 1 blocking call is ever in progress. Groups (g != 0) are
// refused with WSAEINVAL. WSPCleanup only counts: sockets stay open, since
// adopted ones belong to the program.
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
