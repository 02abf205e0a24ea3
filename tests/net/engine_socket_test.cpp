// engine_socket_test - the engine's socket reads and the diagnostic lines a run gathers: the
// lines are written before a read waits for the server, and held while data is there.
#include "net/engine_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "ruvutils/log.h"
#include "support/tempenv.h"

namespace {

using namespace std::chrono_literals;
using engine::SocketHandle;

struct Pair {
    platform::UniqueFd ours, theirs;
    Pair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        ours.reset(sv[0]);
        theirs.reset(sv[1]);
    }
    SocketHandle handle() const { return static_cast<SocketHandle>(ours.get()); }
    void write(std::string_view bytes) const {
        ASSERT_EQ(::send(theirs.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
};

bool logHolds(const std::string& text) {
    return testsupport::slurp(ruvutils::diagnosticLogPath()).find(text) != std::string::npos;
}

TEST(EngineSocketLog, GatheredLinesAreWrittenBeforeAReadWaits) {
    testsupport::TempEnv env;
    Pair pair;
    std::atomic<int> rc{-9};
    uint32_t got = 0;
    std::thread run([&] {
        ruvutils::LogBatch batch;
        ruvutils::logWrite("gathered before the wait\n");
        char buffer[64];
        rc = engine::dsocketReceive(pair.handle(), buffer, sizeof buffer, got, 10);
    });
    // The reader is waiting for the server: what it gathered is in the file already.
    bool written = false;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !written && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms))
        written = logHolds("gathered before the wait");
    pair.write("+OK\r\n");
    run.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, 5u);
    EXPECT_TRUE(logHolds("Received 5 bytes"));
}

TEST(EngineSocketLog, DataAlreadyThereIsReadWithoutWritingTheBurst) {
    testsupport::TempEnv env;
    Pair pair;
    pair.write("+OK\r\n");
    ruvutils::LogBatch batch;
    ruvutils::logWrite("held with the burst\n");
    char buffer[64];
    uint32_t got = 0;
    ASSERT_EQ(engine::dsocketReceive(pair.handle(), buffer, sizeof buffer, got, 10), 0);
    EXPECT_EQ(got, 5u);
    EXPECT_FALSE(logHolds("held with the burst"));
    ruvutils::logFlush();
    EXPECT_TRUE(logHolds("held with the burst"));
    EXPECT_TRUE(logHolds("Received 5 bytes"));
}

} // namespace
