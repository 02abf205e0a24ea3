// line_reply - the line-protocol reply reader of the engine's SMTP and POP3 clients.
#include "net/line_reply.h"

#include <algorithm>
#include <thread>

#include "ruvutils/log.h"

using namespace ruvutils;

namespace engine {

namespace {

constexpr size_t kDumpBytes = 4096; // of a malformed SMTP reply, in the log

// Scans an SMTP reply byte by byte.
class SmtpReplyScan {
public:
    // Takes one byte; false once the reply is complete or malformed.
    bool feed(char c) {
        if (c == '\n') {
            endLine();
            return !done_ && !bad_;
        }
        if (c == '\r')
            return true;
        if (len_ < 4)
            head_[len_] = c;
        ++len_;
        // The line's head can be judged as soon as it is there.
        if (len_ <= 3 && (c < '0' || c > '9'))
            bad_ = true;
        else if (len_ == 4 && c != ' ' && c != '-')
            bad_ = true;
        return !bad_;
    }
    bool done() const { return done_; }
    bool bad() const { return bad_; }
    int code() const { return code_; }

private:
    void endLine() {
        if (len_ < 3) {
            bad_ = true;
            return;
        }
        if (len_ == 3 || head_[3] == ' ') {
            done_ = true;
            code_ = (head_[0] - '0') * 100 + (head_[1] - '0') * 10 + (head_[2] - '0');
        }
        len_ = 0;
    }

    char head_[4] = {};
    size_t len_ = 0;
    bool done_ = false;
    bool bad_ = false;
    int code_ = -1;
};

} // namespace

int ReplyLink::receive(char* buffer, uint32_t capacity, uint32_t& received, int tries) {
    if (conn_)
        return conn_->receive(buffer, capacity, received, tries);
    return dsocketReceive(s_, buffer, capacity, received, tries, deadline_);
}

int ReplyLink::send(const char* data, uint32_t length, int tries) {
    if (conn_)
        return conn_->send(data, length, tries);
    return dsocketSend(s_, data, length, tries);
}

bool ReplyLink::deadlinePassed() const {
    return deadline_ != kNoSocketDeadline && std::chrono::steady_clock::now() >= deadline_;
}

// ---------------------------------------------------------------------------
// SMTP

int readSmtpReply(ReplyLink& link, char* reply, size_t size, int tries, std::string* whole) {
    if (!reply || size == 0)
        return -1;
    reply[0] = '\0';
    if (whole)
        whole->clear();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(tries, 1));
    SmtpReplyScan scan;
    size_t stored = 0;
    size_t total = 0;
    std::string dump; // the first bytes, for the log when the reply is bad
    char chunk[1024];
    auto logDump = [&dump]() {
        logWrite("SMTP Command Failure: Data Dump of possible receive data follows:\n");
        logHexData("SMTP reply", dump.data(), dump.size());
    };
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
        int waits = std::max(1, static_cast<int>(left.count()));
        uint32_t got = 0;
        int r = link.receive(chunk, sizeof chunk, got, waits);
        if (r != 0) {
            if (total > 0)
                logDump();
            return r == -2 ? -2 : -1;
        }
        uint32_t used = 0;
        while (used < got) {
            char c = chunk[used++];
            if (stored + 1 < size)
                reply[stored++] = c;
            if (dump.size() < kDumpBytes)
                dump += c;
            if (whole)
                *whole += c;
            ++total;
            if (!scan.feed(c))
                break;
        }
        reply[stored] = '\0';
        if (scan.bad()) {
            logDump();
            return -1;
        }
        if (scan.done()) {
            // Commands are never pipelined, so nothing may follow a reply
            // (after STARTTLS's reply, nothing sent in the clear is ever read).
            if (used < got)
                logWrite("SMTP reply followed by %u unexpected bytes, dropped\n", got - used);
            return scan.code();
        }
        if (total > kMaxSmtpReplyBytes) {
            logWrite("SMTP reply longer than %zu bytes refused\n", kMaxSmtpReplyBytes);
            return -1;
        }
        if (Clock::now() >= deadline) {
            logWrite("SMTP reply incomplete at its deadline\n");
            logDump();
            return -1;
        }
    }
}

// ---------------------------------------------------------------------------
// POP3

int receivePopBytes(ReplyLink& link, std::string& data, int tries, uint32_t capacity) {
    const size_t before = data.size();
    data.resize(before + capacity);
    uint32_t got = 0;
    int rc = link.receive(data.data() + before, capacity, got, tries);
    data.resize(before + (rc == 0 ? std::min(got, capacity) : 0));
    if (rc == -2)
        return kPopClosed;
    if (rc != 0 && link.deadlinePassed())
        logWrite("POP3 server too slow: the time limit passed before its reply was whole\n");
    if (rc != 0 || got == 0)
        return kPopFailed;
    return kPopOk;
}

int readPopStatusLine(ReplyLink& link, const PopLineWait& wait, std::string& data,
                      size_t& lineEnd) {
    data.clear();
    size_t skipped = 0;
    bool started = false;
    int failures = 0;
    for (;;) {
        int rc = receivePopBytes(link, data, wait.tries);
        if (rc == kPopClosed)
            return rc;
        if (rc != kPopOk) {
            // A reply that stopped part-way, or never came: whatever the server sends
            // later would be taken for the answer to the next command, so the
            // connection is out of step and counts as closed.
            if (started || ++failures >= wait.attempts || link.deadlinePassed()) {
                logWrite("POP3 server stopped answering; the connection is given up\n");
                return kPopClosed;
            }
            std::this_thread::sleep_until(
                std::min(link.deadline(), std::chrono::steady_clock::now() + wait.retryDelay));
            continue;
        }
        if (!started) {
            const size_t sign = data.find_first_of("+-");
            if (sign == std::string::npos) {
                skipped += data.size();
                data.clear();
            } else {
                skipped += sign;
                data.erase(0, sign);
                started = true;
            }
            if (skipped > kMaxPopSkippedBytes) {
                logWrite("POP3 server sent %zu bytes without a reply\n", skipped);
                return kPopFailed;
            }
            if (!started)
                continue;
        }
        const size_t crlf = data.find("\r\n");
        if (crlf != std::string::npos && crlf <= kMaxPopStatusLine) {
            lineEnd = crlf;
            return kPopOk;
        }
        if (data.size() > kMaxPopStatusLine) {
            logWrite("POP3 status line longer than %zu bytes\n", kMaxPopStatusLine);
            return kPopFailed;
        }
    }
}

} // namespace engine
