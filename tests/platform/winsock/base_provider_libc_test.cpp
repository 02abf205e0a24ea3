// base_provider_libc_test - the base provider reaches the kernel through libc itself, never through
// interposers.
//
// This program defines its own connect, sendmsg, recvmsg, sendto, recvfrom, accept4 and
// ppoll, as the socket front will in a mail program's process. They count their calls
// and pass on. The base provider must never land in them.
#include "platform/winsock/base_provider.h"

#include <arpa/inet.h>
#include <atomic>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <thread>

namespace {
std::atomic<int> gInterposed{0};

template <typename F> F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
    ++gInterposed;
    static auto real = next<int (*)(int, const sockaddr*, socklen_t)>("connect");
    return real(fd, addr, len);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    ++gInterposed;
    static auto real = next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    return real(fd, msg, flags);
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    ++gInterposed;
    static auto real = next<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    return real(fd, msg, flags);
}

extern "C" ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* to,
                          socklen_t len) {
    ++gInterposed;
    static auto real =
        next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    return real(fd, buf, n, flags, to, len);
}

extern "C" ssize_t recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from,
                            socklen_t* len) {
    ++gInterposed;
    static auto real =
        next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    return real(fd, buf, n, flags, from, len);
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    ++gInterposed;
    static auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
    return real(fd, addr, len, flags);
}

extern "C" int ppoll(pollfd* fds, nfds_t n, const timespec* ts, const sigset_t* mask) {
    ++gInterposed;
    static auto real = next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    return real(fds, n, ts, mask);
}

namespace {

TEST(BaseProviderLibc, NeverCallsAnInterposedFunction) {
    // The interposers are live in this process.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in nowhere{};
    nowhere.sin_family = AF_INET;
    nowhere.sin_port = htons(1);
    nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(probe, reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere);
    ::close(probe);
    ASSERT_EQ(gInterposed.load(), 1);
    gInterposed = 0;

    WSPDATA data{};
    WSPPROC_TABLE t{};
    WSPUPCALLTABLE upcalls{};
    ASSERT_EQ(winsock::baseWSPStartup(MAKEWORD(2, 2), &data, nullptr, upcalls, &t), 0);
    int err = 0;
    SOCKET l = t.lpWSPSocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, 0, &err);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(t.lpWSPBind(l, reinterpret_cast<sockaddr*>(&a), sizeof a, &err), 0);
    ASSERT_EQ(t.lpWSPListen(l, 1, &err), 0);
    int len = sizeof a;
    ASSERT_EQ(t.lpWSPGetSockName(l, reinterpret_cast<sockaddr*>(&a), &len, &err), 0);
    SOCKET c = t.lpWSPSocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, 0, &err);
    ASSERT_EQ(t.lpWSPConnect(c, reinterpret_cast<sockaddr*>(&a), sizeof a, nullptr, nullptr,
                             nullptr, nullptr, &err),
              0);
    SOCKET s = t.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
    ASSERT_NE(s, INVALID_SOCKET);
    char text[] = "ping";
    WSABUF b{4, text};
    DWORD n = 0, flags = 0;
    ASSERT_EQ(t.lpWSPSend(c, &b, 1, &n, 0, nullptr, nullptr, nullptr, &err), 0);
    WSFDSET r{};
    wsFdSet(s, &r);
    timeval tv{2, 0};
    ASSERT_EQ(t.lpWSPSelect(0, &r, nullptr, nullptr, &tv, &err), 1);
    ASSERT_EQ(t.lpWSPRecv(s, &b, 1, &n, &flags, nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(n, 4u);
    for (SOCKET x : {c, s, l})
        EXPECT_EQ(t.lpWSPCloseSocket(x, &err), 0);
    EXPECT_EQ(gInterposed.load(), 0);
}

} // namespace
