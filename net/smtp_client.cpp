// smtp_client - the SMTP dialogue over the engine's own connections.
#include "net/smtp_client.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/ui.h"
#include "ruvutils/log.h"
#include "ruvutils/net.h"
#include "ruvutils/text.h"

using namespace ruvutils;

namespace engine {
namespace {

using platform::shown;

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

int sendCommand(ReplyLink& link, std::string_view command, char* reply, size_t size, SmtpLine kind,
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
    int code = readSmtpReply(link, reply, size, tries, whole);
    if (code < 0)
        logWrite("smtpSendCommand: no reply to %s\n",
                 kind == SmtpLine::Plain ? shown(command, 128).c_str() : "a credential line");
    return code;
}

} // namespace

// ---------------------------------------------------------------------------
// Replies and commands

int smtpReadReply(SocketHandle s, char* reply, size_t size, int tries) {
    ReplyLink link(s);
    return readSmtpReply(link, reply, size, tries, nullptr);
}

int smtpReadReply(EngineConnection& conn, char* reply, size_t size, int tries, std::string* whole) {
    ReplyLink link(conn);
    return readSmtpReply(link, reply, size, tries, whole);
}

int smtpSendCommand(SocketHandle s, std::string_view command, char* reply, size_t size,
                    SmtpLine kind, int tries) {
    ReplyLink link(s);
    return sendCommand(link, command, reply, size, kind, tries, nullptr);
}

int smtpSendCommand(EngineConnection& conn, std::string_view command, char* reply, size_t size,
                    SmtpLine kind, int tries, std::string* whole) {
    ReplyLink link(conn);
    return sendCommand(link, command, reply, size, kind, tries, whole);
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
// Addresses, data and secrets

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

void registerSmtpSecrets(const EmailAccount& account) {
    if (!account.smtpPassword.empty()) {
        platform::addSecret(account.smtpPassword);
        platform::addSecret(base64Encode(account.smtpPassword));
    }
    if (!account.smtpAccount.empty())
        platform::addSecret(base64Encode(view(account.smtpAccount)));
}

// ---------------------------------------------------------------------------
// Corrected credentials

bool takeCorrectedSmtpAccount(EmailAccount& account, uint32_t serverIp,
                              const std::string& userBefore, std::string& failure) {
    static constexpr const char* kNoticeTitle = "Email SMTP Configuration Notice";
    registerSmtpSecrets(account);
    EmailAccountSet list;
    (void)loadAccountSet(list);
    EmailAccount* stored = account.pop3Account.empty()
                               ? list.findBySMTPIP(serverIp)
                               : list.findByNameAndSMTPIP(account.pop3Account, serverIp);
    if (!stored) {
        platform::ui().messageBox({"SMTP Account Cannot be Found", kNoticeTitle,
                                   platform::Buttons::Ok, platform::Icon::Warning, false});
        failure = "SMTP Account Cannot be Found";
        return false;
    }
    stored->smtpAccount = account.smtpAccount;
    if (account.smtpAuthMode == "1" || account.smtpAuthMode == "3")
        stored->smtpPassword = account.smtpPassword;
    if (account.smtpAuthMode == "2") {
        account.smtpPassword = account.pop3Password;
        stored->smtpPassword = stored->pop3Password;
    }
    stored->smtpAuthMode = account.smtpAuthMode;
    stored->smtpAuthenticate = account.smtpAuthenticate;
    registerSmtpSecrets(account);
    // Corrections are kept even when the send fails afterwards.
    if (!saveAccountSet(list))
        logWrite("SmtpClient: the corrected SMTP settings could not be saved\n");
    if (toCs(account.smtpAccount) != userBefore) {
        platform::ui().messageBox(
            {"SMTP Account settings must also be changed in your email Application", kNoticeTitle,
             platform::Buttons::Ok, platform::Icon::Warning, false});
        if (account.smtpAccount.empty()) {
            failure = "The SMTP user name is empty";
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The client

SmtpClient::SmtpClient(EngineConnection& conn, EmailAccount& account, SmtpClientHost& host,
                       int tries)
    : conn_(conn), account_(account), host_(host), tries_(tries > 0 ? tries : 1) {}

uint16_t SmtpClient::accountPort(const EmailAccount& account) {
    const cistring& text = account.smtpPort;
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

int SmtpClient::command(std::string_view line, SmtpLine kind, std::string* whole) {
    int code = smtpSendCommand(conn_, line, reply_, sizeof reply_, kind, tries_, whole);
    host_.replyRead(reply_);
    return code;
}

std::string SmtpClient::hostReply(const char* text) const {
    return std::string(text) + " - host reply " +
           shown(std::string_view(reply_, strnlen(reply_, 3)), 3);
}

void SmtpClient::login(uint16_t port, SmtpLoginEnd& end) {
    std::vector<uint32_t> ips = lookupHostIP(account_.smtpServer);
    if (ips.empty()) {
        if (!host_.serverUnreachable(SmtpTrouble::NotFound, account_)) {
            end.unreachable = true;
            end.endAttempts = true;
        }
        registerSmtpSecrets(account_);
        throw SMTPErrorPacket(kSmtpErrLookup, "Failed to lookup host address");
    }
    const uint32_t ip = ips[0];
    if (conn_.open(ip, port) != 0) {
        end.unreachable = true;
        end.endAttempts = true;
        throw SMTPErrorPacket(kSmtpErrTransport, "Failed to open socket");
    }
    int code = smtpReadReply(conn_, reply_, sizeof reply_, tries_);
    host_.replyRead(reply_);
    if (code < 0) {
        if (!host_.serverUnreachable(SmtpTrouble::NotResponding, account_)) {
            end.unreachable = true;
            end.endAttempts = true;
        }
        registerSmtpSecrets(account_);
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
        code = command("EHLO " + name + "\r\n", SmtpLine::Plain, &offer);
    if (code == 250 && ehloOffers(offer, "STARTTLS")) {
        // RFC 3207: the credentials and the mail go only through the
        // encrypted channel; the server is greeted again inside it.
        startTls(end);
        code = command("EHLO " + name + "\r\n");
    } else if (tlsRequired) {
        end.endAttempts = true;
        throw SMTPErrorPacket(kSmtpErrTransport,
                              code == 250
                                  ? std::string("The SMTP server does not offer STARTTLS, which "
                                                "the account requires")
                                  : hostReply("The SMTP server refused EHLO, and the account "
                                              "requires STARTTLS"));
    }
    if (code != 250)
        code = command("HELO " + name + "\r\n");
    if (code != 250) {
        end.endAttempts = true;
        throw SMTPErrorPacket(kSmtpErrRefused, hostReply("Failed to say HELO"));
    }
    if (!account_.smtpAccount.empty())
        authenticate(ip, end);
}

void SmtpClient::startTls(SmtpLoginEnd& end) {
    int code = command("STARTTLS\r\n");
    if (code != 220) {
        // Offered and then refused: nothing goes on in the clear.
        end.endAttempts = true;
        throw SMTPErrorPacket(kSmtpErrTransport, hostReply("STARTTLS refused"));
    }
    std::string why;
    if (conn_.startTls(view(account_.smtpServer), tries_, why) != 0) {
        end.endAttempts = true;
        std::string text = "TLS with the SMTP server failed: " + shown(why);
        host_.statusLine(text);
        throw SMTPErrorPacket(kSmtpErrTransport, text);
    }
    logWrite("SmtpClient: the connection to %s is encrypted (%s)\n",
             shown(account_.smtpServer).c_str(), conn_.tlsDescription().c_str());
}

void SmtpClient::authenticate(uint32_t ip, SmtpLoginEnd& end) {
    // The user may correct the credentials this often on one connection.
    constexpr int kMaxAuthCorrections = 10;
    for (int corrections = 0;; ++corrections) {
        registerSmtpSecrets(account_);
        int code = command("AUTH LOGIN\r\n");
        if (code != 334 && authRequired_) {
            end.endAttempts = true;
            std::string text = hostReply("The SMTP server refused to authenticate");
            host_.statusLine(text);
            throw SMTPErrorPacket(kSmtpErrAuth, text);
        }
        if (code != 334) {
            logWrite("SmtpClient: AUTH LOGIN not accepted (%s); sending without "
                     "authentication\n",
                     shown(std::string_view(reply_), 64).c_str());
            return;
        }
        // One line each, however long: a value broken over lines would be
        // read by the server as two answers.
        code = command(base64Encode(view(account_.smtpAccount)) + "\r\n", SmtpLine::Secret);
        if (code != 334) {
            end.endAttempts = true;
            std::string text = hostReply("AUTH LOGIN failed to send username");
            host_.statusLine(text);
            throw SMTPErrorPacket(kSmtpErrAuth, text);
        }
        code = command(base64Encode(account_.smtpPassword) + "\r\n", SmtpLine::Secret);
        if (code == 235)
            return;
        end.endAttempts = true;
        std::string failure = hostReply("Failed to authenticate with SMTP server");
        if (corrections >= kMaxAuthCorrections || !host_.credentialsRefused(account_, ip, failure))
            throw SMTPErrorPacket(kSmtpErrAuth, failure);
    }
}

void SmtpClient::mailFrom(std::string_view address) {
    std::string line = "MAIL FROM: <";
    line.append(address);
    line += ">\r\n";
    if (command(line) != 250)
        throw SMTPErrorPacket(kSmtpErrTransport, hostReply("Failed to say MAIL"));
}

int SmtpClient::rcptTo(std::string_view address) {
    std::string line = "RCPT TO: <";
    line.append(address);
    line += ">\r\n";
    return command(line);
}

void SmtpClient::beginData() {
    if (command("DATA\r\n") != 354)
        throw SMTPErrorPacket(kSmtpErrTransport, hostReply("Failed to say DATA"));
    data_ = SmtpDataStuffer();
}

void SmtpClient::sendPiece(const std::string& bytes, const char* failure) {
    if (bytes.empty())
        return;
    if (bytes.size() > std::numeric_limits<uint32_t>::max() ||
        conn_.send(bytes.data(), static_cast<uint32_t>(bytes.size()), tries_) != 0)
        throw SMTPErrorPacket(kSmtpErrTransport, failure);
}

void SmtpClient::dataPiece(std::string_view text, const char* failure) {
    sendPiece(data_.feed(text), failure);
}

void SmtpClient::endData() {
    if (command(data_.terminator()) != 250)
        throw SMTPErrorPacket(kSmtpErrTransport, hostReply("Final response from DATA"));
}

void SmtpClient::quit() {
    if (!conn_.isOpen())
        return;
    (void)command("QUIT\r\n");
    conn_.close();
}

} // namespace engine
