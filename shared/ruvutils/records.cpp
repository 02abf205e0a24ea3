// records - the message record and the shared containers.
#include "ruvutils/records.h"

#include <algorithm>

namespace ruvutils {

namespace {

// The next text of an encoded header list (a 4-byte little-endian length, then the bytes),
// taken off the front of rest. The file's reader checked the lengths; a short rest still ends
// the walk (false).
bool nextEncodedText(std::string_view& rest, std::string_view& out) {
    if (rest.size() < 4)
        return false;
    const auto* u = reinterpret_cast<const unsigned char*>(rest.data());
    const size_t n = static_cast<size_t>(u[0]) | static_cast<size_t>(u[1]) << 8 |
                     static_cast<size_t>(u[2]) << 16 | static_cast<size_t>(u[3]) << 24;
    if (rest.size() - 4 < n)
        return false;
    out = rest.substr(4, n);
    rest.remove_prefix(4 + n);
    return true;
}

} // namespace

void HeaderMap::unpackNow() const {
    const Encoded held = std::move(*encoded_);
    encoded_.reset();
    std::string_view rest = held.pairs;
    for (uint32_t i = 0; i < held.count; ++i) {
        std::string_view name, value;
        if (!nextEncodedText(rest, name) || !nextEncodedText(rest, value))
            break;
        map_.emplace_hint(map_.end(), cistring(name.data(), name.size()),
                          cistring(value.data(), value.size()));
    }
}

bool HeaderMap::encodedHolds(const cistring& name) const {
    std::string_view rest = encoded_->pairs;
    for (uint32_t i = 0; i < encoded_->count; ++i) {
        std::string_view held, value;
        if (!nextEncodedText(rest, held) || !nextEncodedText(rest, value))
            return false;
        const int c =
            ci_char_traits::compare(held.data(), name.data(), std::min(held.size(), name.size()));
        if (c == 0 && held.size() == name.size())
            return true;
        if (c > 0 || (c == 0 && held.size() > name.size()))
            return false; // past where it would stand
    }
    return false;
}

MessageRecord::MessageRecord(const csstring& uid) : firstSeen(::time(nullptr)), uid_(uid) {}

MessageRecord::MessageRecord(const char* uid, const char* sender, const char* subject)
    : firstSeen(::time(nullptr)), uid_(uid ? uid : ""), sender_(sender ? sender : ""),
      subject_(subject ? subject : "") {}

} // namespace ruvutils
