// sync_smtp - the SMTP client that mails sync points to the account's own address.
//
// One CNyrSyncSMTPMessage serves one send: the caller sets subject, header text and body
// and calls smtpSendMessage once. The dialogue runs over the engine's own connections
// (net/smtp_client.h), which inside a mail program's process are the provider's internal
// sockets: the SMTP watch never sees a sync mail.
//
// The dialogue: the server's first address; the connection; a greeting that must begin
// with "2" (else -4 with the greeting); EHLO when the account has an SMTP user name (HELO
// after a refused EHLO), HELO alone when it has none (EHLO also with the account's SMTP
// SSL flag); STARTTLS when the EHLO reply offers it, required with the SSL flag (no
// fallback to the clear); AUTH LOGIN while the account has an SMTP user name, each
// credential on one line; MAIL, RCPT, DATA; the mail's text with CR LF line ends and
// dot-stuffing; QUIT, of which only a failure to send or to read a reply counts.
//
// Failure codes (SMTPErrorPacket, net/smtp_error.h): -1 the server name does not resolve;
// -2 connection or transfer failure, STARTTLS refused or failed, a refused MAIL, RCPT,
// DATA or end of data, an envelope address that cannot go into a command; -4 greeting or
// HELO refused; -5 authentication refused ("AUTH LOGIN" answered other than 334, the user
// name refused, or the password refused and not mended). When the server refuses the
// password the user is shown the SMTP dialog (engine::outward()); corrections are stored in
// the account list (takeCorrectedSmtpAccount) and AUTH is tried again on the connection.
//
// Every failure sets the status, closes the connection and writes to the activity log:
// "SMTP Send failed!", "RECIPIENT: " with the account's address, "ERROR DETAIL: " with the
// failure's text. The SMTP password and the AUTH lines are registered as secrets before
// anything is logged; every reply is read whole within the engine sender's bounds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/smtp_client.h"
#include "ruvutils/account.h"
#include "ruvutils/cistring.h"

namespace ruvsync {

class CNyrSyncSMTPMessage : private engine::SmtpClientHost {
public:
    explicit CNyrSyncSMTPMessage(const ruvutils::EmailAccount& account);
    ~CNyrSyncSMTPMessage() override;
    CNyrSyncSMTPMessage(const CNyrSyncSMTPMessage&) = delete;
    CNyrSyncSMTPMessage& operator=(const CNyrSyncSMTPMessage&) = delete;

    void setSubject(const ruvutils::cistring& subject) { subject_ = subject; }
    void setHeader(const ruvutils::cistring& header) { header_ = header; }
    void setBody(const ruvutils::cistring& body) { body_ = body; }

    // Status code := code; text := "CNyrSyncSMTPMessage class status: " + text.
    void setStatus(int code, std::string_view text);
    void clearStatus() { setStatus(0, "OK"); }
    int statusCode() const { return statusCode_; }
    const std::string& statusText() const { return statusText_; }

    // Sends the mail to recipient through port (host order; 0: the account's SMTP port).
    // 1 when the server accepted it (whatever it answered to QUIT); 0 on failure, with the
    // reason in the status and the activity log.
    [[nodiscard]] int smtpSendMessage(uint16_t port, std::string_view recipient);

    // The message's account (its SMTP settings as the user may have corrected them).
    const ruvutils::EmailAccount& account() const { return account_; }

    // Tests: the one-second waits of every send and reply (default engine::kSmtpTries).
    void setReplyTriesForTest(int tries) { tries_ = tries > 0 ? tries : 1; }

private:
    void statusLine(const std::string& text) override;
    bool credentialsRefused(ruvutils::EmailAccount& account, uint32_t serverIp,
                            std::string& failure) override;

    ruvutils::EmailAccount account_;
    ruvutils::cistring subject_;
    ruvutils::cistring header_;
    ruvutils::cistring body_;
    std::string statusText_;
    int statusCode_ = 0;
    int tries_ = engine::kSmtpTries;
};

} // namespace ruvsync
