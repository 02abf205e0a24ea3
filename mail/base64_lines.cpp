// base64_lines - base64 text broken into lines of 76 characters, for mail bodies.
#include "mail/base64_lines.h"

#include <cstdint>
#include <limits>

namespace engine {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineChars = 76;

} // namespace

size_t base64EncodedLength(size_t n) {
    size_t groups = n / 3 + (n % 3 != 0 ? 1 : 0);
    // 4 characters a group plus at most 2 of line end per 76: far below 8 a group.
    if (groups > std::numeric_limits<size_t>::max() / 8)
        return 0;
    size_t q = 4 * groups;
    return q + 2 * q / kLineChars + 3;
}

int base64EncodeLines(const void* data, size_t length, char* out, size_t capacity,
                      size_t* outLength) {
    if (outLength)
        *outLength = 0;
    size_t need = base64EncodedLength(length);
    if (!out || need == 0 || capacity < need || (!data && length > 0)) {
        if (out && capacity > 0)
            out[0] = '\0';
        return 0;
    }
    const auto* in = static_cast<const unsigned char*>(data);
    size_t o = 0;
    size_t column = 0;
    auto put = [&](char c) {
        out[o++] = c;
        if (++column == kLineChars) {
            out[o++] = '\r';
            out[o++] = '\n';
            column = 0;
        }
    };
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v =
            static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
        put(kAlphabet[v >> 18]);
        put(kAlphabet[(v >> 12) & 63]);
        put(kAlphabet[(v >> 6) & 63]);
        put(kAlphabet[v & 63]);
    }
    if (i < length) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < length)
            v |= static_cast<uint32_t>(in[i + 1]) << 8;
        put(kAlphabet[v >> 18]);
        put(kAlphabet[(v >> 12) & 63]);
        put(i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=');
        put('=');
    }
    out[o++] = '\r';
    out[o++] = '\n';
    out[o] = '\0';
    if (outLength)
        *outLength = o;
    return 1;
}

std::string base64EncodeLines(std::string_view data) {
    std::string out(base64EncodedLength(data.size()), '\0');
    size_t n = 0;
    if (out.empty() || !base64EncodeLines(data.data(), data.size(), out.data(), out.size(), &n))
        return std::string();
    out.resize(n);
    return out;
}

} // namespace engine
