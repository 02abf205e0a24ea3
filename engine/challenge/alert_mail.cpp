// alert_mail - composing the engine's own mails and checking the replies.
#include "engine/challenge/alert_mail.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <set>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/outward.h"
#include "engine/run/sender_check.h"
#include "engine/session/status_window.h"
#include "mail/addresses.h"
#include "mail/headers.h"
#include "mail/mail_text.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"
#include "ruvutils/text.h"

using namespace ruvutils;
using namespace ruvadb;
using namespace ruvlogs;

namespace engine {

namespace {

// The part of a reply text that the checks look at; the run hands over 4 KB (the head
// of the cache file, 256 KB, for a postmaster's message).
constexpr size_t kMaxCheckedBytes = 1u << 20;
// Field groups of a delivery report's status part read at most (one per recipient).
constexpr size_t kMaxReportGroups = 1000;
// The sender's subject decoded (RFC 2047) at most, before it is cleaned and cut to
// kMaxAlertSubjectText.
constexpr size_t kMaxDecodedSubject = 4096;
// Longest address text taken from outside into an alert or a log line.
constexpr size_t kMaxAddressText = 320;
// The largest passcode picture accepted (the GIF of a 12-character passcode
// is far smaller).
constexpr size_t kMaxPictureBytes = 1u << 20;

StatusWindow* activity() {
    return outward()->statusLines();
}

// find without regard to ASCII case.
size_t findNoCase(std::string_view text, std::string_view needle, size_t from = 0) {
    if (needle.empty() || from > text.size() || needle.size() > text.size() - from)
        return std::string_view::npos;
    const size_t last = text.size() - needle.size();
    for (size_t i = from; i <= last; ++i) {
        if (lowerAscii(text[i]) != lowerAscii(needle[0]))
            continue;
        if (equalsNoCase(text.substr(i, needle.size()), needle))
            return i;
    }
    return std::string_view::npos;
}

// The rest of the line that begins at pos (up to CR or LF).
std::string_view lineFrom(std::string_view text, size_t pos) {
    const size_t end = text.find_first_of("\r\n", pos);
    return text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
}

// The address of a recipient field "type; address" (RFC 3464 section 2.3.2):
// what follows the first ';', without blanks and one pair of angle brackets;
// "" without a ';'. type is what stands before it, trimmed.
std::string_view fieldAddress(std::string_view value, std::string_view* type = nullptr) {
    const size_t semi = value.find(';');
    if (semi == std::string_view::npos)
        return std::string_view();
    if (type)
        *type = trimView(value.substr(0, semi));
    std::string_view address = trimView(value.substr(semi + 1));
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
        address = trimView(address.substr(1, address.size() - 2));
    return address;
}

// A unique id as it may stand in a header: printable ASCII only, bounded.
std::string headerToken(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() >= kMaxAlertUidText)
            break;
        if (c > 0x20 && c < 0x7F)
            out += c;
    }
    return out;
}

// --- Token replacement ------------------------------------------------------------------
//
// A body is cut into segments by where its text stands (mimeRegions); each
// token is then replaced in table order in every segment that may be
// searched. Values are kept as segments of their own and written for their
// place when the body is put together (escaped in HTML, RFC 2047 in headers,
// escaped in quoted-printable parts). The account's own values may be
// searched by later tokens, as the table's order has it; values that come
// from the incoming mail never are, so a sender cannot make tokens of them.

enum class Origin {
    Own,     // the account's and the system's own texts
    Outside, // from the incoming mail
    Picture, // the passcode picture's base64 lines (written as they are)
};

struct Segment {
    std::string text;
    TextContext context = TextContext::Plain;
    bool quotedPrintable = false;
    bool value = false;     // an inserted value, written for its context
    bool verbatim = false;  // written as it stands (the template itself, the picture)
    bool searchable = true; // later tokens are looked for in it
    bool rescan = false;    // an inserted value that later tokens may search
};

struct TokenValue {
    std::string_view token;
    std::string value;
    Origin origin;
};

std::vector<Segment> segmentsOf(std::string_view text, bool startsInHeader) {
    std::vector<Segment> segments;
    for (const TextRegion& r : mimeRegions(text, startsInHeader)) {
        Segment s;
        s.text.assign(text.substr(r.begin, r.end - r.begin));
        s.context = r.context;
        s.quotedPrintable = r.quotedPrintable;
        s.verbatim = true;
        segments.push_back(std::move(s));
    }
    return segments;
}

void applyToken(std::vector<Segment>& segments, const TokenValue& tv) {
    std::vector<Segment> out;
    out.reserve(segments.size());
    for (Segment& s : segments) {
        size_t at = s.searchable ? findNoCase(s.text, tv.token) : std::string_view::npos;
        if (at == std::string_view::npos) {
            out.push_back(std::move(s));
            continue;
        }
        size_t pos = 0;
        while (at != std::string_view::npos) {
            if (at > pos) {
                Segment piece = s;
                piece.text = s.text.substr(pos, at - pos);
                out.push_back(std::move(piece));
            }
            Segment v;
            v.text = tv.value;
            v.context = s.context;
            v.quotedPrintable = s.quotedPrintable;
            v.value = tv.origin != Origin::Picture;
            v.verbatim = tv.origin == Origin::Picture;
            v.searchable = false; // not in this pass: the value may hold the token itself
            v.rescan = tv.origin == Origin::Own;
            out.push_back(std::move(v));
            pos = at + tv.token.size();
            at = findNoCase(s.text, tv.token, pos);
        }
        if (pos < s.text.size()) {
            Segment piece = s;
            piece.text = s.text.substr(pos);
            out.push_back(std::move(piece));
        }
    }
    for (Segment& s : out)
        if (s.rescan)
            s.searchable = true;
    segments = std::move(out);
}

std::string writeValue(const Segment& s) {
    std::string text;
    switch (s.context) {
    case TextContext::Header:
        text = encodeHeaderWords(s.text);
        break;
    case TextContext::Html:
        text = htmlEscape(s.text);
        break;
    case TextContext::Plain:
        text = latin1Text(s.text);
        break;
    case TextContext::Opaque:
    case TextContext::Structure:
        text = s.text;
        break;
    }
    return s.quotedPrintable ? qpEscape(text) : text;
}

std::string joinSegments(const std::vector<Segment>& segments, bool writeValues) {
    std::string out;
    for (const Segment& s : segments)
        out += (s.value && writeValues) ? writeValue(s) : s.text;
    return out;
}

std::string expand(std::string_view text, bool startsInHeader,
                   const std::vector<TokenValue>& tokens) {
    std::vector<Segment> segments = segmentsOf(text, startsInHeader);
    for (const TokenValue& tv : tokens)
        applyToken(segments, tv);
    return joinSegments(segments, true);
}

// A subject: the values are cleaned text; the whole line is then given RFC
// 2047 words where it holds non-ASCII.
std::string expandSubject(std::string_view subject, const std::vector<TokenValue>& tokens) {
    std::vector<Segment> segments(1);
    segments[0].text.assign(subject);
    segments[0].context = TextContext::Header;
    segments[0].verbatim = true;
    for (const TokenValue& tv : tokens)
        applyToken(segments, tv);
    return encodeHeaderWords(joinSegments(segments, false));
}

// --- Header lines -----------------------------------------------------------------------

std::string rfc5322Date(time_t when) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm t {};
    if (!localtime_r(&when, &t))
        return "Thu, 01 Jan 1970 00:00:00 +0000";
    const long offset = t.tm_gmtoff / 60;
    const long absOffset = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  kDays[t.tm_wday % 7], t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+', absOffset / 60,
                  absOffset % 60);
    return text;
}

std::string messageId(time_t when, std::string_view ownAddress) {
    uint8_t random[8] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // No random bytes: time, process and a counter still make it unique here.
        static unsigned counter = 0;
        const unsigned n = ++counter;
        std::memcpy(random, &n, sizeof n);
        const pid_t pid = getpid();
        std::memcpy(random + 4, &pid, sizeof pid);
    }
    std::string id = "<" + std::to_string(static_cast<long long>(when)) + ".";
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : random) {
        id += kHex[b >> 4];
        id += kHex[b & 0x0F];
    }
    const size_t at = ownAddress.rfind('@');
    id += ".mailvane@";
    id += at == std::string_view::npos ? std::string_view("localhost") : ownAddress.substr(at + 1);
    return id + ">";
}

// The header lines every alert ends its header text with: the date, a unique
// id, and the mark of an automatic reply (RFC 3834) so that auto-responders
// and other filters do not answer it.
std::string automaticHeaders(time_t now, std::string_view ownAddress) {
    return "Date: " + rfc5322Date(now) + "\r\nMessage-ID: " + messageId(now, ownAddress) +
           "\r\nAuto-Submitted: auto-replied";
}

// The fields every alert's header text writes itself: a template file's
// header block must not write them again.
constexpr std::string_view kOwnFields[] = {"Subject",    "From",           "To",      "Date",
                                           "Message-ID", "Auto-Submitted", kRfaMarker};

// text (a body that continues the mail's header) without the fields of its
// leading header block that kOwnFields names, continuation lines included.
std::string withoutOwnFields(std::string_view text, size_t& dropped) {
    std::string out;
    out.reserve(text.size());
    dropped = 0;
    size_t pos = 0;
    bool dropping = false;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(pos, next - pos);
        std::string_view bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r'))
            bare.remove_suffix(1);
        if (bare.empty()) { // the header block ends: the rest stays as it is
            out.append(text.substr(pos));
            return out;
        }
        pos = next;
        if (bare.front() == ' ' || bare.front() == '\t') {
            if (!dropping)
                out.append(line);
            continue;
        }
        const size_t colon = bare.find(':');
        std::string_view name =
            trimView(bare.substr(0, colon == std::string_view::npos ? 0 : colon));
        dropping = false;
        for (std::string_view own : kOwnFields)
            if (colon != std::string_view::npos && equalsNoCase(name, own))
                dropping = true;
        if (dropping)
            ++dropped;
        else
            out.append(line);
    }
    return out;
}

// --- The picture ------------------------------------------------------------------------

// The picture text as base64 lines, or "" when there is none or it is not a
// GIF with a size (reported: the alert then goes without it).
std::string usablePicture(std::string_view text) {
    std::string plain;
    for (char c : text)
        if (!isTrimSpace(c))
            plain += c;
    if (plain.empty())
        return std::string();
    const std::optional<std::string> gif = base64Decode(plain, kMaxPictureBytes);
    bool ok = gif && gif->size() >= 13 &&
              (gif->compare(0, 6, "GIF89a") == 0 || gif->compare(0, 6, "GIF87a") == 0);
    if (ok) {
        const auto byte = [&](size_t i) {
            return static_cast<unsigned>(static_cast<unsigned char>((*gif)[i]));
        };
        const unsigned width = byte(6) | (byte(7) << 8);
        const unsigned height = byte(8) | (byte(9) << 8);
        ok = width > 0 && height > 0;
    }
    if (!ok) {
        AppReportErrorEvent(kEventAlertTemplate,
                            "Passcode picture is not a usable GIF - alert sent without it");
        return std::string();
    }
    return wrapBase64(plain);
}

std::string picturePart(std::string_view lines) {
    std::string part;
    if (!lines.empty()) {
        part += "--" + std::string(kRelatedBoundary) + "\r\n";
        part += "Content-Type: image/gif;\r\n";
        part += "  name=\"passcode.gif\"\r\n";
        part += "Content-Transfer-Encoding: base64\r\n";
        part += "Content-ID: <passcodeID>\r\n";
        part += "\r\n";
        part += lines;
    }
    part += "\r\n\r\n--" + std::string(kRelatedBoundary) + "--\r\n";
    return part;
}

// --- Reply words ------------------------------------------------------------------------

bool isLeadPunct(char c) {
    return std::string_view("([{<\"'`*_").find(c) != std::string_view::npos;
}
bool isTrailPunct(char c) {
    return std::string_view(".,;:!?)]}>\"'`*_").find(c) != std::string_view::npos;
}

// Calls f with each word form of text (folded to lower case): every run of
// characters between white space, and the same without enclosing punctuation.
template <class F> void forEachWordForm(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && isTrimSpace(text[pos]))
            ++pos;
        size_t end = pos;
        while (end < text.size() && !isTrimSpace(text[end]))
            ++end;
        if (end > pos) {
            std::string_view chunk = text.substr(pos, end - pos);
            f(lowerCopy(chunk));
            std::string_view bare = chunk;
            while (!bare.empty() && isLeadPunct(bare.front()))
                bare.remove_prefix(1);
            while (!bare.empty() && isTrailPunct(bare.back()))
                bare.remove_suffix(1);
            if (!bare.empty() && bare.size() != chunk.size())
                f(lowerCopy(bare));
        }
        pos = end;
    }
}

void addVocabulary(std::string_view text, std::set<std::string>& words) {
    forEachWordForm(replyText(text), [&](std::string w) { words.insert(std::move(w)); });
    forEachWordForm(htmlToText(text), [&](std::string w) { words.insert(std::move(w)); });
}

// The words of the built-in mails: a reply that quotes a challenge holds them.
const std::set<std::string>& builtInVocabulary() {
    static const std::set<std::string> words = [] {
        std::set<std::string> w;
        for (const AlertTemplate* t : {&singleChallengeTemplate(), &combinedChallengeTemplate(),
                                       &retryTemplate(), &failureTemplate(), &welcomeTemplate()}) {
            addVocabulary(t->subject, w);
            addVocabulary(t->body, w);
        }
        addVocabulary(dsnrBodyTemplate(), w);
        addVocabulary(kDsnrSubject, w);
        return w;
    }();
    return words;
}

PasscodeMatch matchInText(std::string_view text, std::string_view passcode,
                          std::string_view knownText) {
    if (passcode.size() < kAdbMinPasscodeBytes)
        return PasscodeMatch::NoPasscode;
    const std::string wanted = lowerCopy(passcode);
    bool found = false;
    std::set<std::string> candidates; // words of the passcode's length
    forEachWordForm(text, [&](std::string w) {
        if (w.size() != wanted.size())
            return;
        if (secureEquals(w, wanted))
            found = true;
        candidates.insert(std::move(w));
    });
    if (!found)
        return PasscodeMatch::NotFound;
    if (candidates.size() <= kMaxReplyGuesses)
        return PasscodeMatch::Found;
    std::set<std::string> known;
    if (!knownText.empty())
        addVocabulary(knownText, known);
    const std::set<std::string>& builtIn = builtInVocabulary();
    size_t guesses = 0;
    for (const std::string& w : candidates)
        if (!builtIn.count(w) && !known.count(w))
            ++guesses;
    return guesses <= kMaxReplyGuesses ? PasscodeMatch::Found : PasscodeMatch::TooManyGuesses;
}

void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

} // namespace

// --- Composing --------------------------------------------------------------------------

void replaceToken(cistring& text, std::string_view token, std::string_view value) {
    if (token.empty())
        return;
    const cistring needle = toCi(token);
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != cistring::npos) {
        text.replace(pos, needle.size(), value.data(), value.size());
        pos += value.size();
    }
}

std::string alertDateText(time_t when) {
    struct tm t {};
    char text[64] = "";
    if (localtime_r(&when, &t))
        std::strftime(text, sizeof text, "%m/%d/%Y   %I:%M %p", &t);
    return text;
}

std::optional<AlertMail> composeAlertMessage(CSentrelAdb& adb, const EmailAccount& account,
                                             const MessageRecord& record,
                                             std::string_view passcodeImageText,
                                             const AlertTemplate& pair, bool combined, int type,
                                             int count, time_t now) {
    if (type != kAlertChallenge && type != kAlertRetry && type != kAlertFailure &&
        type != kAlertWelcome) {
        logWrite("Alert not composed: no alert of type %d\n", type);
        return std::nullopt;
    }
    const std::string own = toCs(account.emailAddress);
    if (!isValidEmail(own)) {
        logWrite("Alert not composed: the account's address [%s] is not a valid address\n",
                 cleanText(own, kMaxAddressText).c_str());
        return std::nullopt;
    }
    const std::string sender = cleanText(view(record.sender()), kMaxAddressText);
    if (!combined && !isValidEmail(record.sender())) {
        logWrite("Alert not composed: the sender [%s] of message [%s] is not a valid address\n",
                 sender.c_str(), headerToken(record.UID()).c_str());
        return std::nullopt;
    }

    int holdDays = 0;
    if (adb.getHoldTime(holdDays) != ADB_SUCCESS)
        holdDays = 0;
    const std::string date = alertDateText(now);
    const std::string userName = cleanText(view(account.displayName), kMaxAlertNameText);

    const std::vector<TokenValue> subjectTokens = {
        {kTokenRfaCount, std::to_string(count), Origin::Own},
        {kTokenUserName, userName, Origin::Own},
        {kTokenUserEmail, own, Origin::Own},
    };
    std::vector<TokenValue> bodyTokens = subjectTokens;
    bodyTokens.insert(
        bodyTokens.end(),
        {
            {kTokenDateTime, date, Origin::Own},
            {kTokenSenderEmail, sender, Origin::Outside},
            {kTokenSenderDate, date, Origin::Own},
            {kTokenSubject, cleanText("RFA Message for " + sender, kMaxAlertSubjectText),
             Origin::Outside},
            {kTokenSenderName, sender, Origin::Outside},
            {kTokenSentrelToken, std::string(kRfaMarker), Origin::Own},
            {kTokenDsnrToken, std::string(kDsnrMarker), Origin::Own},
            {kTokenSenderSubject,
             cleanText(trimView(decodeHeaderWords(view(record.subject()), kMaxDecodedSubject)),
                       kMaxAlertSubjectText),
             Origin::Outside},
            {kTokenQuarantinePeriod, std::to_string(holdDays), Origin::Own},
        });

    const std::string picture = usablePicture(passcodeImageText);
    std::optional<std::string> file;
    if (type == kAlertChallenge)
        file = loadAlertTemplateFile(adb);

    AlertMail mail;
    mail.type = type;
    mail.subject = expandSubject(pair.subject, subjectTokens);
    if (file) {
        size_t dropped = 0;
        std::string own = withoutOwnFields(*file, dropped);
        if (dropped > 0) {
            logWrite("MVA Template file: %zu header field(s) the alert writes itself left out\n",
                     dropped);
            file = std::move(own);
        }
        std::vector<TokenValue> tokens;
        tokens.push_back({kTokenPasscodeImage, picture, Origin::Picture});
        tokens.insert(tokens.end(), bodyTokens.begin(), bodyTokens.end());
        mail.body = expand(*file, true, tokens);
    } else {
        mail.body = expand(pair.body, true, bodyTokens);
    }
    if ((type == kAlertChallenge && !file) || type == kAlertRetry)
        mail.body += picturePart(picture);

    mail.headers = std::string(kRfaMarker) + ":" + headerToken(record.UID()) + "\r\n";
    mail.headers += "From: " + own + "\r\n";
    mail.headers += "To: " + (combined ? own : sender) + "\r\n";
    mail.headers += automaticHeaders(now, own);
    if (!combined)
        mail.recipient = sender;
    return mail;
}

const char* automaticMailReason(const HeaderMap& headers, const MessageRecord& record) {
    if (headers.locate(toCi(kRfaMarker)) || headers.locate(toCi(kDsnrMarker)))
        return "own alert marker";
    // The first word of a field's value, without comments and parameters.
    const auto keyword = [](const cistring& value) {
        std::string text;
        int depth = 0;
        for (char c : value) {
            if (c == '(')
                ++depth;
            else if (c == ')' && depth > 0)
                --depth;
            else if (depth == 0)
                text += c;
        }
        std::string_view word = trimView(text);
        word = word.substr(0, word.find_first_of(";, \t"));
        return lowerCopy(word);
    };
    if (const cistring* v = headers.locate("Auto-Submitted"); v && keyword(*v) != "no")
        return "Auto-Submitted";
    if (const cistring* v = headers.locate("Precedence")) {
        const std::string word = keyword(*v);
        if (word == "bulk" || word == "junk" || word == "list")
            return "Precedence";
    }
    if (headers.locate("List-Id"))
        return "List-Id";
    if (const cistring* v = headers.locate("Return-Path")) {
        std::string path;
        for (char c : *v)
            if (!isTrimSpace(c))
                path += c;
        if (path.empty() || path == "<>")
            return "null sender";
    }
    const std::string_view sender = trimView(view(record.sender()));
    if (sender.empty())
        return "null sender";
    if (equalsNoCase(sender.substr(0, sender.find('@')), "mailer-daemon"))
        return "null sender";
    return nullptr;
}

void logAlertSendFailure(const EmailAccount& account, const MessageRecord& record) {
    writeUserLog("Failed to send RFA -- RFA From: %s RFA To: %s\n",
                 cleanText(view(account.emailAddress), kMaxAddressText).c_str(),
                 cleanText(view(record.sender()), kMaxAddressText).c_str());
}

int addRfaRecipients(std::string_view text, RFARecipientSet& set, const MessageRecord& record) {
    AddressSet found;
    if (!extractAddresses(text, found))
        return 0;
    int any = 0;
    for (const cistring& address : found) {
        if (!isValidEmail(address))
            continue;
        any = 1;
        if (record.Resend() != MessageRecord::NotSent || set.locate(address))
            continue;
        set.add(address, record);
    }
    return any;
}

// --- The template file ------------------------------------------------------------------

bool isSafeTemplateName(std::string_view name) {
    if (name.empty() || name.size() > 255)
        return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return false;
    }
    return true;
}

std::optional<std::string> loadAlertTemplateFile(CSentrelAdb& adb) {
    std::string name;
    if (adb.getMVAMessageFile(name) != ADB_SUCCESS || name.empty())
        return std::nullopt;
    if (!isSafeTemplateName(name)) {
        const std::string line =
            "Refused MVA Template file name - [" + cleanText(name, 255) + "]: not a file of MVA";
        AppReportErrorEvent(kEventAlertTemplate, line.c_str());
        return std::nullopt;
    }
    std::string folder;
    if (CSentrelAdb::getProgramLocation(folder) != ADB_SUCCESS)
        folder.clear();
    const std::string path = folder + "/MVA/" + name;
    char line[600];

    // O_NONBLOCK: a FIFO put in the folder's place must not hold the run.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (folder.empty() || !fd) {
        std::snprintf(line, sizeof line, "Failed opening MVA Template file - [%s] [%d]",
                      path.c_str(), folder.empty() ? ENOENT : errno);
        AppReportDebugEvent(line);
        return std::nullopt;
    }
    auto readFailure = [&](int error) {
        std::snprintf(line, sizeof line, "Failed reading MVA Template file - [%s] [%d]",
                      path.c_str(), error);
        AppReportDebugEvent(line);
        return std::nullopt;
    };
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return readFailure(errno);
    if (!S_ISREG(st.st_mode))
        return readFailure(EINVAL);
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxAlertTemplateBytes)
        return readFailure(EFBIG);
    std::string content;
    try {
        content.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        std::snprintf(line, sizeof line, "Failed allocating MVA Template data - [%s] [%d]",
                      path.c_str(), ENOMEM);
        AppReportErrorEvent(kEventAlertTemplate, line);
        return std::nullopt;
    }
    size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return readFailure(errno);
        if (n == 0)
            return readFailure(EIO); // the file shrank while it was read
        got += static_cast<size_t>(n);
    }
    return content;
}

// --- Reply checks -----------------------------------------------------------------------

PasscodeMatch matchPasscode(std::string_view message, std::string_view passcode,
                            std::string_view knownText) {
    if (passcode.size() < kAdbMinPasscodeBytes)
        return PasscodeMatch::NoPasscode;
    return matchInText(replyText(message.substr(0, kMaxCheckedBytes)), passcode, knownText);
}

bool checkRfaReply(CSentrelAdb& adb, MessageRecord& record, std::string_view message) {
    std::string passcode;
    if (adb.GetPassword(passcode) != ADB_SUCCESS)
        passcode.clear();
    PasscodeMatch match = PasscodeMatch::NoPasscode;
    if (passcode.size() >= kAdbMinPasscodeBytes) {
        const std::string text = replyText(message.substr(0, kMaxCheckedBytes));
        match = matchInText(text, passcode, {});
        if (match == PasscodeMatch::TooManyGuesses) {
            // The reply may quote a challenge made from the template file.
            if (std::optional<std::string> file = loadAlertTemplateFile(adb))
                match = matchInText(text, passcode, *file);
        }
    }
    wipe(passcode);
    const bool approved = match == PasscodeMatch::Found && isValidEmail(record.sender());
    if (approved) {
        record.disposition(MessageRecord::Approved);
        adbInsert(adb, view(record.sender()), ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0);
        activityLog(activity(), "  RFAR Approved!");
        return true;
    }
    record.disposition(MessageRecord::Blocked);
    if (match == PasscodeMatch::TooManyGuesses)
        logWrite("Reply of %s holds more passcode-sized words than a reply may: not accepted\n",
                 cleanText(view(record.sender()), kMaxAddressText).c_str());
    activityLog(activity(), "  RFAR Invalid!");
    return false;
}

int checkMimeAuthentication(CSentrelAdb& adb, MessageRecord& record, std::string_view message) {
    message = message.substr(0, kMaxCheckedBytes);
    constexpr std::string_view kSource = "SourceAddress:";
    constexpr std::string_view kPasscode = "ReceiptPasscode:";
    const size_t source = findNoCase(message, kSource);
    if (source == std::string_view::npos) {
        activityLog(activity(), "  MIME Authentication Invalid! - No Source String");
        return 0;
    }
    const std::string_view claimed = trimView(lineFrom(message, source + kSource.size()));
    if (claimed.find('@') == std::string_view::npos || !isValidEmail(claimed)) {
        activityLog(activity(), "  MIME Authentication Invalid! - Email address is invalid");
        return 0;
    }
    if (!equalsNoCase(claimed, view(record.sender()))) {
        activityLog(activity(), "  MIME Authentication Invalid! - Email address is wrong");
        return 0;
    }
    const size_t field = findNoCase(message, kPasscode);
    if (field == std::string_view::npos) {
        activityLog(activity(), "  MIME Authentication Invalid! - Missing Passcode");
        return 0;
    }
    const std::string given = lowerCopy(trimView(lineFrom(message, field + kPasscode.size())));
    std::string receipt;
    if (adb.GetADBReceiptPassword(receipt) != ADB_SUCCESS)
        receipt.clear();
    std::string wanted = lowerCopy(receipt);
    wipe(receipt);
    const bool ok = wanted.size() >= kAdbMinPasscodeBytes && secureEquals(given, wanted);
    wipe(wanted);
    if (!ok) {
        activityLog(activity(), "  MIME Authentication Invalid! - bad passcode");
        return 0;
    }
    record.disposition(MessageRecord::Approved);
    adbInsert(adb, view(record.sender()), ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0);
    activityLog(activity(), "  MIME Authentication Approved!");
    return 1;
}

DsnOutcome processDsn(const EmailAccount& account, const RFAMap& challenges,
                      const MessageRecord& record, std::string_view message) {
    DsnOutcome outcome;
    message = message.substr(0, kMaxCheckedBytes);
    const size_t mime = findNoCase(message, "MIME-Version");
    if (mime == std::string_view::npos)
        return outcome;
    const size_t status = findNoCase(message, "message/delivery-status", mime);
    if (status == std::string_view::npos)
        return outcome;
    const size_t action = findNoCase(message, "action", status);
    if (action == std::string_view::npos ||
        findNoCase(lineFrom(message, action), "failed") == std::string_view::npos)
        return outcome;
    const size_t recipientField = findNoCase(message, "Final-Recipient", status);
    if (recipientField == std::string_view::npos)
        return outcome;
    const std::string_view failed = fieldAddress(lineFrom(message, recipientField));
    if (failed.empty() || failed.size() > kMaxAddressText || !challenges.locate(toCi(failed)))
        return outcome;

    outcome.result = 1;
    outcome.failedAddress.assign(failed);
    const size_t at = failed.rfind('@');
    const std::string postmaster =
        "postmaster" +
        std::string(at == std::string_view::npos ? std::string_view() : failed.substr(at));
    activityLog(activity(), " RFA DSN, sending DSNR to %s", cleanText(postmaster, 100).c_str());
    const std::string own = toCs(account.emailAddress);
    if (!isValidEmail(postmaster) || !isValidEmail(own)) {
        logWrite("DSNR not composed for message [%s]: postmaster [%s] or own address [%s] is "
                 "not a valid address\n",
                 headerToken(record.UID()).c_str(), cleanText(postmaster, kMaxAddressText).c_str(),
                 cleanText(own, kMaxAddressText).c_str());
        return outcome;
    }
    AlertMail mail;
    mail.type = kAlertDsnr;
    mail.subject = std::string(kDsnrSubject);
    const time_t now = ::time(nullptr);
    mail.headers = "From: " + own + "\r\nTo: " + postmaster + "\r\n" + automaticHeaders(now, own);
    // The header text now ends in lines of its own: the body opens with the
    // empty line that ends the header.
    mail.body = "\r\n" + expand(dsnrBodyTemplate(), false,
                                {
                                    {kTokenUserEmail, own, Origin::Own},
                                    {kTokenSenderEmail, outcome.failedAddress, Origin::Outside},
                                    {kTokenDsnrToken, std::string(kDsnrMarker), Origin::Own},
                                });
    mail.recipient = postmaster;
    outcome.dsnr = std::move(mail);
    return outcome;
}

void logDsnrSendFailure(std::string_view postmaster, const MessageRecord& record) {
    writeUserLog("Failed to send DSNR -- Postmaster Address: %s RFA Address: %s\n",
                 cleanText(postmaster, kMaxAddressText).c_str(),
                 cleanText(view(record.sender()), kMaxAddressText).c_str());
}

bool isPostmasterAddress(std::string_view address) {
    const std::string_view local = address.substr(0, address.rfind('@'));
    return equalsNoCase(local, "postmaster") || equalsNoCase(local, "mailer-daemon");
}

namespace {

// The message of a text the run keeps, without the server's status line before it.
std::string_view withoutStatusLine(std::string_view text) {
    if (text.substr(0, 3) != "+OK")
        return text;
    const size_t end = text.find('\n');
    return end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
}

// The rfc822 addresses a delivery-status text names as Final-Recipient or
// Original-Recipient (RFC 3464 section 2.3: one group of fields per recipient,
// the groups separated by empty lines), in order.
std::vector<std::string> reportedRecipients(std::string_view status) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t groups = 0; pos < status.size() && groups < kMaxReportGroups; ++groups) {
        const size_t start = pos;
        size_t end = status.size();
        while (pos < status.size()) {
            const size_t lineEnd = status.find('\n', pos);
            const size_t next = lineEnd == std::string_view::npos ? status.size() : lineEnd + 1;
            std::string_view line = status.substr(pos, next - pos);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.remove_suffix(1);
            if (line.empty()) {
                end = pos;
                pos = next;
                break;
            }
            pos = next;
        }
        HeaderMap fields;
        parseHeaders(status.substr(start, end - start), fields);
        for (const char* name : {"Final-Recipient", "Original-Recipient"}) {
            const cistring* value = fields.locate(name);
            if (!value)
                continue;
            std::string_view type;
            const std::string_view address = fieldAddress(view(*value), &type);
            if (equalsNoCase(type, "rfc822") && !address.empty() &&
                address.size() <= kMaxAddressBytes && isValidEmail(address))
                out.emplace_back(address);
        }
    }
    return out;
}

} // namespace

int checkPostmasterDsn(const AddressSet& preRunIds, const EmailAccount& account,
                       MessageRecord& record, std::string_view message) {
    return checkPostmasterDsn([&preRunIds](const cistring& id) { return preRunIds.locate(id); },
                              account, record, message);
}

int checkPostmasterDsn(const std::function<bool(const cistring& id)>& approved,
                       const EmailAccount& account, MessageRecord& record,
                       std::string_view message) {
    if (!isPostmasterAddress(view(record.sender())))
        return 0;
    const std::string uid = headerToken(record.UID());
    activityLog(activity(), "Unknown message from postmaster/mailer-daemon detected %s",
                uid.c_str());
    auto notReport = [&](const char* why) {
        logWrite("Message [%s] from %s is no delivery report about an approved address (%s): "
                 "it is decided as any other\n",
                 uid.c_str(), cleanText(view(record.sender()), kMaxAddressText).c_str(), why);
        return 0;
    };
    // Anybody can send with a postmaster's name; a server's own report has a null path.
    if (const cistring* path = record.headers.locate("Return-Path")) {
        std::string bare;
        for (char c : *path)
            if (!isTrimSpace(c))
                bare += c;
        if (bare != "<>")
            return notReport("its return path is not null");
    }
    const std::optional<std::string> status =
        deliveryStatusText(withoutStatusLine(message.substr(0, kMaxCheckedBytes)));
    if (!status)
        return notReport("not a multipart/report of delivery status");
    for (const std::string& address : reportedRecipients(*status)) {
        if (equalsNoCase(address, view(account.emailAddress)))
            continue;
        activityLog(activity(), "Searching ADB for %s,",
                    cleanText(address, kMaxAddressText).c_str());
        if (!approved(effectiveId(address, ADB_APPROVED_ADDRESS)))
            continue;
        record.disposition(MessageRecord::Approved);
        activityLog(activity(), "Valid user DSN detected (to:%s), allowing message",
                    cleanText(address, kMaxAddressText).c_str());
        return 1;
    }
    return notReport("it names no approved recipient");
}

int getStreetAddress(std::string& address) {
    address.clear();
    platform::RegKey key;
    const ruvutils::settings::Setting& street = ruvutils::settings::kAddress1;
    if (key.open(street.hive, street.key, platform::RegAccess::Read) != platform::kRegSuccess)
        return 0;
    char buffer[260] = "";
    if (key.getStringInto(street.value, buffer, sizeof buffer) != platform::kRegSuccess)
        return 0;
    std::string text(buffer);
    if (text.empty() || text.find(' ') == std::string::npos)
        return 0;
    size_t cut = text.size();
    while (cut > 0 && std::isalnum(static_cast<unsigned char>(text[cut - 1])))
        --cut;
    // text holds a blank, so cut stops at a character that is no letter or digit.
    address = text.substr(0, cut - 1);
    return 1;
}

int findTextInMessage(std::string_view needle, std::string_view message, int lines) {
    if (needle.empty())
        return 0;
    message = message.substr(0, kMaxCheckedBytes);
    size_t pos = 0;
    int number = 0;
    while (pos < message.size()) {
        ++number;
        if (lines > 0 && number > lines)
            break;
        size_t end = message.find('\n', pos);
        if (end == std::string_view::npos)
            end = message.size();
        if (findNoCase(message.substr(pos, end - pos), needle) != std::string_view::npos) {
            activityLog(activity(), "Found %s in message at line %d",
                        cleanText(needle, 100).c_str(), number);
            return 1;
        }
        pos = end + 1;
    }
    return 0;
}

} // namespace engine
