// headers - the header block of a server message: parsing it into a HeaderMap, and reading
// its Received stamps for the system that handed the message to the user's provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ruvutils/cistring.h"
#include "ruvutils/records.h"

namespace engine {

// Bytes of one header block that parseHeaders reads; the rest is ignored (and logged).
inline constexpr size_t kMaxHeaderBlockBytes = 1u << 20;
// Longest header name kept; a longer one is no header (RFC 5322 names are short).
inline constexpr size_t kMaxHeaderNameBytes = 128;
// Longest value kept, after unfolding; a longer one is cut (and logged).
inline constexpr size_t kMaxHeaderValueBytes = 64u * 1024;
// Headers entered at most, Received headers included.
inline constexpr size_t kMaxHeaders = 1000;
// Received headers entered at most.
inline constexpr size_t kMaxReceivedHeaders = 256;

// Empties headers and fills it from a header block:
// - lines end at LF; each is cut at its first CR (so CRLF and bare LF both
//   work); NUL bytes are dropped; an empty line ends the block;
// - a line that begins with white space continues the header before it
//   (RFC 5322 unfolding: the line break goes, the white space stays); one
//   with nothing to continue is dropped;
// - any other line is split at its first ':' into name and value; the value
//   keeps the blank that follows the colon. Blanks before the colon are not
//   part of the name. A line without ':', or whose name is empty, longer than
//   kMaxHeaderNameBytes or holds bytes other than printable ASCII, is no
//   header and is dropped with its continuation lines;
// - the Received headers are entered as "Received1", "Received2", ... from
//   the top (receivedName), so that all of them are kept in order; a header
//   that arrives already named "Received" and digits is dropped, since it
//   would pose as one of them;
// - HeaderMap::add keeps the first header of a name;
// - bounds: kMaxHeaderBlockBytes, kMaxHeaderValueBytes, kMaxHeaders,
//   kMaxReceivedHeaders; what is beyond is dropped and logged once per block.
void parseHeaders(std::string_view text, ruvutils::HeaderMap& headers);
inline void parseHeaders(const ruvutils::cistring& text, ruvutils::HeaderMap& headers) {
    parseHeaders(ruvutils::view(text), headers);
}
inline void parseHeaders(const char* text, ruvutils::HeaderMap& headers) {
    parseHeaders(std::string_view(text ? text : ""), headers);
}

// The map name of the n-th Received header from the top (n from 1): "Received<n>".
ruvutils::cistring receivedName(size_t n);

// What one Received stamp says about the system it took the message from.
// Only the stamp's "from" clause (up to "by", "via", "with", "id", "for" or
// ';') is read. The connecting address is the last address literal in that
// clause's comments that does not belong to a HELO name ("helo=x", "HELO x",
// "ehlo=x"); only when the comments hold none is it the literal that may
// stand right after "from" (the form "from [192.0.2.1] (helo=x)"). An address
// is "[a.b.c.d]", "a.b.c.d", "[IPv6:...]" or bare IPv6 text, valid for
// inet_pton; an IPv4-mapped IPv6 address counts as IPv4. A '(' that is never
// closed is an ordinary character, so a HELO name cannot hide the stamp's own
// comment.
struct ReceivedHop {
    bool hasFrom = false; // the stamp has a "from" clause
    std::string address;  // the connecting address (dotted IPv4 or IPv6 text), "" none
    bool ipv4 = false;    // address is IPv4
    std::string system;   // the name the connecting system is given (findSourceSystem)
    bool operator==(const ReceivedHop&) const = default;
};
ReceivedHop parseReceivedHop(std::string_view value);

// 1 with the dotted IPv4 address of the system that handed the message over
// (parseReceivedHop), 0 when the stamp names none, or only an IPv6 address.
int findIpLiteral(std::string_view value, std::string& address);
// 1 with the name of the system that handed the message over, 0 when none.
// In the stamp's "from" clause, with control characters removed, the word after
// the first of "helo " and "helo=" (without regard to case, as a word of its own)
// is taken; when there is none, or it is empty, the word after "from ". A word
// ends at a blank, '(', ')' or ']'; a leading '[' is dropped; at most 259
// characters. The name is what the sending system claimed: for display only.
int findSourceSystem(std::string_view value, std::string& name);

// The path of a message through the Received stamps, read from the top down.
//
// The topmost stamp is the user's own provider's (its system delivered the
// message to the mailbox). A stamp below a provider's stamp is the provider's
// too when the provider's stamp says it took the message from a system inside
// the provider: a loopback, private (RFC 1918), link-local or IPv6 unique-local
// address, or the POP3 server's own address; or when the provider's stamp has
// no "from" clause at all (the provider's own hand-over). The first provider's
// stamp that names a system outside the provider, or names none it can be
// sure of, is the last one believed: everything below it was written before
// the message reached the provider and may be forged.
//
// sourceIp is the IPv4 address the last believed stamp with a "from" clause
// gives (empty when that stamp names an IPv6 address or no address); approval
// may rest on it. The addresses of the lower stamps may only block.
struct ReceivedPath {
    size_t hops = 0;        // Received1..Received<hops> present without a gap
    size_t trustedHops = 0; // the topmost stamps believed to be the provider's
    size_t sourceHop = 0;   // the stamp that gave sourceIp and sourceSystem, 0 none
    std::string sourceIp;
    std::string sourceSystem;
    std::vector<std::string> lowerIps; // IPv4 addresses of the lower stamps, top down, no repeats
};
// serverIp: the POP3 server's IPv4 address in network order, 0 when unknown.
ReceivedPath traceReceivedPath(const ruvutils::HeaderMap& headers, uint32_t serverIp);

// True for an address inside the provider as traceReceivedPath judges it.
bool isProviderInternal(std::string_view address, uint32_t serverIp);

} // namespace engine
