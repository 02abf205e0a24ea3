// net - host name resolution for the account lookups and the mail senders.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ruvutils/cistring.h"

namespace ruvutils {

// The IPv4 address of a strict dotted-quad text ("a.b.c.d", each 0..255 in
// decimal), in network byte order (in_addr.s_addr); nullopt for anything else.
std::optional<uint32_t> parseDottedQuad(std::string_view text);

// Every IPv4 address a host name resolves to (getaddrinfo, AF_INET), in
// network byte order, in the resolver's order without repeats. Dotted-quad
// text is returned as it stands without asking the resolver. Empty ("null")
// when the name is empty, too long, holds a NUL byte, or does not resolve.
// The caller's "first address" is element 0.
std::vector<uint32_t> lookupHostIP(std::string_view host);
inline std::vector<uint32_t> lookupHostIP(const cistring& host) {
    return lookupHostIP(view(host));
}
inline std::vector<uint32_t> lookupHostIP(const char* host) {
    return host ? lookupHostIP(std::string_view(host)) : std::vector<uint32_t>();
}

// True when host names the IPv4 address ip (network byte order): a dotted quad
// equal to it, or a name any of whose addresses equals it. ip 0 never matches.
bool hostHasAddress(std::string_view host, uint32_t ip);

} // namespace ruvutils
