// errors_test - the errno and Winsock error maps are exact inverses of each other.
#include "platform/winsock/errors.h"
#include "platform/winsock/spi.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <thread>

namespace {

using winsock::errnoToWsaError;
using winsock::SocketCall;
using winsock::wsaErrorToErrno;

struct Pair {
    int err;
    int wsa;
};

// The pairs a socket program meets every day.
const Pair kPairs[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EMSGSIZE, WSAEMSGSIZE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETUNREACH, WSAENETUNREACH},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {EPIPE, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

TEST(ErrorMap, KnownPairsBothWays) {
    for (const Pair& p : kPairs) {
        EXPECT_EQ(errnoToWsaError(p.err), p.wsa) << "errno " << p.err;
        if (p.err != EAGAIN) { // EAGAIN and EWOULDBLOCK are one value here
            EXPECT_EQ(wsaErrorToErrno(p.wsa), p.err) << "code " << p.wsa;
        }
    }
}

TEST(ErrorMap, ConnectReadsInProgressAsWouldBlock) {
    EXPECT_EQ(errnoToWsaError(EINPROGRESS, SocketCall::Connect), WSAEWOULDBLOCK);
    EXPECT_EQ(wsaErrorToErrno(WSAEWOULDBLOCK, SocketCall::Connect), EINPROGRESS);
    // Linux connect's EAGAIN means "no local port", never "try again later".
    int code = errnoToWsaError(EAGAIN, SocketCall::Connect);
    EXPECT_NE(code, WSAEWOULDBLOCK);
    EXPECT_EQ(wsaErrorToErrno(code, SocketCall::Connect), EAGAIN);
    // A connect to a closed port and a repeated connect keep their codes.
    EXPECT_EQ(errnoToWsaError(ECONNREFUSED, SocketCall::Connect), WSAECONNREFUSED);
    EXPECT_EQ(errnoToWsaError(EALREADY, SocketCall::Connect), WSAEALREADY);
}

// Whatever errno a call had, the program gets exactly that errno back.
TEST(ErrorMap, EveryErrnoRoundTrips) {
    for (SocketCall call : {SocketCall::Other, SocketCall::Connect}) {
        for (int e = 1; e < 200; ++e) {
            int code = errnoToWsaError(e, call);
            EXPECT_NE(code, 0) << e;
            EXPECT_EQ(wsaErrorToErrno(code, call), e) << "errno " << e << " code " << code;
        }
    }
    EXPECT_EQ(errnoToWsaError(0), 0);
    EXPECT_EQ(wsaErrorToErrno(0), 0);
}

// An errno without a Winsock twin never poses as a Winsock code.
TEST(ErrorMap, HostOnlyErrnosStayApartFromWinsockCodes) {
    for (int e : {EPERM, ENOMEM, EIO, ENOSPC, ENFILE, ESHUTDOWN}) {
        int code = errnoToWsaError(e);
        EXPECT_EQ(code & winsock::kHostErrorFlag, winsock::kHostErrorFlag) << e;
        EXPECT_EQ(wsaErrorToErrno(code), e);
    }
}

TEST(ErrorMap, WinsockOnlyCodes) {
    const Pair oneWay[] = {
        {ECANCELED, WSA_OPERATION_ABORTED},
        {ECANCELED, WSAECANCELLED},
        {EBADF, WSA_INVALID_HANDLE},
        {ENOMEM, WSA_NOT_ENOUGH_MEMORY},
        {EINVAL, WSA_INVALID_PARAMETER},
        {EINPROGRESS, WSA_IO_PENDING},
        {EIO, WSAEPROVIDERFAILEDINIT},
        {EIO, WSANOTINITIALISED},
        {EIO, 12345},
    };
    for (const Pair& p : oneWay)
        EXPECT_EQ(wsaErrorToErrno(p.wsa), p.err) << p.wsa;
    // Every BSD-derived Winsock code comes back unchanged through errno.
    for (int code = WSAEINTR; code <= WSAEREMOTE; ++code) {
        int e = wsaErrorToErrno(code);
        if (e != EIO) {
            EXPECT_EQ(errnoToWsaError(e), code) << code;
        }
    }
}

TEST(ErrorMap, LastErrorIsPerThread) {
    WSASetLastError(WSAECONNRESET);
    int other = -1;
    std::thread t([&other] {
        other = WSAGetLastError();
        WSASetLastError(WSAEINVAL);
    });
    t.join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

} // namespace
