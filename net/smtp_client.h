// smtp_client - an SMTP client over the engine's own connections, for whatever sends
// mail: the challenge mails and notices, and synchronisation.
//
// The dialogue: the server's address, the connection, the greeting, EHLO (HELO when
// EHLO is refused, or when there is neither an SMTP user name nor the account's SMTP
// SSL flag), STARTTLS when the EHLO reply offers it, AUTH LOGIN when the account has an
// SMTP user name, then MAIL, RCPT and DATA per mail, and QUIT (RFC 5321).
//
// STARTTLS (RFC 3207, tls_channel.h): when offered, the connection is encrypted before
// AUTH and the server greeted again with EHLO; the certificate must verify for the
// account's SMTP server name. An offer that is then refused, or a handshake that fails,
// ends the attempt with error -2: nothing goes on in the clear. With the SMTP SSL flag
// ("1") STARTTLS is required: a server that does not offer it gets nothing but EHLO.
//
// Every reply is read whole, continuation lines ("250-") included, within a deadline
// and a length bound (line_reply.h). The mail's lines go out with CR LF line ends and
// dot-stuffing. The SMTP password and both AUTH LOGIN lines are registered as secrets
// before anything is logged (registerSmtpSecrets), and the two credential lines are
// never dumped.
//
// Failures of the dialogue are thrown as SMTPErrorPacket (smtp_error.h) for the sender
// to catch inside its send. What the client needs of the program around it (asking the
// user to mend the account, status lines) comes through an SmtpClientHost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/engine_socket.h"
#include "net/line_reply.h"
#include "net/smtp_error.h"
#include "ruvutils/account.h"

namespace engine {

inline constexpr int kSmtpTries = 90;          // one-second waits a send or reply may take
inline constexpr size_t kSmtpReplyBytes = 512; // the reply buffer of the client

// How smtpSendCommand treats the command in the log.
enum class SmtpLine {
    Plain,  // result line and a hex dump of the command
    Secret, // result line only: no dump of the command at any level
};

// Reads one whole SMTP reply (readSmtpReply) on a bare socket, or on a connection
// (through its TLS channel when it has one). The code of the last line, -1, or -2 (the
// server closed).
[[nodiscard]] int smtpReadReply(SocketHandle s, char* reply, size_t size, int tries = kSmtpTries);
[[nodiscard]] int smtpReadReply(EngineConnection& conn, char* reply, size_t size,
                                int tries = kSmtpTries, std::string* whole = nullptr);

// Sends command (with its CR LF) and reads the reply: its code, or -1 (send
// failed, reply unreadable or receive failed), or -2 (the server closed).
[[nodiscard]] int smtpSendCommand(SocketHandle s, std::string_view command, char* reply,
                                  size_t size, SmtpLine kind = SmtpLine::Plain,
                                  int tries = kSmtpTries);
[[nodiscard]] int smtpSendCommand(EngineConnection& conn, std::string_view command, char* reply,
                                  size_t size, SmtpLine kind = SmtpLine::Plain,
                                  int tries = kSmtpTries, std::string* whole = nullptr);

// True when a whole EHLO reply lists keyword (compared without regard to
// case) as the first word of one of its lines after the first.
bool ehloOffers(std::string_view reply, std::string_view keyword);

// True when text may stand between "<" and ">" in MAIL FROM or RCPT TO: a
// plain address (isValidEmail) with no control character, blank or bracket.
bool isSafeEnvelopeAddress(std::string_view text);

// Turns the text of a mail into DATA lines, across any number of pieces: CR,
// LF and CR LF line ends all become CR LF, and a line that begins with "."
// gets another "." (RFC 5321 4.5.2).
class SmtpDataStuffer {
public:
    // The bytes to send for the next piece (a CR at a piece's end is held
    // back until the next byte shows whether LF follows).
    std::string feed(std::string_view text);
    // The end of the data: the open line's CR LF when there is one, then "." CR LF.
    std::string terminator() const;

private:
    bool lineStart_ = true;
    bool pendingCr_ = false;
};

// Registers the account's SMTP password and its AUTH LOGIN lines with the log's secrets.
// Short secrets are not masked by the log (they would mask ordinary text); their base64
// lines are long enough, and neither is ever dumped.
void registerSmtpSecrets(const ruvutils::EmailAccount& account);

// After the user corrected account's SMTP settings in the SMTP dialog (the server at
// serverIp, network order, refused the credentials; userBefore is the SMTP user name before
// the dialog), what every sender does next: the secrets are registered; the stored account
// is found in the account list (by the POP3 user name and the server's address, or by the
// address alone when there is no POP3 user name) and takes the corrected user name,
// password (authentication modes 1 and 3; mode 2, "same as POP3", gives each account its own
// POP3 password), mode and authentication flag, and the list is saved; a changed user name
// is followed by a notice that the mail program must be changed too. True when AUTH may be
// tried again; false with failure set when the stored account cannot be found (the user is
// told) or the user name is now empty.
bool takeCorrectedSmtpAccount(ruvutils::EmailAccount& account, uint32_t serverIp,
                              const std::string& userBefore, std::string& failure);

// Why the server could not be reached.
enum class SmtpTrouble {
    NotFound,      // its name does not resolve
    NotResponding, // connected, but no greeting came
};

// What an SmtpClient asks of the program around it. The defaults ask nobody.
class SmtpClientHost {
public:
    virtual ~SmtpClientHost() = default;
    // A line for the user's activity log.
    virtual void statusLine(const std::string& text) { (void)text; }
    // The server could not be found, or did not greet: the host may ask the user to mend
    // account's server settings. True when the user did (a later connection may succeed).
    virtual bool serverUnreachable(SmtpTrouble trouble, ruvutils::EmailAccount& account) {
        (void)trouble;
        (void)account;
        return false;
    }
    // The server (at serverIp, network order) refused the credentials: the host may ask
    // the user for new ones in account and store them. True: AUTH is tried again with
    // them; false: the client gives up with failure, which the host may replace.
    virtual bool credentialsRefused(ruvutils::EmailAccount& account, uint32_t serverIp,
                                    std::string& failure) {
        (void)account;
        (void)serverIp;
        (void)failure;
        return false;
    }
    // Every reply read, for the host's reports.
    virtual void replyRead(std::string_view reply) { (void)reply; }
};

// How a login ended, when it threw.
struct SmtpLoginEnd {
    bool endAttempts = false; // no further connection should be tried for this mail
    bool unreachable = false; // the server could not be found or reached, and was not mended
};

// The dialogue on one connection, for the account's SMTP settings (server, port text,
// user name, password, SSL flag). The connection and the account belong to the caller;
// the account may change when the host's user mends it.
class SmtpClient {
public:
    SmtpClient(EngineConnection& conn, ruvutils::EmailAccount& account, SmtpClientHost& host,
               int tries = kSmtpTries);
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // The port of the account's port text: 25 when it is not a number in 1..65535.
    static uint16_t accountPort(const ruvutils::EmailAccount& account);

    // Connects to port and logs in: lookup, connection, greeting, EHLO/HELO, STARTTLS,
    // AUTH LOGIN. Throws SMTPErrorPacket; end then tells what should follow.
    void login(uint16_t port, SmtpLoginEnd& end);
    // MAIL FROM: <address>; throws unless accepted (250).
    void mailFrom(std::string_view address);
    // RCPT TO: <address>: the reply code (-1, -2 as smtpSendCommand).
    [[nodiscard]] int rcptTo(std::string_view address);
    // DATA (throws unless 354), then the mail's pieces (throws failure when a send fails),
    // then the end of the data (throws unless 250).
    void beginData();
    void dataPiece(std::string_view text, const char* failure);
    void endData();
    // QUIT and close, when the connection is open.
    void quit();

    // What a server that answers "AUTH LOGIN" other than 334 gets: the mail is sent without
    // authentication (the default), or, when required, the login ends with kSmtpErrAuth.
    void setAuthRequired(bool required) { authRequired_ = required; }

    // smtpSendCommand with the client's buffer and tries.
    int command(std::string_view line, SmtpLine kind = SmtpLine::Plain,
                std::string* whole = nullptr);
    // The last reply (at most kSmtpReplyBytes - 1 bytes).
    const char* reply() const { return reply_; }
    // text + " - host reply " + the reply's first three bytes (printable).
    std::string hostReply(const char* text) const;
    EngineConnection& connection() { return conn_; }

private:
    void authenticate(uint32_t ip, SmtpLoginEnd& end);
    // STARTTLS and the handshake; throws -2 when either fails.
    void startTls(SmtpLoginEnd& end);
    void sendPiece(const std::string& bytes, const char* failure);

    EngineConnection& conn_;
    ruvutils::EmailAccount& account_;
    SmtpClientHost& host_;
    int tries_;
    bool authRequired_ = false;
    char reply_[kSmtpReplyBytes] = {};
    SmtpDataStuffer data_;
};

} // namespace engine
