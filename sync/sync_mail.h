// sync_mail - the mail a sync point travels in between the user's computers: to the
// account's own address, the sync point as a Base64 attachment (base64_codec.h).
//
// What goes after DATA ("Subject: " and the subject, the header text, an empty line, the
// body; CR LF line ends):
//
//   Subject: Mailvane Synchronization - (<name>)
//   X-RUV-Syncronization:<name>                  (spelt so: the receivers look for it)
//   To: <address>
//   From: <address>
//   Date: <RFC 5322 date>
//   Message-ID: <<random>.<time>@<the address's domain>>
//   Auto-Submitted: auto-generated
//   MIME-Version: 1.0
//   Content-Type: multipart/mixed;
//      boundary="----=_NextPart_000_000A_01C304D4.BC543940"
//   Importance: Normal
//   Status: RO
//
//   This is a multi-part message in MIME format.
//
//   then a multipart/alternative part with the notice (text/plain, iso-8859-1, 7bit) and the
//   attachment: application/octet-stream, base64, Content-Disposition attachment with the
//   file name <name>.
//
// From, Date, Message-ID and Auto-Submitted are ours (RFC 5322 asks for From and Date, and
// servers refuse mail without them; RFC 3834 marks the mail as no one's to answer); the
// rest is what the other computers read. name is the sync point's file name, never a path.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "ruvutils/account.h"

namespace ruvsync {

// The fixed boundaries of the sync mail.
inline constexpr const char* kSyncMixedBoundary = "----=_NextPart_000_000A_01C304D4.BC543940";
inline constexpr const char* kSyncAlternativeBoundary = "----=_NextPart_000_000B_01C304D4.BC543940";
// The header the filtering run recognises a sync mail by.
inline constexpr const char* kSyncMailHeader = "X-RUV-Syncronization";
inline constexpr const char* kSyncMailSubject = "Mailvane Synchronization -";

struct SyncMail {
    std::string subject; // without "Subject: "
    std::string header;  // the header text, CR LF ended lines
    std::string body;
};

// True when name may stand in the mail: 1 to 255 printable ASCII characters, none of
// '"', '\', '/', and not "." or "..".
bool isSyncMailName(std::string_view name);

// The mail for the sync point named name of the account's address, with the sync point's
// Base64 text (Base64Codec's layout); when is the Date. False (nothing composed) when the
// name or the address cannot stand in a header.
bool composeSyncMail(std::string_view name, std::string_view address, std::string_view base64Text,
                     std::time_t when, SyncMail& out);

// Encodes fileBytes, composes the mail for name and sends it to the account's own address
// through the account's SMTP server (CNyrSyncSMTPMessage, port: the account's SMTP port).
// 1 when the server accepted it; 0 otherwise (the reason in the activity log).
int sendSyncMail(std::string_view fileBytes, std::string_view name,
                 const ruvutils::EmailAccount& account);

} // namespace ruvsync
