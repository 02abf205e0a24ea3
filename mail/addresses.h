// addresses - pulls mail addresses out of header values, SMTP command lines and reply texts.
#pragma once

#include <cstddef>
#include <string_view>

#include "ruvutils/cistring.h"
#include "ruvutils/records.h"

namespace engine {

// Bytes of one text that extractAddresses reads; the rest is ignored (and logged).
inline constexpr size_t kMaxAddressTextBytes = 1u << 20;
// Addresses one call finds at most; the rest of the text is ignored (and logged).
inline constexpr size_t kMaxAddressesPerText = 1000;
// Longest address taken (the RFC 5321 path limit less its angle brackets).
inline constexpr size_t kMaxAddressBytes = 254;

// Adds every mail address found in text to addresses; 1 when at least one
// address was found (also when the set held it already), 0 otherwise.
//
// The text is read as RFC 5322 address lists, tolerantly enough for free text:
// - items are separated by ',' and ':' (so "Group: a@x.org, b@y.org;" and
//   "RCPT TO:<a@x.org>" both work) and by line ends; a separator inside a
//   quoted string, a comment, an angle address or an encoded word separates
//   nothing;
// - quoted strings ("Doe, John"), comments "(...)" (nested, with quoted pairs)
//   and RFC 2047 encoded words "=?charset?B|Q?text?=" are display text: an
//   '@' inside them is no address. A quote or '(' that is not closed on its
//   line is an ordinary character;
// - an item holding a valid angle address "<local@domain>" (an obsolete source
//   route "@a,@b:" is dropped) gives that address and nothing else of the
//   item; any other item gives each bare local@domain in it;
// - an address is taken whole with every RFC 5322 atext character of its
//   local part ("user+tag@example.com" stays whole) and must be one plain
//   address (isValidEmail) of at most kMaxAddressBytes whose last domain label
//   has at least two characters. A dot that ends a sentence after the domain
//   is not part of it.
// Linear in the length of the text; at most kMaxAddressesPerText are taken.
int extractAddresses(std::string_view text, ruvutils::AddressSet& addresses);
inline int extractAddresses(const ruvutils::cistring& text, ruvutils::AddressSet& addresses) {
    return extractAddresses(ruvutils::view(text), addresses);
}
inline int extractAddresses(const char* text, ruvutils::AddressSet& addresses) {
    return text ? extractAddresses(std::string_view(text), addresses) : 0;
}

} // namespace engine
