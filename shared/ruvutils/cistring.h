// cistring - the system's strings: cistring compares and orders without regard
// to case (addresses, header names, account names, paths); csstring is the
// case-sensitive kind (POP3 unique ids); cistream reads lines of a cistring.
#pragma once

#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

namespace ruvutils {

struct ci_char_traits : public std::char_traits<char> {
    // ASCII folding only: the same order in every process, whatever its locale.
    static char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
    static bool eq(char a, char b) { return fold(a) == fold(b); }
    static bool lt(char a, char b) {
        return static_cast<unsigned char>(fold(a)) < static_cast<unsigned char>(fold(b));
    }
    static int compare(const char* a, const char* b, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (a[i] == b[i])
                continue;
            const auto fa = static_cast<unsigned char>(fold(a[i]));
            const auto fb = static_cast<unsigned char>(fold(b[i]));
            if (fa != fb)
                return fa < fb ? -1 : 1;
        }
        return 0;
    }
    static const char* find(const char* s, size_t n, char c) {
        for (size_t i = 0; i < n; ++i)
            if (eq(s[i], c))
                return s + i;
        return nullptr;
    }
};

using cistring = std::basic_string<char, ci_char_traits>;
using csstring = std::string;

// find() on either string type gives this when the text is absent.
inline constexpr size_t kNotFound = std::string::npos;
static_assert(cistring::npos == kNotFound);

inline cistring toCi(std::string_view s) { return cistring(s.data(), s.size()); }
inline std::string toCs(const cistring& s) { return std::string(s.data(), s.size()); }
inline std::string_view view(const cistring& s) { return std::string_view(s.data(), s.size()); }

// cistream - getline over a cistring; lines end at LF, a CR before it is dropped.
class cistream {
public:
    explicit cistream(cistring text) : text_(std::move(text)) {}
    // The next line into line; false when the text is used up.
    bool getline(cistring& line) {
        if (pos_ >= text_.size())
            return false;
        size_t end = text_.find('\n', pos_);
        if (end == cistring::npos)
            end = text_.size();
        line = text_.substr(pos_, end - pos_);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        pos_ = end + 1;
        return true;
    }

private:
    cistring text_;
    size_t pos_ = 0;
};

} // namespace ruvutils
