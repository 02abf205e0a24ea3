// mail_text - the text work of the engine's own mails and of the replies they
// draw: cleaning, HTML escaping and RFC 2047 words for text that comes from
// incoming mail, 76-column base64, the readable text of a reply (its
// text/plain and text/html parts, decoded, within fixed bounds) and the status
// part of a delivery report.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Bounds on reading a reply. A reply is outside input: every count and size
// read from it is checked against these.
struct ReplyLimits {
    size_t maxInputBytes = 1u << 20;  // text beyond this is not looked at
    size_t maxDepth = 8;              // nested multiparts
    size_t maxParts = 64;             // body parts in all
    size_t maxHeaderLines = 256;      // per header block (a longer block ends the part)
    size_t maxHeaderBytes = 8192;     // per unfolded header value (the rest is dropped)
    size_t maxTextBytes = 256u << 10; // decoded text returned
};

// The readable text of a mail message: the decoded (base64, quoted-printable)
// contents of its text/plain and text/html parts, HTML turned into text,
// parts separated by a line end. Parts marked as attachments, attached
// messages and every other type are left out. A text that does not begin with
// a header block is read as a plain body. The message may be cut short (the
// engine keeps the first 4 KB of a message): what stands is read.
std::string replyText(std::string_view message, const ReplyLimits& limits = {});

// The message held in a cache file (the server's whole RETR reply): the "+OK" status line
// and the closing "." line dropped, dot-stuffing undone (a line that begins with "." loses
// that dot). Line ends are kept as they stand. A text cut short (no closing line) gives what
// stands; a text without the status line is taken as the message itself.
std::string cachedMessage(std::string_view cacheFile);

// Bounds on reading a message to show it (quarantined mail: hostile).
struct ViewLimits {
    size_t maxInputBytes = 8u << 20;     // message text beyond this is not looked at
    size_t maxDepth = 8;                 // nested multiparts (deeper ones are not shown)
    size_t maxParts = 128;               // body parts in all
    size_t maxHeaderLines = 256;         // per header block
    size_t maxHeaderBytes = 8192;        // per unfolded header value
    size_t maxTextBytes = 1u << 20;      // decoded text of all text parts together
    size_t maxPictures = 32;             // inline pictures kept
    size_t maxPictureBytes = 4u << 20;   // decoded bytes of all pictures together
    size_t maxPicturePixels = 16u << 20; // width x height of one picture (GIF: x frames)
};

// A picture of the message that its HTML shows through a "cid:" reference.
struct ViewPicture {
    std::string contentId; // without angle brackets
    std::string type;      // image/png, image/gif or image/jpeg
    std::string bytes;     // decoded
};

// What the viewer shows of a message, every text in UTF-8.
struct MessageView {
    std::string from, to, date, subject; // header values, encoded words decoded, cleaned
    std::string html;                    // the body as safe HTML (sanitiseHtml), plain text escaped
    std::vector<ViewPicture> pictures;   // shown by the body as pictureUrlPrefix + index
    std::vector<std::string> attachments; // names (or types) of the parts not shown
    bool cut = false;                     // a bound was reached: not everything is shown
};

// Reads a message (header block and body) to show it: the MIME walk of replyText with
// its bounds (ViewLimits): multipart to maxDepth, base64 and quoted-printable, text
// converted from its charset to UTF-8 through iconv (no charset, or one iconv does not
// know: UTF-8 when the bytes are, else Windows-1252), of multipart/alternative the HTML
// part where there is one, HTML cleaned by sanitiseHtml, plain text escaped with its line
// ends kept. Pictures (PNG, GIF, JPEG, checked by their own headers, at most
// maxPicturePixels; every frame of a GIF within its screen) that a Content-ID names are kept for
// "cid:" references, which become pictureUrlPrefix + their index in pictures; a reference to
// anything else shows nothing. Header values that are not valid UTF-8 after decoding are read as
// Latin-1.
MessageView viewMessage(std::string_view message, std::string_view pictureUrlPrefix,
                        const ViewLimits& limits = {});

// The status part of a delivery status notification (RFC 3464, RFC 6522): when the
// message's own Content-Type is multipart/report with report-type=delivery-status, the
// content of its first direct body part of type message/delivery-status, decoded by its
// transfer encoding; nullopt when the message is no such report or has no such part
// within the limits. The message must begin with its header block.
std::optional<std::string> deliveryStatusText(std::string_view message,
                                              const ReplyLimits& limits = {});

// HTML as text: tags become a blank, comments and the contents of script,
// style and title elements go, character references are decoded (to UTF-8;
// &nbsp; to a blank).
std::string htmlToText(std::string_view html);

// Text from incoming mail made safe to place anywhere: every control
// character but the tab (CR, LF and NUL included) and DEL removed, then cut
// to at most maxBytes without splitting a UTF-8 sequence.
std::string cleanText(std::string_view text, size_t maxBytes);

// Text for an HTML page: & < > " ' as references, every non-ASCII character
// as a numeric reference (a byte that is not part of valid UTF-8 counts as
// Latin-1), so the page reads the same in any charset.
std::string htmlEscape(std::string_view text);

// Text for a text/plain part declared iso-8859-1: valid UTF-8 is turned into
// Latin-1 ('?' for characters outside it); other bytes stay as they are.
std::string latin1Text(std::string_view text);

// A header value with every run of words that holds a non-ASCII byte written
// as RFC 2047 encoded words ("B" encoding, charset utf-8, or iso-8859-1 when
// the bytes are not valid UTF-8); ASCII words stay as they are, so a search
// for them still finds them. Encoded words are at most 64 characters and are
// separated by a blank when one run needs several (the whole value stays on
// one line, as the mailer writes the subject).
// Control characters are removed first. Nothing changes for plain ASCII.
std::string encodeHeaderWords(std::string_view value);

// A header value with its RFC 2047 encoded words ("=?charset?B?text?=" and
// "=?charset?Q?text?=", a language after '*' in the charset ignored) decoded
// to UTF-8 through iconv; the text between them stays as it stands. White
// space between two adjacent encoded words is dropped, and adjacent words of
// one charset are converted together, so a character that a sender split
// between two words comes out whole. A word with a charset iconv does not
// know, or one that is not well formed, stays as it stands; a byte its
// charset does not map becomes U+FFFD. Control characters are not removed
// (cleanText does that). The result is at most maxBytes, cut without
// splitting a UTF-8 sequence; the work is linear in the value.
std::string decodeHeaderWords(std::string_view value, size_t maxBytes);

// Quoted-printable escaping of a piece of text placed into a
// quoted-printable part: '=' and bytes 0x80 and above as =XX.
std::string qpEscape(std::string_view text);

// Base64 text as lines of at most width characters joined by CR LF (no line
// end after the last); white space in the input is dropped first.
std::string wrapBase64(std::string_view text, size_t width = 76);

// Decoding of body parts (lenient: white space and stray bytes are skipped,
// decoding stops at padding, a cut-off last group gives what it holds).
std::string decodeBase64Lenient(std::string_view text, size_t maxBytes);
std::string decodeQuotedPrintable(std::string_view text, size_t maxBytes);

// Where each piece of a mail body stands, so that text placed into it can be
// written the way that piece needs.
enum class TextContext {
    Header,    // a header line (of the mail or of a body part)
    Plain,     // text/plain content, preambles and epilogues
    Html,      // text/html content
    Opaque,    // content of any other type (pictures, attachments)
    Structure, // a boundary line
};

struct TextRegion {
    size_t begin = 0;
    size_t end = 0;
    TextContext context = TextContext::Plain;
    bool quotedPrintable = false; // the content is quoted-printable
};

// Splits a mail body into regions, line by line. startsInHeader: the body
// begins inside a header block (it continues the mail's header, as the MIME
// bodies of the alerts do), else it is plain text from its first byte.
// Boundaries are those that the Content-Type headers met on the way declare.
std::vector<TextRegion> mimeRegions(std::string_view body, bool startsInHeader);

} // namespace engine
