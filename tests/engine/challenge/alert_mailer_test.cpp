// alert_mailer_test - the engine's SMTP sender against scripted servers on
// loopback: the 76-column encoder, replies in any segmenting, the connection
// functions, and the mailer's dialogue when servers misbehave.
#include "engine/challenge/alert_mailer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/outward.h"
#include "engine/session/status_window.h"
#include "mail/base64_lines.h"
#include "mailer_fixture.h"
#include "net/engine_socket.h"
#include "net/tls_channel.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "platform/unique_fd.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"
#include "ruvutils/text.h"
#include "support/scripted_ui.h"
#include "support/tempenv.h"

using namespace ruvutils;

namespace {

using namespace std::chrono_literals;
using engine::AlertMailer;
using engine::SocketHandle;

uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

// ---------------------------------------------------------------------------
// Base64 lines

TEST(Base64Lines, Rfc4648VectorsEndWithALineEnd) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "\r\n"},
        {"f", "Zg==\r\n"},
        {"fo", "Zm8=\r\n"},
        {"foo", "Zm9v\r\n"},
        {"foob", "Zm9vYg==\r\n"},
        {"fooba", "Zm9vYmE=\r\n"},
        {"foobar", "Zm9vYmFy\r\n"},
    };
    for (auto [in, want] : cases) {
        EXPECT_EQ(engine::base64EncodeLines(in), want) << in;
        size_t n = std::strlen(in);
        std::vector<char> out(engine::base64EncodedLength(n), 'x');
        size_t len = 99;
        ASSERT_EQ(engine::base64EncodeLines(in, n, out.data(), out.size(), &len), 1);
        EXPECT_STREQ(out.data(), want);
        EXPECT_EQ(len, std::strlen(want));
    }
}

TEST(Base64Lines, BreaksAfterEvery76Characters) {
    std::string in57(57, 'a');
    std::string line = base64Encode(in57);
    ASSERT_EQ(line.size(), 76u);
    // A multiple of 57 bytes ends with the inserted line end and the final one.
    EXPECT_EQ(engine::base64EncodeLines(in57), line + "\r\n\r\n");
    EXPECT_EQ(engine::base64EncodeLines(in57 + "b"), line + "\r\nYg==\r\n");
    std::string in114 = in57 + in57;
    EXPECT_EQ(engine::base64EncodeLines(in114), line + "\r\n" + line + "\r\n\r\n");
}

TEST(Base64Lines, LengthFormulaAndRoundTripForEverySize) {
    std::string data;
    for (size_t n = 0; n <= 600; ++n) {
        size_t q = 4 * ((n + 2) / 3);
        ASSERT_EQ(engine::base64EncodedLength(n), q + 2 * q / 76 + 3) << n;
        std::string text = engine::base64EncodeLines(data);
        // The room holds the text and its NUL, with at most one byte to spare.
        size_t exact = q + 2 * (q / 76) + 2 + 1;
        EXPECT_EQ(text.size() + 1, exact) << n;
        EXPECT_LE(engine::base64EncodedLength(n) - exact, 1u) << n;
        std::vector<char> tight(exact);
        EXPECT_EQ(engine::base64EncodeLines(data.data(), n, tight.data(), tight.size(), nullptr),
                  engine::base64EncodedLength(n) == exact ? 1 : 0)
            << n;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            ASSERT_NE(end, std::string::npos);
            EXPECT_LE(end - start, 76u);
            start = end + 2;
        }
        auto back = base64Decode(text);
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(*back, data);
        data += static_cast<char>((n * 37 + 11) & 0xff);
    }
}

TEST(Base64Lines, RefusesARoomTooSmall) {
    const char in[] = "foobar";
    char out[16];
    std::memset(out, 'x', sizeof out);
    size_t len = 7;
    size_t need = engine::base64EncodedLength(6); // 8 + 3
    EXPECT_EQ(engine::base64EncodeLines(in, 6, out, need - 1, &len), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x'); // nothing else written
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(engine::base64EncodeLines(in, 6, out, need, &len), 1);
    EXPECT_STREQ(out, "Zm9vYmFy\r\n");
    EXPECT_EQ(engine::base64EncodeLines(nullptr, 3, out, sizeof out, &len), 0);
}

// ---------------------------------------------------------------------------
// Data lines

TEST(SmtpDataStuffer, LineEndsAndLeadingDotsWholeAndByteByByte) {
    struct Case {
        std::string in, out, end;
    };
    const Case cases[] = {
        {"", "", ".\r\n"},
        {"a", "a", "\r\n.\r\n"},
        {"a\nb\n", "a\r\nb\r\n", ".\r\n"},
        {".x\r\n", "..x\r\n", ".\r\n"},
        {"a\r\n.\r\nb", "a\r\n..\r\nb", "\r\n.\r\n"},
        {"a\rb", "a\r\nb", "\r\n.\r\n"},
        {"a\r", "a", "\r\n.\r\n"},
        {"..\n", "...\r\n", ".\r\n"},
        {" .x\n.", " .x\r\n..", "\r\n.\r\n"},
        {"\n.\n", "\r\n..\r\n", ".\r\n"},
        {"a\r\r\nb", "a\r\n\r\nb", "\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        engine::SmtpDataStuffer whole;
        EXPECT_EQ(whole.feed(c.in), c.out) << c.in;
        EXPECT_EQ(whole.terminator(), c.end) << c.in;
        engine::SmtpDataStuffer bytes;
        std::string got;
        for (char ch : c.in)
            got += bytes.feed(std::string_view(&ch, 1));
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_EQ(bytes.terminator(), c.end) << c.in;
        // Whatever the text, the end of data appears once, at the end.
        std::string wire = "\r\n" + got + bytes.terminator();
        EXPECT_EQ(wire.find("\r\n.\r\n"), wire.size() - 5) << c.in;
    }
}

TEST(EnvelopeAddress, OnlyPlainAddressesPass) {
    const std::pair<const char*, bool> cases[] = {
        {"user@example.test", true},
        {"user+tag@mail.example.test", true},
        {"", false},
        {"user", false},
        {"<user@example.test>", false},
        {"user@example.test>", false},
        {"user@example.test\r\nRCPT TO:<x@evil.test>", false},
        {"user@example.test\n", false},
        {"us er@example.test", false},
        {"user@exa\tmple.test", false},
    };
    for (auto [text, ok] : cases)
        EXPECT_EQ(engine::isSafeEnvelopeAddress(text), ok) << text;
    EXPECT_FALSE(engine::isSafeEnvelopeAddress(std::string_view("user@ex\0ample.test", 18)));
}

// ---------------------------------------------------------------------------
// Replies over a socket pair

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
    // Writes one byte at a time with pauses, so that every byte is its own read.
    std::thread writeBytewise(std::string bytes, bool closeAfter = false) {
        return std::thread([this, bytes, closeAfter] {
            for (char c : bytes) {
                write(std::string_view(&c, 1));
                std::this_thread::sleep_for(1ms);
            }
            if (closeAfter)
                ::shutdown(theirs.get(), SHUT_WR);
        });
    }
    std::string readAll() const {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{theirs.get(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                return out;
            ssize_t n = ::recv(theirs.get(), buf, sizeof buf, 0);
            if (n <= 0)
                return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }
};

struct ReplyCase {
    std::string bytes;
    int code;
    bool closeAfter = false;
};

const ReplyCase kReplies[] = {
    {"250 OK\r\n", 250},
    {"220-first\r\n220-second line\r\n220 last\r\n", 220},
    {"354\r\n", 354},
    {"250-a\n250 b\n", 250},
    {"250 OK\r\nextra bytes after the reply", 250},
    {"hello\r\n", -1},
    {"25\r\n", -1},
    {"250x\r\n", -1},
    {"2a0 OK\r\n", -1},
    {"250-a\r\n", -2, true},
    {"", -2, true},
};

TEST(SmtpReply, CodesOfWholeRepliesAndOfOneByteSegments) {
    testsupport::TempEnv env;
    for (const ReplyCase& c : kReplies) {
        {
            Pair p;
            p.write(c.bytes);
            if (c.closeAfter)
                ::shutdown(p.theirs.get(), SHUT_WR);
            char reply[512];
            EXPECT_EQ(engine::smtpReadReply(p.handle(), reply, sizeof reply, 3), c.code) << c.bytes;
            if (c.code > 0) {
                EXPECT_EQ(std::string(reply).substr(0, 3), c.bytes.substr(0, 3));
            }
        }
        {
            Pair p;
            std::thread t = p.writeBytewise(c.bytes, c.closeAfter);
            char reply[512];
            EXPECT_EQ(engine::smtpReadReply(p.handle(), reply, sizeof reply, 5), c.code)
                << "bytewise: " << c.bytes;
            t.join();
        }
    }
}

TEST(SmtpReply, LongRepliesAreCutToTheBufferAndBounded) {
    testsupport::TempEnv env;
    {
        Pair p;
        std::string many;
        for (int i = 0; i < 300; ++i)
            many += "250-extension number " + std::to_string(i) + "\r\n";
        many += "250 end\r\n";
        std::thread t([&] { p.write(many); });
        char reply[512];
        std::memset(reply, 'x', sizeof reply);
        EXPECT_EQ(engine::smtpReadReply(p.handle(), reply, sizeof reply, 5), 250);
        EXPECT_EQ(std::strlen(reply), 511u);
        EXPECT_EQ(std::string(reply, 511), many.substr(0, 511));
        t.join();
    }
    {
        Pair p;
        std::atomic<bool> stop{false};
        // An endless multi-line reply is refused once past the bound.
        std::thread t([&] {
            std::string line = "250-" + std::string(1000, 'z') + "\r\n";
            for (int i = 0; i < 200 && !stop; ++i)
                p.write(line);
        });
        char reply[512];
        EXPECT_EQ(engine::smtpReadReply(p.handle(), reply, sizeof reply, 5), -1);
        stop = true;
        ::shutdown(p.ours.get(), SHUT_RDWR);
        t.join();
    }
}

TEST(SmtpReply, ASilentServerTimesOut) {
    testsupport::TempEnv env;
    Pair p;
    char reply[512];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine::smtpReadReply(p.handle(), reply, sizeof reply, 1), -1);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    // A reply that starts but never ends is bounded by the same deadline.
    p.write("250-part");
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine::smtpReadReply(p.handle(), reply, sizeof reply, 2), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
}

TEST(SmtpCommand, SendsTheLineAndGivesTheCode) {
    testsupport::TempEnv env;
    Pair p;
    p.write("250 2.1.0 OK\r\n");
    char reply[512];
    EXPECT_EQ(engine::smtpSendCommand(p.handle(), "MAIL FROM: <a@b.test>\r\n", reply, sizeof reply),
              250);
    EXPECT_EQ(p.readAll(), "MAIL FROM: <a@b.test>\r\n");
    EXPECT_STREQ(reply, "250 2.1.0 OK\r\n");

    // A peer that is gone: -1 (or -2), never a signal.
    Pair gone;
    gone.theirs.reset();
    int code = engine::smtpSendCommand(gone.handle(), "NOOP\r\n", reply, sizeof reply,
                                       engine::SmtpLine::Plain, 1);
    EXPECT_TRUE(code == -1 || code == -2) << code;
}

TEST(SmtpCommand, CredentialLinesAreNeverDumped) {
    testsupport::TempEnv env;
    const std::string secretLine = "c2VjcmV0LXZhbHVlLW5vdC1yZWdpc3RlcmVk\r\n";
    Pair p;
    p.write("334 UGFzc3dvcmQ6\r\n");
    char reply[512];
    EXPECT_EQ(engine::smtpSendCommand(p.handle(), secretLine, reply, sizeof reply,
                                      engine::SmtpLine::Secret),
              334);
    p.write("235 ok\r\n");
    EXPECT_EQ(engine::smtpSendCommand(p.handle(), "NOOP-visible-marker\r\n", reply, sizeof reply),
              235);
    std::string log = testsupport::slurp(diagnosticLogPath());
    EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(log.find("63 32 56 6a"), std::string::npos); // "c2Vj" in a hex dump
    EXPECT_NE(log.find("NOOP-vis"), std::string::npos);    // plain lines are dumped
}

// ---------------------------------------------------------------------------
// The TLS channel's handshake against servers that do not speak TLS

TEST(TlsChannel, IpLiteralsAreMatchedAsAddresses) {
    EXPECT_TRUE(engine::TlsChannel::isIpLiteral("127.0.0.1"));
    EXPECT_TRUE(engine::TlsChannel::isIpLiteral("2001:db8::1"));
    EXPECT_TRUE(engine::TlsChannel::isIpLiteral("::1"));
    EXPECT_FALSE(engine::TlsChannel::isIpLiteral("mail.example.test"));
    EXPECT_FALSE(engine::TlsChannel::isIpLiteral("127.0.0.1.example.test"));
    EXPECT_FALSE(engine::TlsChannel::isIpLiteral("[127.0.0.1]"));
    EXPECT_FALSE(engine::TlsChannel::isIpLiteral(""));
    EXPECT_FALSE(engine::TlsChannel::isIpLiteral(std::string(100, '1')));
}

TEST(TlsChannel, HandshakeFailuresGiveAReason) {
    testsupport::TempEnv env;
    struct Case {
        const char* name;
        std::string host;
        const char* answer; // the server's answer to the client's first bytes; null: it closes
        int result;
        const char* why; // the start of the reason
        bool named;      // the server name travels in the client's hello (SNI)
    };
    const Case cases[] = {
        {"plain text answer", "mail.example.test", "220 this is no TLS\r\n", -1,
         "the TLS handshake failed: wrong version number", true},
        {"closed", "mail.example.test", nullptr, -2,
         "the server closed the connection during the TLS handshake", true},
        {"address literal: no SNI", "127.0.0.1", nullptr, -2, "the server closed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        std::string hello;
        std::thread server([&] {
            // Setting up TLS (the trust store) may take a while before the hello.
            pollfd p{pair.theirs.get(), POLLIN, 0};
            (void)::poll(&p, 1, 10000);
            hello = pair.readAll();
            if (c.answer)
                pair.write(c.answer);
            else
                ::shutdown(pair.theirs.get(), SHUT_RDWR);
        });
        engine::TlsChannel tls;
        std::string why;
        EXPECT_EQ(tls.handshake(pair.handle(), c.host, 3, why), c.result);
        server.join();
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        EXPECT_FALSE(why.empty());
        ASSERT_GE(hello.size(), 3u);
        EXPECT_EQ(hello.substr(0, 2), std::string("\x16\x03", 2)); // a TLS handshake record
        EXPECT_EQ(hello.find("mail.example.test") != std::string::npos, c.named);
        EXPECT_TRUE(tls.description().empty());
        char buffer[16];
        uint32_t got = 0;
        EXPECT_EQ(tls.send("x", 1, 1), -1);
        EXPECT_EQ(tls.receive(buffer, sizeof buffer, got, 1), -1);
    }
    // Names that cannot be checked against a certificate: nothing is sent.
    for (const char* host : {"", "mail example.test", "mail.example.test\r\nX"}) {
        Pair pair;
        engine::TlsChannel tls;
        std::string why;
        EXPECT_EQ(tls.handshake(pair.handle(), host, 1, why), -1) << host;
        EXPECT_EQ(why, "no usable server name to verify the certificate against");
        EXPECT_EQ(pair.readAll(), "");
    }
}

// ---------------------------------------------------------------------------
// The connection functions

// A listening loopback socket on a free port.
struct Listener {
    platform::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd.get(), 16) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen");
        port = ntohs(a.sin_port);
    }
    platform::UniqueFd accept(int timeoutMs = 5000) const {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return platform::UniqueFd();
        return platform::UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

uint16_t closedPort() {
    Listener l;
    return l.port; // closed again when l goes
}

TEST(EngineSocket, RefusedConnectionFailsAtOnce) {
    testsupport::TempEnv env;
    uint16_t port = closedPort();
    SocketHandle s = engine::kInvalidSocket;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine::openConnection(s, loopback(), port), -1);
    EXPECT_EQ(s, engine::kInvalidSocket);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(EngineSocket, ReceiveClosedAndTimedOut) {
    testsupport::TempEnv env;
    Listener l;
    engine::EngineConnection conn;
    ASSERT_EQ(conn.open(loopback(), l.port), 0);
    platform::UniqueFd peer = l.accept();
    ASSERT_TRUE(peer);

    char buf[64];
    uint32_t got = 77;
    EXPECT_EQ(engine::dsocketReceive(conn.get(), buf, sizeof buf, got, 1), -1);
    EXPECT_EQ(got, 77u); // a time-out in the wait leaves the count alone

    ASSERT_EQ(::send(peer.get(), "hello", 5, 0), 5);
    EXPECT_EQ(engine::dsocketReceive(conn.get(), buf, sizeof buf, got, 5), 0);
    EXPECT_EQ(std::string(buf, got), "hello");

    peer.reset();
    got = 77;
    EXPECT_EQ(engine::dsocketReceive(conn.get(), buf, sizeof buf, got, 5), -2);
    EXPECT_EQ(got, 0u);
    // Sending to a closed peer fails without killing the process.
    std::string big(1 << 20, 'x');
    int rc = 0;
    for (int i = 0; i < 20 && rc == 0; ++i)
        rc = engine::dsocketSend(conn.get(), big.data(), static_cast<uint32_t>(big.size()), 2);
    EXPECT_EQ(rc, -1);
    (void)conn.close();
    EXPECT_FALSE(conn.isOpen());
}

// Counts the "Wrote" lines a send leaves in the diagnostic log.
std::vector<std::string> writeLines(const std::string& log, size_t from) {
    std::vector<std::string> out;
    size_t pos = from;
    while ((pos = log.find("dsocketSend - Wrote ", pos)) != std::string::npos) {
        size_t end = log.find('\n', pos);
        out.push_back(log.substr(pos + 20, end - pos - 20));
        pos = end;
    }
    return out;
}

TEST(EngineSocket, SendChunkSizeFromTheRegistry) {
    testsupport::TempEnv env;
    Listener l;
    engine::EngineConnection conn;
    ASSERT_EQ(conn.open(loopback(), l.port), 0);
    platform::UniqueFd peer = l.accept();
    ASSERT_TRUE(peer);
    std::string data(2500, 'd');
    auto sendAndCount = [&]() {
        size_t from = testsupport::slurp(diagnosticLogPath()).size();
        EXPECT_EQ(engine::dsocketSend(conn.get(), data.data(), 2500, 5), 0);
        char sink[8192];
        size_t total = 0;
        while (total < 2500) {
            ssize_t n = ::recv(peer.get(), sink, sizeof sink, 0);
            if (n <= 0)
                break;
            total += static_cast<size_t>(n);
        }
        EXPECT_EQ(total, 2500u);
        return writeLines(testsupport::slurp(diagnosticLogPath()), from);
    };

    EXPECT_EQ(engine::readTcpSendSize(), 0u); // no product key
    EXPECT_EQ(sendAndCount(), std::vector<std::string>{"2500 bytes"});

    platform::RegKey key;
    ASSERT_EQ(
        key.create(ruvutils::settings::kTcpSendSize.hive, ruvutils::settings::kTcpSendSize.key),
        platform::kRegSuccess);
    EXPECT_EQ(engine::readTcpSendSize(), 4096u); // the key without the value
    EXPECT_EQ(sendAndCount(), std::vector<std::string>{"2500 bytes"});

    ASSERT_EQ(key.setDword(ruvutils::settings::kTcpSendSize.value, 1000), platform::kRegSuccess);
    EXPECT_EQ(sendAndCount(), (std::vector<std::string>{"1000 bytes", "1000 bytes", "500 bytes"}));

    ASSERT_EQ(key.setDword(ruvutils::settings::kTcpSendSize.value, 0), platform::kRegSuccess);
    EXPECT_EQ(sendAndCount(), std::vector<std::string>{"2500 bytes"});
}

// ---------------------------------------------------------------------------
// A scripted SMTP server

class FakeServer;

// One accepted connection as a script sees it. Reads time out after 10 s.
class Peer {
public:
    struct Gone {};
    Peer(int fd, FakeServer& owner) : fd_(fd), owner_(owner) {}

    std::string line();
    void say(std::string_view text);
    // The data lines up to the "." line, each with its CR LF, as sent.
    std::string data();
    bool bytewise = false;

private:
    platform::UniqueFd fd_;
    FakeServer& owner_;
    std::string buf_;
};

class FakeServer {
public:
    using Script = std::function<void(Peer&)>;

    explicit FakeServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        thread_ = std::thread([this] { run(); });
    }
    ~FakeServer() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return listener_.port; }
    int connections() const { return connections_; }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> g(lock_);
        return messages_;
    }
    void recordLine(const std::string& l) {
        std::lock_guard<std::mutex> g(lock_);
        lines_.push_back(l);
    }
    void recordMessage(const std::string& m) {
        std::lock_guard<std::mutex> g(lock_);
        messages_.push_back(m);
    }
    bool stopping() const { return stop_; }

private:
    void run() {
        size_t next = 0;
        while (!stop_) {
            platform::UniqueFd fd = listener_.accept(100);
            if (!fd)
                continue;
            ++connections_;
            if (next >= scripts_.size())
                continue; // closed at once
            int one = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Peer peer(fd.release(), *this);
            try {
                scripts_[next++](peer);
            } catch (const Peer::Gone&) {
            }
        }
    }

    Listener listener_;
    std::vector<Script> scripts_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    std::vector<std::string> messages_;
};

std::string Peer::line() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        if (auto nl = buf_.find('\n'); nl != std::string::npos) {
            std::string l = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            return l;
        }
        if (std::chrono::steady_clock::now() > deadline || owner_.stopping())
            throw Gone{};
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char b[4096];
        ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
        if (n <= 0)
            throw Gone{};
        buf_.append(b, static_cast<size_t>(n));
    }
}

void Peer::say(std::string_view text) {
    if (!bytewise) {
        (void)::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
        return;
    }
    for (char c : text) {
        (void)::send(fd_.get(), &c, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

std::string Peer::data() {
    std::string out;
    for (;;) {
        std::string l = line();
        if (l == ".")
            return out;
        out += l + "\r\n";
    }
}

std::string upperVerb(const std::string& line) {
    std::string v;
    for (char c : line) {
        if (c == ' ' || c == ':')
            break;
        v += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return v;
}

// The dialogue of a well-behaved server, with changes.
struct Dialogue {
    std::string greeting = "220 fake.test ESMTP ready\r\n";
    std::string ehlo =
        "250-fake.test\r\n250-AUTH LOGIN PLAIN\r\n250-8BITMIME\r\n250 SIZE 100000\r\n";
    std::map<std::string, std::string> replies; // verb -> reply instead of the usual one
    std::string user, password;                 // AUTH LOGIN credentials; none: 502
    bool bytewise = false;
    bool closeMidData = false; // close after the first data line
};

void serve(Peer& p, const Dialogue& d, FakeServer& server) {
    p.bytewise = d.bytewise;
    p.say(d.greeting);
    if (d.greeting[0] != '2')
        return;
    for (;;) {
        std::string l = p.line();
        server.recordLine(l);
        std::string verb = upperVerb(l);
        if (auto it = d.replies.find(verb); it != d.replies.end()) {
            p.say(it->second);
            continue;
        }
        if (verb == "EHLO") {
            p.say(d.ehlo);
        } else if (verb == "HELO") {
            p.say("250 fake.test\r\n");
        } else if (verb == "AUTH") {
            if (d.user.empty()) {
                p.say("502 5.5.1 not offered\r\n");
                continue;
            }
            p.say("334 VXNlcm5hbWU6\r\n");
            std::string u = p.line();
            server.recordLine(u);
            p.say("334 UGFzc3dvcmQ6\r\n");
            std::string w = p.line();
            server.recordLine(w);
            bool ok = base64Decode(u) == d.user && base64Decode(w) == d.password;
            p.say(ok ? "235 2.7.0 ok\r\n" : "535 5.7.8 bad credentials\r\n");
        } else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
            p.say("250 OK\r\n");
        } else if (verb == "DATA") {
            p.say("354 go ahead\r\n");
            if (d.closeMidData) {
                (void)p.line();
                return;
            }
            server.recordMessage(p.data());
            p.say("250 queued\r\n");
        } else if (verb == "QUIT") {
            p.say("221 bye\r\n");
            return;
        } else {
            p.say("500 unknown\r\n");
        }
    }
}

// Shorthand: a server whose connections all follow one dialogue.
std::vector<FakeServer::Script> dialogues(FakeServer*& self, const Dialogue& d, int count = 3) {
    std::vector<FakeServer::Script> out;
    for (int i = 0; i < count; ++i)
        out.push_back([&self, d](Peer& p) { serve(p, d, *self); });
    return out;
}

// ---------------------------------------------------------------------------
// The mailer against scripted servers

class MailerTest : public mailertest::MailerFixture {
protected:
    void SetUp() override {
        MailerFixture::SetUp();
        engine::statusWindow().show();
    }
    void TearDown() override {
        engine::statusWindow().close();
        MailerFixture::TearDown();
    }

    static EmailAccount account() {
        EmailAccount a;
        a.accountName = "Home";
        a.pop3Server = "127.0.0.1";
        a.pop3Account = "owner";
        a.emailAddress = "owner@example.test";
        a.smtpServer = "127.0.0.1";
        return a;
    }
    static void queue(AlertMailer& m, int type, std::initializer_list<const char*> addresses) {
        int n = 0;
        for (const char* a : addresses)
            m.recipients(type)->add(a, MessageRecord("uid" + std::to_string(++n)));
    }
};

TEST_F(MailerTest, OneByteSegmentsAndDotStuffedData) {
    FakeServer* self = nullptr;
    Dialogue d;
    d.bytewise = true;
    d.greeting = "220-fake.test ESMTP\r\n220-more greeting\r\n220 ready\r\n";
    d.user = "owner";
    d.password = "open sesame";
    FakeServer server(dialogues(self, d));
    self = &server;

    EmailAccount a = account();
    a.smtpAccount = "owner";
    a.smtpPassword = "open sesame";
    AlertMailer m(a);
    queue(m, 1, {"sender@example.test"});
    m.setSubject("Please confirm\r\nBcc: injected@evil.test");
    m.setHeaders(
        "X-Veltrane-MailvaneRFA:uid1\r\nFrom: owner@example.test\r\nTo: sender@example.test");
    m.setBody("MIME-Version: 1.0\n\n.a line with a dot\nlast line without end");
    EXPECT_EQ(m.sendQueuedMail(server.port(), false, 1), 1);
    EXPECT_EQ(m.smtpStatusCode(), 0);
    EXPECT_EQ(m.recipients(1)->locate("sender@example.test")->Resend(), 1);

    auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Subject: Please confirm  Bcc: injected@evil.test\r\n"
                           "X-Veltrane-MailvaneRFA:uid1\r\nFrom: owner@example.test\r\n"
                           "To: sender@example.test\r\n"
                           "MIME-Version: 1.0\r\n\r\n"
                           "..a line with a dot\r\nlast line without end\r\n");
    auto lines = server.lines();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0].substr(0, 5), "EHLO ");
    EXPECT_EQ(lines[1], "AUTH LOGIN");
    EXPECT_EQ(lines[4], "MAIL FROM: <owner@example.test>");
    EXPECT_EQ(lines[5], "RCPT TO: <sender@example.test>");
    EXPECT_EQ(lines.back(), "QUIT");
}

TEST_F(MailerTest, LongCredentialsGoAsOneLineEachAndNeverIntoTheLogs) {
    FakeServer* self = nullptr;
    Dialogue d;
    d.user = "a-rather-long-user-name-for-the-smtp-server@mail.example.test";
    d.password = std::string(80, 'p') + "!secret";
    FakeServer server(dialogues(self, d));
    self = &server;

    EmailAccount a = account();
    a.smtpAccount = toCi(d.user);
    a.smtpPassword = d.password;
    AlertMailer m(a);
    queue(m, 1, {"sender@example.test"});
    m.setBody("hello\r\n");
    EXPECT_EQ(m.sendQueuedMail(server.port(), false, 1), 1);
    auto lines = server.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], base64Encode(d.user));
    EXPECT_EQ(lines[3], base64Encode(d.password));
    EXPECT_EQ(lines[4].substr(0, 4), "MAIL");

    std::string logs = testsupport::slurp(diagnosticLogPath()) + testsupport::slurp(userLogPath());
    EXPECT_FALSE(logs.empty());
    EXPECT_EQ(logs.find(d.password), std::string::npos);
    EXPECT_EQ(logs.find(base64Encode(d.password).substr(0, 40)), std::string::npos);
    EXPECT_EQ(logs.find(base64Encode(d.user).substr(0, 40)), std::string::npos);
}

TEST_F(MailerTest, EhloRefusedFallsBackToHeloAndAuthNotOfferedSendsAnyway) {
    FakeServer* self = nullptr;
    Dialogue d;
    d.replies["EHLO"] = "500 5.5.1 what?\r\n";
    FakeServer server(dialogues(self, d));
    self = &server;
    EmailAccount a = account();
    a.smtpAccount = "owner";
    a.smtpPassword = "pw-owner";
    AlertMailer m(a);
    queue(m, 2, {"sender@example.test"});
    EXPECT_EQ(m.sendQueuedMail(server.port(), false, 2), 1);
    auto lines = server.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(0, 4), "EHLO");
    EXPECT_EQ(lines[1].substr(0, 4), "HELO");
    EXPECT_EQ(lines[2], "AUTH LOGIN"); // answered 502: no credentials follow
    EXPECT_EQ(lines[3].substr(0, 4), "MAIL");
}

TEST_F(MailerTest, ServerClosingMidDataLeavesTheRecipientUnsent) {
    FakeServer* self = nullptr;
    Dialogue d;
    d.closeMidData = true;
    FakeServer server(dialogues(self, d));
    self = &server;
    AlertMailer m(account());
    queue(m, 1, {"sender@example.test"});
    m.setBody(cistring(200000, 'b'));
    EXPECT_EQ(m.sendQueuedMail(server.port(), false, 1), 0);
    const MessageRecord* r = m.recipients(1)->locate("sender@example.test");
    EXPECT_EQ(r->Resend(), 0);
    EXPECT_EQ(r->ResendCount(), 1);
    EXPECT_EQ(m.smtpStatusCode(), engine::kSmtpErrTransport);
    auto ev = eventLines();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("0xC0000100"), std::string::npos);
    EXPECT_NE(ev[0].find("Recipient: sender@example.test Detail:"), std::string::npos);
    EXPECT_TRUE(ui->messageBoxes().empty());
}

TEST_F(MailerTest, InvalidAddressesNeverReachTheServer) {
    FakeServer* self = nullptr;
    FakeServer server(dialogues(self, Dialogue()));
    self = &server;
    AlertMailer m(account());
    queue(m, 1,
          {"good@example.test", "not an address", "x@y.test\r\nRCPT TO:<evil@evil.test>",
           "<angle@example.test>", "also-good@example.test"});
    EXPECT_EQ(m.sendQueuedMail(server.port(), true, 1), 1);
    std::vector<std::string> rcpts;
    for (const std::string& l : server.lines())
        if (l.rfind("RCPT", 0) == 0)
            rcpts.push_back(l);
    EXPECT_EQ(rcpts, (std::vector<std::string>{"RCPT TO: <also-good@example.test>",
                                               "RCPT TO: <good@example.test>"}));
    EXPECT_EQ(m.recipients(1)->locate("good@example.test")->Resend(), 1);
    EXPECT_EQ(m.recipients(1)->locate("not an address")->Resend(), 2);
    EXPECT_EQ(m.recipients(1)->locate("<angle@example.test>")->Resend(), 2);
    std::string log = testsupport::slurp(diagnosticLogPath());
    EXPECT_NE(log.find("not an address\" is not a valid address"), std::string::npos);
}

TEST_F(MailerTest, BadOwnAddressSendsNothing) {
    FakeServer* self = nullptr;
    FakeServer server(dialogues(self, Dialogue()));
    self = &server;
    EmailAccount a = account();
    a.emailAddress = "owner@example.test>\r\nRCPT TO:<x@evil.test";
    AlertMailer m(a);
    queue(m, 1, {"sender@example.test"});
    EXPECT_EQ(m.sendQueuedMail(server.port(), false, 1), 0);
    EXPECT_EQ(m.smtpStatusCode(), engine::kSmtpErrTransport);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.connections(), 0);
}

TEST(EhloOffers, KeywordsAfterTheFirstLine) {
    struct Case {
        const char* reply;
        const char* keyword;
        bool offered;
    };
    const Case cases[] = {
        {"250-fake.test\r\n250-STARTTLS\r\n250 SIZE 1000\r\n", "STARTTLS", true},
        {"250-fake.test\r\n250-SIZE 1000\r\n250 starttls\r\n", "STARTTLS", true},
        {"250-fake.test\n250 STARTTLS\n", "STARTTLS", true}, // bare LF
        {"250 STARTTLS greets you\r\n", "STARTTLS", false},  // the server's name line
        {"250-fake.test\r\n250-STARTTLSX\r\n250 8BITMIME\r\n", "STARTTLS", false},
        {"250-fake.test\r\n250-X-STARTTLS\r\n250 8BITMIME\r\n", "STARTTLS", false},
        {"250-fake.test\r\n250-AUTH LOGIN STARTTLS\r\n250 8BITMIME\r\n", "STARTTLS", false},
        {"250-fake.test\r\n251-STARTTLS\r\n250 8BITMIME\r\n", "STARTTLS", false},
        {"250-fake.test\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n", "AUTH", true},
        {"250-fake.test\r\n250 STARTTLS\r\n", "", false},
        {"", "STARTTLS", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::ehloOffers(c.reply, c.keyword), c.offered)
            << c.reply << " / " << c.keyword;
}

// The account's SSL flag: without STARTTLS the server gets EHLO and nothing
// else, credentials least of all.
TEST_F(MailerTest, RequiredEncryptionWithoutAnOfferSendsNothing) {
    struct Case {
        const char* name;
        std::string ehlo; // the reply to EHLO
        const char* status;
    };
    const Case cases[] = {
        {"not offered", "250-fake.test\r\n250-AUTH LOGIN\r\n250 8BITMIME\r\n",
         "SMTP status: The SMTP server does not offer STARTTLS, which the account requires"},
        {"EHLO refused", "502 5.5.1 no EHLO here\r\n",
         "SMTP status: The SMTP server refused EHLO, and the account requires STARTTLS - host "
         "reply 502"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer* self = nullptr;
        Dialogue d;
        d.ehlo = c.ehlo;
        d.user = "owner";
        d.password = "pw-owner";
        FakeServer server(dialogues(self, d));
        self = &server;
        EmailAccount a = account();
        a.smtpSsl = "1";
        a.smtpAccount = "owner";
        a.smtpPassword = "pw-owner";
        AlertMailer m(a);
        queue(m, 1, {"sender@example.test", "other@example.test"});
        EXPECT_EQ(m.sendQueuedMail(server.port(), true, 1), 0);
        EXPECT_EQ(m.smtpStatusCode(), engine::kSmtpErrTransport);
        EXPECT_EQ(m.smtpStatus(), c.status);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(server.connections(), 1); // the attempts end
        auto lines = server.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, 5), "EHLO ");
        EXPECT_TRUE(server.messages().empty());
        for (auto& [addr, rec] : *m.recipients(1))
            EXPECT_EQ(rec.Resend(), 0) << view(addr);
    }
}

// An offer read from a reply longer than the reply buffer, then refused:
// nothing goes on in the clear, whether or not the account asks for TLS.
TEST_F(MailerTest, StartTlsOfferedThenRefusedEndsTheAttempt) {
    std::string ehlo = "250-fake.test\r\n";
    for (int i = 0; i < 40; ++i)
        ehlo += "250-X-FILLER-" + std::to_string(i) + " some padding text\r\n";
    ehlo += "250-AUTH LOGIN\r\n250 STARTTLS\r\n";
    ASSERT_GT(ehlo.size(), engine::kSmtpReplyBytes);
    for (const char* ssl : {"0", "1"}) {
        SCOPED_TRACE(ssl);
        FakeServer* self = nullptr;
        Dialogue d;
        d.ehlo = ehlo;
        d.replies["STARTTLS"] = "454 4.7.0 TLS not available now\r\n";
        d.user = "owner";
        d.password = "pw-owner";
        FakeServer server(dialogues(self, d));
        self = &server;
        EmailAccount a = account();
        a.smtpSsl = ssl;
        a.smtpAccount = "owner";
        a.smtpPassword = "pw-owner";
        AlertMailer m(a);
        queue(m, 1, {"sender@example.test"});
        EXPECT_EQ(m.sendQueuedMail(server.port(), true, 1), 0);
        EXPECT_EQ(m.smtpStatusCode(), engine::kSmtpErrTransport);
        EXPECT_EQ(m.smtpStatus(), "SMTP status: STARTTLS refused - host reply 454");
        auto lines = server.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].substr(0, 5), "EHLO ");
        EXPECT_EQ(lines[1], "STARTTLS");
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST_F(MailerTest, UnresolvableHostAsksOnceAndStopsTheRun) {
    EmailAccount a = account();
    a.smtpServer = "no-such-host.invalid";
    AlertMailer m(a);
    queue(m, 1, {"sender@example.test"});
    EXPECT_EQ(m.sendQueuedMail(25, true, 1), 0);
    EXPECT_EQ(m.smtpStatusCode(), engine::kSmtpErrLookup);
    EXPECT_EQ(m.smtpStatus(), "SMTP status: Failed to lookup host address");
    auto boxes = ui->messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Veltrane Mailvane 2005");
    EXPECT_EQ(boxes[0].icon, platform::Icon::Error);
    EXPECT_EQ(boxes[0].text,
              "Your outbound email server (SMTP Server) could not be    \nfound for the following "
              "account:\n\n Account: Home\n SMTP Server: no-such-host.invalid\n\n Please correct "
              "the smtp account information \nin the following configuration screen.\n\nNote: "
              "Some ISP's require that you use their SMTP server.");
    EXPECT_EQ(dialogs->emailCalls, 1);
    EXPECT_TRUE(m.stoppedForRun());
    auto ev = eventLines();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("Combined RECIPIENTs: Detail:Failed to lookup host address"),
              std::string::npos);

    // The rest of the run asks nobody.
    queue(m, 2, {"other@example.test"});
    EXPECT_EQ(m.sendQueuedMail(25, false, 2), 0);
    EXPECT_EQ(ui->messageBoxes().size(), 1u);
    EXPECT_EQ(dialogs->emailCalls, 1);
}

TEST_F(MailerTest, AServerNameCorrectedInTheDialogIsUsed) {
    FakeServer* self = nullptr;
    FakeServer server(dialogues(self, Dialogue()));
    self = &server;
    dialogs->onEmail = [](EmailAccount& a) {
        a.smtpServer = "127.0.0.1";
        return 1;
    };
    EmailAccount a = account();
    a.smtpServer = "no-such-host.invalid";
    AlertMailer m(a);
    queue(m, 1, {"sender@example.test"});
    // Combined: the next connection goes to the corrected server.
    EXPECT_EQ(m.sendQueuedMail(server.port(), true, 1), 1);
    EXPECT_EQ(dialogs->emailCalls, 1);
    EXPECT_FALSE(m.stoppedForRun());
    EXPECT_EQ(m.account().smtpServer, "127.0.0.1");
}

TEST_F(MailerTest, SilentServerShowsTheNotRespondingBox) {
    // Accepts and never says a word.
    FakeServer server({[](Peer& p) {
        try {
            (void)p.line();
        } catch (const Peer::Gone&) {
        }
    }});
    AlertMailer m(account());
    m.setReplyTriesForTest(1);
    queue(m, 1, {"sender@example.test"});
    EXPECT_EQ(m.sendQueuedMail(server.port(), false, 1), 0);
    EXPECT_EQ(m.smtpStatus(),
              "SMTP status: Failed to receive initial server message - host reply ");
    auto boxes = ui->messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind("Your outbound email server (SMTP Server) is not responding", 0),
              0u);
    EXPECT_EQ(dialogs->emailCalls, 1);
    EXPECT_TRUE(m.stoppedForRun());
}

TEST_F(MailerTest, RefusedRecipientOfASingleMailDoesNotStopTheNext) {
    FakeServer* self = nullptr;
    FakeServer server({[&self](Peer& p) {
        p.say("220 fake.test\r\n");
        for (;;) {
            std::string l = p.line();
            self->recordLine(l);
            std::string verb = upperVerb(l);
            if (l == "RCPT TO: <refused@example.test>")
                p.say("550 5.1.1 no such user\r\n");
            else if (verb == "DATA") {
                p.say("354 go\r\n");
                self->recordMessage(p.data());
                p.say("250 ok\r\n");
            } else if (verb == "QUIT") {
                p.say("221 bye\r\n");
                return;
            } else
                p.say("250 ok\r\n");
        }
    }});
    self = &server;
    AlertMailer m(account());
    queue(m, 6, {"accepted@example.test", "refused@example.test", "zlast@example.test"});
    EXPECT_EQ(m.sendQueuedMail(server.port(), false, 6), 1);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.messages().size(), 2u);
    EXPECT_EQ(m.recipients(6)->locate("accepted@example.test")->Resend(), 1);
    EXPECT_EQ(m.recipients(6)->locate("refused@example.test")->Resend(), 2);
    EXPECT_EQ(m.recipients(6)->locate("zlast@example.test")->Resend(), 1);
    auto lines = server.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RSET"), lines.end());
}

TEST_F(MailerTest, CapLearntBelowElevenHoldsForTheCallOnly) {
    // 452 past 7 recipients on every connection.
    FakeServer* self = nullptr;
    auto script = [&self](Peer& p) {
        p.say("220 fake.test\r\n");
        int rcpts = 0;
        for (;;) {
            std::string l = p.line();
            self->recordLine(l);
            std::string verb = upperVerb(l);
            if (verb == "RCPT") {
                p.say(++rcpts > 7 ? "452 4.5.3 too many\r\n" : "250 ok\r\n");
            } else if (verb == "DATA") {
                p.say("354 go\r\n");
                self->recordMessage(p.data());
                rcpts = 0;
                p.say("250 ok\r\n");
            } else if (verb == "QUIT") {
                p.say("221 bye\r\n");
                return;
            } else {
                p.say("250 ok\r\n");
            }
        }
    };
    FakeServer server({script, script, script});
    self = &server;
    AlertMailer m(account());
    for (int i = 0; i < 20; ++i) {
        char a[64];
        std::snprintf(a, sizeof a, "r%02d@example.test", i);
        m.recipients(1)->add(a, MessageRecord(a));
    }
    EXPECT_EQ(m.sendQueuedMail(server.port(), true, 1), 1);
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.messages().size(), 3u); // 7, 7, 6 on the second connection
    for (auto& [addr, rec] : *m.recipients(1))
        EXPECT_EQ(rec.Resend(), 1) << view(addr);
    EXPECT_EQ(engine::getSmtpMaxRcpt(), 100); // 7 is not stored
}

TEST(SmtpMaxRcpt, DefaultIsWrittenAndBoundsHold) {
    testsupport::TempEnv env;
    EXPECT_EQ(engine::getSmtpMaxRcpt(), 100);
    platform::RegKey key;
    ASSERT_EQ(key.open(ruvutils::settings::kSmtpMaxRcpt.hive, ruvutils::settings::kSmtpMaxRcpt.key),
              platform::kRegSuccess);
    uint32_t v = 0;
    ASSERT_EQ(key.getDword(ruvutils::settings::kSmtpMaxRcpt.value, v), platform::kRegSuccess);
    EXPECT_EQ(v, 100u);
    EXPECT_EQ(engine::setSmtpMaxRcpt(59), 1);
    EXPECT_EQ(engine::getSmtpMaxRcpt(), 59);
    EXPECT_EQ(engine::setSmtpMaxRcpt(0), 0);
    ASSERT_EQ(key.setDword(ruvutils::settings::kSmtpMaxRcpt.value, 0xFFFFFFFFu),
              platform::kRegSuccess);
    EXPECT_EQ(engine::getSmtpMaxRcpt(), engine::kMaxSmtpMaxRcpt);
    ASSERT_EQ(key.setString(ruvutils::settings::kSmtpMaxRcpt.value, "lots"), platform::kRegSuccess);
    EXPECT_EQ(engine::getSmtpMaxRcpt(), 100); // unreadable: the default again
}

TEST(AlertMailerSets, TypesAndReset) {
    AlertMailer m;
    EXPECT_EQ(m.recipients(0), nullptr);
    EXPECT_EQ(m.recipients(7), nullptr);
    for (int t = 1; t <= 6; ++t)
        ASSERT_NE(m.recipients(t), nullptr);
    EXPECT_NE(m.recipients(1), m.recipients(2));
    EXPECT_EQ(m.sendQueuedMail(25, false, 1), 0); // empty set
    EXPECT_EQ(m.sendQueuedMail(25, false, 9), 0); // no such type
    m.recipients(3)->add("a@example.test", MessageRecord("u"));
    m.setSubject("s");
    m.setHeaders("h");
    m.setBody("b");
    m.setLastReply("250 ok");
    EXPECT_EQ(m.setSmtpStatus(-2, "Failed"), 0);
    EXPECT_EQ(m.smtpStatus(), "SMTP status: Failed");
    m.reset();
    EXPECT_TRUE(m.subject().empty());
    EXPECT_TRUE(m.headers().empty());
    EXPECT_TRUE(m.body().empty());
    EXPECT_TRUE(m.lastReply().empty());
    EXPECT_EQ(m.smtpStatus(), "SMTP status: OK");
    EXPECT_EQ(m.smtpStatusCode(), 0);
    EXPECT_EQ(m.recipients(3)->_size(), 1u);
}

} // namespace
