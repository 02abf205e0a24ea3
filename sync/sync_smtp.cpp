// sync_smtp - the SMTP client that mails sync points to the account's own address.
#include "sync/sync_smtp.h"

#include "engine/outward.h"
#include "net/engine_socket.h"
#include "net/smtp_error.h"
#include "platform/log.h"
#include "ruvutils/log.h"
#include "ruvutils/text.h"

using namespace ruvutils;

namespace ruvsync {
using platform::shown;

CNyrSyncSMTPMessage::CNyrSyncSMTPMessage(const EmailAccount& account) : account_(account) {
    clearStatus();
}

CNyrSyncSMTPMessage::~CNyrSyncSMTPMessage() = default;

void CNyrSyncSMTPMessage::setStatus(int code, std::string_view text) {
    statusCode_ = code;
    statusText_ = "CNyrSyncSMTPMessage class status: " + std::string(text);
}

void CNyrSyncSMTPMessage::statusLine(const std::string& text) {
    logWrite("CNyrSyncSMTPMessage: %s\n", text.c_str());
}

bool CNyrSyncSMTPMessage::credentialsRefused(EmailAccount& account, uint32_t serverIp,
                                             std::string& failure) {
    const std::string userBefore = toCs(account.smtpAccount);
    if (engine::outward()->showSMTPConfigDialog(account) != 1)
        return false;
    return engine::takeCorrectedSmtpAccount(account, serverIp, userBefore, failure);
}

int CNyrSyncSMTPMessage::smtpSendMessage(uint16_t port, std::string_view recipient) {
    clearStatus();
    // Before the first line that could carry them reaches the log.
    engine::registerSmtpSecrets(account_);
    if (port == 0)
        port = engine::SmtpClient::accountPort(account_);

    engine::EngineConnection conn;
    engine::SmtpClient client(conn, account_, *this, tries_);
    client.setAuthRequired(true);
    try {
        if (!engine::isSafeEnvelopeAddress(view(account_.emailAddress)))
            throw engine::SMTPErrorPacket(engine::kSmtpErrTransport,
                                          "Invalid sender address \"" +
                                              shown(account_.emailAddress) + "\"");
        if (!engine::isSafeEnvelopeAddress(recipient))
            throw engine::SMTPErrorPacket(engine::kSmtpErrTransport,
                                          "Invalid recipient address \"" + shown(recipient) + "\"");
        engine::SmtpLoginEnd end;
        client.login(port, end);
        client.mailFrom(view(account_.emailAddress));
        int code = client.rcptTo(recipient);
        if (code != 250 && code != 251)
            throw engine::SMTPErrorPacket(engine::kSmtpErrTransport,
                                          client.hostReply("Failed to send RCPT"));
        client.beginData();
        if (!subject_.empty())
            client.dataPiece("Subject: " + oneHeaderLine(subject_) + "\r\n",
                             "Failed to send subject line");
        if (!header_.empty())
            client.dataPiece(view(header_), "Failed to send header");
        client.dataPiece("\r\n", "Failed to send blank line after header");
        if (!body_.empty())
            client.dataPiece(view(body_), "Failed to send body");
        client.endData();
        // The mail is accepted; any reply to QUIT will do, but one must come.
        if (client.command("QUIT\r\n") < 0)
            throw engine::SMTPErrorPacket(engine::kSmtpErrTransport,
                                          "Failed to get response from QUIT command");
        conn.close();
        return 1;
    } catch (const engine::SMTPErrorPacket& e) {
        setStatus(e.code, e.text);
        conn.close();
        writeUserLog("SMTP Send failed!\nRECIPIENT: %s\nERROR DETAIL: %s\n",
                     shown(account_.emailAddress).c_str(), e.text.c_str());
        return 0;
    }
}

} // namespace ruvsync
