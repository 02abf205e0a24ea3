// Tests of message endpoints: posting to nobody, delivery, poll integration,
// stale and live receivers, and datagrams the receiver must drop.
#include "platform/endpoint.h"

#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using platform::EndpointReceiver;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kClass = "#32770";
const char* const kTitle = "Veltrane Mailvane Tessary 2005 Main Configuration";
constexpr uint32_t kWmUser = 0x400;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Sends raw bytes to an endpoint, as a misbehaving sender would.
bool sendRaw(const std::string& path, const void* data, size_t size) {
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ssize_t n = ::sendto(s, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
    return n == static_cast<ssize_t>(size);
}

struct RawWire {
    uint32_t magic, message;
    uint64_t wParam;
    int64_t lParam;
};

} // namespace

TEST(Endpoint, PostingToNobodyReturnsFalseAtOnce) {
    testsupport::TempEnv env;
    auto start = Clock::now();
    EXPECT_FALSE(platform::postMessage(kClass, kTitle, kWmUser + 200, 0, 0));
    EXPECT_FALSE(platform::windowExists(kClass, kTitle));
    EXPECT_LT(msSince(start), 100);
}

TEST(Endpoint, MessagesArriveIntactAndInOrder) {
    testsupport::TempEnv env;
    auto r = EndpointReceiver::bind(kClass, kTitle);
    ASSERT_TRUE(r);
    EXPECT_TRUE(platform::windowExists(kClass, kTitle));
    struct Case {
        uint32_t message;
        uint64_t wParam;
        int64_t lParam;
    };
    const Case cases[] = {
        {kWmUser + 200, 0, 0},
        {kWmUser + 300, 1, 0},
        {0x0111, 32771, 0}, // WM_COMMAND, Configure
        {std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint64_t>::max(),
         std::numeric_limits<int64_t>::min()},
        {kWmUser + 300, 0, -1},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(platform::postMessage(kClass, kTitle, c.message, c.wParam, c.lParam));
    for (const auto& c : cases) {
        auto m = r->receive(1000);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->message, c.message);
        EXPECT_EQ(m->wParam, c.wParam);
        EXPECT_EQ(m->lParam, c.lParam);
    }
    EXPECT_FALSE(r->receive(0));
}

TEST(Endpoint, TheDescriptorBecomesReadableForAPollLoop) {
    testsupport::TempEnv env;
    auto r = EndpointReceiver::bind(kClass, kTitle);
    ASSERT_TRUE(r);
    pollfd p{r->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    std::thread poster([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        platform::postMessage(kClass, kTitle, kWmUser + 200, 0, 0);
    });
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    poster.join();
    auto m = r->receive(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, kWmUser + 200);
}

TEST(Endpoint, ReceiveTimeOutIsHonoured) {
    testsupport::TempEnv env;
    auto r = EndpointReceiver::bind(kClass, kTitle);
    ASSERT_TRUE(r);
    auto start = Clock::now();
    EXPECT_FALSE(r->receive(120));
    long long took = msSince(start);
    EXPECT_GE(took, 120);
    EXPECT_LT(took, 1000);
}

TEST(Endpoint, ClassAndTitleAreBothPartOfTheAddress) {
    testsupport::TempEnv env;
    auto r = EndpointReceiver::bind("ab", "c");
    ASSERT_TRUE(r);
    EXPECT_FALSE(platform::postMessage("a", "bc", 1, 0, 0));
    EXPECT_FALSE(platform::postMessage("ab", "C", 1, 0, 0));
    EXPECT_FALSE(platform::windowExists("c", "ab"));
    EXPECT_TRUE(platform::postMessage("ab", "c", 2, 0, 0));
    auto m = r->receive(1000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, 2u);
}

TEST(Endpoint, ALiveReceiverIsNotTakenOver) {
    testsupport::TempEnv env;
    auto first = EndpointReceiver::bind(kClass, kTitle);
    ASSERT_TRUE(first);
    EndpointReceiver::Error err = EndpointReceiver::Error::None;
    EXPECT_FALSE(EndpointReceiver::bind(kClass, kTitle, &err));
    EXPECT_EQ(err, EndpointReceiver::Error::InUse);
    ASSERT_TRUE(platform::postMessage(kClass, kTitle, 7, 0, 0));
    auto m = first->receive(1000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, 7u);
}

TEST(Endpoint, AClosedReceiverLeavesNothingBehind) {
    testsupport::TempEnv env;
    {
        auto r = EndpointReceiver::bind(kClass, kTitle);
        ASSERT_TRUE(r);
        EXPECT_TRUE(fs::exists(platform::endpointPath(kClass, kTitle)));
    }
    EXPECT_FALSE(fs::exists(platform::endpointPath(kClass, kTitle)));
    EXPECT_FALSE(platform::windowExists(kClass, kTitle));
    EXPECT_TRUE(EndpointReceiver::bind(kClass, kTitle));
}

TEST(Endpoint, AStaleSocketOfADeadReceiverIsReplaced) {
    testsupport::TempEnv env;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto r = EndpointReceiver::bind(kClass, kTitle);
        char c = r ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, 'y');
    EXPECT_TRUE(platform::windowExists(kClass, kTitle));
    ::kill(child, SIGKILL);
    int st;
    ::waitpid(child, &st, 0);

    ASSERT_TRUE(fs::exists(platform::endpointPath(kClass, kTitle))); // left behind
    EXPECT_FALSE(platform::windowExists(kClass, kTitle));
    EXPECT_FALSE(platform::postMessage(kClass, kTitle, 1, 0, 0));
    auto r = EndpointReceiver::bind(kClass, kTitle);
    ASSERT_TRUE(r);
    ASSERT_TRUE(platform::postMessage(kClass, kTitle, kWmUser + 300, 1, 0));
    auto m = r->receive(1000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->wParam, 1u);
}

TEST(Endpoint, DatagramsOfTheWrongSizeOrMagicAreDropped) {
    testsupport::TempEnv env;
    auto r = EndpointReceiver::bind(kClass, kTitle);
    ASSERT_TRUE(r);
    const std::string path = platform::endpointPath(kClass, kTitle);
    ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path));
    // Each bad datagram starts like a valid one, so only its size gives it away.
    RawWire bad{0x50455652, kWmUser + 200, 0, 0};
    char longer[sizeof bad + 1] = {};
    std::memcpy(longer, &bad, sizeof bad);
    RawWire wrongMagic{0x12345678, kWmUser + 200, 0, 0};
    RawWire good{0x50455652, kWmUser + 300, 1, 0};
    ASSERT_TRUE(sendRaw(path, &bad, sizeof bad - 1));
    ASSERT_TRUE(sendRaw(path, longer, sizeof longer));
    ASSERT_TRUE(sendRaw(path, &bad, 4));
    ASSERT_TRUE(sendRaw(path, &wrongMagic, sizeof wrongMagic));
    ASSERT_TRUE(sendRaw(path, &good, sizeof good));
    auto m = r->receive(1000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, kWmUser + 300);
    EXPECT_EQ(m->wParam, 1u);
    EXPECT_FALSE(r->receive(0));
}

TEST(Endpoint, AMessageFromAnotherUserIsDropped) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to send as another user";
    testsupport::TempEnv env;
    auto r = EndpointReceiver::bind(kClass, kTitle);
    ASSERT_TRUE(r);
    const std::string path = platform::endpointPath(kClass, kTitle);
    // Open the way for the other user so that only the credential check stands.
    ASSERT_EQ(::chmod(env.root().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(env.runtime().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // The other user sends to the socket itself: his own runtime folder would be another.
    const RawWire foreign{0x50455652, 666, 6, 6};
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ::_exit(sendRaw(path, &foreign, sizeof foreign) ? 0 : 4);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0); // it was sent...
    ASSERT_TRUE(platform::postMessage(kClass, kTitle, 7, 0, 0));
    auto m = r->receive(1000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, 7u); // ...and dropped
    EXPECT_FALSE(r->receive(0));
}

TEST(Endpoint, ARuntimeFolderTooLongForASocketAddressStillWorks) {
    testsupport::TempEnv env;
    std::string deep = env.root() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    ASSERT_TRUE(fs::create_directories(deep));
    ::setenv("RUV_RUNTIME_DIR", deep.c_str(), 1);
    ASSERT_GE(platform::endpointPath(kClass, kTitle).size(), sizeof(sockaddr_un::sun_path));
    EXPECT_FALSE(platform::postMessage(kClass, kTitle, 1, 0, 0));
    auto r = EndpointReceiver::bind(kClass, kTitle);
    ASSERT_TRUE(r);
    EXPECT_TRUE(fs::exists(platform::endpointPath(kClass, kTitle)));
    EXPECT_TRUE(platform::windowExists(kClass, kTitle));
    ASSERT_TRUE(platform::postMessage(kClass, kTitle, kWmUser + 200, 0, 0));
    auto m = r->receive(1000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, kWmUser + 200);
}

TEST(Endpoint, AFullReceiverQueueMakesPostFailWithoutBlocking) {
    testsupport::TempEnv env;
    auto r = EndpointReceiver::bind(kClass, kTitle);
    ASSERT_TRUE(r);
    auto start = Clock::now();
    int sent = 0;
    for (int i = 0; i < 100000; ++i) {
        if (!platform::postMessage(kClass, kTitle, kWmUser + 200, 0, 0))
            break;
        ++sent;
    }
    EXPECT_LT(sent, 100000);
    EXPECT_LT(msSince(start), 10000);
    EXPECT_TRUE(r->receive(0)); // the receiver is still fine
}
