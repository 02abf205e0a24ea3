// extensions_test - the extension-function wrappers handed out by WSPIoctl: each reaches the
// next provider's function with the lower socket, at once or as an overlapped operation;
// only an overlapped ConnectEx classifies the connection; an address the operation cannot
// hold is refused.
#include "overlapped_support.h"

#include <atomic>
#include <optional>

namespace {

using lsptest::Event;
using lsptest::Started;

class ExtensionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        catalogue_.installOurs();
        started_.emplace();
        ASSERT_EQ(started_->result, 0);
        fakelower::install();
    }
    void TearDown() override { started_.reset(); }

    const WSPPROC_TABLE& t() { return started_->table; }

    template <typename Fn> Fn lookup(SOCKET s, GUID id) {
        void* fn = nullptr;
        DWORD returned = 0;
        int err = 0;
        EXPECT_EQ(t().lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn,
                                 sizeof fn, &returned, nullptr, nullptr, nullptr, &err),
                  0)
            << err;
        return reinterpret_cast<Fn>(fn);
    }

    struct View {
        bool isPop3, isSmtp, hasSession;
        uint16_t port;
    };
    View view(SOCKET s) {
        int err = 0;
        ruvlsp::SocketRef r(s, &err);
        EXPECT_TRUE(r);
        if (!r)
            return {};
        std::lock_guard<std::mutex> g(r->lock);
        return {r->isPop3, r->isSmtp, r->session != nullptr, r->port};
    }

    std::vector<fakelower::ExtensionCall> calls() {
        std::lock_guard<std::mutex> g(fakelower::state().lock);
        return fakelower::state().extensionCalls;
    }

    testsupport::TempEnv env_;
    lsptest::Catalogue catalogue_{env_};
    std::optional<Started> started_;
};

// Every wrapper, called once without and once with an overlapped structure.
TEST_F(ExtensionsTest, EachWrapperReachesTheNextProviderAtOnceOrOverlapped) {
    SOCKET s = started_->tcp();
    SOCKET accepting = started_->tcp();
    const SOCKET lower = lsptest::lowerOf(s);
    sockaddr_in peer = lsptest::loopback(8080);
    const auto* name = reinterpret_cast<const sockaddr*>(&peer);
    char out[256];
    DWORD bytes = 0;
    WSAMSG msg{};

    auto transmitFile = lookup<LPFN_TRANSMITFILE>(s, WSAID_TRANSMITFILE);
    auto acceptEx = lookup<LPFN_ACCEPTEX>(s, WSAID_ACCEPTEX);
    auto connectEx = lookup<LPFN_CONNECTEX>(s, WSAID_CONNECTEX);
    auto disconnectEx = lookup<LPFN_DISCONNECTEX>(s, WSAID_DISCONNECTEX);
    auto transmitPackets = lookup<LPFN_TRANSMITPACKETS>(s, WSAID_TRANSMITPACKETS);
    auto recvMsg = lookup<LPFN_WSARECVMSG>(s, WSAID_WSARECVMSG);
    ASSERT_TRUE(transmitFile && acceptEx && connectEx && disconnectEx && transmitPackets &&
                recvMsg);

    struct Case {
        const char* name;
        std::function<bool(LPWSAOVERLAPPED)> call; // true when the call succeeded or is pending
    };
    auto pendingOk = [](BOOL ok) { return ok || WSAGetLastError() == WSA_IO_PENDING; };
    const std::vector<Case> cases = {
        {"TransmitFile",
         [&](LPWSAOVERLAPPED ov) {
             return pendingOk(transmitFile(s, nullptr, 0, 0, ov, nullptr, 0));
         }},
        {"AcceptEx",
         [&](LPWSAOVERLAPPED ov) {
             return pendingOk(acceptEx(s, accepting, out, 0, 16, 16, &bytes, ov));
         }},
        {"ConnectEx",
         [&](LPWSAOVERLAPPED ov) {
             return pendingOk(connectEx(s, name, sizeof peer, nullptr, 0, nullptr, ov));
         }},
        {"DisconnectEx", [&](LPWSAOVERLAPPED ov) { return pendingOk(disconnectEx(s, ov, 0, 0)); }},
        {"TransmitPackets",
         [&](LPWSAOVERLAPPED ov) { return pendingOk(transmitPackets(s, nullptr, 0, 0, ov, 0)); }},
        {"WSARecvMsg",
         [&](LPWSAOVERLAPPED ov) {
             return recvMsg(s, &msg, &bytes, ov, nullptr) == 0 ||
                    WSAGetLastError() == WSA_IO_PENDING;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = calls().size();
        ASSERT_TRUE(c.call(nullptr)) << WSAGetLastError();
        ASSERT_EQ(calls().size(), before + 1);
        EXPECT_EQ(calls().back().name, c.name);
        EXPECT_EQ(calls().back().socket, lower);
        EXPECT_FALSE(calls().back().overlapped);

        Event done;
        WSAOVERLAPPED ov{};
        ov.hEvent = done.get();
        ASSERT_TRUE(c.call(&ov)) << WSAGetLastError();
        ASSERT_EQ(calls().size(), before + 2);
        EXPECT_EQ(calls().back().name, c.name);
        EXPECT_EQ(calls().back().socket, lower);
        EXPECT_TRUE(calls().back().overlapped) << "the provider's own structure goes down";
        EXPECT_TRUE(done.wait()) << "the completion reaches the caller";
        EXPECT_EQ(ov.Offset, 0u);
    }
    EXPECT_EQ(started_->close(s), 0);
    EXPECT_EQ(started_->close(accepting), 0);
}

TEST_F(ExtensionsTest, OnlyAnOverlappedConnectExToAMailPortMakesASession) {
    SOCKET direct = started_->tcp();
    SOCKET overlapped = started_->tcp();
    SOCKET other = started_->tcp();
    auto connectEx = lookup<LPFN_CONNECTEX>(direct, WSAID_CONNECTEX);
    ASSERT_TRUE(connectEx);
    sockaddr_in pop = lsptest::loopback(110);
    sockaddr_in smtp = lsptest::loopback(25);
    const auto* popName = reinterpret_cast<const sockaddr*>(&pop);

    // Without a structure the call goes straight down: no session.
    ASSERT_TRUE(connectEx(direct, popName, sizeof pop, nullptr, 0, nullptr, nullptr));
    View v = view(direct);
    EXPECT_FALSE(v.hasSession);
    EXPECT_FALSE(v.isPop3);

    Event done;
    WSAOVERLAPPED ov{};
    ov.hEvent = done.get();
    EXPECT_FALSE(connectEx(overlapped, popName, sizeof pop, nullptr, 0, nullptr, &ov));
    EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    ASSERT_TRUE(done.wait());
    v = view(overlapped);
    EXPECT_TRUE(v.hasSession);
    EXPECT_TRUE(v.isPop3);
    EXPECT_EQ(v.port, 110);

    Event done2;
    WSAOVERLAPPED ov2{};
    ov2.hEvent = done2.get();
    EXPECT_FALSE(connectEx(other, reinterpret_cast<const sockaddr*>(&smtp), sizeof smtp, nullptr, 0,
                           nullptr, &ov2));
    ASSERT_TRUE(done2.wait());
    v = view(other);
    EXPECT_TRUE(v.hasSession);
    EXPECT_TRUE(v.isSmtp);
    EXPECT_FALSE(v.isPop3);

    for (SOCKET s : {direct, overlapped, other})
        EXPECT_EQ(started_->close(s), 0);
}

TEST_F(ExtensionsTest, ConnectExAddressTheOperationCannotHoldIsRefused) {
    SOCKET s = started_->tcp();
    auto connectEx = lookup<LPFN_CONNECTEX>(s, WSAID_CONNECTEX);
    ASSERT_TRUE(connectEx);
    unsigned char big[ruvlsp::kOperationAddressBytes + 1] = {};
    reinterpret_cast<sockaddr*>(big)->sa_family = AF_INET;
    const size_t before = calls().size();
    const auto statsBefore = ruvlsp::overlappedPoolStats();
    struct Case {
        const sockaddr* name;
        int length;
    };
    const Case cases[] = {
        {reinterpret_cast<const sockaddr*>(big), static_cast<int>(sizeof big)},
        {reinterpret_cast<const sockaddr*>(big), -1},
        {nullptr, 16},
    };
    for (const Case& c : cases) {
        WSAOVERLAPPED ov{};
        WSASetLastError(0);
        EXPECT_FALSE(connectEx(s, c.name, c.length, nullptr, 0, nullptr, &ov));
        EXPECT_EQ(WSAGetLastError(), WSAEFAULT) << c.length;
    }
    EXPECT_EQ(calls().size(), before) << "nothing was connected";
    const auto statsAfter = ruvlsp::overlappedPoolStats();
    EXPECT_EQ(statsAfter.made - statsAfter.free, statsBefore.made - statsBefore.free);
    EXPECT_EQ(started_->close(s), 0);
}

TEST_F(ExtensionsTest, MissingFunctionBelowFailsWithFault) {
    fakelower::state().noDisconnectEx = true;
    SOCKET s = started_->tcp();
    GUID id = WSAID_DISCONNECTEX;
    void* fn = nullptr;
    DWORD returned = 0;
    int err = 0;
    // The ioctl hands out nothing when the next provider has none.
    EXPECT_EQ(t().lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn,
                             &returned, nullptr, nullptr, nullptr, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    // A wrapper held from elsewhere fails with WSAEFAULT.
    WSASetLastError(0);
    EXPECT_FALSE(ruvlsp::ExtDisconnectEx(s, nullptr, 0, 0));
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(started_->close(s), 0);
}

std::atomic<int> gRoutineCalls{0};
thread_local bool tHere = false;
std::atomic<bool> gOnCaller{false};

void recvMsgRoutine(DWORD, DWORD, LPWSAOVERLAPPED, DWORD) {
    gOnCaller = tHere;
    ++gRoutineCalls;
}

TEST_F(ExtensionsTest, RecvMsgCompletionRoutineRunsInTheCallersThread) {
    // Counted afresh on every run: a count left from an earlier run would end the wait below
    // at once, and the test would leave while the operation still has its overlapped record.
    gRoutineCalls = 0;
    gOnCaller = false;
    tHere = true;
    SOCKET s = started_->tcp();
    auto recvMsg = lookup<LPFN_WSARECVMSG>(s, WSAID_WSARECVMSG);
    ASSERT_TRUE(recvMsg);
    WSAMSG msg{};
    WSAOVERLAPPED ov{};
    const int r = recvMsg(s, &msg, nullptr, &ov, recvMsgRoutine);
    EXPECT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gRoutineCalls.load() == 0 && std::chrono::steady_clock::now() < end)
        lsptest::k().SleepEx(100, 1);
    EXPECT_EQ(gRoutineCalls.load(), 1);
    EXPECT_TRUE(gOnCaller.load());
    EXPECT_EQ(started_->close(s), 0);
    tHere = false;
}

TEST_F(ExtensionsTest, BadSocketIsRefused) {
    WSASetLastError(0);
    EXPECT_FALSE(ruvlsp::ExtConnectEx(0x1234, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    WSASetLastError(0);
    EXPECT_FALSE(ruvlsp::ExtAcceptEx(0x1234, 0x1238, nullptr, 0, 0, 0, nullptr, nullptr));
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

} // namespace
