// async_select_test - network-event notices of the base provider: event select and window notices.
#include "platform/winsock/base_provider.h"
#include "platform/winsock/kernel.h"
#include "platform/winsock/socket_support.h"
#include "platform/winsock/upcalls.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using wstest::k;
using wstest::loopback;
using wstest::sa;

using namespace std::chrono_literals;

constexpr UINT kNotice = WM_USER + 7;
constexpr UINT kSentinel = WM_USER + 99;

struct Notice {
    SOCKET s;
    WORD event;
    WORD error;
    bool operator==(const Notice&) const = default;
};

LRESULT noticeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* seen = static_cast<std::vector<Notice>*>(k().GetWindowUserData(hwnd));
    if (msg == kNotice) {
        seen->push_back(
            {static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam)});
        return 0;
    }
    return k().DefWindowProc(hwnd, msg, wParam, lParam);
}

class AsyncSelectTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSPDATA data{};
        ASSERT_EQ(
            winsock::baseWSPStartup(MAKEWORD(2, 2), &data, nullptr, winsock::upcallTable(), &t_),
            0);
        event_ = k().CreateEvent(1, 0);
    }
    void TearDown() override {
        k().CloseHandle(event_);
        if (window_)
            k().DestroyWindow(window_);
        int err = 0;
        EXPECT_EQ(t_.lpWSPCleanup(&err), 0);
    }

    SOCKET tcp() {
        int err = 0;
        SOCKET s = t_.lpWSPSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0, &err);
        EXPECT_NE(s, INVALID_SOCKET) << err;
        return s;
    }

    SOCKET listener(uint16_t& port) {
        int err = 0;
        SOCKET l = tcp();
        sockaddr_in a = loopback(0);
        EXPECT_EQ(t_.lpWSPBind(l, sa(a), sizeof a, &err), 0);
        EXPECT_EQ(t_.lpWSPListen(l, 8, &err), 0);
        int len = sizeof a;
        t_.lpWSPGetSockName(l, reinterpret_cast<sockaddr*>(&a), &len, &err);
        port = ntohs(a.sin_port);
        return l;
    }

    std::pair<SOCKET, SOCKET> connectedPair() {
        uint16_t port = 0;
        SOCKET l = listener(port);
        SOCKET c = tcp();
        int err = 0;
        sockaddr_in a = loopback(port);
        EXPECT_EQ(t_.lpWSPConnect(c, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err), 0);
        SOCKET s = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
        close(l);
        return {c, s};
    }

    void close(SOCKET s) {
        int err = 0;
        EXPECT_EQ(t_.lpWSPCloseSocket(s, &err), 0) << err;
    }

    int send(SOCKET s, const std::string& data, int* errOut = nullptr) {
        WSABUF b{static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
        DWORD sent = 0;
        int err = 0;
        int r = t_.lpWSPSend(s, &b, 1, &sent, 0, nullptr, nullptr, nullptr, &err);
        if (errOut)
            *errOut = err;
        return r == 0 ? static_cast<int>(sent) : -err;
    }

    int recv(SOCKET s, size_t n, std::string* out = nullptr) {
        std::string buf(n, '\0');
        WSABUF b{static_cast<ULONG>(n), buf.data()};
        DWORD got = 0, flags = 0;
        int err = 0;
        if (t_.lpWSPRecv(s, &b, 1, &got, &flags, nullptr, nullptr, nullptr, &err) != 0)
            return -err;
        if (out)
            *out = buf.substr(0, got);
        return static_cast<int>(got);
    }

    // Waits for the event and enumerates what was recorded (0 when nothing came in time).
    LONG waitEvents(SOCKET s, WSANETWORKEVENTS* out = nullptr, DWORD ms = 2000) {
        if (k().WaitForMultipleObjectsEx(1, &event_, 0, ms, 0) != WAIT_OBJECT_0)
            return 0;
        WSANETWORKEVENTS ev{};
        int err = 0;
        EXPECT_EQ(t_.lpWSPEnumNetworkEvents(s, event_, &ev, &err), 0) << err;
        if (out)
            *out = ev;
        return ev.lNetworkEvents;
    }

    // The notices that arrive within a short while, in order.
    std::vector<Notice> notices(std::chrono::milliseconds settle = 80ms) {
        std::this_thread::sleep_for(settle);
        k().PostMessage(window_, kSentinel, 0, 0);
        MSG msg{};
        while (k().GetMessage(&msg) > 0 && msg.message != kSentinel)
            k().DispatchMessage(&msg);
        auto out = std::move(seen_);
        seen_.clear();
        return out;
    }

    HWND window() {
        if (!window_)
            window_ = k().CreateWindow("RuvSelect", "notices", noticeProc, &seen_);
        return window_;
    }

    WSPPROC_TABLE t_{};
    HANDLE event_ = nullptr;
    HWND window_ = nullptr;
    std::vector<Notice> seen_;
};

TEST_F(AsyncSelectTest, ReadIsReEnabledByTheNextReceiveAndCloseComesOnce) {
    auto [c, s] = connectedPair();
    int err = 0;
    ASSERT_EQ(t_.lpWSPEventSelect(s, event_, FD_READ | FD_CLOSE, &err), 0) << err;
    EXPECT_EQ(waitEvents(s, nullptr, 50), 0) << "nothing to read yet";

    send(c, "ab");
    EXPECT_EQ(waitEvents(s), FD_READ);
    send(c, "cd");
    EXPECT_EQ(waitEvents(s, nullptr, 80), 0) << "not again before a receive";
    EXPECT_EQ(recv(s, 1), 1);
    EXPECT_EQ(waitEvents(s), FD_READ) << "data is left after the receive";
    std::string rest;
    EXPECT_EQ(recv(s, 16, &rest), 3);
    EXPECT_EQ(rest, "bcd");
    EXPECT_EQ(waitEvents(s, nullptr, 80), 0);

    close(c);
    WSANETWORKEVENTS ev{};
    EXPECT_EQ(waitEvents(s, &ev), FD_CLOSE);
    EXPECT_EQ(ev.iErrorCode[FD_CLOSE_BIT], 0);
    EXPECT_EQ(recv(s, 4), 0);
    EXPECT_EQ(waitEvents(s, nullptr, 80), 0) << "FD_CLOSE comes once";
    close(s);
}

TEST_F(AsyncSelectTest, CloseWaitsUntilTheDataIsRead) {
    auto [c, s] = connectedPair();
    int err = 0;
    ASSERT_EQ(t_.lpWSPEventSelect(s, event_, FD_READ | FD_CLOSE, &err), 0);
    send(c, "last words");
    close(c);
    EXPECT_EQ(waitEvents(s), FD_READ);
    EXPECT_EQ(waitEvents(s, nullptr, 80), 0) << "no FD_CLOSE while data waits";
    EXPECT_EQ(recv(s, 64), 10);
    EXPECT_EQ(waitEvents(s), FD_CLOSE);
    close(s);
}

TEST_F(AsyncSelectTest, AResetGivesCloseWithItsError) {
    auto [c, s] = connectedPair();
    int err = 0;
    ASSERT_EQ(t_.lpWSPEventSelect(s, event_, FD_CLOSE, &err), 0);
    linger l{1, 0};
    ASSERT_EQ(t_.lpWSPSetSockOpt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                                 sizeof l, &err),
              0);
    close(c);
    WSANETWORKEVENTS ev{};
    EXPECT_EQ(waitEvents(s, &ev), FD_CLOSE);
    EXPECT_EQ(ev.iErrorCode[FD_CLOSE_BIT], WSAECONNRESET);
    close(s);
}

TEST_F(AsyncSelectTest, WriteComesAtOnceThenAfterASendWouldBlock) {
    auto [c, s] = connectedPair();
    int err = 0;
    ASSERT_EQ(t_.lpWSPEventSelect(c, event_, FD_WRITE, &err), 0);
    EXPECT_EQ(waitEvents(c), FD_WRITE) << "a connected socket can send";
    send(c, "x");
    EXPECT_EQ(waitEvents(c, nullptr, 80), 0) << "a send that did not block re-enables nothing";

    // Fill the pipe; the socket is non-blocking since the event select.
    std::string chunk(65536, 'f');
    int sendErr = 0;
    for (int i = 0; i < 10000 && send(c, chunk, &sendErr) > 0; ++i) {
    }
    ASSERT_EQ(sendErr, WSAEWOULDBLOCK);
    EXPECT_EQ(waitEvents(c, nullptr, 50), 0);
    // Drain the other side: FD_WRITE again.
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    LONG got = 0;
    while (got == 0 && std::chrono::steady_clock::now() < deadline) {
        recv(s, 1 << 20);
        got = waitEvents(c, nullptr, 10);
    }
    EXPECT_EQ(got, FD_WRITE);
    close(c);
    close(s);
}

TEST_F(AsyncSelectTest, ConnectIsReportedWithItsOutcome) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    SOCKET c = tcp();
    int err = 0;
    ASSERT_EQ(t_.lpWSPEventSelect(c, event_, FD_CONNECT | FD_WRITE, &err), 0);
    EXPECT_EQ(waitEvents(c, nullptr, 50), 0) << "nothing before the connect";
    sockaddr_in a = loopback(port);
    int r = t_.lpWSPConnect(c, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err);
    EXPECT_TRUE(r == 0 || err == WSAEWOULDBLOCK) << err;
    WSANETWORKEVENTS ev{};
    LONG events = waitEvents(c, &ev);
    EXPECT_NE(events & FD_CONNECT, 0);
    EXPECT_EQ(ev.iErrorCode[FD_CONNECT_BIT], 0);
    if ((events & FD_WRITE) == 0) {
        EXPECT_EQ(waitEvents(c), FD_WRITE);
    }
    close(c);

    // Refused: FD_CONNECT with the error, once.
    close(l);
    SOCKET d = tcp();
    ASSERT_EQ(t_.lpWSPEventSelect(d, event_, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE, &err), 0);
    t_.lpWSPConnect(d, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err);
    EXPECT_EQ(waitEvents(d, &ev), FD_CONNECT);
    EXPECT_EQ(ev.iErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
    EXPECT_EQ(waitEvents(d, nullptr, 80), 0);
    close(d);
}

// CPU time (clock ticks) the socket watcher thread has used; -1 when it is not found.
long watcherTicks() {
    const std::vector<std::string> watchers = wstest::runningThreads("ruv-sockwatch");
    if (watchers.size() != 1)
        return -1;
    std::ifstream stat(watchers[0] + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(AsyncSelectTest, AConnectWhoseFailureWasTakenDoesNotKeepTheWatcherBusy) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    close(l); // nothing listens there now
    SOCKET c = tcp();
    int err = 0;
    ULONG on = 1;
    DWORD returned = 0;
    ASSERT_EQ(t_.lpWSPIoctl(c, WSA_FIONBIO, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr,
                            nullptr, &err),
              0);
    sockaddr_in a = loopback(port);
    t_.lpWSPConnect(c, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err);
    // The program takes the outcome itself before it asks for notices.
    int code = 0, len = sizeof code;
    for (int i = 0; i < 200 && code == 0; ++i) {
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(
            t_.lpWSPGetSockOpt(c, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len, &err),
            0);
    }
    ASSERT_EQ(code, WSAECONNREFUSED);
    ASSERT_EQ(t_.lpWSPEventSelect(c, event_, FD_CONNECT | FD_READ | FD_CLOSE, &err), 0);
    std::this_thread::sleep_for(50ms);
    long before = watcherTicks();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(500ms);
    long used = watcherTicks() - before;
    EXPECT_LT(used, 10) << "the watcher spins on a connect that is over";
    close(c);
}

TEST_F(AsyncSelectTest, ARegistrationRacingACloseLeavesNothingBehind) {
    // Whichever comes first, a closed socket keeps no registration with the
    // watcher: the next socket made in its place must not inherit one (a
    // socket with a registration cannot be given a fresh descriptor).
    GUID id = WSAID_DISCONNECTEX;
    LPFN_DISCONNECTEX disconnectEx = nullptr;
    DWORD returned = 0;
    int err = 0;
    SOCKET probe = tcp();
    ASSERT_EQ(t_.lpWSPIoctl(probe, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id,
                            &disconnectEx, sizeof disconnectEx, &returned, nullptr, nullptr,
                            nullptr, &err),
              0);
    close(probe);
    int stale = 0;
    for (int i = 0; i < 800 && stale == 0; ++i) {
        SOCKET s = tcp();
        std::atomic<int> ready{0};
        std::thread selecting([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            int e = 0;
            t_.lpWSPEventSelect(s, event_, FD_READ | FD_CLOSE, &e);
        });
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        for (int spin = i % 64; spin > 0; --spin)
            std::this_thread::yield();
        t_.lpWSPCloseSocket(s, &err);
        selecting.join();
        SOCKET next = tcp();
        if (!disconnectEx(next, nullptr, TF_REUSE_SOCKET, 0))
            stale = k().GetLastError();
        close(next);
    }
    EXPECT_EQ(stale, 0) << "a socket inherited the registration of a closed one";
}

TEST_F(AsyncSelectTest, AcceptIsReEnabledByAccept) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    int err = 0;
    ASSERT_EQ(t_.lpWSPEventSelect(l, event_, FD_ACCEPT, &err), 0);
    SOCKET c1 = tcp(), c2 = tcp();
    sockaddr_in a = loopback(port);
    t_.lpWSPConnect(c1, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err);
    EXPECT_EQ(waitEvents(l), FD_ACCEPT);
    t_.lpWSPConnect(c2, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err);
    EXPECT_EQ(waitEvents(l, nullptr, 80), 0) << "not again before an accept";
    SOCKET s1 = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
    ASSERT_NE(s1, INVALID_SOCKET) << err;
    EXPECT_EQ(waitEvents(l), FD_ACCEPT) << "another connection waits";
    SOCKET s2 = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
    ASSERT_NE(s2, INVALID_SOCKET) << err;
    SOCKET none = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
    EXPECT_EQ(none, INVALID_SOCKET);
    EXPECT_EQ(err, WSAEWOULDBLOCK) << "the event select made the listener non-blocking";
    for (SOCKET s : {c1, c2, s1, s2, l})
        close(s);
}

TEST_F(AsyncSelectTest, ANewRegistrationReplacesTheOldAndZeroCancels) {
    auto [c, s] = connectedPair();
    HANDLE other = k().CreateEvent(1, 0);
    int err = 0;
    ASSERT_EQ(t_.lpWSPEventSelect(s, event_, FD_READ, &err), 0);
    ASSERT_EQ(t_.lpWSPEventSelect(s, other, FD_READ, &err), 0);
    send(c, "1");
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &other, 0, 2000, 0), WAIT_OBJECT_0);
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &event_, 0, 0, 0), WAIT_TIMEOUT);
    recv(s, 8);
    k().ResetEvent(other);
    ASSERT_EQ(t_.lpWSPEventSelect(s, nullptr, 0, &err), 0);
    send(c, "2");
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &other, 0, 80, 0), WAIT_TIMEOUT);
    // Still non-blocking after the cancel.
    EXPECT_EQ(recv(s, 8), 1);
    EXPECT_EQ(recv(s, 8), -WSAEWOULDBLOCK);
    k().CloseHandle(other);
    close(c);
    close(s);
}

TEST_F(AsyncSelectTest, WindowNoticesFollowTheSameRules) {
    auto [c, s] = connectedPair();
    int err = 0;
    ASSERT_EQ(t_.lpWSPAsyncSelect(s, window(), kNotice, FD_READ | FD_CLOSE, &err), 0) << err;
    send(c, "hello");
    EXPECT_EQ(notices(), (std::vector<Notice>{{s, FD_READ, 0}}));
    send(c, "more");
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(recv(s, 3), 3);
    EXPECT_EQ(notices(), (std::vector<Notice>{{s, FD_READ, 0}}));
    EXPECT_EQ(recv(s, 64), 6);
    close(c);
    EXPECT_EQ(notices(), (std::vector<Notice>{{s, FD_CLOSE, 0}}));
    EXPECT_EQ(recv(s, 64), 0);
    EXPECT_TRUE(notices().empty()) << "FD_CLOSE once";
    close(s);
}

TEST_F(AsyncSelectTest, AcceptedSocketsTakeTheListenersNotices) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    int err = 0;
    ASSERT_EQ(t_.lpWSPAsyncSelect(l, window(), kNotice, FD_ACCEPT | FD_READ, &err), 0);
    SOCKET c = tcp();
    sockaddr_in a = loopback(port);
    t_.lpWSPConnect(c, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err);
    EXPECT_EQ(notices(), (std::vector<Notice>{{l, FD_ACCEPT, 0}}));
    SOCKET s = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
    ASSERT_NE(s, INVALID_SOCKET) << err;
    send(c, "x");
    EXPECT_EQ(notices(), (std::vector<Notice>{{s, FD_READ, 0}}));
    // Closing the socket ends its notices; nothing more comes for it.
    close(s);
    close(c);
    EXPECT_TRUE(notices().empty());
    close(l);
}

TEST_F(AsyncSelectTest, ADestroyedWindowGetsNothing) {
    auto [c, s] = connectedPair();
    int err = 0;
    ASSERT_EQ(t_.lpWSPAsyncSelect(s, window(), kNotice, FD_READ, &err), 0);
    ASSERT_TRUE(k().DestroyWindow(window_));
    HWND gone = window_;
    window_ = nullptr;
    send(c, "x");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(k().IsWindow(gone));
    // A new registration needs a live window.
    EXPECT_EQ(t_.lpWSPAsyncSelect(s, gone, kNotice, FD_READ, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    close(c);
    close(s);
}

} // namespace
