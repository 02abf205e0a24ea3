// engine_io_test - the engine's own connections, over POSIX sockets and through the provider's
// own entry points: connects that are refused or time out, a server that closes, receive
// time-outs, chunked sends, no secret in the log, and no mail session for an engine socket.
#include "provider_support.h"
#include "support/outward_doors.h"
#include "support/script_server.h"

#include "engine/session/session.h"
#include "net/engine_socket.h"
#include "platform/registry.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace ruvutils;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ScriptServer;

uint32_t loopbackIp() {
    return htonl(INADDR_LOOPBACK);
}

// The lines "dsocketSend - Wrote N bytes" of the log since from, as "N".
std::vector<std::string> writes(size_t from) {
    const std::string log = testsupport::slurp(diagnosticLogPath());
    std::vector<std::string> out;
    const std::string key = "dsocketSend - Wrote ";
    for (size_t at = log.find(key, from); at != std::string::npos; at = log.find(key, at + 1)) {
        size_t end = log.find(' ', at + key.size());
        out.push_back(log.substr(at + key.size(), end - at - key.size()));
    }
    return out;
}

class EngineIoTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (throughProvider()) {
            catalogue_.installOurs();
            started_.emplace();
            ASSERT_EQ(started_->result, 0);
        } else {
            engine::setEngineSocketIo(nullptr);
        }
        oldDoor_ = testsupport::installLauncher([this](engine::SENTRELCONTEXT&) {
            ++runs_;
            return 0;
        });
        engine::Timings t = engine::timings();
        t.connectWait = 200ms;
        oldTimings_ = engine::setTimings(t);
    }
    void TearDown() override {
        started_.reset();
        engine::installOutward(oldDoor_);
        engine::setTimings(oldTimings_);
    }
    bool throughProvider() const { return GetParam(); }

    testsupport::TempEnv env_;
    lsptest::Catalogue catalogue_{env_};
    std::optional<lsptest::Started> started_;
    std::shared_ptr<engine::Outward> oldDoor_;
    engine::Timings oldTimings_;
    std::atomic<int> runs_{0};
};

TEST_P(EngineIoTest, AConnectionToAMailPortIsNeverWatched) {
    ScriptServer pop("+OK ready\r\n", testsupport::pop3Answers("alice", "pw-Zq9!x7"));
    platform::RegKey k;
    ASSERT_EQ(k.create(platform::Hive::CurrentUser, ruvutils::settings::kPopPortsKey),
              platform::kRegSuccess);
    ASSERT_EQ(k.setDword(std::to_string(pop.port()), 1), platform::kRegSuccess);

    engine::SocketHandle s = engine::kInvalidSocket;
    ASSERT_EQ(engine::openConnection(s, loopbackIp(), pop.port()), 0);
    char buf[256];
    uint32_t got = 0;
    ASSERT_EQ(engine::dsocketReceive(s, buf, sizeof buf, got, 5), 0);
    EXPECT_EQ(std::string(buf, got), "+OK ready\r\n");
    if (throughProvider()) {
        EXPECT_TRUE(winsock::isApplicationHandle(static_cast<SOCKET>(s)));
        int err = 0;
        ruvlsp::SocketRef r(static_cast<SOCKET>(s), &err);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->internal);
        EXPECT_EQ(r->session, nullptr);
    }
    ASSERT_EQ(engine::dsocketSend(s, "USER alice\r\n", 12, 5), 0);
    ASSERT_EQ(engine::dsocketReceive(s, buf, sizeof buf, got, 5), 0);
    EXPECT_EQ(std::string(buf, got), "+OK\r\n"); // the server's, not a local reply
    if (throughProvider()) {
        int err = 0;
        ruvlsp::SocketRef r(static_cast<SOCKET>(s), &err);
        EXPECT_FALSE(r->proxyOn);
    }
    EXPECT_EQ(engine::closeConnection(s), 0);
    EXPECT_EQ(runs_.load(), 0);
}

TEST_P(EngineIoTest, ARefusedConnectFailsAtOnce) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = lsptest::loopback(0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd); // nobody listens there now
    const size_t handles = winsock::openApplicationHandles();
    engine::SocketHandle s = engine::kInvalidSocket;
    const auto start = Clock::now();
    EXPECT_EQ(engine::openConnection(s, loopbackIp(), ntohs(a.sin_port)), -1);
    EXPECT_LT(Clock::now() - start, 150ms); // not even one connect wait
    EXPECT_EQ(s, engine::kInvalidSocket);
    EXPECT_EQ(winsock::openApplicationHandles(), handles);
}

// A listener whose backlog is full never completes the handshake: five waits, then -1 with
// the socket closed.
TEST_P(EngineIoTest, AConnectToAFullBacklogTimesOut) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = lsptest::loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(50ms);
    const size_t handles = winsock::openApplicationHandles();
    engine::SocketHandle s = engine::kInvalidSocket;
    const auto start = Clock::now();
    EXPECT_EQ(engine::openConnection(s, loopbackIp(), ntohs(a.sin_port)), -1);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 900ms); // five waits of 200 ms
    EXPECT_LT(took, 5s);
    EXPECT_EQ(winsock::openApplicationHandles(), handles);
    for (int f : fillers)
        ::close(f);
    ::close(listener);
}

TEST_P(EngineIoTest, AServerThatClosesAndAServerThatIsSilent) {
    ScriptServer closing("bye\r\n", [](const std::string&) { return ""; });
    engine::SocketHandle s = engine::kInvalidSocket;
    ASSERT_EQ(engine::openConnection(s, loopbackIp(), closing.port()), 0);
    char buf[64];
    uint32_t got = 0;
    ASSERT_EQ(engine::dsocketReceive(s, buf, sizeof buf, got, 5), 0);
    EXPECT_EQ(engine::closeConnection(s), 0);

    // The peer's close: -2 with nothing received.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = lsptest::loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(engine::openConnection(s, loopbackIp(), ntohs(a.sin_port)), 0);
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    // Silent first: the readiness wait times out and got stays as the caller set it.
    got = 77;
    const auto start = Clock::now();
    EXPECT_EQ(engine::dsocketReceive(s, buf, sizeof buf, got, 1), -1);
    EXPECT_GE(Clock::now() - start, 900ms);
    EXPECT_EQ(got, 77u);
    ::close(peer);
    got = 77;
    EXPECT_EQ(engine::dsocketReceive(s, buf, sizeof buf, got, 5), -2);
    EXPECT_EQ(got, 0u);
    engine::closeConnection(s);
    ::close(listener);
}

TEST_P(EngineIoTest, SendsGoInChunksOfTheRegistrySizeHeldToASaneRange) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = lsptest::loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    engine::SocketHandle s = engine::kInvalidSocket;
    ASSERT_EQ(engine::openConnection(s, loopbackIp(), ntohs(a.sin_port)), 0);
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    const std::string data(2500, 'd');

    struct Case {
        const char* what;
        std::optional<uint32_t> value; // nullopt: the key without the value
        bool key;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"no product key", std::nullopt, false, {"2500"}},
        {"the key without the value", std::nullopt, true, {"2500"}},
        {"1000", 1000u, true, {"1000", "1000", "500"}},
        {"0 is no chunking", 0u, true, {"2500"}},
        {"1 is held to 512", 1u, true, {"512", "512", "512", "512", "452"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::RegKey root;
        if (root.open(platform::Hive::CurrentUser, "") == platform::kRegSuccess)
            (void)root.deleteTree(ruvutils::settings::kTcpSendSize.key);
        if (c.key) {
            platform::RegKey k;
            ASSERT_EQ(k.create(ruvutils::settings::kTcpSendSize.hive,
                               ruvutils::settings::kTcpSendSize.key),
                      platform::kRegSuccess);
            if (c.value) {
                ASSERT_EQ(k.setDword(ruvutils::settings::kTcpSendSize.value, *c.value),
                          platform::kRegSuccess);
            }
        }
        const size_t from = testsupport::slurp(diagnosticLogPath()).size();
        ASSERT_EQ(engine::dsocketSend(s, data.data(), static_cast<uint32_t>(data.size()), 5), 0);
        size_t total = 0;
        char sink[8192];
        while (total < data.size()) {
            ssize_t n = ::recv(peer, sink, sizeof sink, 0);
            ASSERT_GT(n, 0);
            total += static_cast<size_t>(n);
        }
        EXPECT_EQ(writes(from), c.want);
    }
    EXPECT_EQ(engine::readTcpSendSize(), engine::kMinTcpSendSize);
    engine::closeConnection(s);
    ::close(peer);
    ::close(listener);
}

TEST_P(EngineIoTest, LoginLinesNeverReachTheLog) {
    ScriptServer server("+OK\r\n", [](const std::string&) { return "+OK\r\n"; });
    engine::SocketHandle s = engine::kInvalidSocket;
    ASSERT_EQ(engine::openConnection(s, loopbackIp(), server.port()), 0);
    const std::string lines[] = {"PASS pw-Zq9!x7-secret\r\n",
                                 "AUTH PLAIN AGFsaWNlAHB3LVpxOSF4Ny1zZWNyZXQ=\r\n"};
    for (const std::string& l : lines)
        ASSERT_EQ(engine::dsocketSend(s, l.data(), static_cast<uint32_t>(l.size()), 5), 0);
    engine::closeConnection(s);
    const std::string log = testsupport::slurp(diagnosticLogPath());
    EXPECT_NE(log.find("dsocketSend - Wrote"), std::string::npos);
    EXPECT_EQ(log.find("pw-Zq9!x7-secret"), std::string::npos);
    EXPECT_EQ(log.find("AGFsaWNlAHB3LVpxOSF4Ny1zZWNyZXQ="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, EngineIoTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ThroughTheProvider")
                                               : std::string("OverPosix");
                         });

} // namespace
