// mail_text - text work of the engine's mails and of the replies they draw.
#include "mail/mail_text.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "mail/html_sanitiser.h"
#include "mail/mail_syntax.h"
#include "ruvutils/text.h"

using namespace ruvutils;

namespace engine {

namespace {

// Decodes one UTF-8 sequence at s[i]; false (i unchanged) when the bytes there
// are not a valid, shortest-form sequence of a scalar value.
bool nextUtf8(std::string_view s, size_t& i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (i + len > s.size())
        return false;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    i += len;
    return true;
}

bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    uint32_t cp = 0;
    while (i < s.size())
        if (!nextUtf8(s, i, cp))
            return false;
    return true;
}

bool hasNonAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char kHexDigits[] = "0123456789ABCDEF";

// Cuts text to at most maxBytes without leaving half a UTF-8 sequence at its end (text
// that is no UTF-8 there is cut where asked).
void cutText(std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes)
        return;
    size_t cut = maxBytes;
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k)
        --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut = maxBytes; // not UTF-8 after all: cut where asked
    text.resize(cut);
}

// --- HTML -------------------------------------------------------------------------------

// Decodes the character reference at html[i] ('&'); false when it is none
// (the '&' then stands for itself).
bool decodeReference(std::string_view html, size_t& i, std::string& out) {
    const size_t semi = html.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 12)
        return false;
    const std::string_view name = html.substr(i + 1, semi - i - 1);
    if (name.empty())
        return false;
    uint32_t cp = 0;
    if (name[0] == '#') {
        const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        const std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty())
            return false;
        for (char c : digits) {
            const int v = hex ? hexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            if (v < 0)
                return false;
            cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
            if (cp > 0x10FFFF)
                return false;
        }
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp == 0xA0)
            cp = ' ';
    } else if (equalsNoCase(name, "amp")) {
        cp = '&';
    } else if (equalsNoCase(name, "lt")) {
        cp = '<';
    } else if (equalsNoCase(name, "gt")) {
        cp = '>';
    } else if (equalsNoCase(name, "quot")) {
        cp = '"';
    } else if (equalsNoCase(name, "apos")) {
        cp = '\'';
    } else if (equalsNoCase(name, "nbsp")) {
        cp = ' ';
    } else {
        return false;
    }
    appendUtf8(out, cp);
    i = semi + 1;
    return true;
}

// Finds "</name" (any case) from pos; npos when absent.
size_t findClosingTag(std::string_view html, size_t pos, std::string_view name) {
    for (size_t at = html.find("</", pos); at != std::string_view::npos;
         at = html.find("</", at + 2)) {
        const std::string_view rest = html.substr(at + 2);
        if (startsWithNoCase(rest, name) &&
            (rest.size() == name.size() ||
             !std::isalnum(static_cast<unsigned char>(rest[name.size()]))))
            return at;
    }
    return std::string_view::npos;
}

// --- MIME reading -----------------------------------------------------------------------

// One line of text from pos: the line without its LF and a CR before it; next
// is where the following line begins.
std::string_view lineAt(std::string_view text, size_t pos, size_t& next) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
        end = text.size();
        next = end;
    } else {
        next = end + 1;
    }
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

bool isHeaderName(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127)
            return false;
    }
    return true;
}

struct PartHeaders {
    std::string type; // lower case, "" when not given
    std::string boundary;
    std::string reportType; // the report-type parameter, lower case
    std::string encoding;   // lower case
    std::string charset;    // the charset parameter as given
    std::string contentId;  // without angle brackets
    std::string name;       // the file name (Content-Disposition) or the type's name parameter
    bool attachment = false;
    bool typeSeen = false;
    // Of a message's own header block (the viewer shows them).
    std::string from, to, date, subject;
};

// The value of parameter name in a Content-Type value ("" when absent).
std::string parameterValue(std::string_view value, std::string_view name) {
    size_t pos = 0;
    while ((pos = value.find(';', pos)) != std::string_view::npos) {
        ++pos;
        std::string_view rest = value.substr(pos);
        size_t b = 0;
        while (b < rest.size() && isTrimSpace(rest[b]))
            ++b;
        rest = rest.substr(b);
        if (!startsWithNoCase(rest, name))
            continue;
        rest = rest.substr(name.size());
        b = 0;
        while (b < rest.size() && isTrimSpace(rest[b]))
            ++b;
        if (b >= rest.size() || rest[b] != '=')
            continue;
        rest = rest.substr(b + 1);
        b = 0;
        while (b < rest.size() && isTrimSpace(rest[b]))
            ++b;
        rest = rest.substr(b);
        if (!rest.empty() && rest[0] == '"') {
            const size_t close = rest.find('"', 1);
            return std::string(rest.substr(
                1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        }
        size_t e = 0;
        while (e < rest.size() && rest[e] != ';' && !isTrimSpace(rest[e]))
            ++e;
        return std::string(rest.substr(0, e));
    }
    return std::string();
}

void takeHeader(std::string_view name, std::string_view value, PartHeaders& h) {
    value = trimView(value);
    if (equalsNoCase(name, "Content-Type")) {
        if (h.typeSeen)
            return;
        h.typeSeen = true;
        const size_t semi = value.find(';');
        h.type = lowerCopy(trimView(value.substr(0, semi)));
        h.boundary = parameterValue(value, "boundary");
        if (h.boundary.size() > 200)
            h.boundary.clear(); // RFC 2046 allows 70; a longer one is not ours to follow
        h.reportType = lowerCopy(parameterValue(value, "report-type"));
        h.charset = parameterValue(value, "charset");
        if (h.name.empty())
            h.name = parameterValue(value, "name");
    } else if (equalsNoCase(name, "Content-Transfer-Encoding")) {
        h.encoding = lowerCopy(value);
    } else if (equalsNoCase(name, "Content-Disposition")) {
        h.attachment = startsWithNoCase(value, "attachment");
        const std::string file = parameterValue(value, "filename");
        if (!file.empty())
            h.name = file;
    } else if (equalsNoCase(name, "Content-ID")) {
        std::string_view id = value;
        if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
            id = id.substr(1, id.size() - 2);
        h.contentId.assign(id.substr(0, 256));
    } else if (equalsNoCase(name, "From")) {
        if (h.from.empty())
            h.from.assign(value);
    } else if (equalsNoCase(name, "To")) {
        if (h.to.empty())
            h.to.assign(value);
    } else if (equalsNoCase(name, "Date")) {
        if (h.date.empty())
            h.date.assign(value);
    } else if (equalsNoCase(name, "Subject")) {
        if (h.subject.empty())
            h.subject.assign(value);
    }
}

// Reads the header block at the start of a body part (or message). False when the part
// is to be left out (more header lines than the limits allow). A line that is no header
// line ends the block: a text without one is all body.
bool readPartHeaders(std::string_view text, const ReplyLimits& limits, PartHeaders& h,
                     size_t& bodyStart) {
    std::string name, value;
    bool have = false;
    size_t lines = 0;
    auto finish = [&] {
        if (have)
            takeHeader(name, value, h);
        have = false;
    };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t next = 0;
        const std::string_view line = lineAt(text, pos, next);
        if (line.empty()) {
            finish();
            bodyStart = next;
            return true;
        }
        if (++lines > limits.maxHeaderLines)
            return false;
        if ((line[0] == ' ' || line[0] == '\t') && have) {
            if (value.size() < limits.maxHeaderBytes)
                value.append(line.substr(0, limits.maxHeaderBytes - value.size()));
        } else {
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos || !isHeaderName(line.substr(0, colon))) {
                // Not a header line: the header block (if any) ended here.
                finish();
                bodyStart = pos;
                return true;
            }
            finish();
            have = true;
            name.assign(line.substr(0, colon));
            value.assign(line.substr(colon + 1, limits.maxHeaderBytes));
        }
        pos = next;
    }
    finish();
    bodyStart = text.size();
    return true;
}

// Calls visit with each body part of a multipart body (RFC 2046 section 5.1.1), in order,
// while it returns true; a part cut off at the end is visited as it stands.
template <class Visit>
void forEachBodyPart(std::string_view body, std::string_view boundary, Visit&& visit) {
    const std::string delimiter = "--" + std::string(boundary);
    size_t pos = 0;
    size_t partStart = std::string_view::npos;
    while (pos < body.size()) {
        size_t next = 0;
        std::string_view line = lineAt(body, pos, next);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        const bool opens = line == delimiter;
        const bool closes = !opens && line.size() == delimiter.size() + 2 &&
                            line.substr(0, delimiter.size()) == delimiter &&
                            line.substr(delimiter.size()) == "--";
        if (opens || closes) {
            if (partStart != std::string_view::npos) {
                // The line end before the delimiter belongs to the delimiter.
                size_t end = pos;
                if (end > partStart && body[end - 1] == '\n')
                    --end;
                if (end > partStart && body[end - 1] == '\r')
                    --end;
                if (!visit(body.substr(partStart, end - partStart)))
                    return;
            }
            if (closes)
                return;
            partStart = next;
        }
        pos = next;
    }
    if (partStart != std::string_view::npos && partStart < body.size())
        visit(body.substr(partStart)); // cut short: what stands is read
}

// A part's content decoded by its transfer encoding, at most maxBytes.
std::string decodedContent(std::string_view body, std::string_view encoding, size_t maxBytes) {
    if (encoding == "base64")
        return decodeBase64Lenient(body, maxBytes);
    if (encoding == "quoted-printable")
        return decodeQuotedPrintable(body, maxBytes);
    return std::string(body.substr(0, maxBytes));
}

class ReplyReader {
public:
    explicit ReplyReader(const ReplyLimits& limits) : limits_(limits) {}

    void part(std::string_view text, size_t depth) {
        if (parts_ >= limits_.maxParts || full())
            return;
        ++parts_;
        PartHeaders h;
        size_t bodyStart = 0;
        if (!readPartHeaders(text, limits_, h, bodyStart))
            return;
        const std::string_view body = text.substr(bodyStart);
        if (h.type.rfind("multipart/", 0) == 0) {
            if (depth + 1 > limits_.maxDepth || h.boundary.empty())
                return;
            forEachBodyPart(body, h.boundary, [&](std::string_view inner) {
                if (parts_ >= limits_.maxParts || full())
                    return false;
                part(inner, depth + 1);
                return true;
            });
            return;
        }
        if (h.attachment)
            return;
        const bool html = h.type == "text/html";
        if (!(html || h.type == "text/plain" || h.type.empty()))
            return;
        std::string decoded = decodedContent(body, h.encoding, limits_.maxTextBytes - out_.size());
        if (html)
            decoded = htmlToText(decoded);
        append(decoded);
    }

    std::string take() { return std::move(out_); }

private:
    bool full() const { return out_.size() >= limits_.maxTextBytes; }

    void append(std::string_view text) {
        if (text.empty())
            return;
        const size_t room = limits_.maxTextBytes - out_.size();
        out_.append(text.substr(0, room));
        if (!full())
            out_ += '\n';
    }

    const ReplyLimits& limits_;
    size_t parts_ = 0;
    std::string out_;
};

} // namespace

std::string replyText(std::string_view message, const ReplyLimits& limits) {
    ReplyReader reader(limits);
    reader.part(message.substr(0, limits.maxInputBytes), 0);
    return reader.take();
}

std::string cachedMessage(std::string_view cacheFile) {
    size_t pos = 0;
    if (cacheFile.substr(0, 3) == "+OK") {
        const size_t lf = cacheFile.find('\n');
        pos = lf == std::string_view::npos ? cacheFile.size() : lf + 1;
    }
    std::string out;
    out.reserve(cacheFile.size() - pos);
    while (pos < cacheFile.size()) {
        size_t next = 0;
        const std::string_view line = lineAt(cacheFile, pos, next);
        if (line == ".")
            break; // the closing line (a "." of the message itself came stuffed as "..")
        const size_t from = cacheFile[pos] == '.' ? pos + 1 : pos;
        out.append(cacheFile.substr(from, next - from));
        pos = next;
    }
    return out;
}

std::optional<std::string> deliveryStatusText(std::string_view message, const ReplyLimits& limits) {
    message = message.substr(0, limits.maxInputBytes);
    PartHeaders report;
    size_t bodyStart = 0;
    if (!readPartHeaders(message, limits, report, bodyStart) || report.type != "multipart/report" ||
        report.reportType != "delivery-status" || report.boundary.empty())
        return std::nullopt;
    std::optional<std::string> status;
    size_t parts = 0;
    forEachBodyPart(message.substr(bodyStart), report.boundary, [&](std::string_view part) {
        if (++parts > limits.maxParts)
            return false;
        PartHeaders h;
        size_t start = 0;
        if (!readPartHeaders(part, limits, h, start) || h.type != "message/delivery-status")
            return true;
        status = decodedContent(part.substr(start), h.encoding, limits.maxTextBytes);
        return false;
    });
    return status;
}

std::string htmlToText(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            if (html.substr(i, 4) == "<!--") {
                const size_t end = html.find("-->", i + 4);
                i = end == std::string_view::npos ? html.size() : end + 3;
                out += ' ';
                continue;
            }
            size_t n = i + 1;
            while (n < html.size() && std::isalpha(static_cast<unsigned char>(html[n])))
                ++n;
            const std::string name = lowerCopy(html.substr(i + 1, n - i - 1));
            const size_t close = html.find('>', i + 1);
            if (close == std::string_view::npos)
                break; // a tag cut off at the end of the text
            i = close + 1;
            out += ' ';
            if (name == "script" || name == "style" || name == "title") {
                const size_t end = findClosingTag(html, i, name);
                if (end != std::string_view::npos) {
                    const size_t endClose = html.find('>', end);
                    i = endClose == std::string_view::npos ? html.size() : endClose + 1;
                }
            }
            continue;
        }
        if (c == '&' && decodeReference(html, i, out))
            continue;
        out += c;
        ++i;
    }
    return out;
}

std::string cleanText(std::string_view text, size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F)
            continue;
        out += c;
    }
    cutText(out, maxBytes);
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        switch (c) {
        case '&':
            out += "&amp;";
            ++i;
            continue;
        case '<':
            out += "&lt;";
            ++i;
            continue;
        case '>':
            out += "&gt;";
            ++i;
            continue;
        case '"':
            out += "&quot;";
            ++i;
            continue;
        case '\'':
            out += "&#39;";
            ++i;
            continue;
        default:
            break;
        }
        if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
            ++i;
            continue;
        }
        uint32_t cp = 0;
        if (!nextUtf8(text, i, cp)) {
            cp = static_cast<unsigned char>(c); // Latin-1
            ++i;
        }
        out += "&#" + std::to_string(cp) + ";";
    }
    return out;
}

std::string latin1Text(std::string_view text) {
    if (!hasNonAscii(text) || !isValidUtf8(text))
        return std::string(text);
    std::string out;
    size_t i = 0;
    uint32_t cp = 0;
    while (i < text.size()) {
        nextUtf8(text, i, cp); // valid: checked above
        out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    }
    return out;
}

std::string encodeHeaderWords(std::string_view value) {
    std::string clean = cleanText(value, value.size());
    for (char& c : clean)
        if (c == '\t')
            c = ' ';
    if (!hasNonAscii(clean))
        return clean;
    const bool utf8 = isValidUtf8(clean);
    const std::string prefix = utf8 ? "=?utf-8?B?" : "=?iso-8859-1?B?";
    // 33 bytes give 44 base64 characters: every encoded word stays within 64.
    constexpr size_t kChunk = 33;

    // Words split at single blanks (so runs of blanks survive as empty words).
    std::vector<std::string_view> words;
    std::string_view rest = clean;
    for (;;) {
        const size_t sp = rest.find(' ');
        words.push_back(rest.substr(0, sp));
        if (sp == std::string_view::npos)
            break;
        rest = rest.substr(sp + 1);
    }
    std::string out;
    for (size_t w = 0; w < words.size();) {
        if (w > 0)
            out += ' ';
        if (!hasNonAscii(words[w])) {
            out += words[w];
            ++w;
            continue;
        }
        // A run of words with non-ASCII bytes is encoded as one text; the
        // blanks between its words go inside the encoding (a decoder drops
        // white space between adjacent encoded words).
        size_t end = w;
        std::string run;
        while (end < words.size() && hasNonAscii(words[end])) {
            if (end > w)
                run += ' ';
            run += words[end];
            ++end;
        }
        size_t pos = 0;
        bool first = true;
        while (pos < run.size()) {
            size_t len = std::min(kChunk, run.size() - pos);
            if (utf8)
                while (len > 1 && pos + len < run.size() &&
                       (static_cast<unsigned char>(run[pos + len]) & 0xC0) == 0x80)
                    --len;
            if (!first)
                out += ' ';
            out += prefix + base64Encode(std::string_view(run).substr(pos, len)) + "?=";
            first = false;
            pos += len;
        }
        w = end;
    }
    return out;
}

// --- Encoded words (RFC 2047) ---------------------------------------------------------

namespace {

// Longest encoded word taken as one (RFC 2047 allows 75; senders exceed it), and the
// longest charset name handed to iconv.
constexpr size_t kMaxEncodedWordBytes = 1024;
constexpr size_t kMaxCharsetBytes = 64;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD"; // U+FFFD

struct EncodedWord {
    std::string_view charset; // without the language
    char encoding = 0;        // 'b' or 'q'
    std::string_view text;
    size_t end = 0; // one past its "?="
};

bool isCharsetChar(char c) {
    return mailsyntax::isAlnum(static_cast<unsigned char>(c)) ||
           std::string_view("-_.:+").find(c) != std::string_view::npos;
}

// The encoded word that begins at t[p] ("=?"), when a well-formed one does: RFC 2047
// section 2, "=?" charset ["*" language] "?" B|Q "?" encoded-text "?=", the encoded
// text of printable ASCII without '?' or blanks.
std::optional<EncodedWord> encodedWordAt(std::string_view t, size_t p) {
    const size_t limit = std::min(t.size(), p + kMaxEncodedWordBytes);
    const size_t tokenStart = p + 2;
    size_t i = tokenStart;
    while (i < limit && t[i] != '?')
        ++i;
    if (i + 2 >= limit || t[i + 2] != '?')
        return std::nullopt;
    std::string_view charset = t.substr(tokenStart, i - tokenStart);
    const size_t star = charset.find('*');
    if (star != std::string_view::npos) {
        for (char c : charset.substr(star + 1))
            if (!mailsyntax::isAlnum(static_cast<unsigned char>(c)) && c != '-')
                return std::nullopt;
        charset = charset.substr(0, star);
    }
    if (charset.empty() || charset.size() > kMaxCharsetBytes ||
        !std::all_of(charset.begin(), charset.end(), isCharsetChar))
        return std::nullopt;
    const char encoding = lowerAscii(t[i + 1]);
    if (encoding != 'b' && encoding != 'q')
        return std::nullopt;
    const size_t textStart = i + 3;
    size_t k = textStart;
    for (; k < limit && t[k] != '?'; ++k) {
        const auto u = static_cast<unsigned char>(t[k]);
        if (u <= 0x20 || u >= 0x7F)
            return std::nullopt;
    }
    if (k + 1 >= limit || t[k + 1] != '=')
        return std::nullopt;
    return EncodedWord{charset, encoding, t.substr(textStart, k - textStart), k + 2};
}

// The bytes an encoded word stands for. Q is quoted-printable with '_' for a blank
// (RFC 2047 section 4.2): an encoded "=5F" stays '_'.
std::string wordBytes(const EncodedWord& word) {
    if (word.encoding == 'b')
        return decodeBase64Lenient(word.text, word.text.size());
    std::string text(word.text);
    std::replace(text.begin(), text.end(), '_', ' ');
    return decodeQuotedPrintable(text, text.size());
}

// iconv from one charset to UTF-8, kept open while words of that charset follow.
class Utf8Converter {
public:
    Utf8Converter() = default;
    ~Utf8Converter() { close(); }
    Utf8Converter(const Utf8Converter&) = delete;
    Utf8Converter& operator=(const Utf8Converter&) = delete;

    // Makes charset the one converted from; false when iconv does not know it.
    bool use(std::string_view charset) {
        if (equalsNoCase(charset, charset_))
            return open();
        close();
        charset_.assign(charset);
        cd_ = ::iconv_open("UTF-8", charset_.c_str());
        return open();
    }
    const std::string& charset() const { return charset_; }

    // Appends bytes converted to out, until out holds maxBytes. A byte the charset does
    // not map, and a sequence cut off at the end, become U+FFFD.
    void convert(std::string_view bytes, std::string& out, size_t maxBytes) {
        if (!open())
            return;
        ::iconv(cd_, nullptr, nullptr, nullptr, nullptr); // the initial shift state
        char* in = const_cast<char*>(bytes.data());
        size_t inLeft = bytes.size();
        char buffer[512];
        bool flushed = false;
        while (!flushed && out.size() < maxBytes) {
            char* o = buffer;
            size_t oLeft = sizeof buffer;
            size_t rc = 0;
            if (inLeft > 0) {
                rc = ::iconv(cd_, &in, &inLeft, &o, &oLeft);
            } else {
                rc = ::iconv(cd_, nullptr, nullptr, &o, &oLeft); // back to the initial state
                flushed = true;
            }
            const int error = errno;
            out.append(buffer, sizeof buffer - oLeft);
            if (rc != static_cast<size_t>(-1) || flushed)
                continue;
            if (error == E2BIG && oLeft < sizeof buffer)
                continue; // the buffer was full: more to come
            out.append(kReplacementCharacter);
            if (error != EILSEQ) { // cut off at the end, or no progress at all
                inLeft = 0;
                continue;
            }
            ++in;
            --inLeft;
        }
    }

private:
    bool open() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    void close() {
        if (open())
            ::iconv_close(cd_);
        cd_ = reinterpret_cast<iconv_t>(-1);
        charset_.clear();
    }

    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
    std::string charset_;
};

bool isFoldingSpace(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

} // namespace

std::string decodeHeaderWords(std::string_view value, size_t maxBytes) {
    std::string out;
    Utf8Converter converter;
    std::string run;    // the bytes of the adjacent words of one charset not yet converted
    bool after = false; // the last thing read was a decoded encoded word
    auto flush = [&] {
        if (run.empty())
            return;
        converter.convert(run, out, maxBytes);
        run.clear();
    };
    size_t pos = 0;
    while (pos < value.size() && out.size() < maxBytes) {
        const size_t at = value.find("=?", pos);
        if (at == std::string_view::npos) {
            flush();
            out.append(value.substr(pos));
            break;
        }
        const std::optional<EncodedWord> word = encodedWordAt(value, at);
        if (!word) { // no encoded word: the text stands as it is
            flush();
            out.append(value.substr(pos, at + 1 - pos));
            pos = at + 1;
            after = false;
            continue;
        }
        const std::string_view between = value.substr(pos, at - pos);
        const bool adjacent = after && isFoldingSpace(between);
        if (!adjacent || !equalsNoCase(word->charset, converter.charset())) {
            flush();
            if (!converter.use(word->charset)) { // a charset iconv does not know
                out.append(value.substr(pos, word->end - pos));
                pos = word->end;
                after = false;
                continue;
            }
            if (!adjacent)
                out.append(between);
        }
        run += wordBytes(*word);
        pos = word->end;
        after = true;
    }
    flush();
    cutText(out, maxBytes);
    return out;
}

std::string qpEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '=' || u >= 0x80) {
            out += '=';
            out += kHexDigits[u >> 4];
            out += kHexDigits[u & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string wrapBase64(std::string_view text, size_t width) {
    std::string plain;
    plain.reserve(text.size());
    for (char c : text)
        if (!isTrimSpace(c))
            plain += c;
    if (width == 0)
        return plain;
    std::string out;
    out.reserve(plain.size() + plain.size() / width * 2 + 2);
    for (size_t pos = 0; pos < plain.size(); pos += width) {
        if (pos > 0)
            out += "\r\n";
        out.append(plain, pos, width);
    }
    return out;
}

std::string decodeBase64Lenient(std::string_view text, size_t maxBytes) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=')
            break;
        if (v < 0)
            continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            if (out.size() >= maxBytes)
                break;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::string decodeQuotedPrintable(std::string_view text, size_t maxBytes) {
    std::string out;
    size_t i = 0;
    while (i < text.size() && out.size() < maxBytes) {
        const char c = text[i];
        if (c != '=') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\n') {
            i += 2; // soft line break
            continue;
        }
        if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
            i += 3;
            continue;
        }
        if (i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        out += c; // a stray '=' stands for itself
        ++i;
    }
    return out;
}

std::vector<TextRegion> mimeRegions(std::string_view body, bool startsInHeader) {
    std::vector<TextRegion> regions;
    auto add = [&](size_t begin, size_t end, TextContext context, bool qp) {
        if (begin == end)
            return;
        if (!regions.empty() && regions.back().end == begin && regions.back().context == context &&
            regions.back().quotedPrintable == qp) {
            regions.back().end = end;
            return;
        }
        regions.push_back({begin, end, context, qp});
    };
    if (!startsInHeader) {
        add(0, body.size(), TextContext::Plain, false);
        return regions;
    }
    // Bounds: a body is our own template (at most a megabyte); these keep a
    // strange one from costing more than a linear pass.
    constexpr size_t kMaxBoundaries = 16;
    constexpr size_t kMaxValueBytes = 8192;

    std::vector<std::string> boundaries;
    bool inHeader = true;
    PartHeaders headers;
    std::string name, value;
    bool have = false;
    TextContext content = TextContext::Plain;
    bool qp = false;

    auto finish = [&] {
        if (have)
            takeHeader(name, value, headers);
        have = false;
    };
    size_t pos = 0;
    while (pos < body.size()) {
        size_t next = 0;
        std::string_view line = lineAt(body, pos, next);
        if (inHeader) {
            if (line.empty()) {
                finish();
                if (headers.type.rfind("multipart/", 0) == 0) {
                    if (!headers.boundary.empty() && boundaries.size() < kMaxBoundaries)
                        boundaries.push_back(headers.boundary);
                    content = TextContext::Plain; // the preamble
                } else if (headers.type == "text/html") {
                    content = TextContext::Html;
                } else if (headers.type.empty() || headers.type == "text/plain") {
                    content = TextContext::Plain;
                } else {
                    content = TextContext::Opaque;
                }
                qp = headers.encoding == "quoted-printable";
                inHeader = false;
                add(pos, next, TextContext::Structure, false);
            } else {
                if ((line[0] == ' ' || line[0] == '\t') && have) {
                    if (value.size() < kMaxValueBytes)
                        value.append(line.substr(0, kMaxValueBytes - value.size()));
                } else {
                    finish();
                    const size_t colon = line.find(':');
                    if (colon != std::string_view::npos) {
                        have = true;
                        name.assign(line.substr(0, colon));
                        value.assign(line.substr(colon + 1, kMaxValueBytes));
                    }
                }
                add(pos, next, TextContext::Header, false);
            }
            pos = next;
            continue;
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        bool delimiter = false;
        for (const std::string& b : boundaries) {
            if (line.size() < b.size() + 2 || line.substr(0, 2) != "--" ||
                line.substr(2, b.size()) != b)
                continue;
            const std::string_view tail = line.substr(2 + b.size());
            if (tail.empty()) {
                delimiter = true;
                inHeader = true;
                headers = PartHeaders();
                have = false;
            } else if (tail == "--") {
                delimiter = true;
                content = TextContext::Plain; // the epilogue
                qp = false;
            }
            if (delimiter)
                break;
        }
        if (delimiter)
            add(pos, next, TextContext::Structure, false);
        else
            add(pos, next, content, qp);
        pos = next;
    }
    return regions;
}

// --- Showing a message ------------------------------------------------------------------

namespace {

// Latin-1 bytes as UTF-8.
std::string latin1ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (char c : text)
        appendUtf8(out, static_cast<unsigned char>(c));
    return out;
}

// A header value for the viewer: encoded words decoded, Latin-1 when not UTF-8, cleaned.
std::string shownHeader(std::string_view value) {
    std::string decoded = decodeHeaderWords(value, 2048);
    if (!isValidUtf8(decoded))
        decoded = latin1ToUtf8(decoded);
    return cleanText(decoded, 1024);
}

// The frames of a GIF stream, each checked to lie within the logical screen (a decoder
// allocates a frame at its own size): their count, or 0 when the stream is malformed or a
// frame lies outside. A stream cut short counts the frames it holds.
uint64_t gifFrames(std::string_view b, uint64_t width, uint64_t height) {
    auto u8 = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(b[i])); };
    auto tableBytes = [](uint64_t packed) {
        return (packed & 0x80) ? size_t{3} << ((packed & 7) + 1) : size_t{0};
    };
    size_t i = 13 + tableBytes(u8(10));
    uint64_t frames = 0;
    // Skips data sub-blocks from i; false when the stream ends inside them.
    auto skipSubBlocks = [&]() {
        while (i < b.size()) {
            const size_t n = static_cast<size_t>(u8(i));
            ++i;
            if (n == 0)
                return true;
            i += n;
        }
        return false;
    };
    while (i < b.size()) {
        const uint64_t kind = u8(i++);
        if (kind == 0x3B)
            break;
        if (kind == 0x21) {
            if (i >= b.size())
                break;
            ++i; // the extension's label
            if (!skipSubBlocks())
                break;
        } else if (kind == 0x2C) {
            if (i + 9 > b.size())
                break;
            const uint64_t left = u8(i) | u8(i + 1) << 8, top = u8(i + 2) | u8(i + 3) << 8;
            const uint64_t w = u8(i + 4) | u8(i + 5) << 8, h = u8(i + 6) | u8(i + 7) << 8;
            if (left + w > width || top + h > height)
                return 0;
            i += 9 + tableBytes(u8(i + 8)) + 1; // descriptor, local table, LZW code size
            ++frames;
            if (!skipSubBlocks())
                break;
        } else {
            return 0;
        }
    }
    return frames;
}

// The size of a picture from its own header (for a GIF, its logical screen times its
// frames): false when it is no PNG, GIF or JPEG.
bool pictureSize(std::string_view b, std::string& type, uint64_t& width, uint64_t& height,
                 uint64_t& pixels) {
    auto u8 = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(b[i])); };
    if (b.size() >= 24 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) &&
        b.substr(12, 4) == "IHDR") {
        type = "image/png";
        width = u8(16) << 24 | u8(17) << 16 | u8(18) << 8 | u8(19);
        height = u8(20) << 24 | u8(21) << 16 | u8(22) << 8 | u8(23);
        pixels = width * height;
        return true;
    }
    if (b.size() >= 13 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
        type = "image/gif";
        width = u8(6) | u8(7) << 8;
        height = u8(8) | u8(9) << 8;
        const uint64_t frames = gifFrames(b, width, height);
        pixels = width * height * frames;
        return frames > 0;
    }
    if (b.size() >= 4 && u8(0) == 0xFF && u8(1) == 0xD8) {
        size_t i = 2;
        while (i + 9 < b.size()) {
            if (u8(i) != 0xFF)
                return false;
            const uint64_t marker = u8(i + 1);
            if (marker == 0xFF) {
                ++i;
                continue;
            }
            const size_t length = static_cast<size_t>(u8(i + 2) << 8 | u8(i + 3));
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                marker != 0xCC) {
                type = "image/jpeg";
                height = u8(i + 5) << 8 | u8(i + 6);
                width = u8(i + 7) << 8 | u8(i + 8);
                pixels = width * height;
                return true;
            }
            if (length < 2)
                return false;
            i += 2 + length;
        }
    }
    return false;
}

class ViewReader {
public:
    explicit ViewReader(const ViewLimits& limits)
        : limits_(limits), replyLimits_(asReplyLimits(limits)) {}

    void part(std::string_view text, size_t depth, MessageView* top) {
        if (parts_ >= limits_.maxParts) {
            cut_ = true;
            return;
        }
        ++parts_;
        PartHeaders h;
        size_t bodyStart = 0;
        if (!readPartHeaders(text, replyLimits_, h, bodyStart)) {
            cut_ = true;
            return;
        }
        if (top) {
            top->from = shownHeader(h.from);
            top->to = shownHeader(h.to);
            top->date = shownHeader(h.date);
            top->subject = shownHeader(h.subject);
        }
        const std::string_view body = text.substr(bodyStart);
        if (h.type.rfind("multipart/", 0) == 0) {
            if (depth + 1 > limits_.maxDepth || h.boundary.empty()) {
                cut_ = true;
                return;
            }
            if (h.type == "multipart/alternative") {
                alternative(body, h.boundary, depth);
                return;
            }
            forEachBodyPart(body, h.boundary, [&](std::string_view inner) {
                if (parts_ >= limits_.maxParts) {
                    cut_ = true;
                    return false;
                }
                part(inner, depth + 1, nullptr);
                return true;
            });
            return;
        }
        if (h.type.rfind("image/", 0) == 0 && !h.contentId.empty() && picture(h, body))
            return;
        const bool html = h.type == "text/html";
        if (h.attachment || !(html || h.type == "text/plain" || h.type.empty())) {
            if (attachments_.size() < 64)
                attachments_.push_back(shownHeader(!h.name.empty() ? h.name : h.type));
            return;
        }
        if (textBytes_ >= limits_.maxTextBytes) {
            cut_ = true;
            return;
        }
        const std::string decoded =
            decodedContent(body, h.encoding, limits_.maxTextBytes - textBytes_);
        std::string utf8 = toUtf8(decoded, h.charset);
        textBytes_ += decoded.size();
        if (textBytes_ >= limits_.maxTextBytes)
            cut_ = true;
        pieces_.push_back({html, std::move(utf8)});
    }

    void finish(MessageView& view, std::string_view pictureUrlPrefix) {
        SanitiseOptions options;
        options.pictureUrl = [&](std::string_view id) -> std::string {
            for (size_t k = 0; k < view.pictures.size(); ++k)
                if (view.pictures[k].contentId == id)
                    return std::string(pictureUrlPrefix) + std::to_string(k);
            return std::string();
        };
        options.maxInputBytes = limits_.maxTextBytes * 2;
        view.pictures = std::move(pictures_);
        for (const Piece& p : pieces_) {
            if (p.html) {
                view.html += sanitiseHtml(p.text, options);
            } else {
                std::string escaped = htmlEscape(p.text);
                std::string lines;
                lines.reserve(escaped.size() + escaped.size() / 16);
                for (char c : escaped) {
                    if (c == '\n')
                        lines += "<br>\n";
                    else if (c != '\r')
                        lines += c;
                }
                view.html += "<p>" + lines + "</p>\n";
            }
        }
        view.attachments = std::move(attachments_);
        view.cut = cut_;
    }

private:
    struct Piece {
        bool html;
        std::string text;
    };

    static ReplyLimits asReplyLimits(const ViewLimits& v) {
        ReplyLimits r;
        r.maxInputBytes = v.maxInputBytes;
        r.maxDepth = v.maxDepth;
        r.maxParts = v.maxParts;
        r.maxHeaderLines = v.maxHeaderLines;
        r.maxHeaderBytes = v.maxHeaderBytes;
        r.maxTextBytes = v.maxTextBytes;
        return r;
    }

    // Of the alternatives, the HTML one where there is one (a multipart alternative
    // counts as one: it is there for its HTML and pictures), else the last plain text.
    void alternative(std::string_view body, const std::string& boundary, size_t depth) {
        std::string_view best;
        int bestRank = 0;
        size_t seen = 0;
        forEachBodyPart(body, boundary, [&](std::string_view inner) {
            if (++seen > limits_.maxParts)
                return false;
            PartHeaders h;
            size_t start = 0;
            if (!readPartHeaders(inner, replyLimits_, h, start) || h.attachment)
                return true;
            const int rank = h.type == "text/html"                      ? 3
                             : h.type.rfind("multipart/", 0) == 0       ? 2
                             : h.type == "text/plain" || h.type.empty() ? 1
                                                                        : 0;
            if (rank >= bestRank && rank > 0) {
                best = inner;
                bestRank = rank;
            }
            return true;
        });
        if (bestRank > 0)
            part(best, depth + 1, nullptr);
    }

    bool picture(const PartHeaders& h, std::string_view body) {
        if (pictures_.size() >= limits_.maxPictures || pictureBytes_ >= limits_.maxPictureBytes) {
            cut_ = true;
            return false;
        }
        ViewPicture p;
        p.contentId = h.contentId;
        p.bytes = decodedContent(body, h.encoding, limits_.maxPictureBytes - pictureBytes_ + 1);
        uint64_t width = 0, height = 0, pixels = 0;
        if (pictureBytes_ + p.bytes.size() > limits_.maxPictureBytes ||
            !pictureSize(p.bytes, p.type, width, height, pixels) || width == 0 || height == 0 ||
            pixels > limits_.maxPicturePixels)
            return false;
        pictureBytes_ += p.bytes.size();
        pictures_.push_back(std::move(p));
        return true;
    }

    // Text of a part in UTF-8.
    static std::string toUtf8(std::string_view bytes, std::string_view charset) {
        if (!hasNonAscii(bytes))
            return std::string(bytes);
        std::string out;
        Utf8Converter converter;
        const bool named = !charset.empty() && charset.size() < 64 && converter.use(charset);
        if (!named) {
            if (isValidUtf8(bytes))
                return std::string(bytes);
            if (!converter.use("WINDOWS-1252"))
                return latin1ToUtf8(bytes);
        }
        converter.convert(bytes, out, bytes.size() * 4 + 16);
        return out;
    }

    const ViewLimits& limits_;
    const ReplyLimits replyLimits_;
    size_t parts_ = 0;
    size_t textBytes_ = 0;
    size_t pictureBytes_ = 0;
    bool cut_ = false;
    std::vector<Piece> pieces_;
    std::vector<ViewPicture> pictures_;
    std::vector<std::string> attachments_;
};

} // namespace

MessageView viewMessage(std::string_view message, std::string_view pictureUrlPrefix,
                        const ViewLimits& limits) {
    MessageView view;
    if (message.size() > limits.maxInputBytes) {
        message = message.substr(0, limits.maxInputBytes);
        view.cut = true;
    }
    ViewReader reader(limits);
    reader.part(message, 0, &view);
    const bool cut = view.cut;
    reader.finish(view, pictureUrlPrefix);
    view.cut = view.cut || cut;
    return view;
}

} // namespace engine
