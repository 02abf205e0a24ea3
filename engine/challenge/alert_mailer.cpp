// alert_mailer - sends the engine's own mails through the account's SMTP server.
#include "engine/challenge/alert_mailer.h"

#include <algorithm>
#include <cstdio>

#include "engine/outward.h"
#include "engine/session/status_window.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"
#include "ruvutils/text.h"

using namespace ruvutils;
using namespace ruvlogs;

namespace engine {
namespace {

constexpr const ruvutils::settings::Setting& kMaxRcpt = ruvutils::settings::kSmtpMaxRcpt;
static_assert(kMaxRcpt.number == kDefaultSmtpMaxRcpt);
constexpr const char* kBoxTitle = "Veltrane Mailvane 2005";
constexpr int kStoreCutAbove = 10; // a learnt cap is kept for later runs only above this
constexpr int kCombinedConnections = 3;

StatusWindow* activity() {
    return outward()->statusLines();
}

using platform::shown;

} // namespace

// ---------------------------------------------------------------------------
// The recipient cap

int getSmtpMaxRcpt() {
    platform::RegKey key;
    if (key.create(kMaxRcpt.hive, kMaxRcpt.key) != platform::kRegSuccess)
        return 0;
    uint32_t v = 0;
    if (key.getDword(kMaxRcpt.value, v) != platform::kRegSuccess) {
        if (key.setDword(kMaxRcpt.value, kDefaultSmtpMaxRcpt) != platform::kRegSuccess ||
            key.getDword(kMaxRcpt.value, v) != platform::kRegSuccess)
            return 0;
    }
    return v > static_cast<uint32_t>(kMaxSmtpMaxRcpt) ? kMaxSmtpMaxRcpt : static_cast<int>(v);
}

int setSmtpMaxRcpt(int n) {
    if (n < 1)
        return 0;
    platform::RegKey key;
    if (key.create(kMaxRcpt.hive, kMaxRcpt.key) != platform::kRegSuccess)
        return 0;
    return key.setDword(kMaxRcpt.value, static_cast<uint32_t>(n)) == platform::kRegSuccess ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The mailer

AlertMailer::AlertMailer() {
    setStatusOk();
}

AlertMailer::AlertMailer(const EmailAccount& account) : account_(account) {
    setStatusOk();
}

AlertMailer::~AlertMailer() = default;

void AlertMailer::setAccount(const EmailAccount& account) {
    account_ = account;
}

RFARecipientSet* AlertMailer::recipients(int type) {
    if (type < 1 || type > kAlertMessageTypes)
        return nullptr;
    return &sets_[type - 1];
}

void AlertMailer::reset() {
    subject_.clear();
    headers_.clear();
    body_.clear();
    lastReply_.clear();
    setStatusOk();
}

int AlertMailer::setSmtpStatus(int code, std::string_view text) {
    statusCode_ = code;
    statusText_ = "SMTP status: " + std::string(text);
    return 0;
}

void AlertMailer::setLastReply(std::string_view reply) {
    lastReply_.assign(reply.substr(0, kSmtpReplyBytes - 1));
}

void AlertMailer::skipUnsendable(RFARecipientSet& set, RFARecipientSet::iterator& it) {
    for (; it != set.end(); ++it) {
        if (it->second.Resend() != MessageRecord::NotSent)
            continue;
        if (isSafeEnvelopeAddress(view(it->first)))
            return;
        logWrite("AlertMailer: recipient \"%s\" is not a valid address; not sent\n",
                 shown(it->first).c_str());
        it->second.Resend(MessageRecord::GivenUp);
    }
}

bool AlertMailer::hasSendable(const RFARecipientSet& set,
                              RFARecipientSet::const_iterator it) const {
    for (; it != set.end(); ++it)
        if (it->second.Resend() == MessageRecord::NotSent && isSafeEnvelopeAddress(view(it->first)))
            return true;
    return false;
}

void AlertMailer::reportError(const SMTPErrorPacket& e, EngineConnection& conn, bool combined,
                              const cistring& recipient) {
    (void)setSmtpStatus(e.code, e.text);
    conn.close();
    std::string text = combined ? "Combined RECIPIENTs: Detail:" + e.text
                                : "Recipient: " + shown(recipient) + " Detail:" + e.text;
    AppReportErrorEvent(kEventChallengeSend, text.c_str());
}

void AlertMailer::lostAtRcpt(SmtpClient& client, int code, bool combined,
                             const cistring& recipient) {
    activityLog(activity(), "ERROR: Lost Connection!");
    // 421: the server is closing the channel; the recipient was not refused.
    SMTPErrorPacket e(kSmtpErrTransport,
                      code == 421 ? client.hostReply("Server closing the connection at RCPT")
                                  : std::string("Connection lost at RCPT"));
    reportError(e, client.connection(), combined, recipient);
}

int AlertMailer::sendQueuedMail(uint16_t port, bool combined, int type) {
    RFARecipientSet* set = recipients(type);
    if (!set || set->empty())
        return 0;
    if (stopped_) {
        logWrite("AlertMailer: SMTP server %s was not reachable earlier in this run; "
                 "mail type %d not sent\n",
                 shown(account_.smtpServer).c_str(), type);
        return 0;
    }
    int cap = 1;
    if (combined) {
        cap = getSmtpMaxRcpt();
        if (cap < 1)
            return 0;
    }
    if (!hasSendable(*set, set->begin())) {
        auto it = set->begin();
        skipUnsendable(*set, it); // logs and gives up the invalid addresses
        return 0;
    }
    if (!isSafeEnvelopeAddress(view(account_.emailAddress))) {
        SMTPErrorPacket e(kSmtpErrTransport,
                          "Invalid sender address \"" + shown(account_.emailAddress) + "\"");
        EngineConnection none;
        reportError(e, none, combined, set->begin()->first);
        return 0;
    }
    if (port == 0)
        port = SmtpClient::accountPort(account_);
    registerSmtpSecrets(account_);

    bool accepted = false;
    auto it = set->begin();
    const int connections = combined ? kCombinedConnections : 1;
    for (int attempt = 0; attempt < connections; ++attempt) {
        activityLog(activity(), "********* Logging into server *********");
        setStatusOk();
        EngineConnection conn;
        SmtpClient client(conn, account_, *this, tries_);
        SmtpLoginEnd end;
        try {
            client.login(port, end);
            int r = 0;
            for (;;) {
                r = sendMessageToRecipients(conn, combined, cap, it, type);
                if (r == 1 || r == 2)
                    accepted = true;
                if (r == -1)
                    for (MessageRecord* rec : taken_)
                        if (rec->Resend() == MessageRecord::NotSent)
                            rec->ResendCount(rec->ResendCount() + 1);
                // A single mail refused at RCPT leaves the connection usable.
                bool again =
                    r == 2 || (!combined && r == 0 && conn.isOpen() && hasSendable(*set, it));
                if (!again)
                    break;
            }
            if (r == 1 || r == -1 || r == 3)
                end.endAttempts = true;
            client.quit();
        } catch (const SMTPErrorPacket& e) {
            reportError(e, conn, combined, it == set->end() ? cistring() : cistring(it->first));
        }
        if (end.unreachable)
            stopped_ = true;
        if (!combined || end.endAttempts || !hasSendable(*set, it))
            break;
    }
    return accepted ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The user's part of the dialogue

void AlertMailer::statusLine(const std::string& text) {
    activityLog(activity(), "%s", text.c_str());
}

bool AlertMailer::serverUnreachable(SmtpTrouble trouble, EmailAccount& account) {
    const std::string accountLines = "\n\n Account: " + shown(account.accountName) +
                                     "\n SMTP Server: " + shown(account.smtpServer);
    const std::string text =
        trouble == SmtpTrouble::NotFound
            ? "Your outbound email server (SMTP Server) could not be    "
              "\nfound for the following account:" +
                  accountLines +
                  "\n\n Please correct the smtp account information "
                  "\nin the following configuration screen."
                  "\n\nNote: Some ISP's require that you use their SMTP server."
            : "Your outbound email server (SMTP Server) is not responding    "
              "\nfor the following account:" +
                  accountLines +
                  "\n\nYour server could be down or the account settings "
                  "\nare incorrect. Please verify the smtp account information "
                  "\nin the following configuration screen."
                  "\n\nNote: Some ISP's require that you use their SMTP server.";
    platform::ui().messageBox(
        {text, kBoxTitle, platform::Buttons::Ok, platform::Icon::Error, false});
    return outward()->showEmailConfigDialog(account) == 1;
}

bool AlertMailer::credentialsRefused(EmailAccount& account, uint32_t serverIp,
                                     std::string& failure) {
    const std::string userBefore = toCs(account.smtpAccount);
    if (outward()->showSMTPConfigDialog(account) != 1)
        return false;
    return takeCorrectedSmtpAccount(account, serverIp, userBefore, failure);
}

// ---------------------------------------------------------------------------
// The mail transactions

int AlertMailer::sendMessageToRecipients(EngineConnection& conn, bool combined, int& cap,
                                         RFARecipientSet::iterator& it, int type) {
    activityLog(activity(), "********* New Outbound Message *********");
    taken_.clear();
    RFARecipientSet* set = recipients(type);
    if (!set)
        return -1;
    SmtpClient client(conn, account_, *this, tries_);
    try {
        if (!conn.isOpen())
            throw SMTPErrorPacket(kSmtpErrTransport, "Connection is not open");
        return combined ? sendCombined(client, *set, cap, it) : sendSingle(client, *set, it);
    } catch (const SMTPErrorPacket& e) {
        reportError(e, conn, combined, it == set->end() ? cistring() : cistring(it->first));
        return -1;
    }
}

int AlertMailer::sendSingle(SmtpClient& client, RFARecipientSet& set,
                            RFARecipientSet::iterator& it) {
    skipUnsendable(set, it);
    if (it == set.end())
        return -1;
    MessageRecord& rec = it->second;
    const std::string address = toCs(it->first);
    taken_.push_back(&rec);
    client.mailFrom(toCs(account_.emailAddress));
    int code = client.rcptTo(address);
    if (code == -2 || code == 421) {
        lostAtRcpt(client, code, false, it->first);
        return 3;
    }
    if (code == -1)
        throw SMTPErrorPacket(kSmtpErrTransport, "Failed to send RCPT - no reply");
    if (code != 250 && code != 251) {
        rec.Resend(MessageRecord::GivenUp);
        SMTPErrorPacket e(kSmtpErrTransport, client.hostReply("Failed to send RCPT"));
        activityLog(activity(), "%s", e.text.c_str());
        (void)setSmtpStatus(e.code, e.text);
        std::string text = "Recipient: " + shown(address) + " Detail:" + e.text;
        AppReportErrorEvent(kEventChallengeSend, text.c_str());
        ++it;
        // The refusal ends this transaction only; the next recipient may follow.
        if (client.command("RSET\r\n") != 250)
            client.quit();
        return 0;
    }
    sendData(client);
    rec.Resend(MessageRecord::Sent);
    activityLog(activity(), " -->Sent Individual RFA to %s", shown(address).c_str());
    ++it;
    return hasSendable(set, it) ? 2 : 1;
}

int AlertMailer::sendCombined(SmtpClient& client, RFARecipientSet& set, int& cap,
                              RFARecipientSet::iterator& it) {
    const auto first = it;
    auto cur = it;
    int taken = 0;
    bool mailSent = false;
    while (taken < cap) {
        skipUnsendable(set, cur);
        if (cur == set.end())
            break;
        MessageRecord& rec = cur->second;
        const std::string address = toCs(cur->first);
        if (!mailSent) {
            client.mailFrom(toCs(account_.emailAddress));
            mailSent = true;
        }
        int code = client.rcptTo(address);
        activityLog(activity(), "Attempting to send Combined RFA to:RCPT TO: <%s>, %d",
                    address.c_str(), code);
        if (code == 250 || code == 251) {
            taken_.push_back(&rec);
            ++taken;
            ++cur;
            continue;
        }
        if (code == 452 || code == 552) {
            activityLog(activity(), "Combined RFA Failed on rcpt %d: %s, result: %d", taken + 1,
                        address.c_str(), code);
            cap = taken;
            if (taken > kStoreCutAbove && !setSmtpMaxRcpt(taken))
                logWrite("AlertMailer: the recipient cap %d could not be stored\n", taken);
            it = first;
            return 0;
        }
        if (code == -2 || code == 421) {
            lostAtRcpt(client, code, true, cur->first);
            it = cur;
            return 3;
        }
        if (code == -1) {
            it = cur;
            throw SMTPErrorPacket(kSmtpErrTransport, "Failed to send RCPT - no reply");
        }
        rec.Resend(MessageRecord::GivenUp);
        if (taken == 0) {
            char text[512];
            std::snprintf(text, sizeof text,
                          "Combined (single) RFA Failed: %s, will throw this one out, result: %d",
                          address.c_str(), code);
            activityLog(activity(), "%s", text);
            AppReportErrorEvent(kEventChallengeSend, text);
            it = std::next(cur);
            int stored = getSmtpMaxRcpt();
            if (stored >= 1)
                cap = std::min(cap, stored);
            return 0;
        }
        activityLog(activity(),
                    "Combined RFA Failed on rcpt %d: %s, will not try single,  result: %d",
                    taken + 1, address.c_str(), code);
        cap = taken;
        it = first;
        return 0;
    }
    // A cap learnt during this call stays for the call; a lower stored one counts too.
    int stored = getSmtpMaxRcpt();
    if (stored >= 1)
        cap = std::min(cap, stored);
    it = cur;
    if (taken == 0)
        return -1;
    sendData(client);
    for (MessageRecord* rec : taken_)
        rec->Resend(MessageRecord::Sent);
    if (hasSendable(set, it)) {
        activityLog(activity(), " -->Sent Combined RFA with loop %d Recipients", taken);
        return 2;
    }
    activityLog(activity(), " -->Sent Combined RFA with final %d Recipients", taken);
    return 1;
}

void AlertMailer::sendData(SmtpClient& client) {
    client.beginData();
    if (!subject_.empty())
        client.dataPiece("Subject: " + oneHeaderLine(subject_) + "\r\n", "Failed to send subject line\n");
    if (!headers_.empty())
        client.dataPiece(view(headers_), "Failed to send header\n");
    client.dataPiece("\r\n", "Failed to send blank line after header\n");
    if (!body_.empty())
        client.dataPiece(view(body_), "Failed to send body\n");
    client.endData();
}

} // namespace engine
