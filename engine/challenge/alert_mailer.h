// alert_mailer - sends the engine's own mails (challenges, retries, failure
// and welcome notices, delivery-failure replies) through the account's SMTP
// server, one recipient a mail or many in a combined mail.
//
// The mailer composes and decides: which recipients go into which mail, the
// recipient cap of a combined mail, what a refusal means for each recipient,
// and what the user is asked. The SMTP dialogue itself (greeting, EHLO/HELO,
// STARTTLS, AUTH LOGIN, MAIL, RCPT, DATA, QUIT, every reply read whole within
// its bounds) is the SMTP client's (net/smtp_client.h), which calls back into
// the mailer for the user's part. Addresses are checked before they reach MAIL
// FROM or RCPT TO.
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
#include "net/smtp_client.h"
#include "net/smtp_error.h"
#include "ruvutils/account.h"
#include "ruvutils/cistring.h"
#include "ruvutils/records.h"

namespace engine {

inline constexpr int kAlertMessageTypes = 6; // mail types 1..6, one recipient set each
inline constexpr int kDefaultSmtpMaxRcpt = 100;
inline constexpr int kMaxSmtpMaxRcpt = 1000; // larger stored values are taken as this

// The most recipients of one combined mail: the HKCU product key's "SmtpMaxRcpt"
// (DWORD, ruvutils::settings::kSmtpMaxRcpt), written as 100 when missing
// or unreadable, capped at kMaxSmtpMaxRcpt. 0 when the key cannot be opened or
// the value cannot be read even after writing the default.
int getSmtpMaxRcpt();
// Stores n (1 or more); 1 when stored, 0 otherwise.
int setSmtpMaxRcpt(int n);

class AlertMailer : private SmtpClientHost {
public:
    AlertMailer();
    explicit AlertMailer(const ruvutils::EmailAccount& account);
    ~AlertMailer();
    AlertMailer(const AlertMailer&) = delete;
    AlertMailer& operator=(const AlertMailer&) = delete;

    // The account the mails go out with (a copy; its SMTP fields change
    // when the user corrects them).
    void setAccount(const ruvutils::EmailAccount& account);
    const ruvutils::EmailAccount& account() const { return account_; }

    // The recipient set of a mail type (1 to 6), null for any other type.
    // Records are copies; their resend state (MessageRecord::Resend) is set
    // here: 0 not yet sent, 1 sent, 2 refused or given up.
    ruvutils::RFARecipientSet* recipients(int type);

    // Empties subject, header text, body and the reply text; status OK. The
    // recipient sets stay.
    void reset();
    void setSubject(const ruvutils::cistring& subject) { subject_ = subject; }
    void setHeaders(const ruvutils::cistring& headers) { headers_ = headers; }
    void setBody(const ruvutils::cistring& body) { body_ = body; }
    const ruvutils::cistring& subject() const { return subject_; }
    const ruvutils::cistring& headers() const { return headers_; }
    const ruvutils::cistring& body() const { return body_; }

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
                                              ruvutils::RFARecipientSet::iterator& it, int type);

    // True once a server that could not be found or reached stopped the run's sending.
    bool stoppedForRun() const { return stopped_; }

    // Tests: the waits of every send and reply, in seconds (default kSmtpTries).
    void setReplyTriesForTest(int tries) { tries_ = tries > 0 ? tries : 1; }

private:
    // The client's host: the user's part of the dialogue.
    void statusLine(const std::string& text) override;
    bool serverUnreachable(SmtpTrouble trouble, ruvutils::EmailAccount& account) override;
    bool credentialsRefused(ruvutils::EmailAccount& account, uint32_t serverIp,
                            std::string& failure) override;
    void replyRead(std::string_view reply) override { setLastReply(reply); }

    int sendSingle(SmtpClient& client, ruvutils::RFARecipientSet& set,
                   ruvutils::RFARecipientSet::iterator& it);
    int sendCombined(SmtpClient& client, ruvutils::RFARecipientSet& set, int& cap,
                     ruvutils::RFARecipientSet::iterator& it);
    void sendData(SmtpClient& client);
    // Moves it past records that are not to be sent (state 1 or 2, or an
    // address that cannot go into RCPT TO, which is given up with a log line).
    void skipUnsendable(ruvutils::RFARecipientSet& set, ruvutils::RFARecipientSet::iterator& it);
    bool hasSendable(const ruvutils::RFARecipientSet& set,
                     ruvutils::RFARecipientSet::const_iterator it) const;
    void reportError(const SMTPErrorPacket& e, EngineConnection& conn, bool combined,
                     const ruvutils::cistring& recipient);
    // The connection ended at RCPT (closed, or 421): status, event, conn closed.
    void lostAtRcpt(SmtpClient& client, int code, bool combined,
                    const ruvutils::cistring& recipient);

    ruvutils::EmailAccount account_;
    ruvutils::RFARecipientSet sets_[kAlertMessageTypes];
    ruvutils::cistring subject_;
    ruvutils::cistring headers_;
    ruvutils::cistring body_;
    std::string lastReply_;
    std::string statusText_;
    int statusCode_ = 0;

    std::vector<ruvutils::MessageRecord*> taken_; // records of the transaction's accepted RCPTs
    bool stopped_ = false;
    int tries_ = kSmtpTries;
};

} // namespace engine
