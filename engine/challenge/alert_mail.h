// alert_mail - the mails the engine sends on its own behalf (challenge,
// retry, failure notice, welcome notice, delivery-failure reply) and the
// checks of the mails that come back (passcode reply, MIME authentication
// reply, street-address receipt, delivery report about a challenge, bounce
// from a postmaster or mailer daemon).
//
// Composing gives a plain AlertMail; the filtering run queues its recipients
// with the mailer and hands subject, header text and body over for sending.
// The mailer writes, in this order:
//
//   "Subject: " subject CR LF
//   headers CR LF          (the extra header text; no line end of its own)
//   body                   (a MIME body first continues the header block)
//   CR LF "." CR LF
//
// Text from the incoming mail (sender, subject, unique id) is cleaned of
// control characters and cut to a bound before it is used anywhere (the
// subject's RFC 2047 encoded words are decoded first); in HTML
// parts it is escaped; in header values non-ASCII words are RFC 2047 encoded
// words; an address is used as a recipient only when it is valid.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "ruvutils/records.h"

namespace engine {

// Message types: the index of the mailer's recipient sets (4 is never used).
enum AlertType : int {
    kAlertChallenge = 1, // single or combined
    kAlertRetry = 2,
    kAlertFailure = 3,
    kAlertDsnr = 5,
    kAlertWelcome = 6,
};

// Marker header names.
inline constexpr std::string_view kRfaMarker = "X-Veltrane-MailvaneRFA";
inline constexpr std::string_view kDsnrMarker = "X-Veltrane-DSNR";
inline constexpr std::string_view kMimeAuthMarker = "X-RUV-Authentication";
inline constexpr std::string_view kDsnrSubject = "Mailvane Alert DSN Reply";
// The boundary of the outer (multipart/related) part of the built-in bodies.
inline constexpr std::string_view kRelatedBoundary = "----=_NextPart_000_000A_01C304D4.BC543940";
inline constexpr std::string_view kAlternativeBoundary =
    "----=_NextPart_000_000B_01C304D4.BC543940";

// The tokens of the templates, in the order they are replaced.
inline constexpr std::string_view kTokenRfaCount = "%%RFACOUNT%%";
inline constexpr std::string_view kTokenUserName = "%%USERNAME%%";
inline constexpr std::string_view kTokenUserEmail = "%%USEREMAIL%%";
inline constexpr std::string_view kTokenDateTime = "%%DATETIME%%";
inline constexpr std::string_view kTokenSenderEmail = "%%SENDEREMAIL%%";
inline constexpr std::string_view kTokenSenderDate = "%%SENDERDATE%%";
inline constexpr std::string_view kTokenSubject = "%%SUBJECT%%";
inline constexpr std::string_view kTokenSenderName = "%%SENDERNAME%%";
inline constexpr std::string_view kTokenSentrelToken = "%%SENTRELTOKEN%%";
inline constexpr std::string_view kTokenDsnrToken = "%%DSNRTOKEN%%";
inline constexpr std::string_view kTokenSenderSubject = "%%SENDERSUBJECT%%";
inline constexpr std::string_view kTokenQuarantinePeriod = "%%QUARANTINEPERIOD%%";
inline constexpr std::string_view kTokenPasscodeImage = "%%PASSCODE_IMAGE_DATA%%";
inline constexpr std::array<std::string_view, 13> kAlertTokens = {
    kTokenRfaCount,      kTokenUserName,   kTokenUserEmail,     kTokenDateTime,
    kTokenSenderEmail,   kTokenSenderDate, kTokenSubject,       kTokenSenderName,
    kTokenSentrelToken,  kTokenDsnrToken,  kTokenSenderSubject, kTokenQuarantinePeriod,
    kTokenPasscodeImage,
};

// Bounds on text taken into an alert.
inline constexpr size_t kMaxAlertSubjectText = 255; // the sender's subject, %%SUBJECT%%
inline constexpr size_t kMaxAlertNameText = 128;    // the account's display name
inline constexpr size_t kMaxAlertUidText = 70;      // the unique id in the marker header
// A template file larger than this is not read (the built-in body is used).
inline constexpr size_t kMaxAlertTemplateBytes = 1u << 20;

// A subject template and a body template.
struct AlertTemplate {
    std::string subject;
    std::string body;
};

// The built-in pairs (CR LF line ends) and the body of the delivery-failure
// reply (its subject is kDsnrSubject).
const AlertTemplate& singleChallengeTemplate();
const AlertTemplate& combinedChallengeTemplate();
const AlertTemplate& retryTemplate();
const AlertTemplate& failureTemplate();
const AlertTemplate& welcomeTemplate();
const std::string& dsnrBodyTemplate();

// One composed mail. The extra header text of types 1, 2, 3 and 6 is
//   "X-Veltrane-MailvaneRFA:" unique id CR LF "From: " own address CR LF
//   "To: " (own address when combined, else the sender) CR LF
//   "Date: " ... CR LF "Message-ID: " ... CR LF "Auto-Submitted: auto-replied"
// and that of the DSNR "From: ", "To: " (the postmaster) and the last three;
// the DSNR's body then begins with the empty line that ends the header.
struct AlertMail {
    int type = 0;
    std::string subject; // the Subject value, one line (RFC 2047 words where needed)
    std::string headers; // extra header text without a line end after its last line
    std::string body;
    std::string recipient; // the one recipient of a single mail; "" for a combined mail
};

// Replaces every occurrence of token in text, without regard to case; the
// search goes on after each inserted value, so a value that holds the token is
// not searched again.
void replaceToken(ruvutils::cistring& text, std::string_view token, std::string_view value);

// The present local time as "%m/%d/%Y   %I:%M %p" (three blanks).
std::string alertDateText(time_t when);

// Composes an alert of type 1, 2, 3 or 6 for record (the sender's message, or
// the record that stands for a combined mail). Every mail carries exactly one
// Subject, From, To, Date, Message-ID and "Auto-Submitted: auto-replied": a
// template file's own header lines of these names (and of the marker) are
// left out (logged). The subject template gets
// %%RFACOUNT%%, %%USERNAME%% and %%USEREMAIL%%; the body every token. For a
// challenge, the template file that the settings name (loadAlertTemplateFile)
// replaces the built-in body; the passcode picture (base64 of the GIF, ""
// when there is none) goes into the template file's %%PASSCODE_IMAGE_DATA%%
// or, with the built-in challenge and with the retry, into a picture part
// appended to the body. A picture text that is not a usable GIF is left out
// (and reported). The To header is the own address for a combined mail, else
// the record's sender. nullopt (logged) when the own address, or the sender of
// a single mail, is not a valid address, or the type is none of these.
[[nodiscard]] std::optional<AlertMail>
composeAlertMessage(ruvadb::CSentrelAdb& adb, const ruvutils::EmailAccount& account,
                    const ruvutils::MessageRecord& record, std::string_view passcodeImageText,
                    const AlertTemplate& pair, bool combined, int type, int count,
                    time_t now = ::time(nullptr));

// --- Mail that must not be answered ----------------------------------------------------

// Why a message is itself automatic, so that no alert may answer it (RFC 3834
// section 2): two installations, an auto-responder or a list would otherwise
// answer each other's mails for ever. In this order:
//   "own alert marker"  an X-Veltrane-MailvaneRFA or X-Veltrane-DSNR header;
//   "Auto-Submitted"    an Auto-Submitted header whose keyword (comments and
//                       parameters left out) is not "no", an empty one included;
//   "Precedence"        Precedence bulk, junk or list;
//   "List-Id"           a List-Id header (mail of a mailing list);
//   "null sender"       Return-Path "<>" (or empty), no sender address, or the
//                       local part MAILER-DAEMON.
// nullptr when none applies. Names and keywords are compared without regard
// to case. The answer only keeps an alert from being sent; it never approves
// a message (a sender who marks his mail automatic gets no challenge, and his
// mail stays held).
const char* automaticMailReason(const ruvutils::HeaderMap& headers,
                                const ruvutils::MessageRecord& record);
inline bool isAutomaticMail(const ruvutils::HeaderMap& headers,
                            const ruvutils::MessageRecord& record) {
    return automaticMailReason(headers, record) != nullptr;
}

// The user-log line of a failed alert send ("Failed to send RFA -- ...").
void logAlertSendFailure(const ruvutils::EmailAccount& account,
                         const ruvutils::MessageRecord& record);

// Enters each valid address found in text into the recipient set with a copy
// of record, unless the set already holds it or the record's resend state is
// not 0. 1 when the text held at least one valid address, else 0.
int addRfaRecipients(std::string_view text, ruvutils::RFARecipientSet& set,
                     const ruvutils::MessageRecord& record);

// --- The template file ------------------------------------------------------------------

// True for a template name that stays inside the "MVA" folder: not empty, at
// most 255 bytes, no "/", "\" or "..", no control character.
bool isSafeTemplateName(std::string_view name);

// The template file the settings name (program folder + "/MVA/" + name),
// read whole. nullopt when no name is set, or (reported as an event) when the
// name is refused or the file cannot be opened, is not a regular file, is
// larger than kMaxAlertTemplateBytes or cannot be read.
std::optional<std::string> loadAlertTemplateFile(ruvadb::CSentrelAdb& adb);

// --- Reply checks -----------------------------------------------------------------------
// message is the text the run keeps of a message (its first 4,096 bytes).

// How a reply stands against the passcode.
enum class PasscodeMatch {
    Found,          // the passcode stands as a word in the reply's text
    NotFound,       // it does not
    TooManyGuesses, // it does, among more candidate words than a reply may hold
    NoPasscode,     // the passcode is missing or shorter than 3 characters
};

// Words of the passcode's length that a reply may hold besides the words of
// the challenge it quotes; a reply with more is taken for a list of guesses.
inline constexpr size_t kMaxReplyGuesses = 32;

// Looks for the passcode as a whole word (compared without regard to case) in
// the reply's readable text (replyText): a word is a run of characters between
// white space, taken as it stands or with enclosing punctuation ( ) [ ] { } <
// > " ' ` * _ and trailing . , ; : ! ? removed. Words of the built-in
// challenges and of knownText (the template file's text) are not counted as
// guesses.
PasscodeMatch matchPasscode(std::string_view message, std::string_view passcode,
                            std::string_view knownText = {});

// The passcode reply: disposition 3 and the sender added to the address
// database as an approved address when the passcode (GetPassword) stands in
// the reply (matchPasscode Found), else disposition 1. True when approved.
bool checkRfaReply(ruvadb::CSentrelAdb& adb, ruvutils::MessageRecord& record,
                   std::string_view message);

// The MIME authentication reply (the run calls it when the text holds
// "X-RUV-Authentication"): the "SourceAddress:" field must name the record's
// sender and the "ReceiptPasscode:" field must hold the receipt passcode
// (GetADBReceiptPassword, at least 3 characters) as its whole value. 1
// approved (disposition 3, sender added), 0 otherwise.
int checkMimeAuthentication(ruvadb::CSentrelAdb& adb, ruvutils::MessageRecord& record,
                            std::string_view message);

// The outcome of processDsn.
struct DsnOutcome {
    int result = 0;                // 1: a failed-delivery report about a challenged sender
    std::string failedAddress;     // the challenged address that could not be reached
    std::optional<AlertMail> dsnr; // the reply to its postmaster (type 5), when composable
};

// Recognises a delivery-status report saying that a challenge could not be
// delivered, and composes the delivery-failure reply to the postmaster of the
// failed address's domain. The run queues dsnr->recipient in the type-5 set
// and sends it when DSN reporting is on (logDsnrSendFailure on failure).
[[nodiscard]] DsnOutcome processDsn(const ruvutils::EmailAccount& account,
                                    const ruvutils::RFAMap& challenges,
                                    const ruvutils::MessageRecord& record,
                                    std::string_view message);

// The user-log line of a failed DSNR send.
void logDsnrSendFailure(std::string_view postmaster, const ruvutils::MessageRecord& record);

// True for the address of a postmaster or mailer daemon: its local part is
// exactly "postmaster" or "mailer-daemon" (without regard to case).
bool isPostmasterAddress(std::string_view address);

// A delivery report about an approved address. 1 (the record's disposition
// becomes 3) only when all of these hold:
// - the sender is a postmaster or mailer daemon (isPostmasterAddress);
// - the record's headers (the first Return-Path is the one the last server
//   stamped) hold no Return-Path, or a null one ("<>");
// - message (the run's text of it: the server's "+OK" line, then the message)
//   is a multipart/report with report-type=delivery-status whose status part
//   (deliveryStatusText) names, as Final-Recipient or Original-Recipient of
//   type rfc822, an approved address of preRunIds other than the account's
//   own address (which anybody can name).
// 0 otherwise: the message is decided like any other.
int checkPostmasterDsn(const ruvutils::AddressSet& preRunIds, const ruvutils::EmailAccount& account,
                       ruvutils::MessageRecord& record, std::string_view message);
// The same with the approved-address question asked of approved (given an effective ID of
// class 0), for a caller that looks IDs up as they come.
int checkPostmasterDsn(const std::function<bool(const ruvutils::cistring& id)>& approved,
                       const ruvutils::EmailAccount& account, ruvutils::MessageRecord& record,
                       std::string_view message);

// The user's street address for receipts (HKLM product key, "Address1"),
// without its last word: 1 with the text, 0 when there is none.
int getStreetAddress(std::string& address);

// 1 when needle stands (without regard to case) in one of the first lines of
// message (all lines when lines is 0); 0 otherwise and for an empty needle.
int findTextInMessage(std::string_view needle, std::string_view message, int lines);

} // namespace engine
