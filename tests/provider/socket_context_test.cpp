// socket_context_test - the socket records: lookups count references, and a close while
// another thread is still inside a call never frees the record under it.
#include "platform/winsock/front_support.h"
#include "provider_support.h"

#include "platform/registry.h"
#include "ruvutils/settings_catalog.h"

#include <algorithm>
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

    // Connections to port get a POP3 session.
    static void listPopPort(uint16_t port) {
        platform::RegKey key;
        ASSERT_EQ(key.create(platform::Hive::CurrentUser, ruvutils::settings::kPopPortsKey),
                  platform::kRegSuccess);
        ASSERT_EQ(key.setDword(std::to_string(port), 1), platform::kRegSuccess);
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
    EXPECT_TRUE(held->isClosing());
    EXPECT_EQ(held->appSocket, INVALID_SOCKET);
    EXPECT_EQ(held->lowerSocket, INVALID_SOCKET);
    EXPECT_EQ(ruvlsp::FindAndLockSocketContext(s, &err), nullptr); // nobody finds it again
    ruvlsp::UnlockSocketContext(held); // frees it (the leak checker would see it otherwise)
}

// A thread blocked in a receive on a mail connection while another closes the socket: the
// receiving thread comes back to its record and its session, which must still be there.
TEST_F(SocketContextTest, ACloseWhileAnotherThreadReceivesKeepsTheRecord) {
    wstest::LoopbackServer silent(wstest::LoopbackServer::Kind::Silent);
    listPopPort(silent.port());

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
                        EXPECT_FALSE(r->isClosing() && r->refCount.load() == 0);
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

// A closed socket's record is given to the next socket (the pool grows no further), and it
// reads there as a new record: nothing of the mail state, the notices or the counts of its
// last life is left.
TEST_F(SocketContextTest, AClosedSocketsRecordServesTheNextSocketAsNew) {
    wstest::LoopbackServer silent(wstest::LoopbackServer::Kind::Silent);
    listPopPort(silent.port());

    SOCKET first = started_->tcp();
    ASSERT_NE(first, INVALID_SOCKET);
    ASSERT_EQ(started_->connect(first, static_cast<uint16_t>(silent.port())), 0);
    ruvlsp::SOCK_INFO* used = nullptr;
    {
        int err = 0;
        ruvlsp::SocketRef r(first, &err);
        ASSERT_TRUE(r);
        used = r.get();
        std::lock_guard<std::mutex> g(r->lock);
        ASSERT_TRUE(r->isPop3);
        ASSERT_NE(r->session, nullptr);
        ASSERT_TRUE(r->hooked.load());
        r->window = reinterpret_cast<HWND>(0x1234);
        r->message = 77;
        r->eventMask = FD_READ;
        r->createFlags = 5;
        r->bytesSent = 10;
        r->bytesReceived = 20;
        r->internal = true;
    }
    const ruvlsp::SocketRecordStats before = ruvlsp::socketRecordStats();
    EXPECT_EQ(started_->close(first), 0);

    SOCKET next = started_->tcp();
    ASSERT_NE(next, INVALID_SOCKET);
    int err = 0;
    ruvlsp::SocketRef r(next, &err);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.get(), used); // the record just released is the first one given out again
    std::lock_guard<std::mutex> g(r->lock);
    EXPECT_EQ(r->appSocket, next);
    EXPECT_NE(r->lowerSocket.load(), INVALID_SOCKET);
    EXPECT_FALSE(r->isClosing());
    EXPECT_EQ(r->refCount.load(), 1); // this reference alone
    EXPECT_EQ(r->session, nullptr);
    EXPECT_FALSE(r->hooked.load());
    EXPECT_FALSE(r->isPop3 || r->isSmtp || r->isImap || r->proxyOn);
    EXPECT_FALSE(r->internal.load());
    EXPECT_EQ(r->port.load(), 0);
    EXPECT_EQ(r->peerAddress.load(), 0u);
    EXPECT_EQ(r->window, nullptr);
    EXPECT_EQ(r->message, 0u);
    EXPECT_EQ(r->eventMask, 0);
    EXPECT_EQ(r->createFlags, 0u);
    EXPECT_EQ(r->bytesSent.load(), 0u);
    EXPECT_EQ(r->bytesReceived.load(), 0u);
    EXPECT_EQ(r->outstandingOps, 0);
    EXPECT_FALSE(r->released);
    EXPECT_TRUE(r->linked.load());
    const ruvlsp::SocketRecordStats after = ruvlsp::socketRecordStats();
    EXPECT_EQ(after.made, before.made);
}

TEST_F(SocketContextTest, MakingAndClosingSocketsReusesRecords) {
    SOCKET s = started_->tcp();
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(started_->close(s), 0);
    const size_t made = ruvlsp::socketRecordStats().made;
    EXPECT_GT(made, 0u);
    for (int i = 0; i < 300; ++i) {
        std::vector<SOCKET> open;
        for (int j = 0; j < 3; ++j) {
            open.push_back(started_->tcp());
            ASSERT_NE(open.back(), INVALID_SOCKET);
        }
        for (SOCKET o : open)
            ASSERT_EQ(started_->close(o), 0);
    }
    EXPECT_EQ(ruvlsp::socketRecordStats().made, made);
}

// Many sockets at once take more slabs; every record is found through its own handle.
TEST_F(SocketContextTest, ThePoolGrowsForManyOpenSockets) {
    std::vector<SOCKET> open;
    std::vector<ruvlsp::SOCK_INFO*> records;
    for (int i = 0; i < 300; ++i) {
        open.push_back(started_->tcp());
        ASSERT_NE(open.back(), INVALID_SOCKET);
        int err = 0;
        ruvlsp::SocketRef r(open.back(), &err);
        ASSERT_TRUE(r);
        records.push_back(r.get());
    }
    EXPECT_GE(ruvlsp::socketRecordStats().made, 300u);
    std::vector<ruvlsp::SOCK_INFO*> unique = records;
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
    for (size_t i = 0; i < open.size(); ++i) {
        int err = 0;
        ruvlsp::SocketRef r(open[i], &err);
        ASSERT_TRUE(r);
        EXPECT_EQ(r.get(), records[i]);
        EXPECT_EQ(r->appSocket, open[i]);
    }
    for (SOCKET o : open)
        EXPECT_EQ(started_->close(o), 0);
    const ruvlsp::SocketRecordStats stats = ruvlsp::socketRecordStats();
    EXPECT_EQ(stats.free, stats.made);
}

// A handle's context names the record's life: a lookup that read it before the socket was
// closed finds nothing once the record serves another socket, and its count does not stay
// on that socket's record.
TEST_F(SocketContextTest, AStaleContextFindsNothingOnceItsRecordServesAnotherSocket) {
    SOCKET first = started_->tcp();
    ASSERT_NE(first, INVALID_SOCKET);
    DWORD_PTR stale = 0;
    int err = 0;
    ASSERT_EQ(ruvlsp::upcalls().lpWPUQuerySocketHandleContext(first, &stale, &err), 0);
    ruvlsp::SOCK_INFO* record = ruvlsp::lockSocketContext(stale, &err);
    ASSERT_NE(record, nullptr);
    ruvlsp::UnlockSocketContext(record);
    EXPECT_EQ(started_->close(first), 0);

    err = 0;
    EXPECT_EQ(ruvlsp::lockSocketContext(stale, &err), nullptr); // closed
    EXPECT_EQ(err, WSAENOTSOCK);

    SOCKET next = started_->tcp();
    ASSERT_NE(next, INVALID_SOCKET);
    DWORD_PTR fresh = 0;
    ASSERT_EQ(ruvlsp::upcalls().lpWPUQuerySocketHandleContext(next, &fresh, &err), 0);
    EXPECT_NE(fresh, stale);
    err = 0;
    EXPECT_EQ(ruvlsp::lockSocketContext(stale, &err), nullptr); // another socket's now
    EXPECT_EQ(err, WSAENOTSOCK);
    ruvlsp::SOCK_INFO* now = ruvlsp::lockSocketContext(fresh, &err);
    ASSERT_EQ(now, record); // the same record, in its next life
    EXPECT_EQ(now->refCount.load(), 1);
    EXPECT_EQ(now->appSocket, next);
    ruvlsp::UnlockSocketContext(now);

    EXPECT_EQ(started_->close(next), 0);
    EXPECT_EQ(ruvlsp::lockSocketContext(fresh, &err), nullptr);
    EXPECT_EQ(ruvlsp::lockSocketContext(0, &err), nullptr);
}

// The round a racing reader looks at next: the newest one published and one of the
// earlier ones, in turn (step is the reader's own sequence); -1 (after a yield) while
// none is published yet.
int pickRound(const std::atomic<int>& published, unsigned& step) {
    const int last = published.load();
    if (last < 0) {
        std::this_thread::yield();
        return -1;
    }
    step = step * 1103515245u + 12345u;
    return (step & 1) ? last : static_cast<int>((step >> 8) % (last + 1));
}

// Lookups through contexts of every life a record had, racing the closes that end those
// lives and the sockets that take the record next: a lookup that succeeds holds the life
// its context named (each life is marked with its round), never a later one; every count
// comes back (the address sanitizer and the thread sanitizer watch the memory).
TEST_F(SocketContextTest, LateLookupsRacingRecordReuseNeverHoldAnotherLife) {
    constexpr int kRounds = 400;
    std::vector<std::atomic<DWORD_PTR>> contexts(kRounds);
    std::atomic<int> published{-1};
    std::atomic<bool> done{false};
    std::atomic<long> held{0};
    std::vector<std::thread> lookers;
    for (int t = 0; t < 3; ++t)
        lookers.emplace_back([&, t] {
            unsigned step = static_cast<unsigned>(t) * 7919u;
            while (!done.load()) {
                const int round = pickRound(published, step);
                if (round < 0)
                    continue;
                int err = 0;
                ruvlsp::SOCK_INFO* r = ruvlsp::lockSocketContext(contexts[round].load(), &err);
                if (!r) {
                    EXPECT_EQ(err, WSAENOTSOCK);
                    continue;
                }
                EXPECT_EQ(r->bytesSent.load(), static_cast<uint32_t>(round) + 1);
                held.fetch_add(1);
                ruvlsp::UnlockSocketContext(r);
            }
        });
    for (int round = 0; round < kRounds; ++round) {
        SOCKET s = started_->tcp();
        ASSERT_NE(s, INVALID_SOCKET);
        int err = 0;
        DWORD_PTR context = 0;
        ASSERT_EQ(ruvlsp::upcalls().lpWPUQuerySocketHandleContext(s, &context, &err), 0);
        {
            ruvlsp::SocketRef r(s, &err);
            ASSERT_TRUE(r);
            r->bytesSent.store(static_cast<uint32_t>(round) + 1); // marks this life
        }
        contexts[round].store(context);
        published.store(round);
        if (round % 3 == 0)
            std::this_thread::yield();
        EXPECT_EQ(started_->close(s), 0);
    }
    done.store(true);
    for (std::thread& t : lookers)
        t.join();
    // Every count went back: the record's next life starts with none but its own lookup's.
    SOCKET s = started_->tcp();
    ASSERT_NE(s, INVALID_SOCKET);
    {
        int err = 0;
        ruvlsp::SocketRef r(s, &err);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->refCount.load(), 1);
    }
    EXPECT_EQ(started_->close(s), 0);
    const ruvlsp::SocketRecordStats stats = ruvlsp::socketRecordStats();
    EXPECT_EQ(stats.free, stats.made);
}

// The relay's way to a record: by its lower socket, under the global lock, while other
// threads close sockets and make new ones on the records released. A record found is one
// whole life (its handle, window and message as that socket set them, its lower socket the
// one looked for); a record is not given out again while the relay reads it.
TEST_F(SocketContextTest, LookupsByLowerSocketRacingClosesAndReuseReadOneLife) {
    constexpr int kRounds = 300;
    struct Made {
        std::atomic<SOCKET> lower{INVALID_SOCKET};
        std::atomic<SOCKET> app{INVALID_SOCKET};
    };
    std::vector<Made> made(kRounds);
    std::atomic<int> published{-1};
    std::atomic<bool> done{false};
    std::atomic<long> found{0};
    std::thread relay([&] {
        unsigned step = 12345u;
        while (!done.load()) {
            const int round = pickRound(published, step);
            if (round < 0)
                continue;
            const SOCKET lower = made[round].lower.load();
            std::lock_guard<std::mutex> g(ruvlsp::globalLock());
            ruvlsp::SOCK_INFO* r = ruvlsp::FindSocketByProviderHandle(nullptr, lower);
            if (!r)
                continue;
            found.fetch_add(1);
            // Its close may be under way (it clears the lower socket and the handle first).
            const SOCKET now = r->lowerSocket.load();
            EXPECT_TRUE(now == lower || now == INVALID_SOCKET) << now;
            const SOCKET app = r->appSocket.load();
            // Lower sockets are numbers the next provider may give again: the record found
            // is the life of the socket that holds that number now.
            const uintptr_t window = reinterpret_cast<uintptr_t>(r->window.load());
            if (app != INVALID_SOCKET && window != 0) {
                EXPECT_EQ(window, static_cast<uintptr_t>(app) * 2 + 1);
                EXPECT_EQ(r->message.load(), static_cast<UINT>(app & 0xFFFF));
            }
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        SOCKET s = started_->tcp();
        ASSERT_NE(s, INVALID_SOCKET);
        {
            int err = 0;
            ruvlsp::SocketRef r(s, &err);
            ASSERT_TRUE(r);
            std::lock_guard<std::mutex> g(r->lock);
            r->window = reinterpret_cast<HWND>(static_cast<uintptr_t>(s) * 2 + 1);
            r->message = static_cast<UINT>(s & 0xFFFF);
            made[round].lower.store(r->lowerSocket.load());
            made[round].app.store(s);
        }
        published.store(round);
        if (round % 3 == 0)
            std::this_thread::yield();
        EXPECT_EQ(started_->close(s), 0);
    }
    done.store(true);
    relay.join();
    const ruvlsp::SocketRecordStats stats = ruvlsp::socketRecordStats();
    EXPECT_EQ(stats.free, stats.made);
}

} // namespace
