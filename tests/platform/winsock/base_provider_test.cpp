// base_provider_test - the base provider over loopback sockets, with Winsock's semantics.
#include "platform/winsock/base_provider.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/socket_support.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using wstest::loopback;
using wstest::sa;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class BaseProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSPDATA data{};
        WSPUPCALLTABLE upcalls{};
        ASSERT_EQ(winsock::baseWSPStartup(MAKEWORD(2, 2), &data, nullptr, upcalls, &t_), 0);
        open_ = winsock::baseOpenSocketCount();
    }
    void TearDown() override {
        int err = 0;
        EXPECT_EQ(t_.lpWSPCleanup(&err), 0);
        EXPECT_EQ(winsock::baseOpenSocketCount(), open_) << "a socket was left open";
    }

    SOCKET tcp() {
        int err = 0;
        SOCKET s = t_.lpWSPSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED, &err);
        EXPECT_NE(s, INVALID_SOCKET) << err;
        return s;
    }

    SOCKET listener(uint16_t& port) {
        SOCKET s = tcp();
        int err = 0;
        sockaddr_in a = loopback(0);
        EXPECT_EQ(t_.lpWSPBind(s, sa(a), sizeof a, &err), 0) << err;
        EXPECT_EQ(t_.lpWSPListen(s, 8, &err), 0) << err;
        int len = sizeof a;
        EXPECT_EQ(t_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&a), &len, &err), 0) << err;
        port = ntohs(a.sin_port);
        return s;
    }

    // A port nobody listens on.
    uint16_t closedPort() {
        uint16_t port = 0;
        close(listener(port));
        return port;
    }

    void close(SOCKET s) {
        int err = 0;
        EXPECT_EQ(t_.lpWSPCloseSocket(s, &err), 0) << err;
    }

    void setNonBlocking(SOCKET s, bool on) {
        uint32_t v = on ? 1 : 0;
        DWORD returned = 0;
        int err = 0;
        ASSERT_EQ(t_.lpWSPIoctl(s, WSA_FIONBIO, &v, sizeof v, nullptr, 0, &returned, nullptr,
                                nullptr, nullptr, &err),
                  0)
            << err;
    }

    // A connected pair: {client, accepted server side}.
    std::pair<SOCKET, SOCKET> connectedPair() {
        uint16_t port = 0;
        SOCKET l = listener(port);
        SOCKET c = tcp();
        int err = 0;
        sockaddr_in a = loopback(port);
        EXPECT_EQ(t_.lpWSPConnect(c, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err), 0)
            << err;
        SOCKET s = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
        EXPECT_NE(s, INVALID_SOCKET) << err;
        close(l);
        return {c, s};
    }

    int send(SOCKET s, const std::string& data, int* err = nullptr) {
        WSABUF b{static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
        DWORD sent = 0;
        int e = 0;
        int r = t_.lpWSPSend(s, &b, 1, &sent, 0, nullptr, nullptr, nullptr, &e);
        if (err)
            *err = e;
        return r == 0 ? static_cast<int>(sent) : -1;
    }

    // One receive of at most max bytes; "<error N>" on failure.
    std::string receive(SOCKET s, size_t max, DWORD flags = 0) {
        std::string buf(max, '\0');
        WSABUF b{static_cast<ULONG>(max), buf.data()};
        DWORD got = 0;
        int err = 0;
        if (t_.lpWSPRecv(s, &b, 1, &got, &flags, nullptr, nullptr, nullptr, &err) != 0)
            return "<error " + std::to_string(err) + ">";
        buf.resize(got);
        return buf;
    }

    // Waits until s is readable (at most 2 s).
    bool readable(SOCKET s) {
        WSFDSET r{};
        wsFdSet(s, &r);
        timeval tv{2, 0};
        int err = 0;
        return t_.lpWSPSelect(0, &r, nullptr, nullptr, &tv, &err) == 1 && wsFdIsSet(s, &r);
    }

    WSPPROC_TABLE t_{};
    size_t open_ = 0;
};

TEST(BaseProviderStartup, VersionsTableAndCleanupCount) {
    WSPDATA data{};
    WSPPROC_TABLE t{};
    WSPUPCALLTABLE upcalls{};
    EXPECT_EQ(winsock::baseWSPStartup(MAKEWORD(1, 1), &data, nullptr, upcalls, &t),
              WSAVERNOTSUPPORTED);
    EXPECT_EQ(winsock::baseWSPStartup(MAKEWORD(2, 2), nullptr, nullptr, upcalls, &t), WSAEFAULT);
    ASSERT_EQ(winsock::baseWSPStartup(MAKEWORD(2, 0), &data, nullptr, upcalls, &t), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 0));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    ASSERT_EQ(winsock::baseWSPStartup(MAKEWORD(3, 1), &data, nullptr, upcalls, &t), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    auto** entries = reinterpret_cast<void**>(&t);
    for (int i = 0; i < WSPPROC_TABLE_ENTRIES; ++i)
        EXPECT_NE(entries[i], nullptr) << i;
    int err = 0;
    EXPECT_EQ(t.lpWSPCleanup(&err), 0);
    EXPECT_EQ(t.lpWSPCleanup(&err), 0);
    EXPECT_EQ(t.lpWSPCleanup(&err), SOCKET_ERROR);
    EXPECT_EQ(err, WSANOTINITIALISED);
}

TEST_F(BaseProviderTest, HandlesAreNotDescriptors) {
    SOCKET s = tcp();
    int fd = winsock::baseSocketDescriptor(s);
    ASSERT_GE(fd, 0);
    EXPECT_NE(s, static_cast<SOCKET>(fd));
    EXPECT_GT(s, SOCKET{0xFFFFFFFF}) << "never a small number a descriptor could be";
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(winsock::baseSocketDescriptor(static_cast<SOCKET>(fd)), -1);
    close(s);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closing the handle closes its descriptor";
}

TEST_F(BaseProviderTest, TcpEchoOverLoopback) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    std::thread server([this, l] {
        int err = 0;
        sockaddr_in peer{};
        int len = sizeof peer;
        SOCKET s = t_.lpWSPAccept(l, reinterpret_cast<sockaddr*>(&peer), &len, nullptr, 0, &err);
        ASSERT_NE(s, INVALID_SOCKET) << err;
        EXPECT_EQ(len, static_cast<int>(sizeof peer));
        EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        std::string all;
        for (;;) {
            std::string got = receive(s, 3);
            ASSERT_EQ(got.find("<error"), std::string::npos) << got;
            if (got.empty())
                break;
            all += got;
        }
        EXPECT_EQ(send(s, all), static_cast<int>(all.size()));
        close(s);
    });
    SOCKET c = tcp();
    int err = 0;
    sockaddr_in a = loopback(port);
    ASSERT_EQ(t_.lpWSPConnect(c, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err), 0)
        << err;
    char p1[] = "abc", p2[] = "defg", p3[] = "";
    WSABUF parts[3] = {{3, p1}, {4, p2}, {0, p3}};
    DWORD sent = 0;
    ASSERT_EQ(t_.lpWSPSend(c, parts, 3, &sent, 0, nullptr, nullptr, nullptr, &err), 0) << err;
    EXPECT_EQ(sent, 7u);
    sockaddr_in peer{};
    int len = sizeof peer;
    ASSERT_EQ(t_.lpWSPGetPeerName(c, reinterpret_cast<sockaddr*>(&peer), &len, &err), 0) << err;
    EXPECT_EQ(ntohs(peer.sin_port), port);
    ASSERT_EQ(t_.lpWSPShutdown(c, SD_SEND, &err), 0) << err;

    char b1[2], b2[16];
    std::string echoed;
    for (;;) {
        WSABUF in[2] = {{sizeof b1, b1}, {sizeof b2, b2}};
        DWORD got = 0, flags = 0;
        ASSERT_EQ(t_.lpWSPRecv(c, in, 2, &got, &flags, nullptr, nullptr, nullptr, &err), 0) << err;
        if (got == 0)
            break;
        echoed.append(b1, std::min<DWORD>(got, 2));
        if (got > 2)
            echoed.append(b2, got - 2);
    }
    server.join();
    EXPECT_EQ(echoed, "abcdefg");
    close(c);
    close(l);
}

TEST_F(BaseProviderTest, RefusedNonBlockingConnectShowsInTheExceptSet) {
    uint16_t port = closedPort();
    SOCKET s = tcp();
    setNonBlocking(s, true);
    int err = 0;
    sockaddr_in a = loopback(port);
    ASSERT_EQ(t_.lpWSPConnect(s, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err),
              SOCKET_ERROR);
    ASSERT_EQ(err, WSAEWOULDBLOCK);
    // The way a Winsock client waits for its connect: write and except sets.
    for (int round = 0; round < 2; ++round) {
        WSFDSET w{}, e{};
        wsFdSet(s, &w);
        wsFdSet(s, &e);
        timeval tv{2, 0};
        ASSERT_EQ(t_.lpWSPSelect(0, nullptr, &w, &e, &tv, &err), 1) << err;
        EXPECT_EQ(w.fd_count, 0u) << "a refused connect is not writable";
        ASSERT_EQ(e.fd_count, 1u);
        EXPECT_EQ(e.fd_array[0], s);
    }
    int code = 0, len = sizeof code;
    ASSERT_EQ(
        t_.lpWSPGetSockOpt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len, &err), 0);
    EXPECT_EQ(code, WSAECONNREFUSED);
    close(s);
}

TEST_F(BaseProviderTest, NonBlockingConnectThatSucceedsShowsInTheWriteSet) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    SOCKET s = tcp();
    setNonBlocking(s, true);
    int err = 0;
    sockaddr_in a = loopback(port);
    int r = t_.lpWSPConnect(s, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err);
    ASSERT_TRUE(r == 0 || err == WSAEWOULDBLOCK) << err;
    WSFDSET w{}, e{};
    wsFdSet(s, &w);
    wsFdSet(s, &e);
    timeval tv{2, 0};
    ASSERT_EQ(t_.lpWSPSelect(0, nullptr, &w, &e, &tv, &err), 1) << err;
    EXPECT_TRUE(wsFdIsSet(s, &w));
    EXPECT_EQ(e.fd_count, 0u);
    EXPECT_EQ(t_.lpWSPConnect(s, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEISCONN);
    close(s);
    close(l);
}

TEST_F(BaseProviderTest, PeekAndPendingCount) {
    auto [c, s] = connectedPair();
    ASSERT_EQ(send(s, "hello world"), 11);
    ASSERT_TRUE(readable(c));
    uint32_t pending = 0;
    DWORD returned = 0;
    int err = 0;
    ASSERT_EQ(t_.lpWSPIoctl(c, WSA_FIONREAD, nullptr, 0, &pending, sizeof pending, &returned,
                            nullptr, nullptr, nullptr, &err),
              0)
        << err;
    EXPECT_EQ(pending, 11u);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(receive(c, 5, MSG_PEEK), "hello");
    EXPECT_EQ(receive(c, 64, MSG_PEEK), "hello world");
    EXPECT_EQ(receive(c, 64), "hello world");
    ASSERT_EQ(t_.lpWSPIoctl(c, WSA_FIONREAD, nullptr, 0, &pending, sizeof pending, &returned,
                            nullptr, nullptr, nullptr, &err),
              0);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(t_.lpWSPIoctl(c, WSA_FIONREAD, nullptr, 0, &pending, 3, &returned, nullptr, nullptr,
                            nullptr, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);
    setNonBlocking(c, true);
    EXPECT_EQ(receive(c, 8), "<error " + std::to_string(WSAEWOULDBLOCK) + ">");
    close(c);
    close(s);
}

// Another thread's close wakes every call blocked on the socket.
TEST_F(BaseProviderTest, CloseFromAnotherThreadWakesBlockedCalls) {
    auto [c, s] = connectedPair();
    uint16_t port = 0;
    SOCKET l = listener(port);
    std::atomic<int> started{0};
    auto blockedRecv = std::async(std::launch::async, [&] {
        ++started;
        return receive(c, 16);
    });
    auto blockedAccept = std::async(std::launch::async, [&] {
        ++started;
        int err = 0;
        SOCKET a = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
        return a == INVALID_SOCKET ? err : 0;
    });
    auto blockedSelect = std::async(std::launch::async, [&] {
        ++started;
        WSFDSET r{};
        wsFdSet(c, &r);
        int err = 0;
        return t_.lpWSPSelect(0, &r, nullptr, nullptr, nullptr, &err);
    });
    while (started < 3)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms); // let them block in the kernel
    int fd = winsock::baseSocketDescriptor(c);
    auto t0 = Clock::now();
    close(c);
    close(l);
    ASSERT_EQ(blockedRecv.wait_for(2s), std::future_status::ready) << "recv still blocked";
    ASSERT_EQ(blockedAccept.wait_for(2s), std::future_status::ready) << "accept still blocked";
    ASSERT_EQ(blockedSelect.wait_for(2s), std::future_status::ready) << "select still blocked";
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(blockedRecv.get(), "<error " + std::to_string(WSAEINTR) + ">");
    EXPECT_EQ(blockedAccept.get(), WSAEINTR);
    EXPECT_GE(blockedSelect.get(), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed once the calls left";
    int err = 0;
    EXPECT_EQ(send(c, "x", &err), -1);
    EXPECT_EQ(err, WSAENOTSOCK);
    close(s);
}

// Calls racing a close: each either completes or sees WSAENOTSOCK, and every
// descriptor is closed exactly once (a second close would hit the sentinel pipe,
// which takes the freed numbers).
TEST_F(BaseProviderTest, CallsRacingACloseAreSafe) {
    std::atomic<SOCKET> current{INVALID_SOCKET};
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            while (!done) {
                SOCKET s = current.load();
                if (s == INVALID_SOCKET)
                    continue;
                int type = 0, len = sizeof type, err = 0;
                if (t_.lpWSPGetSockOpt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len,
                                       &err) == 0) {
                    if (type != SOCK_STREAM)
                        ++unexpected;
                } else if (err != WSAENOTSOCK) {
                    ++unexpected;
                }
            }
        });
    }
    std::vector<int> sentinels;
    for (int round = 0; round < 200; ++round) {
        SOCKET s = tcp();
        current = s;
        std::this_thread::yield();
        close(s);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        sentinels.push_back(fds[0]);
        sentinels.push_back(fds[1]);
    }
    done = true;
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(unexpected.load(), 0);
    for (int fd : sentinels) {
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed twice";
        ::close(fd);
    }
}

TEST_F(BaseProviderTest, AClosedHandleStaysInvalidWhenItsSlotIsReused) {
    SOCKET first = tcp();
    close(first);
    SOCKET second = tcp();
    EXPECT_NE(first, second);
    int err = 0;
    EXPECT_EQ(t_.lpWSPCloseSocket(first, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOTSOCK);
    EXPECT_EQ(t_.lpWSPListen(first, 1, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOTSOCK);
    EXPECT_NE(winsock::baseSocketDescriptor(second), -1) << "the new socket is untouched";
    for (SOCKET bogus :
         {SOCKET{0}, SOCKET{3}, INVALID_SOCKET, second + 4, second ^ (SOCKET{1} << 40)}) {
        EXPECT_EQ(t_.lpWSPShutdown(bogus, SD_BOTH, &err), SOCKET_ERROR) << bogus;
        EXPECT_EQ(err, WSAENOTSOCK) << bogus;
    }
    close(second);
}

TEST_F(BaseProviderTest, SelectArgumentsAndTimeOut) {
    int err = 0;
    timeval zero{0, 0};
    EXPECT_EQ(t_.lpWSPSelect(0, nullptr, nullptr, nullptr, &zero, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    WSFDSET empty{};
    EXPECT_EQ(t_.lpWSPSelect(0, &empty, nullptr, nullptr, &zero, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    WSFDSET overfull{};
    overfull.fd_count = WS_FD_SETSIZE + 1;
    EXPECT_EQ(t_.lpWSPSelect(0, &overfull, nullptr, nullptr, &zero, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);

    auto [c, s] = connectedPair();
    WSFDSET r{};
    wsFdSet(c, &r);
    r.fd_array[r.fd_count++] = c; // the same handle twice
    wsFdSet(SOCKET{12345} << 2, &r);
    EXPECT_EQ(t_.lpWSPSelect(0, &r, nullptr, nullptr, &zero, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOTSOCK);

    wsFdZero(&r);
    wsFdSet(c, &r);
    timeval wait{0, 60000};
    auto t0 = Clock::now();
    EXPECT_EQ(t_.lpWSPSelect(0, &r, nullptr, nullptr, &wait, &err), 0);
    EXPECT_GE(Clock::now() - t0, 50ms);
    EXPECT_EQ(r.fd_count, 0u);

    ASSERT_EQ(send(s, "x"), 1);
    WSFDSET r2{}, w2{};
    wsFdSet(c, &r2);
    r2.fd_array[r2.fd_count++] = c;
    wsFdSet(c, &w2);
    wsFdSet(s, &w2);
    timeval tv{2, 0};
    EXPECT_EQ(t_.lpWSPSelect(0, &r2, &w2, nullptr, &tv, &err), 3) << "c readable; c, s writable";
    EXPECT_EQ(r2.fd_count, 1u) << "a handle given twice is reported once";
    EXPECT_EQ(w2.fd_count, 2u);
    close(c);
    close(s);
}

TEST_F(BaseProviderTest, AddressBuffersThatAreTooSmallFail) {
    auto [c, s] = connectedPair();
    int err = 0;
    sockaddr_in a{};
    int len = sizeof a - 1;
    EXPECT_EQ(t_.lpWSPGetPeerName(c, reinterpret_cast<sockaddr*>(&a), &len, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);
    EXPECT_EQ(t_.lpWSPGetSockName(c, reinterpret_cast<sockaddr*>(&a), &len, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);
    len = -1;
    EXPECT_EQ(t_.lpWSPGetSockName(c, reinterpret_cast<sockaddr*>(&a), &len, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);

    uint16_t port = 0;
    SOCKET l = listener(port);
    SOCKET c2 = tcp();
    sockaddr_in to = loopback(port);
    ASSERT_EQ(t_.lpWSPConnect(c2, sa(to), sizeof to, nullptr, nullptr, nullptr, nullptr, &err), 0);
    len = 8;
    EXPECT_EQ(t_.lpWSPAccept(l, reinterpret_cast<sockaddr*>(&a), &len, nullptr, 0, &err),
              INVALID_SOCKET);
    EXPECT_EQ(err, WSAEFAULT);
    len = sizeof a;
    SOCKET s2 = t_.lpWSPAccept(l, reinterpret_cast<sockaddr*>(&a), &len, nullptr, 0, &err);
    EXPECT_NE(s2, INVALID_SOCKET) << "the connection was still waiting";
    for (SOCKET x : {c, s, l, c2, s2})
        close(x);
}

TEST_F(BaseProviderTest, AcceptedSocketsKeepTheListenersNonBlockingMode) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    setNonBlocking(l, true);
    int err = 0;
    EXPECT_EQ(t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err), INVALID_SOCKET);
    EXPECT_EQ(err, WSAEWOULDBLOCK);
    SOCKET c = tcp();
    sockaddr_in a = loopback(port);
    ASSERT_EQ(t_.lpWSPConnect(c, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err), 0);
    ASSERT_TRUE(readable(l));
    SOCKET s = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
    ASSERT_NE(s, INVALID_SOCKET) << err;
    EXPECT_EQ(receive(s, 4), "<error " + std::to_string(WSAEWOULDBLOCK) + ">");
    for (SOCKET x : {c, s, l})
        close(x);
}

TEST_F(BaseProviderTest, ConditionalAcceptCanRefuse) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    SOCKET c = tcp();
    int err = 0;
    sockaddr_in a = loopback(port);
    ASSERT_EQ(t_.lpWSPConnect(c, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err), 0);
    static std::atomic<int> calls{0};
    calls = 0; // a static: counted afresh on every run of the test
    LPCONDITIONPROC refuse = [](LPWSABUF caller, LPWSABUF, LPQOS, LPQOS, LPWSABUF callee, LPWSABUF,
                                GROUP*, DWORD_PTR data) -> int {
        ++calls;
        EXPECT_EQ(data, DWORD_PTR{42});
        EXPECT_EQ(caller->len, sizeof(sockaddr_in));
        EXPECT_EQ(callee->len, sizeof(sockaddr_in));
        return CF_REJECT;
    };
    EXPECT_EQ(t_.lpWSPAccept(l, nullptr, nullptr, refuse, 42, &err), INVALID_SOCKET);
    EXPECT_EQ(err, WSAECONNREFUSED);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(receive(c, 4), "") << "the refused client sees the connection end";
    close(c);
    close(l);
}

TEST_F(BaseProviderTest, SendAfterShutdownRaisesNoSignal) {
    auto [c, s] = connectedPair();
    int err = 0;
    ASSERT_EQ(t_.lpWSPShutdown(c, SD_SEND, &err), 0);
    EXPECT_EQ(send(c, "late", &err), -1);
    EXPECT_EQ(err, WSAESHUTDOWN);
    EXPECT_EQ(t_.lpWSPShutdown(c, 7, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    close(c);
    close(s);
}

TEST_F(BaseProviderTest, AdoptAndDetachADescriptor) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    WSAPROTOCOL_INFOW info = winsock::baseEntries()[0].info;
    info.dwProviderReserved = static_cast<DWORD>(fd);
    int err = 0;
    SOCKET s = t_.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, WSA_FLAG_ADOPT_DESCRIPTOR, &err);
    ASSERT_NE(s, INVALID_SOCKET) << err;
    EXPECT_EQ(winsock::baseSocketDescriptor(s), fd);
    int detached = -1;
    ASSERT_EQ(winsock::baseDetachSocket(s, &detached, &err), 0);
    EXPECT_EQ(detached, fd);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "a detached descriptor stays open";
    EXPECT_EQ(winsock::baseSocketDescriptor(s), -1);
    EXPECT_EQ(winsock::baseDetachSocket(s, &detached, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOTSOCK);

    s = t_.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, WSA_FLAG_ADOPT_DESCRIPTOR, &err);
    ASSERT_NE(s, INVALID_SOCKET) << err;
    close(s);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closing an adopted socket closes its descriptor";

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    info.dwProviderReserved = static_cast<DWORD>(pipeFds[0]);
    EXPECT_EQ(t_.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, WSA_FLAG_ADOPT_DESCRIPTOR, &err),
              INVALID_SOCKET);
    EXPECT_EQ(err, WSAENOTSOCK);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(BaseProviderTest, AdoptionRefusesAnotherFamily) {
    int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd6, 0);
    WSAPROTOCOL_INFOW info = winsock::baseEntries()[0].info; // TCP/IPv4
    info.dwProviderReserved = static_cast<DWORD>(fd6);
    int err = 0;
    EXPECT_EQ(t_.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, WSA_FLAG_ADOPT_DESCRIPTOR, &err),
              INVALID_SOCKET);
    EXPECT_EQ(err, WSAEAFNOSUPPORT);
    EXPECT_NE(::fcntl(fd6, F_GETFD), -1) << "a refused descriptor stays the caller's";
    ::close(fd6);
}

TEST_F(BaseProviderTest, AVouchedFamilyIsTakenWithoutAsking) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    sockaddr_in a = loopback(port);
    constexpr DWORD kVouched = WSA_FLAG_ADOPT_DESCRIPTOR | WSA_FLAG_ADOPT_FAMILY_KNOWN;
    WSAPROTOCOL_INFOW info = winsock::baseEntries()[0].info;
    int err = 0;

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    info.dwProviderReserved = static_cast<DWORD>(fd);
    SOCKET s = t_.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, kVouched, &err);
    ASSERT_NE(s, INVALID_SOCKET) << err;
    EXPECT_EQ(winsock::baseSocketDescriptor(s), fd);
    EXPECT_EQ(t_.lpWSPConnect(s, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err), 0)
        << err;
    close(s);

    // A caller whose word is wrong (its record of a descriptor closed behind its back):
    // the first call on the socket finds none, and the close gives the number back closed.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    info.dwProviderReserved = static_cast<DWORD>(pipeFds[0]);
    s = t_.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, kVouched, &err);
    ASSERT_NE(s, INVALID_SOCKET) << err;
    EXPECT_EQ(t_.lpWSPConnect(s, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOTSOCK);
    close(s);
    EXPECT_EQ(::fcntl(pipeFds[0], F_GETFD), -1);
    ::close(pipeFds[1]);
    close(l);
}

TEST_F(BaseProviderTest, AnAdoptedSocketMovesToACopyOfItsDescriptor) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    ASSERT_EQ(::connect(fd, sa(a), sizeof a), 0);
    int err = 0;
    SOCKET accepted = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
    ASSERT_NE(accepted, INVALID_SOCKET);
    WSAPROTOCOL_INFOW info = winsock::baseEntries()[0].info;
    info.dwProviderReserved = static_cast<DWORD>(fd);
    SOCKET s = t_.lpWSPSocket(AF_INET, SOCK_STREAM, 0, &info, 0, WSA_FLAG_ADOPT_DESCRIPTOR, &err);
    ASSERT_NE(s, INVALID_SOCKET) << err;

    auto replace = [&](int32_t with) {
        DWORD returned = 0;
        int e = 0;
        int r = t_.lpWSPIoctl(s, SIO_REPLACE_DESCRIPTOR, &with, sizeof with, nullptr, 0, &returned,
                              nullptr, nullptr, nullptr, &e);
        return r == 0 ? 0 : e;
    };
    // Only another descriptor of the same socket is taken.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(replace(pipeFds[0]), WSAEINVAL);
    EXPECT_EQ(replace(other), WSAEINVAL);
    EXPECT_EQ(replace(-1), WSAEINVAL);
    EXPECT_EQ(replace(9999), WSAEINVAL);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(other);

    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(copy, 0);
    ASSERT_EQ(replace(copy), 0);
    EXPECT_EQ(winsock::baseSocketDescriptor(s), copy);
    ::close(fd); // the old descriptor is the caller's again
    EXPECT_EQ(send(s, "moved"), 5);
    EXPECT_EQ(receive(accepted, 16), "moved");
    close(s);
    EXPECT_EQ(::fcntl(copy, F_GETFD), -1) << "the handle now owns the copy";
    close(accepted);
    close(l);
}

TEST_F(BaseProviderTest, DatagramsWithAddressesAndTruncation) {
    int err = 0;
    SOCKET a = t_.lpWSPSocket(AF_INET, SOCK_DGRAM, 0, nullptr, 0, 0, &err);
    SOCKET b = t_.lpWSPSocket(AF_INET, SOCK_DGRAM, 0, nullptr, 0, 0, &err);
    ASSERT_NE(a, INVALID_SOCKET);
    ASSERT_NE(b, INVALID_SOCKET);
    sockaddr_in any = loopback(0);
    ASSERT_EQ(t_.lpWSPBind(b, sa(any), sizeof any, &err), 0);
    sockaddr_in to{};
    int len = sizeof to;
    ASSERT_EQ(t_.lpWSPGetSockName(b, reinterpret_cast<sockaddr*>(&to), &len, &err), 0);
    char data[] = "0123456789";
    WSABUF out{10, data};
    DWORD sent = 0;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(t_.lpWSPSendTo(a, &out, 1, &sent, 0, sa(to), sizeof to, nullptr, nullptr, nullptr,
                                 &err),
                  0)
            << err;
    ASSERT_TRUE(readable(b));
    char small[4];
    WSABUF in{sizeof small, small};
    DWORD got = 0, flags = 0;
    sockaddr_in from{};
    int fromLen = sizeof from;
    EXPECT_EQ(t_.lpWSPRecvFrom(b, &in, 1, &got, &flags, reinterpret_cast<sockaddr*>(&from),
                               &fromLen, nullptr, nullptr, nullptr, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEMSGSIZE);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(small, 4), "0123");
    EXPECT_EQ(fromLen, static_cast<int>(sizeof from));
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    fromLen = 4;
    EXPECT_EQ(t_.lpWSPRecvFrom(b, &in, 1, &got, &flags, reinterpret_cast<sockaddr*>(&from),
                               &fromLen, nullptr, nullptr, nullptr, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT) << "checked before the datagram is taken";
    char big[32];
    WSABUF whole{sizeof big, big};
    fromLen = sizeof from;
    ASSERT_EQ(t_.lpWSPRecvFrom(b, &whole, 1, &got, &flags, reinterpret_cast<sockaddr*>(&from),
                               &fromLen, nullptr, nullptr, nullptr, &err),
              0);
    EXPECT_EQ(std::string(big, got), "0123456789");
    close(a);
    close(b);
}

TEST_F(BaseProviderTest, ProtocolInfoOption) {
    SOCKET s = tcp();
    WSAPROTOCOL_INFOW info{};
    int len = sizeof info - 1;
    int err = 0;
    EXPECT_EQ(t_.lpWSPGetSockOpt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info),
                                 &len, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);
    len = sizeof info;
    ASSERT_EQ(t_.lpWSPGetSockOpt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info),
                                 &len, &err),
              0);
    EXPECT_EQ(info.dwCatalogEntryId, 1001u);
    EXPECT_EQ(info.iProtocol, IPPROTO_TCP);
    WSAPROTOCOL_INFOA narrow{};
    len = sizeof narrow;
    ASSERT_EQ(t_.lpWSPGetSockOpt(s, SOL_SOCKET, SO_PROTOCOL_INFOA, reinterpret_cast<char*>(&narrow),
                                 &len, &err),
              0);
    EXPECT_STREQ(narrow.szProtocol, "Base Provider [TCP/IPv4]");
    EXPECT_EQ(narrow.dwCatalogEntryId, 1001u);
    // Host options go straight through.
    int one = 1;
    ASSERT_EQ(t_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&one),
                                 sizeof one, &err),
              0);
    int value = 0;
    len = sizeof value;
    ASSERT_EQ(t_.lpWSPGetSockOpt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&value), &len,
                                 &err),
              0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(t_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, nullptr, 0, &err), 0);
    close(s);
}

TEST_F(BaseProviderTest, AddressText) {
    struct Case {
        int family;
        std::u16string text;
        std::u16string back; // empty: refused
    };
    const Case cases[] = {
        {AF_INET, u"127.0.0.1:110", u"127.0.0.1:110"},
        {AF_INET, u"10.1.2.3", u"10.1.2.3"},
        {AF_INET6, u"[::1]:995", u"[::1]:995"},
        {AF_INET6, u"::1", u"::1"},
        {AF_INET6, u"[fe80::1%2]:25", u"[fe80::1%2]:25"},
        {AF_INET, u"1.2.3", u""},
        {AF_INET, u"1.2.3.4:70000", u""},
        {AF_INET, u"1.2.3.4:", u""},
        {AF_INET, u"1.2.3.4:x1", u""},
        {AF_INET6, u"[::1", u""},
        {AF_INET6, u"[::1]x", u""},
        {AF_INET6, u"fe80::1%eth0", u""},
        {AF_INET, u"h\u00e9llo", u""},
        {AF_UNIX, u"/tmp/x", u""},
    };
    for (const Case& k : cases) {
        sockaddr_storage ss{};
        int len = sizeof ss;
        int err = 0;
        std::u16string text = k.text;
        int r = t_.lpWSPStringToAddress(text.data(), k.family, nullptr,
                                        reinterpret_cast<sockaddr*>(&ss), &len, &err);
        std::string what(k.text.begin(), k.text.end());
        if (k.back.empty()) {
            EXPECT_EQ(r, SOCKET_ERROR) << what;
            EXPECT_EQ(err, WSAEINVAL) << what;
            continue;
        }
        ASSERT_EQ(r, 0) << what << " " << err;
        WCHAR out[64];
        DWORD outLen = 64;
        ASSERT_EQ(t_.lpWSPAddressToString(reinterpret_cast<sockaddr*>(&ss), len, nullptr, out,
                                          &outLen, &err),
                  0)
            << what;
        EXPECT_EQ(std::u16string(out), k.back) << what;
        EXPECT_EQ(outLen, k.back.size() + 1) << what;
        outLen = 3;
        EXPECT_EQ(t_.lpWSPAddressToString(reinterpret_cast<sockaddr*>(&ss), len, nullptr, out,
                                          &outLen, &err),
                  SOCKET_ERROR);
        EXPECT_EQ(err, WSAEFAULT);
        EXPECT_EQ(outLen, k.back.size() + 1) << "the length needed";
    }
    sockaddr_in a{};
    int small = 8, err = 0;
    std::u16string text = u"127.0.0.1";
    EXPECT_EQ(t_.lpWSPStringToAddress(text.data(), AF_INET, nullptr,
                                      reinterpret_cast<sockaddr*>(&a), &small, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);
    EXPECT_EQ(small, static_cast<int>(sizeof a));
}

// What the base provider still refuses, and the argument checks of its notices
// (the asynchronous calls themselves: base_overlapped_test, async_select_test,
// extension_functions_test).
TEST_F(BaseProviderTest, WhatStaysRefusedAndNoticeArgumentChecks) {
    SOCKET s = tcp();
    int err = 0;
    EXPECT_EQ(t_.lpWSPAsyncSelect(s, nullptr, 1025, FD_READ, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL) << "no such window";
    EXPECT_EQ(t_.lpWSPAsyncSelect(s, nullptr, 1025, 0x4000, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL) << "unknown event bits";
    EXPECT_EQ(t_.lpWSPEventSelect(s, nullptr, FD_READ, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL) << "no event";
    EXPECT_EQ(t_.lpWSPEnumNetworkEvents(s, nullptr, nullptr, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);
    WSANETWORKEVENTS events{};
    EXPECT_EQ(t_.lpWSPEnumNetworkEvents(s, nullptr, &events, &err), 0) << err;
    EXPECT_EQ(events.lNetworkEvents, 0);
    GUID id = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    void* fn = nullptr;
    DWORD n = 0;
    EXPECT_EQ(t_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn,
                            &n, nullptr, nullptr, nullptr, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL) << "an unknown identifier";
    id = WSAID_CONNECTEX;
    EXPECT_EQ(t_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, 4, &n,
                            nullptr, nullptr, nullptr, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT) << "no room for a pointer";
    EXPECT_EQ(
        t_.lpWSPIoctl(s, 0x12345678, nullptr, 0, nullptr, 0, &n, nullptr, nullptr, nullptr, &err),
        SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    EXPECT_EQ(t_.lpWSPCancelBlockingCall(&err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    WSAPROTOCOL_INFOW info{};
    EXPECT_EQ(t_.lpWSPDuplicateSocket(s, 1, &info, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEOPNOTSUPP);
    close(s);
}

} // namespace
