// net - host name resolution for the account lookups and the mail senders.
#include "ruvutils/net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace ruvutils {

namespace {

// getaddrinfo's list, freed on every path.
struct AddrInfoFree {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

} // namespace

std::optional<uint32_t> parseDottedQuad(std::string_view text) {
    uint32_t value = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        size_t digits = 0;
        uint32_t n = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            n = n * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || n > 255)
            return std::nullopt;
        value = value << 8 | n;
    }
    if (pos != text.size())
        return std::nullopt;
    return htonl(value);
}

std::vector<uint32_t> lookupHostIP(std::string_view host) {
    std::vector<uint32_t> out;
    if (auto ip = parseDottedQuad(host)) {
        out.push_back(*ip);
        return out;
    }
    // RFC 1035: a name is at most 253 characters in text form.
    if (host.empty() || host.size() > 253 || host.find('\0') != std::string_view::npos)
        return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    std::string name(host);
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0 || !raw)
        return out;
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    for (addrinfo* a = raw; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr || a->ai_addrlen < sizeof(sockaddr_in))
            continue;
        uint32_t ip = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        if (std::find(out.begin(), out.end(), ip) == out.end())
            out.push_back(ip);
    }
    return out;
}

bool hostHasAddress(std::string_view host, uint32_t ip) {
    if (ip == 0)
        return false;
    if (auto quad = parseDottedQuad(host))
        return *quad == ip;
    std::vector<uint32_t> all = lookupHostIP(host);
    return std::find(all.begin(), all.end(), ip) != all.end();
}

} // namespace ruvutils
