// harness_test - a Windows-style client through the provider chain, with synthetic handles and
// Winsock errors.
#include "platform/winsock/harness.h"

#include "platform/winsock/front_support.h"
#include "platform/winsock/socket_support.h"
#include "platform/winsock/upcalls.h"
#include "support/tempenv.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

using wstest::sa;

using winsock::SocketHarness;
using wstest::LoopbackServer;

class HarnessTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("RUV_CATALOG_DIR", catalogue_.dir().c_str(), 1); }
    void TearDown() override {
        for (const char* v : {"RUV_CATALOG_DIR", "RUV_TEST_PROXY_PORT", "RUV_TEST_PROXY_PENDING",
                              "RUV_TEST_PROVIDER_FAIL", "RUV_TEST_PROVIDER_LOG"})
            ::unsetenv(v);
    }

    SOCKET connected(SocketHarness& h, int port) {
        SOCKET s = h.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(s, INVALID_SOCKET) << SocketHarness::lastError();
        sockaddr_in a = wstest::loopbackAddress(port);
        EXPECT_EQ(h.connect(s, sa(a), sizeof a), 0) << SocketHarness::lastError();
        return s;
    }

    std::string receive(SocketHarness& h, SOCKET s, int n) {
        std::string out(static_cast<size_t>(n), '\0');
        int done = 0;
        while (done < n) {
            int k = h.recv(s, out.data() + done, n - done, 0);
            if (k <= 0)
                return out.substr(0, static_cast<size_t>(done));
            done += k;
        }
        return out;
    }

    testsupport::TempEnv env_;
    wstest::TestCatalogue catalogue_{env_};
    LoopbackServer echo_{LoopbackServer::Kind::Echo};
};

TEST_F(HarnessTest, ThroughTheLayerWithApplicationHandles) {
    catalogue_.layered();
    ::setenv("RUV_TEST_PROVIDER_LOG", catalogue_.log().c_str(), 1);
    SocketHarness h;
    ASSERT_EQ(h.startup(), 0);
    SOCKET s = connected(h, echo_.port());
    // The layer's handle, made by the upcall table: not a descriptor.
    EXPECT_TRUE(winsock::isApplicationHandle(s));
    EXPECT_GT(s, static_cast<SOCKET>(INT32_MAX));
    ASSERT_NE(h.protocolInfo(s), nullptr);
    EXPECT_EQ(h.protocolInfo(s)->ProtocolChain.ChainLen, 2);

    EXPECT_EQ(h.send(s, "hello harness", 13, 0), 13);
    EXPECT_EQ(receive(h, s, 13), "hello harness");
    sockaddr_in peer{};
    int len = sizeof peer;
    ASSERT_EQ(h.getPeerName(s, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), echo_.port());
    EXPECT_EQ(h.openSockets(), 1u);
    EXPECT_EQ(h.closeSocket(s), 0);
    EXPECT_EQ(h.openSockets(), 0u);

    // A closed handle is gone for the provider too.
    char c;
    EXPECT_EQ(h.recv(s, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(SocketHarness::lastError(), WSAENOTSOCK);
    EXPECT_EQ(h.closeSocket(s), SOCKET_ERROR);
    EXPECT_EQ(SocketHarness::lastError(), WSAENOTSOCK);
    EXPECT_EQ(h.cleanup(), 0);
    std::vector<std::string> log = catalogue_.takeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "close " + std::to_string(echo_.port()) + " sent=13 received=13");
}

TEST_F(HarnessTest, WinsockErrorsAndTheExceptSetOfAFailedConnect) {
    catalogue_.layered();
    SocketHarness h;
    ASSERT_EQ(h.startup(), 0);
    int refused = wstest::closedPort();
    sockaddr_in dead = wstest::loopbackAddress(refused);

    SOCKET s = h.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(h.connect(s, sa(dead), sizeof dead), SOCKET_ERROR);
    EXPECT_EQ(SocketHarness::lastError(), WSAECONNREFUSED);
    h.closeSocket(s);

    // Non-blocking: WSAEWOULDBLOCK, then the failure shows in the except set only.
    s = h.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ULONG on = 1;
    ASSERT_EQ(h.ioctlSocket(s, WSA_FIONBIO, &on), 0);
    EXPECT_EQ(h.connect(s, sa(dead), sizeof dead), SOCKET_ERROR);
    EXPECT_EQ(SocketHarness::lastError(), WSAEWOULDBLOCK);
    WSFDSET w{}, e{};
    wsFdSet(s, &w);
    wsFdSet(s, &e);
    timeval two{2, 0};
    EXPECT_EQ(h.select(0, nullptr, &w, &e, &two), 1);
    EXPECT_EQ(w.fd_count, 0u);
    ASSERT_EQ(e.fd_count, 1u);
    EXPECT_EQ(e.fd_array[0], s);
    int code = 0;
    int len = sizeof code;
    ASSERT_EQ(h.getSockOpt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len), 0);
    EXPECT_EQ(code, WSAECONNREFUSED);
    h.closeSocket(s);

    // A connected non-blocking socket with nothing to read.
    s = connected(h, echo_.port());
    ASSERT_EQ(h.ioctlSocket(s, WSA_FIONBIO, &on), 0);
    char c;
    EXPECT_EQ(h.recv(s, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(SocketHarness::lastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(h.shutdown(s, SD_SEND), 0);
    EXPECT_EQ(h.send(s, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(SocketHarness::lastError(), WSAESHUTDOWN);
    h.closeSocket(s);

    // Handles the harness never gave out.
    EXPECT_EQ(h.send(12345, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(SocketHarness::lastError(), WSAENOTSOCK);
    WSFDSET empty{};
    EXPECT_EQ(h.select(0, &empty, nullptr, nullptr, &two), SOCKET_ERROR);
    EXPECT_EQ(SocketHarness::lastError(), WSAEINVAL);
}

TEST_F(HarnessTest, AProxiedSocketIsReadyWithHeldBytes) {
    LoopbackServer silent(LoopbackServer::Kind::Silent);
    catalogue_.layered();
    ::setenv("RUV_TEST_PROXY_PORT", std::to_string(silent.port()).c_str(), 1);
    ::setenv("RUV_TEST_PROXY_PENDING", "4", 1);
    SocketHarness h;
    ASSERT_EQ(h.startup(), 0);
    SOCKET s = connected(h, silent.port());
    WSFDSET r{};
    wsFdSet(s, &r);
    timeval five{5, 0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.select(0, &r, nullptr, nullptr, &five), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ULONG count = 0;
    ASSERT_EQ(h.ioctlSocket(s, WSA_FIONREAD, &count), 0);
    EXPECT_EQ(count, 4u);
    char buf[16] = {};
    EXPECT_EQ(h.recv(s, buf, 2, MSG_PEEK), 2);
    EXPECT_EQ(h.recv(s, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    // Served locally: nothing reaches the silent server, three more bytes held.
    EXPECT_EQ(h.send(s, "LOCAL 3\r\n", 9, 0), 9);
    ASSERT_EQ(h.ioctlSocket(s, WSA_FIONREAD, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(h.recv(s, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "efg");
    // Nothing held, nothing from the server: the select times out.
    wsFdZero(&r);
    wsFdSet(s, &r);
    timeval short_{0, 100000};
    EXPECT_EQ(h.select(0, &r, nullptr, nullptr, &short_), 0);
    h.closeSocket(s);
}

TEST_F(HarnessTest, WithoutALayerTheBaseProviderServesDirectly) {
    SocketHarness h;
    ASSERT_EQ(h.startup(), 0);
    SOCKET s = connected(h, echo_.port());
    EXPECT_FALSE(winsock::isApplicationHandle(s));
    EXPECT_GT(s, static_cast<SOCKET>(INT32_MAX));
    EXPECT_EQ(h.send(s, "base", 4, 0), 4);
    EXPECT_EQ(receive(h, s, 4), "base");
    EXPECT_EQ(h.protocolInfo(s)->ProtocolChain.ChainLen, 1);
    // cleanup closes what is still open.
    EXPECT_EQ(h.cleanup(), 0);
    EXPECT_EQ(h.cleanup(), SOCKET_ERROR);
    EXPECT_EQ(SocketHarness::lastError(), WSANOTINITIALISED);
}

TEST_F(HarnessTest, DatagramsGoToTheirOwnEntry) {
    catalogue_.layered(); // TCP only: UDP stays on the base provider
    SocketHarness h;
    ASSERT_EQ(h.startup(), 0);
    SOCKET a = h.socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET b = h.socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(a, INVALID_SOCKET);
    EXPECT_FALSE(winsock::isApplicationHandle(a));
    sockaddr_in any = wstest::loopbackAddress(0);
    ASSERT_EQ(h.bind(b, sa(any), sizeof any), 0);
    sockaddr_in to{};
    int len = sizeof to;
    ASSERT_EQ(h.getSockName(b, reinterpret_cast<sockaddr*>(&to), &len), 0);
    EXPECT_EQ(h.sendTo(a, "dgram", 5, 0, sa(to), sizeof to), 5);
    char buf[8] = {};
    sockaddr_in from{};
    len = sizeof from;
    EXPECT_EQ(h.recvFrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 5);
    EXPECT_EQ(std::string(buf, 5), "dgram");
}

TEST_F(HarnessTest, ACatalogueOrProviderThatFails) {
    catalogue_.layered();
    ASSERT_EQ(::chmod(catalogue_.dir().c_str(), 0777), 0);
    {
        SocketHarness h;
        std::string why;
        EXPECT_EQ(h.startup(&why), WSASYSNOTREADY);
        EXPECT_NE(why.find("writable"), std::string::npos) << why;
        EXPECT_EQ(h.socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
        EXPECT_EQ(SocketHarness::lastError(), WSANOTINITIALISED);
    }
    ASSERT_EQ(::chmod(catalogue_.dir().c_str(), 0700), 0);
    ::setenv("RUV_TEST_PROVIDER_FAIL", "startup", 1);
    SocketHarness h;
    ASSERT_EQ(h.startup(), 0);
    EXPECT_EQ(h.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
    EXPECT_EQ(SocketHarness::lastError(), WSAEPROVIDERFAILEDINIT);
    // Other protocols are not held back by the failing layer.
    EXPECT_NE(h.socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
}

} // namespace
