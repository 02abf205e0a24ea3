// wide_text - UTF-8 and the UTF-16 text of protocol records and provider paths.
#include "platform/winsock/wide_text.h"

#include <cstdint>

namespace winsock {

namespace {

// Walks UTF-8 text strictly, handing each code point to emit; false on invalid input.
template <typename Emit> bool decodeUtf8(std::string_view text, Emit&& emit) {
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            emit(uint32_t{b});
            ++i;
            continue;
        }
        uint32_t cp;
        size_t n;
        if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            n = 4;
        } else {
            return false;
        }
        if (i + n > text.size())
            return false;
        for (size_t k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        emit(cp);
        i += n;
    }
    return true;
}

// Walks UTF-16 text strictly (surrogates paired), handing each code point to emit.
template <typename Emit> bool decodeUtf16(std::u16string_view text, Emit&& emit) {
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        emit(cp);
    }
    return true;
}

} // namespace

std::optional<std::u16string> utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    bool ok = decodeUtf8(text, [&out](uint32_t cp) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    });
    if (!ok)
        return std::nullopt;
    return out;
}

std::optional<std::string> utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    bool ok = decodeUtf16(text, [&out](uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    });
    if (!ok)
        return std::nullopt;
    return out;
}

bool isUtf8(std::string_view text) {
    return decodeUtf8(text, [](uint32_t) {});
}

bool isUtf16(std::u16string_view text) {
    return decodeUtf16(text, [](uint32_t) {});
}

std::u16string_view wideField(const char16_t* field, size_t capacity) {
    size_t n = 0;
    while (n < capacity && field[n] != 0)
        ++n;
    return {field, n};
}

void setWideField(char16_t* field, size_t capacity, std::u16string_view text) {
    if (capacity == 0)
        return;
    size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    // Never end on the first half of a surrogate pair.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
        --n;
    for (size_t i = 0; i < capacity; ++i)
        field[i] = i < n ? text[i] : u'\0';
}

} // namespace winsock
