// errors - Winsock error codes and the host's errno values, mapped both ways.
#include "platform/winsock/errors.h"

#include "platform/winsock/spi.h"

#include <cerrno>

namespace winsock {
namespace {

struct Pair {
    int err;
    int wsa;
};

// One-to-one pairs. EPIPE stands for WSAESHUTDOWN: it is what the host reports
// for a send after shutdown.
constexpr Pair kPairs[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {EPIPE, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

// errno values stay below this bound on the host (Linux tops out near 133).
constexpr int kMaxHostErrno = 4095;

thread_local int tLastError = 0;

} // namespace

int errnoToWsaError(int err, SocketCall call) noexcept {
    if (err == 0)
        return 0;
    if (call == SocketCall::Connect) {
        if (err == EINPROGRESS)
            return WSAEWOULDBLOCK;
        if (err == EAGAIN)
            return kHostErrorFlag | err;
    }
    for (const Pair& p : kPairs)
        if (p.err == err)
            return p.wsa;
    if (err > 0 && err <= kMaxHostErrno)
        return kHostErrorFlag | err;
    return WSASYSCALLFAILURE;
}

int wsaErrorToErrno(int wsa, SocketCall call) noexcept {
    if (wsa == 0)
        return 0;
    if ((wsa & kHostErrorFlag) != 0) {
        int err = wsa & ~kHostErrorFlag;
        return err > 0 && err <= kMaxHostErrno ? err : EIO;
    }
    if (call == SocketCall::Connect && wsa == WSAEWOULDBLOCK)
        return EINPROGRESS;
    for (const Pair& p : kPairs)
        if (p.wsa == wsa)
            return p.err;
    switch (wsa) {
    case WSA_OPERATION_ABORTED:
    case WSAECANCELLED:
    case WSA_E_CANCELLED:
        return ECANCELED;
    case WSA_INVALID_HANDLE:
        return EBADF;
    case WSA_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    case WSA_INVALID_PARAMETER:
        return EINVAL;
    case WSA_IO_PENDING:
        return EINPROGRESS;
    default:
        return EIO;
    }
}

} // namespace winsock

extern "C" void WSASetLastError(int iError) noexcept {
    winsock::tLastError = iError;
}

extern "C" int WSAGetLastError() noexcept {
    return winsock::tLastError;
}
