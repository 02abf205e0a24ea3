// names - the one reversible escaping of outside names into file name components.
#include "platform/names.h"

#include <cstdint>
#include <cstdio>

namespace platform {
namespace {

bool plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string escapeName(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    // Most names (unique ids) need no escape: copied whole.
    size_t plainBytes = 0;
    while (plainBytes < name.size() && plain(static_cast<unsigned char>(name[plainBytes])))
        ++plainBytes;
    if (plainBytes == name.size() && !(!name.empty() && name[0] == '.'))
        return std::string(name);
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // A leading dot is escaped: no hidden files, never "." or "..".
        if (plain(c) && !(i == 0 && c == '.')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> unescapeName(std::string_view escaped) {
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(escaped[i]);
        if (c == '%') {
            if (i + 2 >= escaped.size())
                return std::nullopt;
            int hi = hexValue(escaped[i + 1]);
            int lo = hexValue(escaped[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            unsigned char d = static_cast<unsigned char>(hi * 16 + lo);
            if (plain(d) && !(out.empty() && d == '.'))
                return std::nullopt; // escapeName never escapes these
            out += static_cast<char>(d);
            i += 2;
        } else if (plain(c) && !(i == 0 && c == '.')) {
            out += static_cast<char>(c);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

uint64_t stableHash(std::string_view data) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string fileNameFor(std::string_view name, size_t maxBytes) {
    std::string e = escapeName(name);
    if (e.size() <= maxBytes)
        return e;
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "~%016llx", static_cast<unsigned long long>(stableHash(name)));
    size_t keep = maxBytes > 17 ? maxBytes - 17 : 0;
    // Do not cut inside a "%XX" escape.
    while (keep > 0 && keep < e.size() && (e[keep - 1] == '%' || (keep >= 2 && e[keep - 2] == '%')))
        --keep;
    return e.substr(0, keep) + suffix;
}

} // namespace platform
