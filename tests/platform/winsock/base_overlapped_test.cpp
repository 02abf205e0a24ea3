// base_overlapped_test - the base provider's overlapped receive and send: events, APCs, ports.
#include "platform/winsock/base_provider.h"
#include "platform/winsock/kernel.h"
#include "platform/winsock/socket_support.h"
#include "platform/winsock/upcalls.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using wstest::k;
using wstest::loopback;
using wstest::sa;

using namespace std::chrono_literals;

// The base provider's watcher threads running now (found by their name).
int watcherThreads() {
    return static_cast<int>(wstest::runningThreads("ruv-sockwatch").size());
}

ULONG_PTR status(const WSAOVERLAPPED& ov) {
    return __atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE);
}

class BaseOverlappedTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSPDATA data{};
        ASSERT_EQ(
            winsock::baseWSPStartup(MAKEWORD(2, 2), &data, nullptr, winsock::upcallTable(), &t_),
            0);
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

    std::pair<SOCKET, SOCKET> connectedPair() {
        int err = 0;
        SOCKET l = tcp();
        sockaddr_in a = loopback(0);
        EXPECT_EQ(t_.lpWSPBind(l, sa(a), sizeof a, &err), 0);
        EXPECT_EQ(t_.lpWSPListen(l, 8, &err), 0);
        int len = sizeof a;
        t_.lpWSPGetSockName(l, reinterpret_cast<sockaddr*>(&a), &len, &err);
        SOCKET c = tcp();
        EXPECT_EQ(t_.lpWSPConnect(c, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err), 0);
        SOCKET s = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
        EXPECT_NE(s, INVALID_SOCKET);
        close(l);
        return {c, s};
    }

    void close(SOCKET s) {
        int err = 0;
        EXPECT_EQ(t_.lpWSPCloseSocket(s, &err), 0) << err;
    }

    void sendAll(SOCKET s, const std::string& data) {
        WSABUF b{static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
        DWORD sent = 0;
        int err = 0;
        ASSERT_EQ(t_.lpWSPSend(s, &b, 1, &sent, 0, nullptr, nullptr, nullptr, &err), 0) << err;
        ASSERT_EQ(sent, data.size());
    }

    std::string recvSome(SOCKET s, size_t n) {
        std::string out(n, '\0');
        size_t done = 0;
        while (done < n) {
            WSABUF b{static_cast<ULONG>(n - done), out.data() + done};
            DWORD got = 0, flags = 0;
            int err = 0;
            if (t_.lpWSPRecv(s, &b, 1, &got, &flags, nullptr, nullptr, nullptr, &err) != 0 ||
                got == 0)
                break;
            done += got;
        }
        return out.substr(0, done);
    }

    // An overlapped receive; its result code and error.
    int recv(SOCKET s, WSABUF& b, WSAOVERLAPPED& ov, int& err,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = nullptr) {
        DWORD got = 0, flags = 0;
        return t_.lpWSPRecv(s, &b, 1, &got, &flags, &ov, routine, winsock::currentThreadId(), &err);
    }

    WSPPROC_TABLE t_{};
    size_t open_ = 0;
};

TEST_F(BaseOverlappedTest, ReceiveWithAnEventCompletesWhenDataComes) {
    auto [c, s] = connectedPair();
    EXPECT_EQ(watcherThreads(), 0) << "no thread before the first overlapped operation";
    WSAOVERLAPPED ov{};
    ov.hEvent = k().CreateEvent(1, 0);
    char buf[16] = {};
    WSABUF b{sizeof buf, buf};
    int err = 0;
    ASSERT_EQ(recv(s, b, ov, err), SOCKET_ERROR);
    ASSERT_EQ(err, WSA_IO_PENDING);
    EXPECT_EQ(status(ov), WSS_OPERATION_IN_PROGRESS);
    EXPECT_EQ(watcherThreads(), 1) << "the watcher starts with the first parked operation";
    DWORD bytes = 0, flags = 0;
    EXPECT_FALSE(t_.lpWSPGetOverlappedResult(s, &ov, &bytes, 0, &flags, &err));
    EXPECT_EQ(err, WSA_IO_INCOMPLETE);
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &ov.hEvent, 0, 30, 0), WAIT_TIMEOUT);

    sendAll(c, "hello");
    ASSERT_EQ(k().WaitForMultipleObjectsEx(1, &ov.hEvent, 0, 5000, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(t_.lpWSPGetOverlappedResult(s, &ov, &bytes, 0, &flags, &err)) << err;
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(std::string(buf, bytes), "hello");
    EXPECT_EQ(status(ov), 0u);

    // Data already there: done at once, and the event is still signalled.
    sendAll(c, "again");
    std::this_thread::sleep_for(20ms);
    k().ResetEvent(ov.hEvent);
    DWORD got = 0, inFlags = 0;
    ASSERT_EQ(
        t_.lpWSPRecv(s, &b, 1, &got, &inFlags, &ov, nullptr, winsock::currentThreadId(), &err), 0)
        << err;
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &ov.hEvent, 0, 0, 0), WAIT_OBJECT_0);
    k().CloseHandle(ov.hEvent);
    close(c);
    close(s);
}

TEST_F(BaseOverlappedTest, GetOverlappedResultWaits) {
    auto [c, s] = connectedPair();
    WSAOVERLAPPED ov{};
    char buf[8];
    WSABUF b{sizeof buf, buf};
    int err = 0;
    ASSERT_EQ(recv(s, b, ov, err), SOCKET_ERROR);
    ASSERT_EQ(err, WSA_IO_PENDING);
    auto sender = std::async(std::launch::async, [&, c = c] {
        std::this_thread::sleep_for(30ms);
        sendAll(c, "abc");
    });
    DWORD bytes = 0, flags = 0;
    ASSERT_TRUE(t_.lpWSPGetOverlappedResult(s, &ov, &bytes, 1, &flags, &err)) << err;
    EXPECT_EQ(bytes, 3u);
    sender.get();
    EXPECT_FALSE(t_.lpWSPGetOverlappedResult(s, nullptr, &bytes, 1, &flags, &err));
    EXPECT_EQ(err, WSAEFAULT);
    close(c);
    close(s);
}

struct RoutineLog {
    std::vector<std::pair<DWORD, DWORD>> calls; // error, bytes
    std::thread::id thread;
};
RoutineLog* gLog = nullptr;

void completionRoutine(DWORD error, DWORD bytes, LPWSAOVERLAPPED, DWORD) {
    gLog->calls.emplace_back(error, bytes);
    gLog->thread = std::this_thread::get_id();
}

TEST_F(BaseOverlappedTest, CompletionRoutineRunsInTheIssuersAlertableWait) {
    RoutineLog log;
    gLog = &log;
    auto [c, s] = connectedPair();
    WSAOVERLAPPED ov{};
    char buf[8];
    WSABUF b{sizeof buf, buf};
    int err = 0;
    ASSERT_EQ(recv(s, b, ov, err, completionRoutine), SOCKET_ERROR);
    ASSERT_EQ(err, WSA_IO_PENDING);
    sendAll(c, "xyz");
    // Completed, but the routine waits for an alertable wait of this thread.
    for (int i = 0; i < 500 && status(ov) == WSS_OPERATION_IN_PROGRESS; ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(status(ov), 0u);
    EXPECT_EQ(k().SleepEx(0, 0), 0u);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(k().SleepEx(1000, 1), WAIT_IO_COMPLETION);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], (std::pair<DWORD, DWORD>{0, 3}));
    EXPECT_EQ(log.thread, std::this_thread::get_id());
    close(c);
    close(s);
    gLog = nullptr;
}

TEST_F(BaseOverlappedTest, CompletionPortGetsEveryOperationWithItsKey) {
    auto [c, s] = connectedPair();
    HANDLE port = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_EQ(k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 0x5A, 0), port);
    WSAOVERLAPPED ov[2] = {};
    char buf[2][4];
    WSABUF b[2] = {{4, buf[0]}, {4, buf[1]}};
    int err = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(recv(s, b[i], ov[i], err), SOCKET_ERROR);
        ASSERT_EQ(err, WSA_IO_PENDING);
    }
    sendAll(c, "1234");
    std::this_thread::sleep_for(20ms);
    sendAll(c, "5678");
    for (int i = 0; i < 2; ++i) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPWSAOVERLAPPED got = nullptr;
        ASSERT_TRUE(k().GetQueuedCompletionStatus(port, &bytes, &key, &got, 5000));
        EXPECT_EQ(key, 0x5Au);
        EXPECT_EQ(got, &ov[i]) << "in the order issued";
        EXPECT_EQ(bytes, 4u);
    }
    EXPECT_EQ(std::string(buf[0], 4), "1234");
    EXPECT_EQ(std::string(buf[1], 4), "5678");

    // An event with its low bit set keeps the completion off the port.
    HANDLE e = k().CreateEvent(1, 0);
    WSAOVERLAPPED quiet{};
    quiet.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(e) | 1);
    ASSERT_EQ(recv(s, b[0], quiet, err), SOCKET_ERROR);
    sendAll(c, "q");
    ASSERT_EQ(k().WaitForMultipleObjectsEx(1, &e, 0, 5000, 0), WAIT_OBJECT_0);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPWSAOVERLAPPED got = nullptr;
    EXPECT_FALSE(k().GetQueuedCompletionStatus(port, &bytes, &key, &got, 50));
    EXPECT_EQ(got, nullptr);
    k().CloseHandle(e);
    close(c);
    close(s);
    EXPECT_FALSE(k().FindCompletionPort(s, nullptr, nullptr)) << "the close forgets it";
    k().CloseHandle(port);
}

TEST_F(BaseOverlappedTest, MoreThanAHundredOperationsInFlight) {
    constexpr int kOps = 150;
    auto [c, s] = connectedPair();
    HANDLE port = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 1, 0);
    std::vector<WSAOVERLAPPED> ov(kOps);
    std::vector<char> buf(kOps);
    int err = 0;
    for (int i = 0; i < kOps; ++i) {
        WSABUF b{1, &buf[static_cast<size_t>(i)]};
        ASSERT_EQ(recv(s, b, ov[static_cast<size_t>(i)], err), SOCKET_ERROR);
        ASSERT_EQ(err, WSA_IO_PENDING);
    }
    std::string data;
    for (int i = 0; i < kOps; ++i)
        data.push_back(static_cast<char>(i));
    // Overlapped sends from the other side, all issued before any is read.
    std::vector<WSAOVERLAPPED> sends(kOps);
    HANDLE sendPort = k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(c), nullptr, 2, 0);
    for (int i = 0; i < kOps; ++i) {
        WSABUF b{1, &data[static_cast<size_t>(i)]};
        DWORD sent = 0;
        int r = t_.lpWSPSend(c, &b, 1, &sent, 0, &sends[static_cast<size_t>(i)], nullptr,
                             winsock::currentThreadId(), &err);
        ASSERT_TRUE(r == 0 || err == WSA_IO_PENDING) << err;
    }
    for (int i = 0; i < kOps; ++i) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPWSAOVERLAPPED got = nullptr;
        ASSERT_TRUE(k().GetQueuedCompletionStatus(sendPort, &bytes, &key, &got, 5000)) << i;
        EXPECT_EQ(key, 2u);
    }
    for (int i = 0; i < kOps; ++i) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPWSAOVERLAPPED got = nullptr;
        ASSERT_TRUE(k().GetQueuedCompletionStatus(port, &bytes, &key, &got, 5000)) << i;
        ASSERT_EQ(got, &ov[static_cast<size_t>(i)]);
        EXPECT_EQ(bytes, 1u);
    }
    EXPECT_EQ(std::string(buf.begin(), buf.end()), data) << "each receive took its byte in order";
    close(c);
    close(s);
    k().CloseHandle(port);
    k().CloseHandle(sendPort);
}

TEST_F(BaseOverlappedTest, ALargeSendCompletesWhenEveryByteIsOut) {
    auto [c, s] = connectedPair();
    std::string big(4 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + (i / 4096) % 26);
    WSAOVERLAPPED ov{};
    ov.hEvent = k().CreateEvent(1, 0);
    WSABUF b{static_cast<ULONG>(big.size()), big.data()};
    DWORD sent = 0;
    int err = 0;
    int r = t_.lpWSPSend(c, &b, 1, &sent, 0, &ov, nullptr, winsock::currentThreadId(), &err);
    ASSERT_TRUE(r == 0 || err == WSA_IO_PENDING) << err;
    std::string got = recvSome(s, big.size());
    ASSERT_EQ(k().WaitForMultipleObjectsEx(1, &ov.hEvent, 0, 5000, 0), WAIT_OBJECT_0);
    DWORD bytes = 0, flags = 0;
    ASSERT_TRUE(t_.lpWSPGetOverlappedResult(c, &ov, &bytes, 1, &flags, &err));
    EXPECT_EQ(bytes, big.size());
    EXPECT_TRUE(got == big);
    k().CloseHandle(ov.hEvent);
    close(c);
    close(s);
}

TEST_F(BaseOverlappedTest, CloseAbortsPendingOperationsOnceEach) {
    auto [c, s] = connectedPair();
    HANDLE port = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 9, 0);
    WSAOVERLAPPED ov[2] = {};
    char buf[2][4];
    WSABUF b[2] = {{4, buf[0]}, {4, buf[1]}};
    int err = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(recv(s, b[i], ov[i], err), SOCKET_ERROR);
        ASSERT_EQ(err, WSA_IO_PENDING);
    }
    size_t before = winsock::baseOpenSocketCount();
    close(s);
    EXPECT_EQ(winsock::baseOpenSocketCount(), before - 1) << "the descriptor is closed at once";
    for (int i = 0; i < 2; ++i) {
        DWORD bytes = 1;
        ULONG_PTR key = 0;
        LPWSAOVERLAPPED got = nullptr;
        EXPECT_FALSE(k().GetQueuedCompletionStatus(port, &bytes, &key, &got, 5000));
        EXPECT_EQ(k().GetLastError(), static_cast<DWORD>(WSA_OPERATION_ABORTED));
        EXPECT_EQ(got, &ov[i]);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(status(ov[i]), static_cast<ULONG_PTR>(WSA_OPERATION_ABORTED));
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPWSAOVERLAPPED got = nullptr;
    EXPECT_FALSE(k().GetQueuedCompletionStatus(port, &bytes, &key, &got, 50)) << "once each";
    EXPECT_EQ(got, nullptr);
    // The record still tells, after the socket is gone.
    DWORD flags = 0;
    EXPECT_FALSE(t_.lpWSPGetOverlappedResult(s, &ov[0], &bytes, 1, &flags, &err));
    EXPECT_EQ(err, WSA_OPERATION_ABORTED);
    // Data sent now reaches no one.
    sendAll(c, "late");
    EXPECT_EQ(status(ov[0]), static_cast<ULONG_PTR>(WSA_OPERATION_ABORTED));
    close(c);
    k().CloseHandle(port);
}

TEST_F(BaseOverlappedTest, CloseFromAnotherThreadRacingCompletions) {
    // Operations complete and abort while the socket closes: each once, none lost.
    for (int round = 0; round < 20; ++round) {
        auto [c, s] = connectedPair();
        HANDLE port = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 1, 0);
        constexpr int kOps = 8;
        WSAOVERLAPPED ov[kOps] = {};
        char buf[kOps];
        int err = 0;
        for (int i = 0; i < kOps; ++i) {
            WSABUF b{1, &buf[i]};
            ASSERT_EQ(recv(s, b, ov[i], err), SOCKET_ERROR);
        }
        std::thread sender([&, c = c] { sendAll(c, "abcd"); });
        close(s);
        sender.join();
        int done = 0, aborted = 0;
        for (int i = 0; i < kOps; ++i) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            LPWSAOVERLAPPED got = nullptr;
            BOOL ok = k().GetQueuedCompletionStatus(port, &bytes, &key, &got, 5000);
            ASSERT_NE(got, nullptr);
            (ok ? done : aborted)++;
        }
        EXPECT_EQ(done + aborted, kOps);
        EXPECT_LE(done, 4);
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPWSAOVERLAPPED got = nullptr;
        EXPECT_FALSE(k().GetQueuedCompletionStatus(port, &bytes, &key, &got, 0));
        EXPECT_EQ(got, nullptr);
        close(c);
        k().CloseHandle(port);
    }
}

TEST_F(BaseOverlappedTest, CleanupAbortsWhatIsLeftAndJoinsTheWatcher) {
    auto [c, s] = connectedPair();
    WSAOVERLAPPED ov{};
    ov.hEvent = k().CreateEvent(1, 0);
    char buf[4];
    WSABUF b{4, buf};
    int err = 0;
    ASSERT_EQ(recv(s, b, ov, err), SOCKET_ERROR);
    EXPECT_EQ(watcherThreads(), 1);
    EXPECT_EQ(t_.lpWSPCleanup(&err), 0);
    EXPECT_EQ(watcherThreads(), 0) << "joined";
    EXPECT_EQ(status(ov), static_cast<ULONG_PTR>(WSA_OPERATION_ABORTED));
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &ov.hEvent, 0, 0, 0), WAIT_OBJECT_0);
    // Started again, the provider starts the watcher again when needed.
    WSPDATA data{};
    ASSERT_EQ(winsock::baseWSPStartup(MAKEWORD(2, 2), &data, nullptr, winsock::upcallTable(), &t_),
              0);
    k().ResetEvent(ov.hEvent);
    ASSERT_EQ(recv(s, b, ov, err), SOCKET_ERROR);
    ASSERT_EQ(err, WSA_IO_PENDING);
    sendAll(c, "z");
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &ov.hEvent, 0, 5000, 0), WAIT_OBJECT_0);
    EXPECT_EQ(status(ov), 0u);
    k().CloseHandle(ov.hEvent);
    close(c);
    close(s);
}

TEST_F(BaseOverlappedTest, AForkedChildStartsWithoutTheParentsWatcher) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#endif
    auto [c, s] = connectedPair();
    WSAOVERLAPPED ov{};
    ov.hEvent = k().CreateEvent(1, 0);
    char buf[4];
    WSABUF b{4, buf};
    int err = 0;
    ASSERT_EQ(recv(s, b, ov, err), SOCKET_ERROR);
    ASSERT_EQ(err, WSA_IO_PENDING);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's own overlapped receive works with a watcher of its own,
        // and closing its copy touches nothing of the parent's.
        int e = 0;
        WSAOVERLAPPED mine{};
        mine.hEvent = k().CreateEvent(1, 0);
        DWORD got = 0, flags = 0;
        int r =
            t_.lpWSPRecv(s, &b, 1, &got, &flags, &mine, nullptr, winsock::currentThreadId(), &e);
        bool ok = r == SOCKET_ERROR && e == WSA_IO_PENDING && watcherThreads() == 1;
        ok = ok && t_.lpWSPCloseSocket(s, &e) == 0 &&
             status(mine) == static_cast<ULONG_PTR>(WSA_OPERATION_ABORTED);
        ::_exit(ok ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    sendAll(c, "p");
    ASSERT_EQ(k().WaitForMultipleObjectsEx(1, &ov.hEvent, 0, 5000, 0), WAIT_OBJECT_0);
    EXPECT_EQ(status(ov), 0u);
    k().CloseHandle(ov.hEvent);
    close(c);
    close(s);
}

TEST_F(BaseOverlappedTest, ImmediateFailuresAndBadArguments) {
    auto [c, s] = connectedPair();
    WSAOVERLAPPED ov{};
    char buf[4];
    WSABUF b{4, buf};
    int err = 0;
    DWORD got = 0;
    EXPECT_EQ(t_.lpWSPRecv(s, &b, 1, &got, nullptr, &ov, nullptr, nullptr, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT) << "flags are needed";
    SOCKET gone = tcp();
    close(gone);
    EXPECT_EQ(recv(gone, b, ov, err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOTSOCK);
    // A send after shutdown fails at once, with no completion.
    int e2 = 0;
    t_.lpWSPShutdown(c, SD_SEND, &e2);
    WSAOVERLAPPED sov{};
    sov.hEvent = k().CreateEvent(1, 0);
    DWORD sent = 0;
    EXPECT_EQ(t_.lpWSPSend(c, &b, 1, &sent, 0, &sov, nullptr, nullptr, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAESHUTDOWN);
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &sov.hEvent, 0, 0, 0), WAIT_TIMEOUT);
    // The peer's end of stream completes a pending receive with 0 bytes.
    ASSERT_EQ(recv(s, b, ov, err), 0) << "the end is there already";
    EXPECT_EQ(__atomic_load_n(&ov.InternalHigh, __ATOMIC_ACQUIRE), 0u);
    k().CloseHandle(sov.hEvent);
    close(c);
    close(s);
}

TEST_F(BaseOverlappedTest, DatagramsWithAddresses) {
    int err = 0;
    auto udp = [&] {
        SOCKET s =
            t_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED, &err);
        sockaddr_in a = loopback(0);
        EXPECT_EQ(t_.lpWSPBind(s, sa(a), sizeof a, &err), 0);
        return s;
    };
    SOCKET r = udp(), w = udp();
    sockaddr_in to{}, mine{};
    int len = sizeof to;
    t_.lpWSPGetSockName(r, reinterpret_cast<sockaddr*>(&to), &len, &err);
    len = sizeof mine;
    t_.lpWSPGetSockName(w, reinterpret_cast<sockaddr*>(&mine), &len, &err);

    WSAOVERLAPPED ov{};
    ov.hEvent = k().CreateEvent(1, 0);
    char buf[4];
    WSABUF b{sizeof buf, buf};
    sockaddr_in from{};
    int fromLen = sizeof from;
    DWORD got = 0, flags = 0;
    ASSERT_EQ(t_.lpWSPRecvFrom(r, &b, 1, &got, &flags, reinterpret_cast<sockaddr*>(&from), &fromLen,
                               &ov, nullptr, winsock::currentThreadId(), &err),
              SOCKET_ERROR);
    ASSERT_EQ(err, WSA_IO_PENDING);
    // Overlapped send of a datagram longer than the receive buffer.
    std::string text = "datagram";
    WSABUF out{static_cast<ULONG>(text.size()), text.data()};
    WSAOVERLAPPED sov{};
    DWORD sent = 0;
    int rs = t_.lpWSPSendTo(w, &out, 1, &sent, 0, sa(to), sizeof to, &sov, nullptr,
                            winsock::currentThreadId(), &err);
    ASSERT_TRUE(rs == 0 || err == WSA_IO_PENDING) << err;
    ASSERT_EQ(k().WaitForMultipleObjectsEx(1, &ov.hEvent, 0, 5000, 0), WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_FALSE(t_.lpWSPGetOverlappedResult(r, &ov, &bytes, 1, &flags, &err));
    EXPECT_EQ(err, WSAEMSGSIZE) << "cut short, as Winsock reports it";
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(std::string(buf, 4), "data");
    EXPECT_EQ(fromLen, static_cast<int>(sizeof from));
    EXPECT_EQ(from.sin_port, mine.sin_port);
    EXPECT_TRUE(t_.lpWSPGetOverlappedResult(w, &sov, &bytes, 1, &flags, &err));
    EXPECT_EQ(bytes, text.size());
    k().CloseHandle(ov.hEvent);
    close(r);
    close(w);
}

TEST_F(BaseOverlappedTest, OverlappedIoctlCompletesAtOnce) {
    auto [c, s] = connectedPair();
    sendAll(c, "four");
    std::this_thread::sleep_for(20ms);
    WSAOVERLAPPED ov{};
    ov.hEvent = k().CreateEvent(1, 0);
    uint32_t count = 0;
    DWORD returned = 0;
    int err = 0;
    ASSERT_EQ(t_.lpWSPIoctl(s, WSA_FIONREAD, nullptr, 0, &count, sizeof count, &returned, &ov,
                            nullptr, winsock::currentThreadId(), &err),
              0)
        << err;
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &ov.hEvent, 0, 0, 0), WAIT_OBJECT_0);
    EXPECT_EQ(__atomic_load_n(&ov.InternalHigh, __ATOMIC_ACQUIRE), sizeof count);
    k().CloseHandle(ov.hEvent);
    close(c);
    close(s);
}

} // namespace
