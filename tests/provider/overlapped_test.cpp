// overlapped_test - overlapped calls through the provider: the pool of operation records, the
// three ways a completion reaches the program (event, completion routine, completion port),
// the close of a socket with operations pending and the lower socket bound elsewhere.
#include "overlapped_support.h"
#include "support/outward_doors.h"

#include "engine/session/session.h"

#include <atomic>
#include <optional>
#include <set>

namespace {

using lsptest::Event;
using lsptest::eventually;
using lsptest::k;
using lsptest::Started;

class OverlappedTest : public ::testing::Test {
protected:
    void SetUp() override {
        catalogue_.installOurs();
        started_.emplace();
        ASSERT_EQ(p().result, 0);
        fakelower::install();
        oldDoor_ = testsupport::installLauncher([this](engine::SENTRELCONTEXT&) {
            ++runs_;
            return 1;
        });
    }
    void TearDown() override {
        started_.reset();
        engine::installOutward(oldDoor_);
    }

    Started& p() { return *started_; }
    const WSPPROC_TABLE& t() { return started_->table; }

    SOCKET socket() {
        SOCKET s = p().tcp();
        EXPECT_NE(s, INVALID_SOCKET);
        return s;
    }

    // An overlapped receive; the call's result and error.
    struct Issued {
        int result;
        int err;
        DWORD bytes;
    };
    Issued recv(SOCKET s, WSABUF* b, WSAOVERLAPPED* ov,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = nullptr) {
        DWORD got = 0, flags = 0;
        int err = 0;
        int r = t().lpWSPRecv(s, b, 1, &got, &flags, ov, routine, winsock::currentThreadId(), &err);
        return {r, err, got};
    }

    testsupport::TempEnv env_;
    lsptest::Catalogue catalogue_{env_};
    std::optional<Started> started_;
    std::shared_ptr<engine::Outward> oldDoor_;
    std::atomic<int> runs_{0};
};

TEST_F(OverlappedTest, EventCompletionCarriesBytesAndFlags) {
    SOCKET s = socket();
    char buffer[64];
    WSABUF b{sizeof buffer, buffer};
    Event done;
    WSAOVERLAPPED ov{};
    ov.hEvent = done.get();
    Issued r = recv(s, &b, &ov);
    ASSERT_EQ(r.result, SOCKET_ERROR);
    EXPECT_EQ(r.err, WSA_IO_PENDING);
    EXPECT_EQ(ov.Internal, WSS_OPERATION_IN_PROGRESS);

    DWORD bytes = 0, flags = 0;
    int err = 0;
    EXPECT_EQ(t().lpWSPGetOverlappedResult(s, &ov, &bytes, 0, &flags, &err), 0);
    EXPECT_EQ(err, WSA_IO_INCOMPLETE);

    fakelower::deliver(lsptest::lowerOf(s), "+OK hello\r\n");
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(ov.Offset, 0u);
    EXPECT_EQ(ov.InternalHigh, 11u);
    EXPECT_EQ(std::string(buffer, 11), "+OK hello\r\n");
    ASSERT_EQ(t().lpWSPGetOverlappedResult(s, &ov, &bytes, 1, &flags, &err), 1);
    EXPECT_EQ(bytes, 11u);
    EXPECT_EQ(p().close(s), 0);
}

TEST_F(OverlappedTest, GetOverlappedResultWaitsForTheEvent) {
    SOCKET s = socket();
    char buffer[16];
    WSABUF b{sizeof buffer, buffer};
    Event done;
    WSAOVERLAPPED ov{};
    ov.hEvent = done.get();
    ASSERT_EQ(recv(s, &b, &ov).err, WSA_IO_PENDING);
    std::thread later([s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fakelower::deliver(lsptest::lowerOf(s), "abc");
    });
    DWORD bytes = 0, flags = 0;
    int err = 0;
    EXPECT_EQ(t().lpWSPGetOverlappedResult(s, &ov, &bytes, 1, &flags, &err), 1);
    EXPECT_EQ(bytes, 3u);
    later.join();
    EXPECT_EQ(p().close(s), 0);
}

std::atomic<int> gRoutineCalls{0};
std::atomic<DWORD> gRoutineError{0xFFFF};
std::atomic<DWORD> gRoutineBytes{0};
std::atomic<LPWSAOVERLAPPED> gRoutineOverlapped{nullptr};
thread_local bool tRoutineHere = false;
std::atomic<bool> gRoutineOnCaller{false};

void routine(DWORD error, DWORD bytes, LPWSAOVERLAPPED ov, DWORD) {
    gRoutineError = error;
    gRoutineBytes = bytes;
    gRoutineOverlapped = ov;
    gRoutineOnCaller = tRoutineHere;
    ++gRoutineCalls;
}

TEST_F(OverlappedTest, CompletionRoutineRunsAsApcInTheCallersThread) {
    tRoutineHere = true;
    gRoutineCalls = 0;
    SOCKET s = socket();
    char buffer[16];
    WSABUF b{sizeof buffer, buffer};
    WSAOVERLAPPED ov{};
    ASSERT_EQ(recv(s, &b, &ov, routine).err, WSA_IO_PENDING);
    fakelower::deliver(lsptest::lowerOf(s), "12345");
    // Nothing runs until the thread waits alertably.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gRoutineCalls.load(), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gRoutineCalls.load() == 0 && std::chrono::steady_clock::now() < end)
        k().SleepEx(100, 1);
    ASSERT_EQ(gRoutineCalls.load(), 1);
    EXPECT_TRUE(gRoutineOnCaller.load());
    EXPECT_EQ(gRoutineError.load(), 0u);
    EXPECT_EQ(gRoutineBytes.load(), 5u);
    EXPECT_EQ(gRoutineOverlapped.load(), &ov);
    EXPECT_EQ(p().close(s), 0);
    tRoutineHere = false;
}

TEST_F(OverlappedTest, CompletionReachesTheProgramsPort) {
    SOCKET s = socket();
    HANDLE port = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    ASSERT_NE(k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 77, 0), nullptr);
    char buffer[16];
    WSABUF b{sizeof buffer, buffer};
    WSAOVERLAPPED ov{};
    ASSERT_EQ(recv(s, &b, &ov).err, WSA_IO_PENDING);
    // A send that completes at once is still reported on the port.
    char text[] = "NOOP\r\n";
    WSABUF sb{6, text};
    WSAOVERLAPPED sov{};
    DWORD sent = 0;
    int err = 0;
    int r = t().lpWSPSend(s, &sb, 1, &sent, 0, &sov, nullptr, winsock::currentThreadId(), &err);
    EXPECT_TRUE(r == 0 || err == WSA_IO_PENDING) << err;

    fakelower::deliver(lsptest::lowerOf(s), "xyz");
    std::set<LPWSAOVERLAPPED> seen;
    for (int i = 0; i < 2; ++i) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPWSAOVERLAPPED got = nullptr;
        ASSERT_EQ(k().GetQueuedCompletionStatus(port, &bytes, &key, &got, 5000), 1);
        EXPECT_EQ(key, 77u);
        EXPECT_EQ(bytes, got == &ov ? 3u : 6u);
        seen.insert(got);
    }
    EXPECT_EQ(seen, (std::set<LPWSAOVERLAPPED>{&ov, &sov}));
    EXPECT_EQ(fakelower::sentOn(lsptest::lowerOf(s)), "NOOP\r\n");
    {
        int e = 0;
        ruvlsp::SocketRef rec(s, &e);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->bytesReceived.load(), 3u);
        EXPECT_EQ(rec->bytesSent.load(), 6u);
    }
    EXPECT_EQ(p().close(s), 0);
    k().ForgetCompletionPort(s);
    k().CloseHandle(port);
}

TEST_F(OverlappedTest, PoolGrowsPastOneBlockAndRecordsAreReused) {
    SOCKET s = socket();
    constexpr int kCount = 150;
    std::vector<WSAOVERLAPPED> ovs(kCount);
    std::vector<char> buffer(16 * kCount);
    std::vector<WSABUF> bufs(kCount);
    auto issueAll = [&] {
        for (int i = 0; i < kCount; ++i) {
            ovs[i] = WSAOVERLAPPED{};
            bufs[i] = WSABUF{16, buffer.data() + 16 * i};
            ASSERT_EQ(recv(s, &bufs[i], &ovs[i]).err, WSA_IO_PENDING);
        }
    };
    issueAll();
    const ruvlsp::OverlappedPoolStats busy = ruvlsp::overlappedPoolStats();
    EXPECT_GE(busy.made, 200u);
    EXPECT_GE(busy.made - busy.free, static_cast<size_t>(kCount));
    EXPECT_GE(busy.workers, 1u);
    EXPECT_LE(busy.workers, 32u);

    // Each receive completes once; the records go back.
    for (int i = 0; i < kCount; ++i)
        fakelower::deliver(lsptest::lowerOf(s), "a");
    ASSERT_TRUE(eventually([&] {
        for (auto& o : ovs)
            if (__atomic_load_n(&o.Internal, __ATOMIC_ACQUIRE) == WSS_OPERATION_IN_PROGRESS)
                return false;
        return true;
    }));
    ASSERT_TRUE(eventually([&] {
        auto st = ruvlsp::overlappedPoolStats();
        return st.free == st.made;
    }));
    const size_t made = ruvlsp::overlappedPoolStats().made;
    for (auto& o : ovs)
        EXPECT_EQ(o.InternalHigh, 1u);

    issueAll();
    EXPECT_EQ(ruvlsp::overlappedPoolStats().made, made) << "records are reused, not made anew";
    EXPECT_EQ(p().close(s), 0);
    ASSERT_TRUE(eventually([&] {
        auto st = ruvlsp::overlappedPoolStats();
        return st.free == st.made;
    }));
    for (auto& o : ovs)
        EXPECT_EQ(o.Offset, fakelower::kAborted);
}

TEST_F(OverlappedTest, CloseWithTwoReceivesPendingCompletesBothAndReleasesOnce) {
    const size_t handlesBefore = winsock::openApplicationHandles();
    SOCKET s = socket();
    char b1[8], b2[8];
    WSABUF w1{8, b1}, w2{8, b2};
    Event e1, e2;
    WSAOVERLAPPED o1{}, o2{};
    o1.hEvent = e1.get();
    o2.hEvent = e2.get();
    ASSERT_EQ(recv(s, &w1, &o1).err, WSA_IO_PENDING);
    ASSERT_EQ(recv(s, &w2, &o2).err, WSA_IO_PENDING);
    EXPECT_EQ(p().close(s), 0);
    ASSERT_TRUE(e1.wait());
    ASSERT_TRUE(e2.wait());
    EXPECT_EQ(o1.Offset, fakelower::kAborted);
    EXPECT_EQ(o2.Offset, fakelower::kAborted);
    DWORD bytes = 0, flags = 0;
    int err = 0;
    EXPECT_EQ(t().lpWSPGetOverlappedResult(s, &o1, &bytes, 0, &flags, &err), 0);
    EXPECT_EQ(err, static_cast<int>(fakelower::kAborted));
    // The program's handle goes with the last completion, once; the socket is gone for
    // the program at once.
    ASSERT_TRUE(eventually([&] { return winsock::openApplicationHandles() == handlesBefore; }));
    EXPECT_EQ(p().close(s), WSAENOTSOCK);
    EXPECT_EQ(runs_.load(), 0) << "not a proxied POP3 connection";
}

TEST_F(OverlappedTest, DeferredCloseOfProxiedPop3StartsOneFilteringRun) {
    SOCKET s = socket();
    {
        int err = 0;
        ruvlsp::SocketRef rec(s, &err);
        ASSERT_TRUE(rec);
        std::lock_guard<std::mutex> g(rec->lock);
        sockaddr_in peer = lsptest::loopback(110);
        rec->session = new engine::SENTRELCONTEXT(s, engine::kSessionPop3, 110, peer);
        rec->session->loggedIn = 1;
        rec->session->proxyHeld = 1;
        rec->isPop3 = true;
        rec->proxyOn = true;
    }
    char b1[8], b2[8];
    WSABUF w1{8, b1}, w2{8, b2};
    Event e1, e2;
    WSAOVERLAPPED o1{}, o2{};
    o1.hEvent = e1.get();
    o2.hEvent = e2.get();
    ASSERT_EQ(recv(s, &w1, &o1).err, WSA_IO_PENDING);
    ASSERT_EQ(recv(s, &w2, &o2).err, WSA_IO_PENDING);
    EXPECT_EQ(p().close(s), 0);
    ASSERT_TRUE(e1.wait());
    ASSERT_TRUE(e2.wait());
    ASSERT_TRUE(eventually([&] { return runs_.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs_.load(), 1);
}

// A base provider refuses a call on a socket it no longer has.
int recvRefusingClosed(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* received, DWORD* flags,
                       LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
                       LPWSATHREADID thread, int* err) noexcept {
    if (s == INVALID_SOCKET) {
        *err = WSAENOTSOCK;
        return SOCKET_ERROR;
    }
    return fakelower::Recv(s, buffers, count, received, flags, ov, routine, thread, err);
}

TEST_F(OverlappedTest, ReceiveThatFoundTheSocketBeforeItsCloseStartsNoSecondRun) {
    for (ruvlsp::PROVIDER* prov : ruvlsp::providers())
        prov->NextProcTable.lpWSPRecv = recvRefusingClosed;
    SOCKET s = socket();
    int err = 0;
    // The receive's own reference, taken before another thread closes the socket.
    ruvlsp::SocketRef rec(s, &err);
    ASSERT_TRUE(rec);
    {
        std::lock_guard<std::mutex> g(rec->lock);
        sockaddr_in peer = lsptest::loopback(110);
        rec->session = new engine::SENTRELCONTEXT(s, engine::kSessionPop3, 110, peer);
        rec->session->loggedIn = 1;
        rec->session->proxyHeld = 1;
        rec->isPop3 = true;
        rec->proxyOn = true;
    }
    EXPECT_EQ(p().close(s), 0);
    EXPECT_EQ(runs_.load(), 1);

    char buffer[8];
    WSABUF b{sizeof buffer, buffer};
    WSAOVERLAPPED ov{};
    ruvlsp::OverlappedOperation* op = ruvlsp::prepareOperation(
        *rec.get(), s, &ov, nullptr, winsock::currentThreadId(), "no record", &err);
    ASSERT_NE(op, nullptr);
    ASSERT_TRUE(ruvlsp::CopyBuffers(op, &b, 1));
    op->Operation = ruvlsp::kOpRecv;
    // A second start on the handed-over session would be refused, and would hold the
    // receive for the refused close's delay.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ruvlsp::queueOperation(op, *rec.get(), &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOTSOCK);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000))
        << "the failed receive started the closed socket's filtering run again";
    auto st = ruvlsp::overlappedPoolStats();
    EXPECT_EQ(st.free, st.made);
    EXPECT_EQ(runs_.load(), 1);
}

TEST_F(OverlappedTest, LowerSocketBoundToAnotherPortCompletesAtOnce) {
    SOCKET s = socket();
    const SOCKET lower = lsptest::lowerOf(s);
    HANDLE other = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(lower), other, 5, 0), nullptr);
    fakelower::deliver(lower, "ready");
    char buffer[16];
    WSABUF b{sizeof buffer, buffer};
    Event done;
    WSAOVERLAPPED ov{};
    ov.hEvent = done.get();
    Issued r = recv(s, &b, &ov);
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.bytes, 5u);
    EXPECT_TRUE(done.wait(0)) << "the program is told at once";
    EXPECT_EQ(ov.InternalHigh, 5u);
    // The other port's owner gets the next provider's own packet; it is not the program's.
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPWSAOVERLAPPED got = nullptr;
    EXPECT_EQ(k().GetQueuedCompletionStatus(other, &bytes, &key, &got, 1000), 1);
    EXPECT_EQ(key, 5u);
    EXPECT_NE(got, &ov);
    EXPECT_EQ(p().close(s), 0);
    k().ForgetCompletionPort(lower);
    k().CloseHandle(other);
}

TEST_F(OverlappedTest, FailureOnALowerSocketBoundElsewhereIsReportedOnlyByTheCall) {
    tRoutineHere = true;
    gRoutineCalls = 0;
    SOCKET s = socket();
    const SOCKET lower = lsptest::lowerOf(s);
    HANDLE other = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(lower), other, 5, 0), nullptr);
    // The receive waits in the caller's thread; the next provider then aborts it.
    std::thread aborting([lower] {
        ASSERT_TRUE(eventually([] { return fakelower::pendingCount() == 1; }));
        int ignored = 0;
        fakelower::Close(lower, &ignored);
    });
    char buffer[16];
    WSABUF b{sizeof buffer, buffer};
    WSAOVERLAPPED ov{};
    Issued r = recv(s, &b, &ov, routine);
    aborting.join();
    EXPECT_EQ(r.result, SOCKET_ERROR);
    EXPECT_EQ(r.err, static_cast<int>(fakelower::kAborted));
    // A call that fails at once is never completed as well: the program handles its
    // structure and buffers as soon as the call returned.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < end)
        k().SleepEx(20, 1);
    EXPECT_EQ(gRoutineCalls.load(), 0);
    auto st = ruvlsp::overlappedPoolStats();
    EXPECT_EQ(st.free, st.made);
    tRoutineHere = false;
    EXPECT_EQ(p().close(s), 0);
    k().ForgetCompletionPort(lower);
    k().CloseHandle(other);
}

TEST_F(OverlappedTest, TooManyBuffersAndMissingStructureAreRefused) {
    SOCKET s = socket();
    std::vector<WSABUF> many(ruvlsp::kMaxOperationBuffers + 1, WSABUF{1, nullptr});
    WSAOVERLAPPED ov{};
    DWORD got = 0, flags = 0;
    int err = 0;
    EXPECT_EQ(t().lpWSPRecv(s, many.data(), static_cast<DWORD>(many.size()), &got, &flags, &ov,
                            nullptr, winsock::currentThreadId(), &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    auto st = ruvlsp::overlappedPoolStats();
    EXPECT_EQ(st.free, st.made) << "a refused call keeps no record";
    // A completion routine without a structure is a plain call.
    char buffer[4];
    WSABUF b{4, buffer};
    err = 0;
    EXPECT_EQ(
        t().lpWSPRecv(s, &b, 1, &got, &flags, nullptr, routine, winsock::currentThreadId(), &err),
        SOCKET_ERROR);
    EXPECT_EQ(err, WSAEWOULDBLOCK);
    EXPECT_EQ(p().close(s), 0);
}

TEST_F(OverlappedTest, AnEventThatCannotBeResetRefusesTheCall) {
    SOCKET s = socket();
    char buffer[4];
    WSABUF b{4, buffer};
    WSAOVERLAPPED ov{};
    ov.hEvent = reinterpret_cast<HANDLE>(0x10000); // never one of the kernel's
    Issued r = recv(s, &b, &ov);
    EXPECT_EQ(r.result, SOCKET_ERROR);
    EXPECT_EQ(r.err, WSA_INVALID_HANDLE);
    auto st = ruvlsp::overlappedPoolStats();
    EXPECT_EQ(st.free, st.made) << "the record went back";
    EXPECT_EQ(fakelower::pendingCount(), 0u) << "nothing was issued";
    EXPECT_EQ(p().close(s), 0);
}

TEST_F(OverlappedTest, SendToAddressLongerThanTheRecordIsRefused) {
    SOCKET s = socket();
    unsigned char address[200] = {};
    char text[] = "x";
    WSABUF b{1, text};
    WSAOVERLAPPED ov{};
    DWORD sent = 0;
    int err = 0;
    EXPECT_EQ(t().lpWSPSendTo(s, &b, 1, &sent, 0, reinterpret_cast<const sockaddr*>(address),
                              sizeof address, &ov, nullptr, winsock::currentThreadId(), &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);
    EXPECT_EQ(p().close(s), 0);
}

TEST_F(OverlappedTest, OverlappedPnpHandleCompletesAtOnce) {
    SOCKET s = socket();
    Event done;
    WSAOVERLAPPED ov{};
    ov.hEvent = done.get();
    SOCKET out = 0;
    DWORD returned = 0;
    int err = 0;
    EXPECT_EQ(t().lpWSPIoctl(s, SIO_QUERY_PNP_HANDLE, nullptr, 0, &out, sizeof out, &returned, &ov,
                             nullptr, winsock::currentThreadId(), &err),
              0);
    EXPECT_EQ(out, lsptest::lowerOf(s));
    EXPECT_TRUE(done.wait(1000));
    EXPECT_EQ(ov.InternalHigh, sizeof(SOCKET));
    EXPECT_EQ(p().close(s), 0);
}

TEST_F(OverlappedTest, CleanupStopsTheWorkersAndAFreshStartMakesThemAgain) {
    SOCKET s = socket();
    char buffer[4];
    WSABUF b{4, buffer};
    Event done;
    WSAOVERLAPPED ov{};
    ov.hEvent = done.get();
    ASSERT_EQ(recv(s, &b, &ov).err, WSA_IO_PENDING);
    fakelower::deliver(lsptest::lowerOf(s), "z");
    ASSERT_TRUE(done.wait());
    EXPECT_GE(ruvlsp::overlappedPoolStats().workers, 1u);
    EXPECT_EQ(p().close(s), 0);
    EXPECT_EQ(p().cleanup(), 0);
    EXPECT_EQ(ruvlsp::overlappedPoolStats().workers, 0u);

    started_.reset();
    started_.emplace();
    ASSERT_EQ(p().result, 0);
    fakelower::install();
    EXPECT_EQ(ruvlsp::overlappedPoolStats().workers, 0u)
        << "workers start with the first operation";
    SOCKET s2 = socket();
    WSAOVERLAPPED ov2{};
    Event done2;
    ov2.hEvent = done2.get();
    ASSERT_EQ(recv(s2, &b, &ov2).err, WSA_IO_PENDING);
    fakelower::deliver(lsptest::lowerOf(s2), "y");
    EXPECT_TRUE(done2.wait());
    EXPECT_EQ(p().close(s2), 0);
}

} // namespace
