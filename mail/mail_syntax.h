// mail_syntax - small pieces of RFC 5322 lexing shared by the header and address parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace engine::mailsyntax {

inline constexpr uint32_t kNone = UINT32_MAX;

inline bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}

inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

inline bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Closing positions of quoted strings and comments, worked out once from the
// right so that a construct that is never closed costs nothing to find out
// (a scan forward from every stray '(' would make a text of many of them
// quadratic):
//   quote(p)   the '"' that closes a quoted string whose content starts at p
//   comment(p) the ')' that closes a comment whose content starts at p
// kNone when the line ends first. Quoted pairs ("\x") are skipped in both;
// comments nest (RFC 5322 3.2.2) and a '"' inside one is an ordinary character.
// Texts are at most UINT32_MAX - 2 bytes (the callers bound them far lower).
class Closers {
public:
    explicit Closers(std::string_view t, bool quotes = true, bool comments = true) {
        const size_t n = t.size();
        quotes = quotes && t.find('"') != std::string_view::npos;
        comments = comments && t.find('(') != std::string_view::npos;
        if (quotes)
            quoteEnd_.assign(n + 2, kNone);
        if (comments)
            commentEnd_.assign(n + 2, kNone);
        for (size_t p = n; p-- > 0;) {
            char c = t[p];
            bool escapable = p + 1 < n && !isLineEnd(t[p + 1]);
            if (quotes) {
                if (c == '"')
                    quoteEnd_[p] = static_cast<uint32_t>(p);
                else if (isLineEnd(c))
                    quoteEnd_[p] = kNone;
                else if (c == '\\')
                    quoteEnd_[p] = escapable ? quoteEnd_[p + 2] : kNone;
                else
                    quoteEnd_[p] = quoteEnd_[p + 1];
            }
            if (comments) {
                if (c == ')') {
                    commentEnd_[p] = static_cast<uint32_t>(p);
                } else if (isLineEnd(c)) {
                    commentEnd_[p] = kNone;
                } else if (c == '\\') {
                    commentEnd_[p] = escapable ? commentEnd_[p + 2] : kNone;
                } else if (c == '(') {
                    uint32_t inner = commentEnd_[p + 1];
                    commentEnd_[p] = inner == kNone ? kNone : commentEnd_[inner + 1];
                } else {
                    commentEnd_[p] = commentEnd_[p + 1];
                }
            }
        }
    }
    uint32_t quote(size_t contentStart) const {
        return quoteEnd_.empty() ? kNone : quoteEnd_[contentStart];
    }
    uint32_t comment(size_t contentStart) const {
        return commentEnd_.empty() ? kNone : commentEnd_[contentStart];
    }

private:
    std::vector<uint32_t> quoteEnd_;
    std::vector<uint32_t> commentEnd_;
};

} // namespace engine::mailsyntax
