// line_reply - the one reader of line-protocol replies on the engine's connections:
// SMTP replies (RFC 5321: lines of three digits, "-" after them continues the reply, a
// blank or nothing ends it) and POP3 status lines (RFC 1939: "+OK" or "-ERR" up to CR LF).
//
// Every read is bounded in bytes and in time. SMTP: the whole reply within kMaxSmtpReplyBytes
// and tries seconds, each receive waiting what is left of them. POP3: the status line
// within kMaxPopStatusLine bytes after at most kMaxPopSkippedBytes of garbage; each receive
// waits the server time-out, a deadline (ReplyLink) cuts every wait short, and a receive
// that fails before the line began is tried again after a pause, a given number of times.
//
// Bytes come through a ReplyLink: a bare socket (dsocketReceive, with an optional
// deadline) or an engine connection (through its TLS channel when it has one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/engine_socket.h"

namespace engine {

// Where a reader's bytes come from, and where a client's commands go.
class ReplyLink {
public:
    // A bare socket; deadline, when given, cuts every receive short there.
    explicit ReplyLink(SocketHandle s, SocketDeadline deadline = kNoSocketDeadline)
        : s_(s), deadline_(deadline) {}
    // An engine connection (its TLS channel when it has one); no deadline.
    explicit ReplyLink(EngineConnection& conn) : s_(conn.get()), conn_(&conn) {}

    // dsocketReceive / dsocketSend, or the connection's receive and send.
    [[nodiscard]] int receive(char* buffer, uint32_t capacity, uint32_t& received, int tries);
    [[nodiscard]] int send(const char* data, uint32_t length, int tries);
    // True once the link's deadline has passed.
    bool deadlinePassed() const;
    SocketDeadline deadline() const { return deadline_; }

private:
    SocketHandle s_ = kInvalidSocket;
    EngineConnection* conn_ = nullptr;
    SocketDeadline deadline_ = kNoSocketDeadline;
};

// --- SMTP --------------------------------------------------------------------------------

// A whole SMTP reply, all its lines, at most.
inline constexpr size_t kMaxSmtpReplyBytes = 64 * 1024;

// Reads one whole SMTP reply into reply (size bytes, NUL-ended, cut to fit; the rest of a
// longer reply is read and dropped); whole, when given, receives every byte of it. Lines
// end with LF or CR LF and may arrive in any segmenting; bytes after the reply are dropped
// with a log line (commands are never pipelined). The code of the last line, or -1
// (malformed, longer than kMaxSmtpReplyBytes, receive failure or time-out: tries seconds
// for the whole reply), or -2 (the server closed). A bad reply's first bytes are dumped
// into the log.
[[nodiscard]] int readSmtpReply(ReplyLink& link, char* reply, size_t size, int tries,
                                std::string* whole = nullptr);

// --- POP3 --------------------------------------------------------------------------------

// Results of the POP3 reads (and of the POP3 client's commands).
inline constexpr int kPopOk = 0;
inline constexpr int kPopFailed = -1;
inline constexpr int kPopClosed = -2;

// Bytes asked of the receive of a status line.
inline constexpr uint32_t kPopBlockBytes = 4096;
// Longest status line taken (RFC 1939 allows 512); a longer one fails the read.
inline constexpr size_t kMaxPopStatusLine = 4096;
// Garbage bytes skipped before a status line's "+" or "-" at most.
inline constexpr size_t kMaxPopSkippedBytes = 4096;

// How a POP3 status line is waited for.
struct PopLineWait {
    int tries = 60;   // one-second waits of one receive (the server time-out)
    int attempts = 1; // receives that may fail before the line began
    std::chrono::milliseconds retryDelay{3000}; // the pause after such a failure
};

// One receive of at most capacity bytes appended to data, by the link's deadline: kPopOk
// (at least one byte), kPopFailed (failure or time-out; logged when the deadline passed),
// kPopClosed (the server closed).
[[nodiscard]] int receivePopBytes(ReplyLink& link, std::string& data, int tries,
                                  uint32_t capacity = kPopBlockBytes);

// Reads a status line. On kPopOk, data begins with the line's "+" or "-" (bytes before it
// were skipped) and lineEnd is the offset of its CR LF; data may hold bytes past it (the
// lines of a multi-line reply). kPopFailed: garbage past kMaxPopSkippedBytes, a line past
// kMaxPopStatusLine. kPopClosed: the server closed, or stopped answering (a line that
// stopped part-way, a receive that failed wait.attempts times, or the deadline passed):
// whatever came later would be taken for the next reply, so the connection is out of step.
// received: bytes that came already (after an earlier reply of commands sent together),
// looked at before anything is received.
[[nodiscard]] int readPopStatusLine(ReplyLink& link, const PopLineWait& wait, std::string& data,
                                    size_t& lineEnd, std::string_view received = {});

} // namespace engine
