// sync_mail - the mail a sync point travels in between the user's computers.
#include "sync/sync_mail.h"

#include <cstdio>
#include <random>

#include "net/smtp_client.h"
#include "platform/log.h"
#include "ruvutils/log.h"
#include "ruvutils/text.h"
#include "sync/base64_codec.h"
#include "sync/sync_smtp.h"

using namespace ruvutils;

namespace ruvsync {
namespace {

constexpr size_t kMaxName = 255;

// The notice for whoever opens the mail (7-bit, lines well under 78 characters).
constexpr const char* kNotice =
    "This message was generated automatically to keep the Veltrane Mailvane data\r\n"
    "of your computers alike (host synchronization).\r\n"
    "DO NOT REPLY TO THIS EMAIL,\r\n"
    "\r\n"
    "Veltrane Mailvane keeps unsolicited mail out of your inbox by authenticating\r\n"
    "senders: mail from the senders you approved reaches you, and other senders\r\n"
    "are asked to answer a short challenge before their mail is delivered.\r\n"
    "\r\n"
    "More about it is in the Veltrane Mailvane documentation on this computer.\r\n"
    "\r\n"
    "This account is protected by Veltrane Mailvane.\r\n"
    "\r\n"
    "\r\n";

bool headerSafe(std::string_view text) {
    if (text.empty() || text.size() > 998)
        return false;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f)
            return false;
    }
    return true;
}

std::string rfc5322Date(std::time_t when) {
    std::tm local{};
    if (!::localtime_r(&when, &local))
        return std::string();
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld",
                  kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign,
                  offset / 60, offset % 60);
    return text;
}

std::string messageId(std::string_view address, std::time_t when) {
    std::random_device random;
    char text[64];
    std::snprintf(text, sizeof text, "%08x%08x.%lld", random(), random(),
                  static_cast<long long>(when));
    size_t at = address.rfind('@');
    std::string domain =
        at == std::string_view::npos ? "localhost" : std::string(address.substr(at + 1));
    return "<" + std::string(text) + "@" + domain + ">";
}

} // namespace

bool isSyncMailName(std::string_view name) {
    if (name.empty() || name.size() > kMaxName || name == "." || name == "..")
        return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u >= 0x7f || c == '"' || c == '\\' || c == '/')
            return false;
    }
    return true;
}

bool composeSyncMail(std::string_view name, std::string_view address, std::string_view base64Text,
                     std::time_t when, SyncMail& out) {
    if (!isSyncMailName(name) || !headerSafe(address) || !engine::isSafeEnvelopeAddress(address))
        return false;
    const std::string n(name);
    const std::string a(address);
    const std::string date = rfc5322Date(when);
    if (date.empty())
        return false;
    const std::string mixed = kSyncMixedBoundary;
    const std::string alternative = kSyncAlternativeBoundary;

    char subject[512];
    std::snprintf(subject, sizeof subject, "%s (%s)", kSyncMailSubject, n.c_str());
    out.subject = subject;

    out.header = std::string(kSyncMailHeader) + ":" + n + "\r\n";
    out.header += "To: " + a + "\r\n";
    out.header += "From: " + a + "\r\n";
    out.header += "Date: " + date + "\r\n";
    out.header += "Message-ID: " + messageId(address, when) + "\r\n";
    out.header += "Auto-Submitted: auto-generated\r\n";
    out.header += "MIME-Version: 1.0\r\n";
    out.header += "Content-Type: multipart/mixed;\r\n";
    out.header += "   boundary=\"" + mixed + "\"\r\n";
    out.header += "Importance: Normal\r\n";
    out.header += "Status: RO\r\n";
    out.header += "\r\n";
    out.header += "This is a multi-part message in MIME format.\r\n";
    out.header += "\r\n";

    std::string& b = out.body;
    b.clear();
    b.reserve(base64Text.size() + 2048);
    b += "--" + mixed + "\r\n";
    b += "Content-Type: multipart/alternative;\r\n";
    b += "   boundary=\"" + alternative + "\"\r\n\r\n";
    b += "--" + alternative + "\r\n";
    b += "Content-Type: text/plain;\r\n";
    b += "   charset=\"iso-8859-1\"\r\n";
    b += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    b += kNotice;
    b += "\r\n--" + alternative + "--\r\n\r\n";
    b += "\r\n\r\n--" + mixed + "\r\n";
    b += "Content-Type: application/octet-stream;\r\n";
    b += "  name=\"" + n + "\"\r\n";
    b += "Content-Transfer-Encoding: base64\r\n";
    b += "Content-Disposition: attachment;\r\n";
    b += "  filename=\"" + n + "\"\r\n\r\n";
    b.append(base64Text);
    b += "\r\n\r\n--" + mixed + "--\r\n";
    return true;
}

int sendSyncMail(std::string_view fileBytes, std::string_view name, const EmailAccount& account) {
    Base64Codec codec;
    if (!codec.encode(fileBytes.data(), fileBytes.size())) {
        logWrite("sendSyncMail: the sync point %s could not be encoded\n",
                 platform::printable(name, 300).c_str());
        return 0;
    }
    SyncMail mail;
    if (!composeSyncMail(name, view(account.emailAddress),
                         std::string_view(codec.encodedData(), codec.encodedSize()),
                         std::time(nullptr), mail)) {
        writeUserLog("SMTP Send failed!\nRECIPIENT: %s\nERROR DETAIL: %s\n",
                     platform::printable(view(account.emailAddress), 300).c_str(),
                     "The sync point's name or the account's address cannot stand in a mail");
        return 0;
    }
    CNyrSyncSMTPMessage message(account);
    message.setSubject(toCi(mail.subject));
    message.setHeader(toCi(mail.header));
    message.setBody(toCi(mail.body));
    return message.smtpSendMessage(0, view(account.emailAddress));
}

} // namespace ruvsync
