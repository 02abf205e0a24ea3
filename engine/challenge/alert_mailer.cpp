// alert_mailer - sends the engine's own mails through the account's SMTP server.
#include "engine/challenge/alert_mailer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "engine/outward.h"
#include "engine/session/status_window.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/log.h"
#include "ruvutils/net.h"
#include "ruvutils/text.h"

namespace engine {
namespace {

constexpr const char* kProductKey = "SOFTWARE\\Veltrane\\VeltraneMailvane";
constexpr const char* kMaxRcptValue = "SmtpMaxRcpt";
constexpr const char* kBoxTitle = "Veltrane Mailvane 2005";
constexpr const char* kNoticeTitle = "Email SMTP Configuration Notice";
constexpr int kStoreCutAbove = 10; // a learnt cap is kept for later runs only above this
constexpr int kCombinedConnections = 3;
// The user may correct the credentials this often on one connection.
constexpr int kMaxAuthCorrections = 10;
constexpr size_t kDumpBytes = 4096; // of a malformed reply, in the log

StatusWindow* activity() {
    return outward()->statusLines();
}

// Server or account text made safe for a log line, status or event.
std::string shown(std::string_view text, size_t maxBytes = 256) {
    return platform::printable(text, maxBytes);
}
std::string shown(const cistring& text, size_t maxBytes = 256) {
    return shown(view(text), maxBytes);
}

// One header line's text: CR, LF and NUL cannot end or break it.
std::string oneLine(const cistring& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r' || c == '\n')
            out += ' ';
        else if (c != '\0')
            out += c;
    }
    return out;
}

// The name of the greeting: the computer name when it is a plain host name.
std::string greetingName() {
    std::string name = platform::computerName();
    bool ok = !name.empty() && name.size() <= 255;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_'))
            ok = false;
    return ok ? name : "MyComputer";
}

uint16_t portFromText(const cistring& text) {
    unsigned long v = 0;
    if (text.empty() || text.size() > 5)
        return 25;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 25;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    return v >= 1 && v <= 65535 ? static_cast<uint16_t>(v) : 25;
}

// Scans an SMTP reply byte by byte.
class ReplyScan {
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

// ---------------------------------------------------------------------------
// Replies and commands

namespace {

// A bare socket, for the functions that take a handle.
struct PlainLink {
    SocketHandle s;
    int receive(char* buffer, uint32_t capacity, uint32_t& received, int tries) {
        return dsocketReceive(s, buffer, capacity, received, tries);
    }
    int send(const char* data, uint32_t length, int tries) {
        return dsocketSend(s, data, length, tries);
    }
};

template <class Link>
int readReply(Link& link, char* reply, size_t size, int tries, std::string* whole) {
    if (!reply || size == 0)
        return -1;
    reply[0] = '\0';
    if (whole)
        whole->clear();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(tries, 1));
    ReplyScan scan;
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

template <class Link>
int sendCommand(Link& link, std::string_view command, char* reply, size_t size, SmtpLine kind,
                int tries, std::string* whole) {
    if (reply && size > 0)
        reply[0] = '\0';
    if (command.size() > std::numeric_limits<uint32_t>::max())
        return -1;
    int sent = 0;
    {
        std::optional<QuietSocketDumps> quiet;
        if (kind == SmtpLine::Secret)
            quiet.emplace();
        sent = link.send(command.data(), static_cast<uint32_t>(command.size()), tries);
    }
    logWrite("smtpSendCommand: send command result: %d\n", sent);
    if (kind == SmtpLine::Plain)
        logHexData("SMTP command", command.data(), command.size());
    if (sent != 0)
        return -1;
    int code = readReply(link, reply, size, tries, whole);
    if (code < 0)
        logWrite("smtpSendCommand: no reply to %s\n",
                 kind == SmtpLine::Plain ? shown(command, 128).c_str() : "a credential line");
    return code;
}

} // namespace

int smtpReadReply(SocketHandle s, char* reply, size_t size, int tries) {
    PlainLink link{s};
    return readReply(link, reply, size, tries, nullptr);
}

int smtpReadReply(EngineConnection& conn, char* reply, size_t size, int tries, std::string* whole) {
    return readReply(conn, reply, size, tries, whole);
}

int smtpSendCommand(SocketHandle s, std::string_view command, char* reply, size_t size,
                    SmtpLine kind, int tries) {
    PlainLink link{s};
    return sendCommand(link, command, reply, size, kind, tries, nullptr);
}

int smtpSendCommand(EngineConnection& conn, std::string_view command, char* reply, size_t size,
                    SmtpLine kind, int tries, std::string* whole) {
    return sendCommand(conn, command, reply, size, kind, tries, whole);
}

bool ehloOffers(std::string_view reply, std::string_view keyword) {
    if (keyword.empty())
        return false;
    size_t pos = 0;
    bool first = true;
    while (pos < reply.size()) {
        size_t end = reply.find('\n', pos);
        if (end == std::string_view::npos)
            end = reply.size();
        std::string_view line = reply.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The first line names the server; the keywords follow, one a line.
        if (first) {
            first = false;
            continue;
        }
        if (line.size() < 4 || line.substr(0, 3) != "250" || (line[3] != '-' && line[3] != ' '))
            continue;
        std::string_view rest = line.substr(4);
        size_t blank = rest.find_first_of(" \t");
        std::string_view word = rest.substr(0, blank);
        if (word.size() != keyword.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < word.size() && same; ++i)
            same = std::toupper(static_cast<unsigned char>(word[i])) ==
                   std::toupper(static_cast<unsigned char>(keyword[i]));
        if (same)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The recipient cap

int getSmtpMaxRcpt() {
    platform::RegKey key;
    if (key.create(platform::Hive::CurrentUser, kProductKey) != platform::kRegSuccess)
        return 0;
    uint32_t v = 0;
    if (key.getDword(kMaxRcptValue, v) != platform::kRegSuccess) {
        if (key.setDword(kMaxRcptValue, kDefaultSmtpMaxRcpt) != platform::kRegSuccess ||
            key.getDword(kMaxRcptValue, v) != platform::kRegSuccess)
            return 0;
    }
    return v > static_cast<uint32_t>(kMaxSmtpMaxRcpt) ? kMaxSmtpMaxRcpt : static_cast<int>(v);
}

int setSmtpMaxRcpt(int n) {
    if (n < 1)
        return 0;
    platform::RegKey key;
    if (key.create(platform::Hive::CurrentUser, kProductKey) != platform::kRegSuccess)
        return 0;
    return key.setDword(kMaxRcptValue, static_cast<uint32_t>(n)) == platform::kRegSuccess ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Addresses and data

bool isSafeEnvelopeAddress(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u == 0x7f || c == '<' || c == '>')
            return false;
    }
    return isValidEmail(text);
}

std::string SmtpDataStuffer::feed(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 4);
    for (char c : text) {
        if (pendingCr_) {
            pendingCr_ = false;
            out += "\r\n";
            lineStart_ = true;
            if (c == '\n')
                continue;
        }
        if (c == '\r') {
            pendingCr_ = true;
            continue;
        }
        if (c == '\n') {
            out += "\r\n";
            lineStart_ = true;
            continue;
        }
        if (lineStart_ && c == '.')
            out += '.';
        out += c;
        lineStart_ = false;
    }
    return out;
}

std::string SmtpDataStuffer::terminator() const {
    if (pendingCr_ || !lineStart_)
        return "\r\n.\r\n";
    return ".\r\n";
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

void AlertMailer::registerSecrets() const {
    // Short secrets are not masked by the log (they would mask ordinary text);
    // their base64 lines are long enough, and neither is ever dumped.
    if (!account_.smtpPassword.empty()) {
        platform::addSecret(account_.smtpPassword);
        platform::addSecret(base64Encode(account_.smtpPassword));
    }
    if (!account_.smtpAccount.empty())
        platform::addSecret(base64Encode(view(account_.smtpAccount)));
}

int AlertMailer::command(EngineConnection& conn, std::string_view line, SmtpLine kind,
                         std::string* whole) {
    int code = smtpSendCommand(conn, line, reply_, sizeof reply_, kind, tries_, whole);
    setLastReply(reply_);
    return code;
}

std::string AlertMailer::hostReply(const char* text) const {
    return std::string(text) + " - host reply " +
           shown(std::string_view(reply_, strnlen(reply_, 3)), 3);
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

void AlertMailer::lostAtRcpt(EngineConnection& conn, int code, bool combined,
                             const cistring& recipient) {
    activityLog(activity(), "ERROR: Lost Connection!");
    // 421: the server is closing the channel; the recipient was not refused.
    SMTPErrorPacket e(kSmtpErrTransport, code == 421
                                             ? hostReply("Server closing the connection at RCPT")
                                             : std::string("Connection lost at RCPT"));
    reportError(e, conn, combined, recipient);
}

void AlertMailer::quit(EngineConnection& conn) {
    if (!conn.isOpen())
        return;
    (void)command(conn, "QUIT\r\n");
    conn.close();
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
        port = portFromText(account_.smtpPort);
    registerSecrets();

    bool accepted = false;
    auto it = set->begin();
    const int connections = combined ? kCombinedConnections : 1;
    for (int attempt = 0; attempt < connections; ++attempt) {
        activityLog(activity(), "********* Logging into server *********");
        setStatusOk();
        EngineConnection conn;
        bool endAttempts = false;
        try {
            login(conn, port, endAttempts);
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
                endAttempts = true;
            quit(conn);
        } catch (const SMTPErrorPacket& e) {
            reportError(e, conn, combined, it == set->end() ? cistring() : cistring(it->first));
        }
        if (!combined || endAttempts || !hasSendable(*set, it))
            break;
    }
    return accepted ? 1 : 0;
}

void AlertMailer::login(EngineConnection& conn, uint16_t port, bool& endAttempts) {
    const std::string server = shown(account_.smtpServer);
    const std::string accountLines =
        "\n\n Account: " + shown(account_.accountName) + "\n SMTP Server: " + server;
    std::vector<uint32_t> ips = lookupHostIP(account_.smtpServer);
    if (ips.empty()) {
        platform::ui().messageBox(
            {"Your outbound email server (SMTP Server) could not be    "
             "\nfound for the following account:" +
                 accountLines +
                 "\n\n Please correct the smtp account information "
                 "\nin the following configuration screen."
                 "\n\nNote: Some ISP's require that you use their SMTP server.",
             kBoxTitle, platform::Buttons::Ok, platform::Icon::Error, false});
        if (outward()->showEmailConfigDialog(account_) != 1) {
            stopped_ = true;
            endAttempts = true;
        }
        registerSecrets();
        throw SMTPErrorPacket(kSmtpErrLookup, "Failed to lookup host address");
    }
    const uint32_t ip = ips[0];
    if (conn.open(ip, port) != 0) {
        stopped_ = true;
        endAttempts = true;
        throw SMTPErrorPacket(kSmtpErrTransport, "Failed to open socket");
    }
    int code = smtpReadReply(conn, reply_, sizeof reply_, tries_);
    setLastReply(reply_);
    if (code < 0) {
        platform::ui().messageBox(
            {"Your outbound email server (SMTP Server) is not responding    "
             "\nfor the following account:" +
                 accountLines +
                 "\n\nYour server could be down or the account settings "
                 "\nare incorrect. Please verify the smtp account information "
                 "\nin the following configuration screen."
                 "\n\nNote: Some ISP's require that you use their SMTP server.",
             kBoxTitle, platform::Buttons::Ok, platform::Icon::Error, false});
        if (outward()->showEmailConfigDialog(account_) != 1) {
            stopped_ = true;
            endAttempts = true;
        }
        registerSecrets();
        throw SMTPErrorPacket(kSmtpErrTransport,
                              hostReply("Failed to receive initial server message"));
    }
    if (reply_[0] != '2')
        throw SMTPErrorPacket(kSmtpErrRefused, shown(stringTrim(std::string(reply_))));

    const std::string name = greetingName();
    const bool tlsRequired = account_.smtpSsl == "1";
    code = -1;
    std::string offer;
    if (!account_.smtpAccount.empty() || tlsRequired)
        code = command(conn, "EHLO " + name + "\r\n", SmtpLine::Plain, &offer);
    if (code == 250 && ehloOffers(offer, "STARTTLS")) {
        // RFC 3207: the credentials and the mail go only through the
        // encrypted channel; the server is greeted again inside it.
        startTls(conn, endAttempts);
        code = command(conn, "EHLO " + name + "\r\n");
    } else if (tlsRequired) {
        endAttempts = true;
        throw SMTPErrorPacket(kSmtpErrTransport,
                              code == 250
                                  ? std::string("The SMTP server does not offer STARTTLS, which "
                                                "the account requires")
                                  : hostReply("The SMTP server refused EHLO, and the account "
                                              "requires STARTTLS"));
    }
    if (code != 250)
        code = command(conn, "HELO " + name + "\r\n");
    if (code != 250) {
        endAttempts = true;
        throw SMTPErrorPacket(kSmtpErrRefused, hostReply("Failed to say HELO"));
    }
    if (!account_.smtpAccount.empty())
        authenticate(conn, ip, endAttempts);
}

void AlertMailer::startTls(EngineConnection& conn, bool& endAttempts) {
    int code = command(conn, "STARTTLS\r\n");
    if (code != 220) {
        // Offered and then refused: nothing goes on in the clear.
        endAttempts = true;
        throw SMTPErrorPacket(kSmtpErrTransport, hostReply("STARTTLS refused"));
    }
    std::string why;
    if (conn.startTls(view(account_.smtpServer), tries_, why) != 0) {
        endAttempts = true;
        std::string text = "TLS with the SMTP server failed: " + shown(why);
        activityLog(activity(), "%s", text.c_str());
        throw SMTPErrorPacket(kSmtpErrTransport, text);
    }
    logWrite("AlertMailer: the connection to %s is encrypted (%s)\n",
             shown(account_.smtpServer).c_str(), conn.tlsDescription().c_str());
}

void AlertMailer::authenticate(EngineConnection& conn, uint32_t ip, bool& endAttempts) {
    for (int corrections = 0;; ++corrections) {
        registerSecrets();
        int code = command(conn, "AUTH LOGIN\r\n");
        if (code != 334) {
            logWrite("AlertMailer: AUTH LOGIN not accepted (%s); sending without "
                     "authentication\n",
                     shown(std::string_view(reply_), 64).c_str());
            return;
        }
        // One line each, however long: a value broken over lines would be
        // read by the server as two answers.
        code = command(conn, base64Encode(view(account_.smtpAccount)) + "\r\n", SmtpLine::Secret);
        if (code != 334) {
            endAttempts = true;
            std::string text = hostReply("AUTH LOGIN failed to send username");
            activityLog(activity(), "%s", text.c_str());
            throw SMTPErrorPacket(kSmtpErrAuth, text);
        }
        code = command(conn, base64Encode(account_.smtpPassword) + "\r\n", SmtpLine::Secret);
        if (code == 235)
            return;
        endAttempts = true;
        const std::string failure = hostReply("Failed to authenticate with SMTP server");
        if (corrections >= kMaxAuthCorrections)
            throw SMTPErrorPacket(kSmtpErrAuth, failure);
        const std::string oldUser = toCs(account_.smtpAccount);
        if (outward()->showSMTPConfigDialog(account_) != 1)
            throw SMTPErrorPacket(kSmtpErrAuth, failure);
        registerSecrets();
        storeCorrectedAccount(ip);
        if (toCs(account_.smtpAccount) != oldUser) {
            platform::ui().messageBox(
                {"SMTP Account settings must also be changed in your email Application",
                 kNoticeTitle, platform::Buttons::Ok, platform::Icon::Warning, false});
            if (account_.smtpAccount.empty())
                throw SMTPErrorPacket(kSmtpErrAuth, failure);
        }
    }
}

void AlertMailer::storeCorrectedAccount(uint32_t ip) {
    EmailAccountSet list;
    (void)loadAccountSet(list);
    EmailAccount* stored = account_.pop3Account.empty()
                               ? list.findBySMTPIP(ip)
                               : list.findByNameAndSMTPIP(account_.pop3Account, ip);
    if (!stored) {
        platform::ui().messageBox({"SMTP Account Cannot be Found", kNoticeTitle,
                                   platform::Buttons::Ok, platform::Icon::Warning, false});
        throw SMTPErrorPacket(kSmtpErrAuth, "SMTP Account Cannot be Found");
    }
    stored->smtpAccount = account_.smtpAccount;
    if (account_.smtpAuthMode == "1" || account_.smtpAuthMode == "3")
        stored->smtpPassword = account_.smtpPassword;
    if (account_.smtpAuthMode == "2") {
        account_.smtpPassword = account_.pop3Password;
        stored->smtpPassword = stored->pop3Password;
    }
    stored->smtpAuthMode = account_.smtpAuthMode;
    stored->smtpAuthenticate = account_.smtpAuthenticate;
    registerSecrets();
    if (!saveAccountSet(list))
        logWrite("AlertMailer: the corrected SMTP settings could not be saved\n");
}

int AlertMailer::sendMessageToRecipients(EngineConnection& conn, bool combined, int& cap,
                                         RFARecipientSet::iterator& it, int type) {
    activityLog(activity(), "********* New Outbound Message *********");
    taken_.clear();
    RFARecipientSet* set = recipients(type);
    if (!set)
        return -1;
    try {
        if (!conn.isOpen())
            throw SMTPErrorPacket(kSmtpErrTransport, "Connection is not open");
        return combined ? sendCombined(conn, *set, cap, it) : sendSingle(conn, *set, it);
    } catch (const SMTPErrorPacket& e) {
        reportError(e, conn, combined, it == set->end() ? cistring() : cistring(it->first));
        return -1;
    }
}

void AlertMailer::mailFrom(EngineConnection& conn) {
    int code = command(conn, "MAIL FROM: <" + toCs(account_.emailAddress) + ">\r\n");
    if (code != 250)
        throw SMTPErrorPacket(kSmtpErrTransport, hostReply("Failed to say MAIL"));
}

int AlertMailer::sendSingle(EngineConnection& conn, RFARecipientSet& set,
                            RFARecipientSet::iterator& it) {
    skipUnsendable(set, it);
    if (it == set.end())
        return -1;
    MessageRecord& rec = it->second;
    const std::string address = toCs(it->first);
    taken_.push_back(&rec);
    mailFrom(conn);
    int code = command(conn, "RCPT TO: <" + address + ">\r\n");
    if (code == -2 || code == 421) {
        lostAtRcpt(conn, code, false, it->first);
        return 3;
    }
    if (code == -1)
        throw SMTPErrorPacket(kSmtpErrTransport, "Failed to send RCPT - no reply");
    if (code != 250 && code != 251) {
        rec.Resend(MessageRecord::GivenUp);
        SMTPErrorPacket e(kSmtpErrTransport, hostReply("Failed to send RCPT"));
        activityLog(activity(), "%s", e.text.c_str());
        (void)setSmtpStatus(e.code, e.text);
        std::string text = "Recipient: " + shown(address) + " Detail:" + e.text;
        AppReportErrorEvent(kEventChallengeSend, text.c_str());
        ++it;
        // The refusal ends this transaction only; the next recipient may follow.
        if (command(conn, "RSET\r\n") != 250)
            quit(conn);
        return 0;
    }
    sendData(conn);
    rec.Resend(MessageRecord::Sent);
    activityLog(activity(), " -->Sent Individual RFA to %s", shown(address).c_str());
    ++it;
    return hasSendable(set, it) ? 2 : 1;
}

int AlertMailer::sendCombined(EngineConnection& conn, RFARecipientSet& set, int& cap,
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
            mailFrom(conn);
            mailSent = true;
        }
        const std::string line = "RCPT TO: <" + address + ">";
        int code = command(conn, line + "\r\n");
        activityLog(activity(), "Attempting to send Combined RFA to:%s, %d", line.c_str(), code);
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
            lostAtRcpt(conn, code, true, cur->first);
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
    sendData(conn);
    for (MessageRecord* rec : taken_)
        rec->Resend(MessageRecord::Sent);
    if (hasSendable(set, it)) {
        activityLog(activity(), " -->Sent Combined RFA with loop %d Recipients", taken);
        return 2;
    }
    activityLog(activity(), " -->Sent Combined RFA with final %d Recipients", taken);
    return 1;
}

void AlertMailer::sendPiece(EngineConnection& conn, const std::string& bytes, const char* failure) {
    if (bytes.empty())
        return;
    if (bytes.size() > std::numeric_limits<uint32_t>::max() ||
        conn.send(bytes.data(), static_cast<uint32_t>(bytes.size()), tries_) != 0)
        throw SMTPErrorPacket(kSmtpErrTransport, failure);
}

void AlertMailer::sendData(EngineConnection& conn) {
    if (command(conn, "DATA\r\n") != 354)
        throw SMTPErrorPacket(kSmtpErrTransport, hostReply("Failed to say DATA"));
    SmtpDataStuffer data;
    if (!subject_.empty())
        sendPiece(conn, data.feed("Subject: " + oneLine(subject_) + "\r\n"),
                  "Failed to send subject line\n");
    if (!headers_.empty())
        sendPiece(conn, data.feed(view(headers_)), "Failed to send header\n");
    sendPiece(conn, data.feed("\r\n"), "Failed to send blank line after header\n");
    if (!body_.empty())
        sendPiece(conn, data.feed(view(body_)), "Failed to send body\n");
    int code = command(conn, data.terminator());
    if (code != 250)
        throw SMTPErrorPacket(kSmtpErrTransport, hostReply("Final response from DATA"));
}

} // namespace engine
