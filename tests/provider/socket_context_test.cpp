// socket_context_test - the socket records: lookups count references, and a close while
// another thread is still inside a call never frees the record under it.
#include "platform/winsock/front_support.h"
#include "provider_support.h"

#include "platform/registry.h"
#include "ruvutils/settings_catalog.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace {

using lsptest::Started;

class SocketContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        catalogue_.installOurs();
        started_.emplace();
        ASSERT_EQ(started_->result, 0);
    }

    testsupport::TempEnv env_;
    lsptest::Catalogue catalogue_{env_};
    std::optional<Started> started_;
};

TEST_F(SocketContextTest, ALookupOfAForeignHandleTakesNothing) {
    int err = 0;
    EXPECT_EQ(ruvlsp::FindAndLockSocketContext(12345, &err), nullptr);
    EXPECT_NE(err, 0);
    err = 0;
    EXPECT_EQ(ruvlsp::FindAndLockSocketContext(INVALID_SOCKET, &err), nullptr);
    EXPECT_NE(err, 0);
}

TEST_F(SocketContextTest, TheLastReferenceFreesAClosedRecord) {
    SOCKET s = started_->tcp();
    ASSERT_NE(s, INVALID_SOCKET);
    int err = 0;
    ruvlsp::SOCK_INFO* held = ruvlsp::FindAndLockSocketContext(s, &err);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->refCount.load(), 1);
    EXPECT_EQ(held->appSocket, s);

    EXPECT_EQ(started_->close(s), 0);
    // Still ours to read: the close only marked it.
    EXPECT_TRUE(held->closing.load());
    EXPECT_EQ(held->appSocket, INVALID_SOCKET);
    EXPECT_EQ(held->lowerSocket, INVALID_SOCKET);
    EXPECT_EQ(ruvlsp::FindAndLockSocketContext(s, &err), nullptr); // nobody finds it again
    ruvlsp::UnlockSocketContext(held); // frees it (the leak checker would see it otherwise)
}

// A thread blocked in a receive on a mail connection while another closes the socket: the
// receiving thread comes back to its record and its session, which must still be there.
TEST_F(SocketContextTest, ACloseWhileAnotherThreadReceivesKeepsTheRecord) {
    wstest::LoopbackServer silent(wstest::LoopbackServer::Kind::Silent);
    platform::RegKey key;
    ASSERT_EQ(key.create(platform::Hive::CurrentUser, ruvutils::settings::kPopPortsKey),
              platform::kRegSuccess);
    ASSERT_EQ(key.setDword(std::to_string(silent.port()), 1), platform::kRegSuccess);

    for (int round = 0; round < 20; ++round) {
        SOCKET s = started_->tcp();
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_EQ(started_->connect(s, static_cast<uint16_t>(silent.port())), 0);
        {
            int err = 0;
            ruvlsp::SocketRef r(s, &err);
            ASSERT_TRUE(r);
            ASSERT_TRUE(r->isPop3);
            ASSERT_NE(r->session, nullptr);
        }
        std::atomic<bool> entered{false};
        long result = 0;
        std::thread receiver([&] {
            entered = true;
            std::string got;
            result = started_->recv(s, got);
        });
        while (!entered)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        EXPECT_EQ(started_->close(s), 0);
        receiver.join();
        EXPECT_LT(result, 0); // woken by the close, with an error
    }
}

// Lookups take no lock: threads that look a socket up and give the reference back while
// another closes it either count on the record before the close (and it waits for them) or
// find nothing; none counts on a record that is gone (the address sanitizer and the thread
// sanitizer watch the memory).
TEST_F(SocketContextTest, LookupsRacingACloseNeverCountOnAFreedRecord) {
    for (int round = 0; round < 50; ++round) {
        SOCKET s = started_->tcp();
        ASSERT_NE(s, INVALID_SOCKET);
        std::atomic<bool> go{false};
        std::atomic<int> found{0};
        std::vector<std::thread> lookers;
        for (int t = 0; t < 4; ++t)
            lookers.emplace_back([&] {
                while (!go)
                    std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    int err = 0;
                    if (ruvlsp::SOCK_INFO* r = ruvlsp::FindAndLockSocketContext(s, &err)) {
                        EXPECT_FALSE(r->closing.load() && r->refCount.load() == 0);
                        found.fetch_add(1);
                        ruvlsp::UnlockSocketContext(r);
                    } else {
                        EXPECT_EQ(err, WSAENOTSOCK);
                    }
                }
            });
        go = true;
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 4)));
        EXPECT_EQ(started_->close(s), 0);
        for (std::thread& t : lookers)
            t.join();
        int err = 0;
        EXPECT_EQ(ruvlsp::FindAndLockSocketContext(s, &err), nullptr);
    }
}

TEST_F(SocketContextTest, RecordsAreListedPerProviderUntilClosed) {
    SOCKET a = started_->tcp();
    SOCKET b = started_->tcp();
    ASSERT_NE(a, INVALID_SOCKET);
    ASSERT_NE(b, INVALID_SOCKET);
    int err = 0;
    SOCKET lowerA, lowerB;
    {
        ruvlsp::SocketRef ra(a, &err), rb(b, &err);
        lowerA = ra->lowerSocket;
        lowerB = rb->lowerSocket;
        EXPECT_EQ(ra->provider, rb->provider);
    }
    {
        std::lock_guard<std::mutex> g(ruvlsp::globalLock());
        ruvlsp::SOCK_INFO* found = ruvlsp::FindSocketByProviderHandle(nullptr, lowerA);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->appSocket, a);
    }
    EXPECT_EQ(started_->close(a), 0);
    {
        std::lock_guard<std::mutex> g(ruvlsp::globalLock());
        EXPECT_EQ(ruvlsp::FindSocketByProviderHandle(nullptr, lowerA), nullptr);
        ASSERT_NE(ruvlsp::FindSocketByProviderHandle(nullptr, lowerB), nullptr);
    }
    EXPECT_EQ(started_->close(b), 0);
}

} // namespace
