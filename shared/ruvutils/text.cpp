// text - trimming, base64 and the e-mail address check.
#include "ruvutils/text.h"

#include <cstdint>
#include <cstring>

namespace ruvutils {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character, -1 for anything else.
int b64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 5322 section 3.2.3: atext.
bool isAtext(unsigned char c) {
    return isAlnum(c) || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

} // namespace

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string oneHeaderLine(std::string_view text) {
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

std::string base64Encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v =
            static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest == 1) {
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text, size_t maxBytes) {
    // The significant characters, CR and LF skipped.
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n')
            s += c;
    if (s.size() % 4 != 0)
        return std::nullopt;
    size_t pad = 0;
    if (!s.empty() && s.back() == '=')
        pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
    size_t outSize = s.size() / 4 * 3 - pad;
    if (outSize > maxBytes)
        return std::nullopt;
    std::string out;
    out.reserve(outSize);
    for (size_t g = 0; g < s.size(); g += 4) {
        bool last = g + 4 == s.size();
        size_t significant = last ? 4 - pad : 4;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            int d = 0;
            if (k < significant) {
                d = b64Value(static_cast<unsigned char>(s[g + k]));
                if (d < 0) // an "=" before the end lands here too
                    return std::nullopt;
            }
            v = v << 6 | static_cast<uint32_t>(d);
        }
        if (significant == 2 && (v & 0xFFFF) != 0) // bits under the padding must be zero
            return std::nullopt;
        if (significant == 3 && (v & 0xFF) != 0)
            return std::nullopt;
        out += static_cast<char>(v >> 16);
        if (significant >= 3)
            out += static_cast<char>((v >> 8) & 0xFF);
        if (significant == 4)
            out += static_cast<char>(v & 0xFF);
    }
    return out;
}

bool isValidEmail(std::string_view text) {
    size_t at = text.rfind('@');
    if (at == std::string_view::npos)
        return false;
    std::string_view local = text.substr(0, at);
    std::string_view domain = text.substr(at + 1);

    // Local part: dot-atom of RFC 5322, at most 64 bytes (RFC 5321 4.5.3.1.1).
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.')
        return false;
    for (size_t i = 0; i < local.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(local[i]);
        if (c == '.') {
            if (local[i - 1] == '.') // i > 0: a leading dot was refused above
                return false;
        } else if (!isAtext(c)) {
            return false; // also a second "@", which is not atext
        }
    }

    // Domain: at most 255 bytes (RFC 5321 4.5.3.1.2), labels of RFC 1035 form.
    if (domain.empty() || domain.size() > 255)
        return false;
    size_t labels = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = domain.find('.', start);
        std::string_view label = domain.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char ch : label) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (!isAlnum(c) && c != '-')
                return false;
        }
        ++labels;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1; // a trailing dot leaves an empty last label, refused above
    }
    return labels >= 2;
}

} // namespace ruvutils
