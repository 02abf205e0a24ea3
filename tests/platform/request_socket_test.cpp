// Tests of request sockets: nobody listening, a round trip, both ends' user checks,
// stale and live listeners, and the messages a receiver must drop and log.
#include "platform/log.h"
#include "platform/request_socket.h"

#include "support/syslog_capture.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::RequestConnection;
using platform::RequestListener;
using platform::RequestMessage;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
const char* const kName = "Request Test Host";

class RequestSocket : public ::testing::Test {
protected:
    bool logged(const std::string& text) const { return syslog.said(text); }

    testsupport::SyslogCapture syslog;
    testsupport::TempEnv env;
};

// Connects a raw SOCK_SEQPACKET socket to the listener, as a misbehaving peer would.
int rawConnect(const std::string& path) {
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

std::string header(uint32_t magic, uint32_t kind, uint32_t length) {
    uint32_t f[3] = {magic, kind, length};
    return std::string(reinterpret_cast<const char*>(f), sizeof f);
}

constexpr uint32_t kMagic = 0x51525652;

} // namespace

TEST_F(RequestSocket, ConnectingToNobodyFailsAtOnce) {
    auto start = Clock::now();
    RequestConnection::ConnectError e{};
    EXPECT_FALSE(RequestConnection::connect(kName, &e));
    EXPECT_EQ(e, RequestConnection::ConnectError::NoListener);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(RequestSocket, RoundTripKeepsMessageBoundsAndAnswers) {
    auto listener = RequestListener::listen(kName);
    ASSERT_TRUE(listener);
    struct stat st {};
    ASSERT_EQ(::stat(platform::requestSocketPath(kName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto client = RequestConnection::connect(kName);
    ASSERT_TRUE(client);
    auto server = listener->accept();
    ASSERT_TRUE(server);

    const std::string big(platform::kMaxRequestPayload, 'x');
    EXPECT_EQ(client->send(7, "first"), RequestConnection::SendResult::Sent);
    EXPECT_EQ(client->send(8, ""), RequestConnection::SendResult::Sent);
    EXPECT_EQ(client->send(9, big), RequestConnection::SendResult::Sent);
    EXPECT_EQ(client->send(9, big + "y"), RequestConnection::SendResult::TooLarge);

    RequestMessage m;
    ASSERT_EQ(server->receive(m, 1000), RequestConnection::ReceiveStatus::Message);
    EXPECT_EQ(m.kind, 7u);
    EXPECT_EQ(m.payload, "first");
    ASSERT_EQ(server->receive(m, 1000), RequestConnection::ReceiveStatus::Message);
    EXPECT_EQ(m.kind, 8u);
    EXPECT_EQ(m.payload, "");
    ASSERT_EQ(server->receive(m, 1000), RequestConnection::ReceiveStatus::Message);
    EXPECT_EQ(m.payload.size(), big.size());
    EXPECT_EQ(server->receive(m, 0), RequestConnection::ReceiveStatus::TimedOut);

    EXPECT_EQ(server->send(100, "answer"), RequestConnection::SendResult::Sent);
    ASSERT_EQ(client->receive(m, 1000), RequestConnection::ReceiveStatus::Message);
    EXPECT_EQ(m.payload, "answer");

    // The client's hang-up shows on the server's side, at once.
    EXPECT_FALSE(server->peerClosed());
    *client = RequestConnection(platform::UniqueFd());
    auto start = Clock::now();
    EXPECT_EQ(server->receive(m, 5000), RequestConnection::ReceiveStatus::Closed);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(server->peerClosed());
}

TEST_F(RequestSocket, ListenerRefusesAnotherUser) {
    // The test runs as one user: the listener is told to expect another, so our own
    // connection stands for a foreign one.
    auto listener = RequestListener::listen(kName, nullptr, ::geteuid() + 1);
    ASSERT_TRUE(listener);
    auto client = RequestConnection::connect(kName);
    ASSERT_TRUE(client);
    EXPECT_FALSE(listener->accept());
    EXPECT_TRUE(logged("Request connection from user " + std::to_string(::geteuid()) + " to " +
                       platform::requestSocketPath(kName) + " refused"));
    // Refused means closed: the client sees the hang-up.
    RequestMessage m;
    EXPECT_EQ(client->receive(m, 2000), RequestConnection::ReceiveStatus::Closed);
}

TEST_F(RequestSocket, ClientRefusesAListenerOfAnotherUser) {
    auto listener = RequestListener::listen(kName);
    ASSERT_TRUE(listener);
    RequestConnection::ConnectError e{};
    EXPECT_FALSE(RequestConnection::connect(kName, &e, ::geteuid() + 1));
    EXPECT_EQ(e, RequestConnection::ConnectError::Refused);
    EXPECT_TRUE(logged("is held by user " + std::to_string(::geteuid()) + ", not by this user"));
}

TEST_F(RequestSocket, PeerUserCheckReadsTheKernelsCredentials) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    long seen = -2;
    EXPECT_TRUE(platform::peerUserIs(pair[0], ::geteuid(), &seen));
    EXPECT_EQ(seen, static_cast<long>(::geteuid()));
    EXPECT_FALSE(platform::peerUserIs(pair[0], ::geteuid() + 1));
    ::close(pair[0]);
    ::close(pair[1]);
    int plain = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(platform::peerUserIs(plain, ::geteuid(), &seen));
    EXPECT_EQ(seen, -1);
    ::close(plain);
}

TEST_F(RequestSocket, StaleFileIsReplacedLiveListenerIsNot) {
    const std::string path = platform::requestSocketPath(kName);
    {
        // A file left behind: bound, never listened on, then the socket closed.
        int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(s);
        ASSERT_TRUE(fs::exists(path));
    }
    auto first = RequestListener::listen(kName);
    ASSERT_TRUE(first);
    RequestListener::Error e{};
    EXPECT_FALSE(RequestListener::listen(kName, &e));
    EXPECT_EQ(e, RequestListener::Error::InUse);
    EXPECT_TRUE(RequestConnection::connect(kName));
    first.reset();
    EXPECT_FALSE(fs::exists(path));
}

// Each bad message is dropped with a line in the log, and the good one after it arrives.
TEST_F(RequestSocket, BadMessagesAreDroppedAndLogged) {
    auto listener = RequestListener::listen(kName);
    ASSERT_TRUE(listener);
    int raw = rawConnect(platform::requestSocketPath(kName));
    ASSERT_GE(raw, 0);
    auto server = listener->accept();
    ASSERT_TRUE(server);

    struct Case {
        const char* what;
        std::string bytes;
        std::string logLine;
    };
    const std::string oversize = header(kMagic, 1, platform::kMaxRequestPayload + 1) +
                                 std::string(platform::kMaxRequestPayload + 1, 'p');
    const std::vector<Case> cases = {
        {"oversize", oversize,
         "Request message of " + std::to_string(oversize.size()) +
             " bytes dropped: longer than the bound"},
        {"shorter than a header", std::string("RVR"),
         "Request message of 3 bytes dropped: shorter than its header"},
        {"length says more", header(kMagic, 1, 10) + "12345",
         "Request message of 17 bytes dropped: of another length than its header says"},
        {"length says less", header(kMagic, 1, 1) + "12345",
         "Request message of 17 bytes dropped: of another length than its header says"},
        {"unknown magic", header(0x12345678, 1, 2) + "ab",
         "Request message of 14 bytes dropped: not a request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        syslog.clear();
        ASSERT_EQ(::send(raw, c.bytes.data(), c.bytes.size(), 0),
                  static_cast<ssize_t>(c.bytes.size()));
        const std::string good = header(kMagic, 5, 4) + "good";
        ASSERT_EQ(::send(raw, good.data(), good.size(), 0), static_cast<ssize_t>(good.size()));
        RequestMessage m;
        ASSERT_EQ(server->receive(m, 2000), RequestConnection::ReceiveStatus::Message);
        EXPECT_EQ(m.kind, 5u);
        EXPECT_EQ(m.payload, "good");
        EXPECT_TRUE(logged(c.logLine));
    }
    // Nothing of a payload reaches the log.
    for (const std::string& line : syslog.lines())
        EXPECT_EQ(line.find("12345"), std::string::npos) << line;
    ::close(raw);
}

// A stream of bad messages never holds the receiver past its time.
TEST_F(RequestSocket, FloodOfBadMessagesKeepsTheTime) {
    auto listener = RequestListener::listen(kName);
    ASSERT_TRUE(listener);
    int raw = rawConnect(platform::requestSocketPath(kName));
    ASSERT_GE(raw, 0);
    auto server = listener->accept();
    ASSERT_TRUE(server);
    const std::string bad = header(0, 0, 0);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(::send(raw, bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
    RequestMessage m;
    EXPECT_EQ(server->receive(m, 0), RequestConnection::ReceiveStatus::TimedOut);
    ::close(raw);
}

TEST_F(RequestSocket, SendToAPeerThatLagsNeverWaits) {
    auto listener = RequestListener::listen(kName);
    ASSERT_TRUE(listener);
    auto client = RequestConnection::connect(kName);
    ASSERT_TRUE(client);
    auto server = listener->accept();
    ASSERT_TRUE(server);
    const std::string chunk(8192, 'c');
    auto start = Clock::now();
    RequestConnection::SendResult r = RequestConnection::SendResult::Sent;
    for (int i = 0; i < 10000 && r == RequestConnection::SendResult::Sent; ++i)
        r = client->send(1, chunk);
    EXPECT_EQ(r, RequestConnection::SendResult::WouldBlock);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(RequestSocket, AcceptLoopHandsOverConnectionsUntilStopped) {
    auto listener = RequestListener::listen(kName);
    ASSERT_TRUE(listener);
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    std::vector<RequestConnection> accepted;
    std::mutex lock;
    std::thread host([&] {
        listener->acceptLoop(stop[0], [&](RequestConnection&& c) {
            std::lock_guard<std::mutex> g(lock);
            accepted.push_back(std::move(c));
        });
    });
    auto a = RequestConnection::connect(kName);
    auto b = RequestConnection::connect(kName);
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (accepted.size() == 2)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    host.join();
    EXPECT_EQ(accepted.size(), 2u);
    ::close(stop[0]);
    ::close(stop[1]);
}
