// line_reply_test - the line-protocol reply reader over a socket pair: SMTP replies and
// POP3 status lines, whole and in one-byte segments, their bounds in bytes and in time.
#include "net/line_reply.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "support/tempenv.h"

namespace {

using namespace std::chrono_literals;
using engine::ReplyLink;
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
        while (!bytes.empty()) {
            ssize_t n = ::send(theirs.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    void endWrites() const { ::shutdown(theirs.get(), SHUT_WR); }
    // Writes one byte at a time with pauses, so that every byte is its own read.
    std::thread writeBytewise(std::string bytes, bool closeAfter) {
        return std::thread([this, bytes, closeAfter] {
            for (char c : bytes) {
                write(std::string_view(&c, 1));
                std::this_thread::sleep_for(1ms);
            }
            if (closeAfter)
                endWrites();
        });
    }
};

// --- SMTP ------------------------------------------------------------------------------

struct SmtpCase {
    const char* name;
    std::string bytes;
    bool closeAfter; // the server closes after the bytes
    int code;
    std::string whole; // what the reader takes as the reply (code > 0)
};

const SmtpCase kSmtp[] = {
    {"single line", "250 OK\r\n", false, 250, "250 OK\r\n"},
    {"code alone", "354\r\n", false, 354, "354\r\n"},
    {"multi-line", "250-mail.test\r\n250-SIZE 1000\r\n250 STARTTLS\r\n", false, 250,
     "250-mail.test\r\n250-SIZE 1000\r\n250 STARTTLS\r\n"},
    {"bare LF line ends", "220-a\n220 b\n", false, 220, "220-a\n220 b\n"},
    {"bytes after the reply are dropped", "250 OK\r\n250 again\r\n", false, 250, "250 OK\r\n"},
    {"no code", "hello\r\n", false, -1, ""},
    {"short code", "25\r\n", false, -1, ""},
    {"bad separator", "250x\r\n", false, -1, ""},
    {"continuation, then the server closes", "250-a\r\n", true, -2, ""},
    {"last line without its line end, then the server closes", "250 OK", true, -2, ""},
    {"nothing, the server closes", "", true, -2, ""},
};

TEST(SmtpReplyReader, WholeAndInOneByteSegments) {
    testsupport::TempEnv env;
    for (const SmtpCase& c : kSmtp) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? " (bytewise)" : ""));
            Pair p;
            std::thread writer;
            if (bytewise) {
                writer = p.writeBytewise(c.bytes, c.closeAfter);
            } else {
                p.write(c.bytes);
                if (c.closeAfter)
                    p.endWrites();
            }
            ReplyLink link(p.handle());
            char reply[512];
            std::string whole;
            EXPECT_EQ(engine::readSmtpReply(link, reply, sizeof reply, 5, &whole), c.code);
            if (c.code > 0) {
                EXPECT_EQ(whole, c.whole);
                EXPECT_STREQ(reply, c.whole.c_str());
            }
            if (writer.joinable())
                writer.join();
        }
    }
}

TEST(SmtpReplyReader, ABufferTooSmallKeepsTheStartAndTheCode) {
    testsupport::TempEnv env;
    Pair p;
    p.write("250-first line\r\n250 last\r\n");
    ReplyLink link(p.handle());
    char reply[8];
    std::memset(reply, 'x', sizeof reply);
    EXPECT_EQ(engine::readSmtpReply(link, reply, sizeof reply, 5), 250);
    EXPECT_STREQ(reply, "250-fir");
}

TEST(SmtpReplyReader, AnOverlongReplyIsRefused) {
    testsupport::TempEnv env;
    Pair p;
    std::atomic<bool> stop{false};
    std::thread t([&] {
        const std::string line = "250-" + std::string(1000, 'z') + "\r\n";
        for (size_t sent = 0; sent <= engine::kMaxSmtpReplyBytes + line.size() && !stop;
             sent += line.size())
            p.write(line);
    });
    ReplyLink link(p.handle());
    char reply[512];
    EXPECT_EQ(engine::readSmtpReply(link, reply, sizeof reply, 5), -1);
    stop = true;
    ::shutdown(p.ours.get(), SHUT_RDWR);
    t.join();
}

TEST(SmtpReplyReader, TheDeadlineHoldsForSilenceAndForATrickle) {
    testsupport::TempEnv env;
    Pair p;
    ReplyLink link(p.handle());
    char reply[512];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine::readSmtpReply(link, reply, sizeof reply, 1), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    // A byte every 300 ms never ends the reply: the whole of it has 2 seconds.
    std::atomic<bool> stop{false};
    std::thread t([&] {
        p.write("250-");
        while (!stop) {
            p.write("x");
            std::this_thread::sleep_for(300ms);
        }
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine::readSmtpReply(link, reply, sizeof reply, 2), -1);
    const auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    t.join();
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);
}

// --- POP3 ------------------------------------------------------------------------------

struct PopCase {
    const char* name;
    std::string bytes;
    bool closeAfter;
    int result;
    std::string line; // the status line (result kPopOk), from its "+" or "-"
    std::string rest; // bytes after its CR LF kept in data
};

const std::string kLongLine = "+OK " + std::string(engine::kMaxPopStatusLine, 'a') + "\r\n";

const PopCase kPop[] = {
    {"+OK", "+OK ready\r\n", false, engine::kPopOk, "+OK ready", ""},
    {"-ERR", "-ERR no such message\r\n", false, engine::kPopOk, "-ERR no such message", ""},
    {"garbage before the line is skipped", "\r\nnoise +OK 2 320\r\n", false, engine::kPopOk,
     "+OK 2 320", ""},
    {"the lines after the status line stay", "+OK list\r\n1 120\r\n.\r\n", false, engine::kPopOk,
     "+OK list", "1 120\r\n.\r\n"},
    {"too much garbage", std::string(engine::kMaxPopSkippedBytes + 1, 'z') + "+OK\r\n", false,
     engine::kPopFailed, "", ""},
    {"a status line too long", kLongLine, false, engine::kPopFailed, "", ""},
    {"no CR LF, then the server closes", "+OK ready", true, engine::kPopClosed, "", ""},
    {"a bare LF is no line end", "+OK ready\n", true, engine::kPopClosed, "", ""},
    {"nothing, the server closes", "", true, engine::kPopClosed, "", ""},
};

TEST(PopStatusReader, WholeAndInOneByteSegments) {
    testsupport::TempEnv env;
    for (const PopCase& c : kPop) {
        // A few thousand bytes one at a time take seconds: the long cases go whole only.
        const bool longCase = c.bytes.size() > 1000;
        for (bool bytewise : {false, true}) {
            if (bytewise && longCase)
                continue;
            SCOPED_TRACE(std::string(c.name) + (bytewise ? " (bytewise)" : ""));
            Pair p;
            std::thread writer;
            if (bytewise) {
                writer = p.writeBytewise(c.bytes, c.closeAfter);
            } else {
                p.write(c.bytes);
                if (c.closeAfter)
                    p.endWrites();
            }
            ReplyLink link(p.handle());
            std::string data;
            size_t lineEnd = 0;
            EXPECT_EQ(
                engine::readPopStatusLine(link, engine::PopLineWait{5, 1, 10ms}, data, lineEnd),
                c.result);
            if (writer.joinable())
                writer.join();
            if (c.result != engine::kPopOk)
                continue;
            EXPECT_EQ(data.substr(0, lineEnd), c.line);
            if (!bytewise) { // one byte at a time, nothing past the line has come yet
                EXPECT_EQ(data.substr(lineEnd + 2), c.rest);
            }
        }
    }
}

TEST(PopStatusReader, SilenceIsTriedAgainThenGivenUp) {
    testsupport::TempEnv env;
    Pair p;
    ReplyLink link(p.handle());
    std::string data;
    size_t lineEnd = 0;
    // Two receives of one second each, with a pause of 200 ms between them.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine::readPopStatusLine(link, engine::PopLineWait{1, 2, 200ms}, data, lineEnd),
              engine::kPopClosed);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 2100ms);
    EXPECT_LT(took, 6s);

    // A line that arrives during the pause is read by the next try.
    std::thread t([&] {
        std::this_thread::sleep_for(1300ms);
        p.write("+OK late\r\n");
    });
    EXPECT_EQ(engine::readPopStatusLine(link, engine::PopLineWait{1, 2, 500ms}, data, lineEnd),
              engine::kPopOk);
    t.join();
    EXPECT_EQ(data.substr(0, lineEnd), "+OK late");
}

TEST(PopStatusReader, TheLinksDeadlineCutsTheWaitsShort) {
    testsupport::TempEnv env;
    Pair p;
    // Each receive may wait 30 seconds and fail 4 times; the deadline ends it at 700 ms.
    ReplyLink link(p.handle(), std::chrono::steady_clock::now() + 700ms);
    std::string data;
    size_t lineEnd = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine::readPopStatusLine(link, engine::PopLineWait{30, 4, 3s}, data, lineEnd),
              engine::kPopClosed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(link.deadlinePassed());

    // A line that began and stops part-way is out of step, deadline or not.
    Pair q;
    q.write("+OK part");
    ReplyLink slow(q.handle());
    EXPECT_EQ(engine::readPopStatusLine(slow, engine::PopLineWait{1, 4, 10ms}, data, lineEnd),
              engine::kPopClosed);
}

TEST(PopStatusReader, ReceivesAppendAndTellAClosedServer) {
    testsupport::TempEnv env;
    Pair p;
    ReplyLink link(p.handle());
    std::string data = "kept";
    p.write("more");
    EXPECT_EQ(engine::receivePopBytes(link, data, 2), engine::kPopOk);
    EXPECT_EQ(data, "keptmore");
    p.endWrites();
    EXPECT_EQ(engine::receivePopBytes(link, data, 2), engine::kPopClosed);
    EXPECT_EQ(data, "keptmore");
}

} // namespace
