// peers - a private Dovecot (POP3) and SMTP server on loopback for one test.
//
// Peers runs tests/peers/serve.py under /usr/bin/python3 and reads the one
// JSON line it prints once the servers answer. The servers live as long as the
// Peers object: its destructor closes serve.py's stdin (serve.py then stops
// them and removes their folders), sends SIGTERM after a bounded wait and
// SIGKILL after another, and finally removes any folder left behind.
//
// serve.py is found through RUV_SOURCE_DIR (CTest sets it), else next to this
// file's source. RUV_PEERS_PYTHON overrides the interpreter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// STARTTLS on the SMTP server: not offered (the default), offered, or required
// (every command but EHLO, NOOP, STARTTLS and QUIT refused with 530 before it;
// AUTH only inside it). The certificate is self-signed, made at start.
enum class SmtpTls { Off, Offer, Require };

struct PeersOptions {
    // Dovecot users and their passwords; none: no Dovecot.
    std::vector<std::pair<std::string, std::string>> popUsers{};
    // Start the SMTP server.
    bool smtp = false;
    // The SMTP server delivers each accepted message into the maildir of each
    // recipient whose local part is a Dovecot user.
    bool deliver = false;
    // Credentials AUTH PLAIN/LOGIN accepts (no TLS); none: AUTH not offered.
    std::vector<std::pair<std::string, std::string>> smtpAuth{};
    // MAIL and RCPT are refused (530) before a successful AUTH.
    bool smtpAuthRequired = false;
    // Scripted refusals,
    // "CMD:CODE[:nth=N[,N]][:rcpt=a@x[,b@y]][:close][:drop][:text=...]" with CMD
    // one of CONNECT EHLO HELO STARTTLS AUTH MAIL RCPT DATA EOD (end of data);
    // e.g. "RCPT:550", "RCPT:452:nth=2", "EOD:451:text=4.3.0 Try later".
    // close: the connection is closed after the reply (the default for 421);
    // drop: it is closed instead of the reply.
    std::vector<std::string> smtpRefusals{};
    // Reply 452 to RCPT past this many recipients in one message; 0: no cap.
    int smtpMaxRecipients = 0;
    // STARTTLS, and the subjectAltName of the server's certificate (openssl's
    // form; empty: "DNS:localhost,IP:127.0.0.1").
    SmtpTls smtpTls = SmtpTls::Off;
    std::string smtpTlsNames{};
    // Fixed ports (the well-known 110 and 25 inside a private network namespace); 0: a free
    // port each.
    std::uint16_t pop3Port = 0;
    std::uint16_t smtpPort = 0;
    // Bound on the wait for the servers to answer.
    std::chrono::milliseconds startTimeout{std::chrono::seconds(60)};
};

// One message the SMTP server received whose data ended (from its journal).
struct SmtpRecord {
    int seq = 0;
    bool accepted = false;
    std::string reply; // the reply sent at the end of data
    std::string mailFrom;
    bool tls = false; // the message came inside STARTTLS
    std::string data; // the message (accepted messages only)
};

class Peers {
public:
    // Starts the servers; throws std::runtime_error (with serve.py's reason)
    // when they do not answer within options.startTimeout.
    explicit Peers(const PeersOptions& options);
    ~Peers();
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t pop3Port() const { return pop3Port_; } // 0 without Dovecot
    std::uint16_t smtpPort() const { return smtpPort_; } // 0 without SMTP
    pid_t pid() const { return pid_; }
    // The folder where the SMTP server writes each accepted message as
    // <seq, 6 digits>.eml ("" without SMTP); removed when the servers stop.
    const std::string& smtpDir() const { return smtpDir_; }
    // The SMTP server's self-signed certificate (PEM), for a client to trust;
    // "" without STARTTLS.
    const std::string& smtpCertFile() const { return smtpCert_; }

    // <maildir root>/<user>, the user's maildir (cur/, new/, tmp/).
    std::string maildir(const std::string& user) const;
    // Delivers raw into user's maildir (tmp/ then rename into new/); Dovecot
    // serves it from the next login. Returns the file's path; throws on failure.
    std::string addMessage(const std::string& user, std::string_view raw) const;
    // The messages in user's maildir (cur/ and new/), oldest first.
    std::vector<std::string> messages(const std::string& user) const;

    // Every message whose data ended, in order (accepted and refused).
    std::vector<SmtpRecord> smtpReceived() const;
    // The data of the accepted messages, in order.
    std::vector<std::string> smtpMessages() const;
    // Every command line the SMTP server received, as sent, without CRLF and
    // without data lines (AUTH answers included).
    std::vector<std::string> smtpCommands() const;
    // The raw journal (one JSON object per line) and Dovecot's log.
    std::string smtpJournal() const;
    std::string dovecotLog() const;

    // Stops the servers now (the destructor does it otherwise); idempotent.
    void stop();

private:
    void readReadyLine(std::chrono::milliseconds timeout);
    // Closes serve.py's stdin, waits eofGrace for it to end, then signals it.
    void terminate(std::chrono::milliseconds eofGrace);
    void removeLeftovers();

    pid_t pid_ = -1;
    int toChild_ = -1;   // serve.py's stdin
    int fromChild_ = -1; // serve.py's stdout
    std::string host_ = "127.0.0.1";
    std::uint16_t pop3Port_ = 0;
    std::uint16_t smtpPort_ = 0;
    std::string maildirRoot_;
    std::string dovecotLog_;
    std::string smtpDir_;
    std::string smtpJournal_;
    std::string smtpCommands_;
    std::string smtpCert_;
};

// Tiny JSON help for the ready line and the journal: the value of key in a
// flat JSON object as text (strings unescaped) or integer. Exposed for tests.
[[nodiscard]] bool jsonString(std::string_view json, std::string_view key, std::string& out);
[[nodiscard]] bool jsonInt(std::string_view json, std::string_view key, long long& out);

} // namespace testsupport
