// errors - Winsock error codes and the host's errno values, mapped both ways.
//
// A provider reports Winsock codes (WSAE*); the socket front hands a POSIX
// program errno values. The two maps are inverse to each other, so a program
// gets exactly the errno it would have had without the provider chain:
//
//   errno            Winsock                  note
//   EINTR ...        WSAEINTR ...             the BSD-derived pairs, one to one
//   EWOULDBLOCK      WSAEWOULDBLOCK           (EAGAIN is the same value here)
//   EINPROGRESS      WSAEWOULDBLOCK           connect only: a non-blocking
//                                             connect under way
//   EINPROGRESS      WSAEINPROGRESS           every other call
//   EAGAIN           host code (below)        connect only: Linux means "no
//                                             local port free", not "wait"
//   EPIPE            WSAESHUTDOWN             sending after a shutdown
//   anything else    0x20000000 | errno       a "host code" (the customer bit
//                                             of Windows error codes), so an
//                                             errno without a Winsock twin
//                                             (EPERM, ENOMEM, EIO ...) comes
//                                             back unchanged
//
// Winsock codes without an errno twin map one way: WSA_OPERATION_ABORTED and
// WSAECANCELLED to ECANCELED, WSA_INVALID_HANDLE to EBADF, WSA_NOT_ENOUGH_MEMORY
// to ENOMEM, WSA_INVALID_PARAMETER to EINVAL, WSA_IO_PENDING to EINPROGRESS,
// the rest (start-up and provider failures) to EIO.
#pragma once

namespace winsock {

// Which call an error came from; only connect reads EINPROGRESS and EAGAIN differently.
enum class SocketCall { Other, Connect };

inline constexpr int kHostErrorFlag = 0x20000000;

// 0 stays 0.
int errnoToWsaError(int err, SocketCall call = SocketCall::Other) noexcept;
int wsaErrorToErrno(int wsaError, SocketCall call = SocketCall::Other) noexcept;

} // namespace winsock
