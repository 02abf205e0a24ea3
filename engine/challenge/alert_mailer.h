// alert_mailer - sends the engine's own mails (challenges, retries, failure
// and welcome notices, delivery-failure replies) through the account's SMTP
// server, one recipient a mail or many in a combined mail.
//
// The dialogue: greeting, EHLO (HELO when EHLO is refused, or when there is
// neither an SMTP user name nor the account's SMTP SSL flag), STARTTLS when
// the EHLO reply offers it, AUTH LOGIN when the account has an SMTP user name,
// then MAIL, RCPT and DATA per mail (RFC 5321).
//
// STARTTLS (RFC 3207, tls_channel.h): when offered, the connection is
// encrypted before AUTH and the server greeted again with EHLO; the
// certificate must verify for the account's SMTP server name. An offer that
// is then refused, or a handshake that fails, ends the attempt with error -2:
// nothing goes on in the clear. With the SMTP SSL flag ("1") STARTTLS is
// required: a server that does not offer it gets nothing but EHLO.
//
// Every reply is read whole, continuation lines ("250-") included, within a
// deadline and a length bound. Addresses are checked before they reach MAIL
// FROM or RCPT TO; the mail's lines go out with CR LF line ends and
// dot-stuffing. The SMTP password and both AUTH LOGIN lines are registered as
// secrets before anything is logged, and the two credential lines are never
// dumped.
//
// Failures become SMTPErrorPacket inside the send, caught there: the status
// takes code and text, the connection is closed, and event 0xC0000100 is
// reported. The user is asked (message box, then the account dialogs) only
// when the server cannot be found or does not answer, and when it refuses the
// credentials. After a server that cannot be found or reached, the mailer
// sends nothing more in its run unless the user corrected the account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/engine_socket.h"
#include "net/smtp_error.h"
#include "ruvutils/account.h"
#include "ruvutils/cistring.h"
#include "ruvutils/records.h"

namespace engine {

inline constexpr int kAlertMessageTypes = 6;            // mail types 1..6, one recipient set each
inline constexpr int kSmtpTries = 90;                   // one-second waits a send or reply may take
inline constexpr size_t kSmtpReplyBytes = 512;          // the reply buffer of the sender
inline constexpr size_t kMaxSmtpReplyBytes = 64 * 1024; // a whole reply, all its lines
inline constexpr int kDefaultSmtpMaxRcpt = 100;
inline constexpr int kMaxSmtpMaxRcpt = 1000; // larger stored values are taken as this

// How smtpSendCommand treats the command in the log.
enum class SmtpLine {
    Plain,  // result line and a hex dump of the command
    Secret, // result line only: no dump of the command at any level
};

// Reads one whole SMTP reply into reply (size bytes, NUL-ended, cut to fit;
// the rest of a longer reply is read and dropped). A reply is lines of three
// digits followed by "-" (continued), or by a blank or nothing (the last
// line), each ended by LF or CR LF, arriving in any segmenting. The code of the
// last line, or -1 (malformed, longer than kMaxSmtpReplyBytes, receive failure
// or time-out: tries seconds for the whole reply), or -2 (the server closed).
[[nodiscard]] int smtpReadReply(SocketHandle s, char* reply, size_t size, int tries = kSmtpTries);
// The same on a connection (through its TLS channel when it has one); whole,
// when given, receives the whole reply, every line (at most kMaxSmtpReplyBytes).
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

// The most recipients of one combined mail: the HKCU product key's "SmtpMaxRcpt"
// (DWORD, ruvutils::settings::kSmtpMaxRcpt), written as 100 when missing
// or unreadable, capped at kMaxSmtpMaxRcpt. 0 when the key cannot be opened or
// the value cannot be read even after writing the default.
int getSmtpMaxRcpt();
// Stores n (1 or more); 1 when stored, 0 otherwise.
int setSmtpMaxRcpt(int n);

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

class AlertMailer {
public:
    AlertMailer();
    explicit AlertMailer(const EmailAccount& account);
    ~AlertMailer();
    AlertMailer(const AlertMailer&) = delete;
    AlertMailer& operator=(const AlertMailer&) = delete;

    // The account the mails go out with (a copy; its SMTP fields change
    // when the user corrects them).
    void setAccount(const EmailAccount& account);
    const EmailAccount& account() const { return account_; }

    // The recipient set of a mail type (1 to 6), null for any other type.
    // Records are copies; their resend state (MessageRecord::Resend) is set
    // here: 0 not yet sent, 1 sent, 2 refused or given up.
    RFARecipientSet* recipients(int type);

    // Empties subject, header text, body and the reply text; status OK. The
    // recipient sets stay.
    void reset();
    void setSubject(const cistring& subject) { subject_ = subject; }
    void setHeaders(const cistring& headers) { headers_ = headers; }
    void setBody(const cistring& body) { body_ = body; }
    const cistring& subject() const { return subject_; }
    const cistring& headers() const { return headers_; }
    const cistring& body() const { return body_; }

    // Status: "SMTP status: " + text, and the code. Gives 0.
    int setSmtpStatus(int code, std::string_view text);
    void setStatusOk() { (void)setSmtpStatus(0, "OK"); }
    const std::string& smtpStatus() const { return statusText_; }
    int smtpStatusCode() const { return statusCode_; }

    // The last server reply, kept for reports (at most kSmtpReplyBytes - 1 bytes).
    void setLastReply(std::string_view reply);
    const std::string& lastReply() const { return lastReply_; }

    // Sends the mail to the recipients queued for type: 1 when the server
    // accepted at least one mail of this call, else 0 (also for an empty set,
    // a type outside 1 to 6, no recipient left to send to, or a combined call
    // whose recipient cap is below 1). Single: one mail per recipient, one
    // connection. Combined: mails of up to the cap recipients each, up to 3
    // connections. port 0 takes the account's SMTP port. The caller empties
    // the set afterwards.
    [[nodiscard]] int sendQueuedMail(uint16_t port, bool combined, int type);

    // One mail transaction on conn from it: 1 sent and nothing left; 2 sent
    // while recipients remain; 0 the batch was cut or a recipient refused or
    // thrown out (it tells where to go on; cap may have been lowered); -1 no
    // recipient accepted or an SMTP error (then conn is closed); 3 the
    // connection was lost during RCPT, or the server answered 421 there and
    // closes (conn closed).
    [[nodiscard]] int sendMessageToRecipients(EngineConnection& conn, bool combined, int& cap,
                                              RFARecipientSet::iterator& it, int type);

    // True once a server that could not be found or reached stopped the run's sending.
    bool stoppedForRun() const { return stopped_; }

    // Tests: the waits of every send and reply, in seconds (default kSmtpTries).
    void setReplyTriesForTest(int tries) { tries_ = tries > 0 ? tries : 1; }

private:
    // Connects and logs in: lookup, connection, greeting, EHLO/HELO, AUTH.
    void login(EngineConnection& conn, uint16_t port, bool& endAttempts);
    void authenticate(EngineConnection& conn, uint32_t ip, bool& endAttempts);
    // STARTTLS and the handshake; throws -2 when either fails.
    void startTls(EngineConnection& conn, bool& endAttempts);
    // Copies corrected SMTP settings into the stored account list.
    void storeCorrectedAccount(uint32_t ip);
    int sendSingle(EngineConnection& conn, RFARecipientSet& set, RFARecipientSet::iterator& it);
    int sendCombined(EngineConnection& conn, RFARecipientSet& set, int& cap,
                     RFARecipientSet::iterator& it);
    void mailFrom(EngineConnection& conn);
    void sendData(EngineConnection& conn);
    void sendPiece(EngineConnection& conn, const std::string& bytes, const char* failure);
    // smtpSendCommand with the mailer's buffer and tries; keeps the reply.
    int command(EngineConnection& conn, std::string_view line, SmtpLine kind = SmtpLine::Plain,
                std::string* whole = nullptr);
    // text + " - host reply " + the reply's first three bytes (printable).
    std::string hostReply(const char* text) const;
    // Moves it past records that are not to be sent (state 1 or 2, or an
    // address that cannot go into RCPT TO, which is given up with a log line).
    void skipUnsendable(RFARecipientSet& set, RFARecipientSet::iterator& it);
    bool hasSendable(const RFARecipientSet& set, RFARecipientSet::const_iterator it) const;
    void reportError(const SMTPErrorPacket& e, EngineConnection& conn, bool combined,
                     const cistring& recipient);
    void registerSecrets() const;
    // The connection ended at RCPT (closed, or 421): status, event, conn closed.
    void lostAtRcpt(EngineConnection& conn, int code, bool combined, const cistring& recipient);
    void quit(EngineConnection& conn);

    EmailAccount account_;
    RFARecipientSet sets_[kAlertMessageTypes];
    cistring subject_;
    cistring headers_;
    cistring body_;
    std::string lastReply_;
    std::string statusText_;
    int statusCode_ = 0;

    char reply_[kSmtpReplyBytes] = {};
    std::vector<MessageRecord*> taken_; // records of the transaction's accepted RCPTs
    bool stopped_ = false;
    int tries_ = kSmtpTries;
};

} // namespace engine
