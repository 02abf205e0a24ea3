// log - the logging sink: 0600 log files, secret redaction, syslog events.
//
// Every line that reaches a log passes redact() first, so no password, AUTH
// argument or AUTH continuation line is ever written, in text or hex dumps:
//   - "PASS <x>"            -> "PASS ********"   (anywhere in a line, any case)
//   - "AUTH <mech> <x...>"  -> "AUTH <mech> ********"
//   - "APOP <user> <x>"     -> "APOP <user> ********"
//   - every registered secret, and its base64 form, -> "********"
// A conversation that knows it is inside an AUTH exchange registers each
// continuation line with addSecret() before it logs anything about it.
//
// One list of secrets per process. A mail program's process holds several of
// our libraries, each with its own copy of this file (the socket front,
// libRuvLSP.so and the libraries that follow it), and a secret one of them
// registers must be masked in the lines of every other. The socket front holds
// the list: every mail program loads it first, and it exports the list
// (ruv_log_secrets below, in its exports.map). Every other copy uses the
// front's list when the front is in the process, found once with
// dlsym(RTLD_DEFAULT), and its own otherwise (a process without the front, such
// as RuvProc or a test program, has one copy). A program that hosts several of
// our libraries without the front would export its own copy's list the same way.
// The log files themselves need no such holder: each line is one append.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Masks secrets in protocol or log text (see above). Bytes other than the
// masked spans are kept as they are.
std::string redact(std::string_view text);

// Remembers a secret for the life of the process (at most 64; the oldest is
// wiped when full). Its base64 form is remembered with it. Secrets shorter
// than 3 bytes are ignored (they would mask ordinary text).
void addSecret(std::string_view secret);
// Wipes every remembered secret.
void clearSecrets();

// Outside text made safe for one log line: bytes outside printable ASCII
// become "\xNN", CR and LF become "\r" "\n", cut at maxBytes with "...".
std::string printable(std::string_view outside, size_t maxBytes = 512);

// How much of a name, path or server reply a log line shows.
inline constexpr size_t kShownBytes = 256;

// A name, path or server's words as a log line, status or event shows them:
// printable() cut at kShownBytes. Takes std::string_view and any char string
// (the case-blind account strings included).
inline std::string shown(std::string_view outside, size_t maxBytes = kShownBytes) {
    return printable(outside, maxBytes);
}
template <class Traits, class Alloc>
std::string shown(const std::basic_string<char, Traits, Alloc>& outside,
                  size_t maxBytes = kShownBytes) {
    return printable(std::string_view(outside.data(), outside.size()), maxBytes);
}

// A log file opened for appending, mode 0600, close-on-exec. Each call is one
// write() of whole lines, so processes sharing the file do not interleave within
// a line. A file past maxBytes is renamed to "<path>.1" and restarted (its size
// is known from this process's writes and asked of the file now and then, so a
// file that several processes write may pass the cap by a little).
class LogFile {
public:
    explicit LogFile(std::string path, size_t maxBytes = 8u << 20);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Writes text, redacted, ending it with "\n" when it does not end so.
    void write(std::string_view text);
    // Writes lines already redacted, each ending with "\n", as they are: one write().
    void writeRedacted(std::string_view lines);
    const std::string& path() const { return path_; }

private:
    static constexpr unsigned kWritesBetweenStats = 64;
    std::string path_;
    size_t maxBytes_;
    int fd_ = -1;
    size_t size_ = 0; // the file's size as last known
    unsigned writesSinceStat_ = 0;
    void openFile();
    bool pastCap();
};

// A hex dump of data (16 bytes a line: offset, hex, printable), of the
// redacted bytes.
std::string hexDump(std::string_view data);

// Sends a line, prefixed "veltrane-mailvane: ", to syslog (the process keeps its
// own identity). Priority is a
// syslog priority (LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG).
void syslogLine(int priority, std::string_view text);

// Reports an error of the platform layer itself (a refused folder): syslogLine at
// LOG_ERR, and the same line to the process's diagnostic log through the sink the
// logging module installs (none: syslog only). Called with no lock of the caller held.
void reportError(std::string_view text);
// Installs that sink (null removes it).
void setErrorLogSink(void (*sink)(std::string_view line));

// Tests only: every line given to syslogLine is also handed to observer (null
// removes it). Not for production code: one observer per process.
void setSyslogObserverForTest(void (*observer)(std::string_view line));

} // namespace platform

extern "C" {

// A copy's list of secrets as the copies share it: plain C, since the socket
// front carries a C++ runtime of its own. No function throws.
struct RuvLogSecrets {
    // Remembers a secret (see addSecret). 0 when there was no memory for it.
    int (*add)(const char* data, size_t size);
    // Wipes every secret.
    void (*clear)();
    // Calls each(context, data, size) for every secret, longest first, under
    // the list's lock; each must not throw. 0 when there was no memory.
    int (*visit)(void* context, void (*each)(void* context, const char* data, size_t size));
};

// This copy's list. Only the socket front exports it.
__attribute__((visibility("default"))) const RuvLogSecrets* ruv_log_secrets();

} // extern "C"
