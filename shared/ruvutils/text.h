// text - small text helpers: trimming, base64 (RFC 4648) and the e-mail
// address check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ruvutils/cistring.h"

namespace ruvutils {

// True for the bytes stringTrim removes: blank, tab, CR, LF, vertical tab, form feed.
inline bool isTrimSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// ASCII case helpers for protocol and header text (no locale: the same answer
// in every process).
inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
inline std::string lowerCopy(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lowerAscii(c);
    return out;
}
inline bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}
inline bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

// The text without leading and trailing blanks, tabs, CRs, LFs, vertical tabs
// and form feeds; inner ones stay.
inline std::string_view trimView(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && isTrimSpace(text[b]))
        ++b;
    while (e > b && isTrimSpace(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}
// The same as a string; works on cistring and std::string alike.
template <class Traits>
std::basic_string<char, Traits> stringTrim(const std::basic_string<char, Traits>& text) {
    const std::string_view trimmed = trimView(std::string_view(text.data(), text.size()));
    return std::basic_string<char, Traits>(trimmed.data(), trimmed.size());
}
inline std::string stringTrim(const char* text) {
    return stringTrim(std::string(text ? text : ""));
}

// A header line's text for an outgoing mail: CR and LF become blanks, NUL is dropped, so the
// text can neither end the line nor start another header.
std::string oneHeaderLine(std::string_view text);
inline std::string oneHeaderLine(const cistring& text) {
    return oneHeaderLine(std::string_view(text.data(), text.size()));
}

// Appends code point cp in UTF-8 (one to four bytes). The caller checks the
// value: a surrogate is written as its three bytes, nothing above 0x10FFFF is
// refused.
void appendUtf8(std::string& out, uint32_t cp);

// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding), one line, no line
// breaks.
std::string base64Encode(std::string_view data);

// The largest decoded result base64Decode gives by default.
inline constexpr size_t kBase64MaxDecoded = 16u << 20;

// Strict base64 decoding. CR and LF are skipped wherever they stand, so text
// wrapped into lines (as MIME and SMTP write it) decodes; any other byte
// outside the alphabet (blanks and tabs included) refuses the input. The text
// left must be whole groups of four, "=" may end only the last group (one or
// two of them), and the bits that padding leaves over must be zero, so every
// byte string has exactly one accepted encoding. An empty text decodes to
// empty. nullopt for refused input or a result larger than maxBytes (checked
// before decoding).
std::optional<std::string> base64Decode(std::string_view text, size_t maxBytes = kBase64MaxDecoded);

// True when text is one plain Internet mail address, local@domain, and nothing else:
// - local part (1 to 64 bytes): RFC 5322 atext (letters, digits and
//   ! # $ % & ' * + - / = ? ^ _ ` { | } ~) in dot-separated runs: no leading,
//   trailing or doubled dot; quoted local parts are not accepted;
// - domain (at most 255 bytes): two or more dot-separated labels of 1 to 63
//   letters, digits and hyphens, none beginning or ending with a hyphen; no
//   trailing dot, no address literal;
// - so no blanks, control characters, angle brackets, comments or display names.
bool isValidEmail(std::string_view text);
inline bool isValidEmail(const cistring& text) {
    return isValidEmail(view(text));
}
inline bool isValidEmail(const char* text) {
    return text && isValidEmail(std::string_view(text));
}

} // namespace ruvutils
