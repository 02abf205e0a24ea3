// addresses - pulls mail addresses out of header values, SMTP command lines and reply texts.
#include "mail/addresses.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "mail/mail_syntax.h"
#include "ruvutils/log.h"
#include "ruvutils/text.h"

using namespace ruvutils;

namespace engine {
namespace {

using mailsyntax::isAlnum;
using mailsyntax::isBlank;
using mailsyntax::isLineEnd;
using mailsyntax::kNone;

// Longest angle address "<...>" taken as one (a path with a source route).
constexpr size_t kMaxAngleBytes = 512;
// Longest encoded word taken as one (RFC 2047 allows 75; senders exceed it).
constexpr size_t kMaxEncodedWordBytes = 256;

// RFC 5322 atext, plus '.' of the dot-atom.
bool isLocalChar(unsigned char c) {
    return isAlnum(c) ||
           (c != 0 && std::string_view("!#$%&'*+-/=?^_`{|}~.").find(static_cast<char>(c)) !=
                          std::string_view::npos);
}

bool isDomainChar(unsigned char c) {
    return isAlnum(c) || c == '-' || c == '.';
}

// True when candidate is an address we take.
bool acceptable(std::string_view candidate) {
    if (candidate.size() > kMaxAddressBytes || !isValidEmail(candidate))
        return false;
    size_t dot = candidate.rfind('.');
    size_t at = candidate.rfind('@');
    return dot != std::string_view::npos && dot > at && candidate.size() - dot - 1 >= 2;
}

// The end (one past "?=") of an RFC 2047 encoded word starting at p, or 0.
// The word may not hold blanks or line ends; its text may hold specials such
// as ',' and '@' that careless senders leave unencoded.
size_t encodedWordEnd(std::string_view t, size_t p) {
    size_t limit = std::min(t.size(), p + kMaxEncodedWordBytes);
    size_t i = p + 2; // after "=?"
    auto stop = [](char c) {
        return isBlank(c) || isLineEnd(c) || c == '<' || c == '>' || c == '"' || c == '(' ||
               c == ')';
    };
    size_t charsetStart = i;
    while (i < limit && t[i] != '?' && !stop(t[i]))
        ++i;
    if (i == charsetStart || i + 2 >= limit || t[i] != '?')
        return 0;
    char enc = t[i + 1];
    if (!(enc == 'B' || enc == 'b' || enc == 'Q' || enc == 'q') || t[i + 2] != '?')
        return 0;
    for (i += 3; i + 1 < limit; ++i) {
        if (stop(t[i]))
            return 0;
        if (t[i] == '?' && t[i + 1] == '=')
            return i + 2;
    }
    return 0;
}

// Gathers the items of a text and takes their addresses.
class Extractor {
public:
    Extractor(std::string_view text, AddressSet& out) : t_(text), closers_(text), out_(out) {
        // Next '>' (or '<' or line end, which stop an angle address) from each
        // position, so that a stray '<' costs nothing to judge.
        if (t_.find('<') != std::string_view::npos) {
            angleStop_.assign(t_.size() + 1, kNone);
            for (size_t p = t_.size(); p-- > 0;) {
                char c = t_[p];
                angleStop_[p] = (c == '>' || c == '<' || isLineEnd(c)) ? static_cast<uint32_t>(p)
                                                                       : angleStop_[p + 1];
            }
        }
    }

    void run() {
        const size_t n = t_.size();
        size_t i = 0;
        while (i < n && !full()) {
            char c = t_[i];
            if (c == '"') {
                uint32_t q = closers_.quote(i + 1);
                if (q != kNone) {
                    plain_ += ' ';
                    i = q + 1;
                    continue;
                }
            } else if (c == '(') {
                uint32_t q = closers_.comment(i + 1);
                if (q != kNone) {
                    plain_ += ' ';
                    i = q + 1;
                    continue;
                }
            } else if (c == '<') {
                uint32_t q = angleStop_.empty() ? kNone : angleStop_[i + 1];
                if (q != kNone && t_[q] == '>' && q - i - 1 <= kMaxAngleBytes) {
                    angle(t_.substr(i + 1, q - i - 1));
                    i = q + 1;
                    continue;
                }
            } else if (c == '=' && i + 1 < n && t_[i + 1] == '?') {
                size_t e = encodedWordEnd(t_, i);
                if (e != 0) {
                    plain_ += ' ';
                    i = e;
                    continue;
                }
            } else if (c == ',' || c == ':' || isLineEnd(c)) {
                endItem();
                ++i;
                continue;
            }
            plain_ += c;
            ++i;
        }
        endItem();
    }

    bool found() const { return found_ != 0; }
    bool full() const { return found_ >= kMaxAddressesPerText; }

private:
    // An angle address: kept for the item when valid; its text also joins the
    // item's plain text, in case the item has no valid angle address at all.
    void angle(std::string_view inner) {
        std::string_view a = inner;
        while (!a.empty() && isBlank(a.front()))
            a.remove_prefix(1);
        while (!a.empty() && isBlank(a.back()))
            a.remove_suffix(1);
        if (!a.empty() && a.front() == '@') { // obsolete source route "@a,@b:"
            size_t colon = a.find(':');
            a = colon == std::string_view::npos ? std::string_view() : a.substr(colon + 1);
        }
        if (acceptable(a))
            angles_.emplace_back(a);
        plain_ += ' ';
        plain_.append(inner);
        plain_ += ' ';
    }

    void endItem() {
        if (!angles_.empty()) {
            for (const std::string& a : angles_)
                take(a);
        } else {
            scanBare(plain_);
        }
        angles_.clear();
        plain_.clear();
    }

    // Every bare local@domain of an item's plain text. Each character lies in at
    // most one local part and one domain (both stop at '@'), so this is linear.
    void scanBare(std::string_view s) {
        for (size_t at = s.find('@'); at != std::string_view::npos && !full();
             at = s.find('@', at + 1)) {
            size_t l = at;
            while (l > 0 && isLocalChar(static_cast<unsigned char>(s[l - 1])))
                --l;
            size_t r = at + 1;
            while (r < s.size() && isDomainChar(static_cast<unsigned char>(s[r])))
                ++r;
            while (l < at && s[l] == '.') // "...john@" after an ellipsis
                ++l;
            while (r > at + 1 && s[r - 1] == '.') // a sentence's full stop
                --r;
            std::string_view candidate = s.substr(l, r - l);
            if (acceptable(candidate))
                take(candidate);
        }
    }

    void take(std::string_view address) {
        if (full())
            return;
        out_.add(toCi(address));
        ++found_;
        if (full())
            logWrite("extractAddresses: %zu addresses found, the rest of the text is ignored\n",
                     kMaxAddressesPerText);
    }

    std::string_view t_;
    mailsyntax::Closers closers_;
    std::vector<uint32_t> angleStop_;
    AddressSet& out_;
    std::string plain_;               // the current item without its display text
    std::vector<std::string> angles_; // the current item's valid angle addresses
    size_t found_ = 0;
};

} // namespace

int extractAddresses(std::string_view text, AddressSet& addresses) {
    if (text.size() > kMaxAddressTextBytes) {
        logWrite("extractAddresses: text of %zu bytes, only the first %zu are read\n", text.size(),
                 kMaxAddressTextBytes);
        text = text.substr(0, kMaxAddressTextBytes);
    }
    Extractor x(text, addresses);
    x.run();
    return x.found() ? 1 : 0;
}

} // namespace engine
