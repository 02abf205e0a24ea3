// wire - the dialog host's request layouts.
#include "dialogs/client/wire.h"

#include <cstring>

#include "ruvutils/account.h"

using namespace ruvutils;

namespace ruvgui::client {

std::string cutUtf8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes)
        return std::string(text);
    auto continuation = [&](size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    size_t cut = maxBytes;
    if (continuation(cut)) {
        // The bound splits a character when the byte after it continues one that starts
        // at most three bytes before: cut before that start. Anything else is not UTF-8
        // and is kept up to the bound.
        for (size_t back = 1; back <= 3 && back <= maxBytes; ++back) {
            const size_t at = maxBytes - back;
            if (continuation(at))
                continue;
            if (static_cast<unsigned char>(text[at]) >= 0xC0)
                cut = at;
            break;
        }
    }
    return std::string(text.substr(0, cut));
}

void WireWriter::i32(int32_t v) {
    char b[4];
    std::memcpy(b, &v, sizeof b);
    out_.append(b, sizeof b);
}

void WireWriter::text(std::string_view v) {
    const uint32_t n = static_cast<uint32_t>(v.size());
    char b[4];
    std::memcpy(b, &n, sizeof b);
    out_.append(b, sizeof b);
    out_.append(v);
}

uint8_t WireReader::u8() {
    if (!ok_ || in_.size() - pos_ < 1) {
        ok_ = false;
        return 0;
    }
    return static_cast<uint8_t>(in_[pos_++]);
}

int32_t WireReader::i32() {
    if (!ok_ || in_.size() - pos_ < 4) {
        ok_ = false;
        return 0;
    }
    int32_t v;
    std::memcpy(&v, in_.data() + pos_, sizeof v);
    pos_ += 4;
    return v;
}

std::string WireReader::text(size_t maxBytes) {
    const uint32_t n = static_cast<uint32_t>(i32());
    if (!ok_ || in_.size() - pos_ < n) {
        ok_ = false;
        return std::string();
    }
    std::string_view v = in_.substr(pos_, n);
    pos_ += n;
    return cutUtf8(v, maxBytes);
}

std::string_view WireReader::rest() {
    if (!ok_)
        return std::string_view();
    std::string_view v = in_.substr(pos_);
    pos_ = in_.size();
    return v;
}

bool encodeAccount(const EmailAccount& account, std::string& out) {
    EmailAccountSet set;
    set.add(account);
    return encodeAccountSet(set, out);
}

std::optional<EmailAccount> decodeAccount(std::string_view bytes, std::string& why) {
    EmailAccountSet set;
    if (!decodeAccountSet(bytes, set, why))
        return std::nullopt;
    if (set.accounts.size() != 1) {
        why = std::to_string(set.accounts.size()) + " accounts where one was expected";
        return std::nullopt;
    }
    return set.accounts.front();
}

} // namespace ruvgui::client
