// html_sanitiser - HTML from incoming mail made safe to show.
#include "mail/html_sanitiser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "mail/mail_text.h"
#include "ruvutils/text.h"

using namespace ruvutils;

namespace engine {

namespace {

constexpr std::array kKeptElements = {
    "a",     "abbr", "address", "b",        "big", "blockquote", "br",    "caption", "center",
    "cite",  "code", "col",     "colgroup", "dd",  "div",        "dl",    "dt",      "em",
    "font",  "h1",   "h2",      "h3",       "h4",  "h5",         "h6",    "hr",      "i",
    "img",   "kbd",  "li",      "ol",       "p",   "pre",        "q",     "s",       "samp",
    "small", "span", "strike",  "strong",   "sub", "sup",        "table", "tbody",   "td",
    "tfoot", "th",   "thead",   "tr",       "tt",  "u",          "ul",    "var",
};
constexpr std::array kVoidElements = {"br", "col", "hr", "img"};
constexpr std::array kDroppedWithContent = {
    "applet",   "embed",    "frameset", "iframe", "math",   "noembed",
    "noframes", "noscript", "object",   "script", "select", "style",
    "svg",      "template", "textarea", "title",  "xml",
};
// Attributes of layout; their values must be plain words, numbers or colours.
constexpr std::array kLayoutAttributes = {
    "align",   "bgcolor", "border", "cellpadding", "cellspacing", "clear",   "color",  "cols",
    "colspan", "dir",     "face",   "height",      "hspace",      "noshade", "nowrap", "rows",
    "rowspan", "size",    "span",   "start",       "type",        "valign",  "vspace", "width",
};

template <class List> bool listed(const List& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':';
}
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// A plain value of a layout attribute: letters, digits and "#%.,+- ", at most 64 bytes.
bool isPlainValue(std::string_view value) {
    if (value.size() > 64)
        return false;
    for (char c : value)
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            std::string_view("#%.,+- ").find(c) == std::string_view::npos)
            return false;
    return true;
}

// A width or height the renderer may scale a picture to.
bool isSaneSize(std::string_view value) {
    long n = 0;
    for (char c : value) {
        if (c == '%' || c == ' ')
            break;
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        n = n * 10 + (c - '0');
        if (n > 4096)
            return false;
    }
    return true;
}

struct Attribute {
    std::string name;  // lower case
    std::string value; // entities decoded
};

// Text outside tags: escaped and ASCII (see sanitiseHtml).
void appendText(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else if (c == '"')
                out += "&quot;";
            else if (u >= 0x20 && u != 0x7F)
                out += c;
            else if (c == '\t' || c == '\n' || c == '\r')
                out += c;
            ++i;
            continue;
        }
        // One UTF-8 sequence, or U+FFFD for a byte that begins none.
        const size_t start = i;
        uint32_t cp = 0xFFFD;
        size_t len = (u & 0xE0) == 0xC0 ? 2 : (u & 0xF0) == 0xE0 ? 3 : (u & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = len > 0 && start + len <= text.size();
        uint32_t v = len == 2 ? u & 0x1F : len == 3 ? u & 0x0F : u & 0x07;
        for (size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[start + k]);
            ok = (b & 0xC0) == 0x80;
            v = (v << 6) | (b & 0x3F);
        }
        const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
            cp = v;
            i += len;
        } else {
            ++i;
        }
        out += "&#" + std::to_string(cp) + ";";
    }
}

// A character reference at html[i] ('&') that may stand as it is: length, or 0.
size_t referenceLength(std::string_view html, size_t i) {
    size_t j = i + 1;
    if (j < html.size() && html[j] == '#') {
        ++j;
        const bool hex = j < html.size() && (html[j] == 'x' || html[j] == 'X');
        if (hex)
            ++j;
        uint32_t cp = 0;
        const size_t digits = j;
        while (j < html.size() && j - digits < 8 &&
               (hex ? std::isxdigit(static_cast<unsigned char>(html[j]))
                    : std::isdigit(static_cast<unsigned char>(html[j])))) {
            const char c = html[j];
            cp =
                cp * (hex ? 16 : 10) +
                static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                          ? c - '0'
                                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
            ++j;
        }
        if (j == digits || j >= html.size() || html[j] != ';' || cp == 0 || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF) || (cp < 0x20 && cp != '\t' && cp != '\n'))
            return 0;
        return j + 1 - i;
    }
    while (j < html.size() && j - i <= 10 && std::isalnum(static_cast<unsigned char>(html[j])))
        ++j;
    if (j == i + 1 || j >= html.size() || html[j] != ';')
        return 0;
    return j + 1 - i;
}

// The attributes of a start tag from pos (after its name) to its '>': false when the tag is
// never closed. end is set after the '>'.
bool readAttributes(std::string_view html, size_t pos, std::vector<Attribute>& attributes,
                    size_t& end) {
    size_t i = pos;
    while (i < html.size()) {
        while (i < html.size() && (isSpace(html[i]) || html[i] == '/'))
            ++i;
        if (i >= html.size())
            return false;
        if (html[i] == '>') {
            end = i + 1;
            return true;
        }
        const size_t nameStart = i;
        while (i < html.size() && !isSpace(html[i]) && html[i] != '=' && html[i] != '>' &&
               html[i] != '/')
            ++i;
        Attribute a;
        a.name = lowerCopy(html.substr(nameStart, i - nameStart));
        size_t j = i;
        while (j < html.size() && isSpace(html[j]))
            ++j;
        if (j < html.size() && html[j] == '=') {
            ++j;
            while (j < html.size() && isSpace(html[j]))
                ++j;
            if (j >= html.size())
                return false;
            std::string_view raw;
            if (html[j] == '"' || html[j] == '\'') {
                const size_t close = html.find(html[j], j + 1);
                if (close == std::string_view::npos)
                    return false;
                raw = html.substr(j + 1, close - j - 1);
                i = close + 1;
            } else {
                const size_t start = j;
                while (j < html.size() && !isSpace(html[j]) && html[j] != '>')
                    ++j;
                raw = html.substr(start, j - start);
                i = j;
            }
            // Entities decoded, so that "jav&#x61;script:" is seen for what it is.
            a.value = raw.find('&') == std::string_view::npos ? std::string(raw) : htmlToText(raw);
        }
        if (!a.name.empty() && attributes.size() < 32)
            attributes.push_back(std::move(a));
    }
    return false;
}

void appendAttribute(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += htmlEscape(value);
    out += '"';
}

// Where dropping an element with its content ends: after its closing tag, or the end.
size_t afterClosingTag(std::string_view html, size_t pos, std::string_view name) {
    for (size_t at = html.find("</", pos); at != std::string_view::npos;
         at = html.find("</", at + 2)) {
        const std::string_view rest = html.substr(at + 2);
        if (rest.size() >= name.size() && equalsNoCase(rest.substr(0, name.size()), name) &&
            (rest.size() == name.size() || !isNameChar(rest[name.size()]))) {
            const size_t close = html.find('>', at);
            return close == std::string_view::npos ? html.size() : close + 1;
        }
    }
    return html.size();
}

} // namespace

bool isSafeLinkTarget(std::string_view url) {
    std::string plain;
    for (char c : url)
        if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F)
            plain += c;
    return startsWithNoCase(plain, "http://") || startsWithNoCase(plain, "https://") ||
           startsWithNoCase(plain, "mailto:");
}

std::string sanitiseHtml(std::string_view html, const SanitiseOptions& options) {
    html = html.substr(0, options.maxInputBytes);
    std::string out;
    out.reserve(html.size() + html.size() / 8);
    std::vector<std::string> open; // elements opened and not yet closed, innermost last
    size_t i = 0;
    size_t textStart = 0;
    auto flushText = [&](size_t end) {
        size_t k = textStart;
        while (k < end) {
            const size_t amp = html.find('&', k);
            const size_t stop = amp == std::string_view::npos || amp >= end ? end : amp;
            appendText(out, html.substr(k, stop - k));
            if (stop == end)
                break;
            const size_t n = referenceLength(html.substr(0, end), stop);
            if (n > 0) {
                out.append(html.substr(stop, n));
                k = stop + n;
            } else {
                out += "&amp;";
                k = stop + 1;
            }
        }
    };
    while (i < html.size()) {
        if (html[i] != '<') {
            ++i;
            continue;
        }
        flushText(i);
        if (html.substr(i, 4) == "<!--") {
            const size_t end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            textStart = i;
            continue;
        }
        if (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?')) {
            const size_t end = html.find('>', i + 2);
            i = end == std::string_view::npos ? html.size() : end + 1;
            textStart = i;
            continue;
        }
        const bool closing = i + 1 < html.size() && html[i + 1] == '/';
        size_t n = i + 1 + (closing ? 1 : 0);
        const size_t nameStart = n;
        if (n >= html.size() || !std::isalpha(static_cast<unsigned char>(html[n]))) {
            out += "&lt;"; // a '<' that opens no tag
            textStart = i = i + 1;
            continue;
        }
        while (n < html.size() && isNameChar(html[n]))
            ++n;
        const std::string name = lowerCopy(html.substr(nameStart, n - nameStart));
        std::vector<Attribute> attributes;
        size_t end = 0;
        if (!readAttributes(html, n, attributes, end))
            break; // a tag never closed: the rest goes
        i = textStart = end;
        if (listed(kDroppedWithContent, name)) {
            if (!closing)
                i = textStart = afterClosingTag(html, end, name);
            continue;
        }
        if (!listed(kKeptElements, name))
            continue;
        const bool isVoid = listed(kVoidElements, name);
        if (closing) {
            // Closes the innermost open element of its name and those inside it; a closing
            // tag of nothing open goes.
            const auto at = std::find(open.rbegin(), open.rend(), name);
            if (isVoid || at == open.rend())
                continue;
            const size_t keepOpen = static_cast<size_t>(open.rend() - at) - 1;
            while (open.size() > keepOpen) {
                out += "</" + open.back() + ">";
                open.pop_back();
            }
            continue;
        }
        if (!isVoid) {
            if (open.size() >= options.maxNesting)
                continue;
            open.push_back(name);
        }
        std::string tag = "<" + name;
        bool keep = true;
        for (const Attribute& a : attributes) {
            if (name == "a" && a.name == "href") {
                if (isSafeLinkTarget(a.value))
                    appendAttribute(tag, a.name, a.value);
            } else if (name == "img" && a.name == "src") {
                std::string url;
                if (startsWithNoCase(a.value, "cid:") && options.pictureUrl) {
                    std::string_view id = trimView(std::string_view(a.value).substr(4));
                    if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
                        id = id.substr(1, id.size() - 2);
                    url = options.pictureUrl(id);
                }
                if (url.empty())
                    keep = false;
                else
                    appendAttribute(tag, "src", url);
            } else if (a.name == "alt" || a.name == "title") {
                appendAttribute(tag, a.name, a.value.substr(0, 256));
            } else if (listed(kLayoutAttributes, a.name) && isPlainValue(a.value)) {
                if ((a.name == "width" || a.name == "height") && !isSaneSize(a.value))
                    continue;
                appendAttribute(tag, a.name, a.value);
            }
        }
        if (name == "img" && !keep) {
            // A picture from elsewhere is never loaded; its alt text stands.
            for (const Attribute& a : attributes)
                if (a.name == "alt" && !a.value.empty())
                    out += "[" + htmlEscape(a.value.substr(0, 256)) + "]";
            continue;
        }
        tag += '>';
        out += tag;
    }
    if (i >= html.size() && textStart < html.size())
        flushText(html.size());
    // What the message left open is closed, so that nothing of ours after it is swallowed.
    while (!open.empty()) {
        out += "</" + open.back() + ">";
        open.pop_back();
    }
    return out;
}

} // namespace engine
