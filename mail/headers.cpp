// headers - the header block of a server message: parsing it into a HeaderMap, and reading
// its Received stamps for the system that handed the message to the user's provider.
#include "mail/headers.h"

#include "ruvutils/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "mail/mail_syntax.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace engine {
namespace {

using mailsyntax::isAlnum;
using mailsyntax::isBlank;
using mailsyntax::kNone;

constexpr std::string_view kReceived = "Received";
// The longest address literal text looked at ("[IPv6:" + the longest IPv6 text + "]").
constexpr size_t kMaxLiteralBytes = 64;
// The longest source system name (the 260-byte buffer of the callers, less its NUL).
constexpr size_t kMaxSystemBytes = 259;

// The first place of needle in hay (without regard to case) that begins a word.
size_t findWordNoCase(std::string_view hay, std::string_view needle) {
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (i > 0) {
            unsigned char before = static_cast<unsigned char>(hay[i - 1]);
            if (isAlnum(before) || before == '.' || before == '-' || before == '_')
                continue;
        }
        if (equalsNoCase(hay.substr(i, needle.size()), needle))
            return i;
    }
    return std::string_view::npos;
}

// A header name: 1 to kMaxHeaderNameBytes of printable ASCII other than ':'.
bool validName(std::string_view name) {
    if (name.empty() || name.size() > kMaxHeaderNameBytes)
        return false;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 33 || c > 126)
            return false;
    }
    return true;
}

// "Received" followed by digits only: a name of our own numbering.
bool isNumberedReceived(std::string_view name) {
    if (name.size() <= kReceived.size() || !startsWithNoCase(name, kReceived))
        return false;
    for (size_t i = kReceived.size(); i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// An address literal of a Received stamp.
struct Literal {
    std::string text; // canonical: dotted IPv4 or inet_ntop's IPv6
    bool ipv4 = false;
};

// The address of one word: "[a.b.c.d]", "[a.b.c.d]:port", "a.b.c.d", "[IPv6:x]", "[x]" or
// bare IPv6 text, with a trailing ',' or ';' allowed. The unspecified address is none.
std::optional<Literal> parseLiteral(std::string_view word) {
    while (!word.empty() && (word.back() == ',' || word.back() == ';'))
        word.remove_suffix(1);
    std::string_view inner = word;
    bool v6Only = false;
    if (!word.empty() && word.front() == '[') {
        size_t close = word.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        std::string_view rest = word.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6)
                return std::nullopt;
            for (char c : rest.substr(1))
                if (c < '0' || c > '9')
                    return std::nullopt;
        }
        inner = word.substr(1, close - 1);
        if (startsWithNoCase(inner, "IPv6:")) {
            inner.remove_prefix(5);
            v6Only = true;
        }
    }
    if (inner.empty() || inner.size() > kMaxLiteralBytes)
        return std::nullopt;
    char buf[kMaxLiteralBytes + 1];
    inner.copy(buf, inner.size());
    buf[inner.size()] = '\0';

    char out[INET6_ADDRSTRLEN];
    in_addr v4{};
    if (!v6Only && inet_pton(AF_INET, buf, &v4) == 1) {
        if (v4.s_addr == 0 || !inet_ntop(AF_INET, &v4, out, sizeof out))
            return std::nullopt;
        return Literal{out, true};
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, buf, &v6) != 1 || IN6_IS_ADDR_UNSPECIFIED(&v6))
        return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4.s_addr, &v6.s6_addr[12], 4);
        if (v4.s_addr == 0 || !inet_ntop(AF_INET, &v4, out, sizeof out))
            return std::nullopt;
        return Literal{out, true};
    }
    if (!inet_ntop(AF_INET6, &v6, out, sizeof out))
        return std::nullopt;
    return Literal{out, false};
}

// The last address literal of a comment's words that is not a HELO name.
// Nested comments are read as words of the same comment.
void scanComment(std::string_view content, std::optional<Literal>& last) {
    bool heloNext = false;
    size_t i = 0;
    while (i < content.size()) {
        while (i < content.size() &&
               (isBlank(content[i]) || content[i] == '(' || content[i] == ')'))
            ++i;
        size_t start = i;
        while (i < content.size() && !isBlank(content[i]) && content[i] != '(' && content[i] != ')')
            ++i;
        std::string_view word = content.substr(start, i - start);
        if (word.empty())
            continue;
        if (heloNext) {
            heloNext = false;
            continue;
        }
        if (equalsNoCase(word, "helo") || equalsNoCase(word, "ehlo")) {
            heloNext = true;
            continue;
        }
        if (startsWithNoCase(word, "helo=") || startsWithNoCase(word, "ehlo="))
            continue;
        if (auto lit = parseLiteral(word))
            last = std::move(lit);
    }
}

bool isClauseKeyword(std::string_view word) {
    for (std::string_view k : {"by", "via", "with", "id", "for"})
        if (equalsNoCase(word, k))
            return true;
    return false;
}

// The word after keyword in text (see findSourceSystem), or "".
std::string wordAfter(std::string_view text, std::string_view keyword) {
    size_t at = findWordNoCase(text, keyword);
    if (at == std::string_view::npos)
        return {};
    size_t i = at + keyword.size();
    if (i < text.size() && text[i] == '[')
        ++i;
    std::string word;
    while (i < text.size() && word.size() < kMaxSystemBytes) {
        char c = text[i++];
        if (c == ' ' || c == '(' || c == ')' || c == ']')
            break;
        word += c;
    }
    return word;
}

std::string systemName(std::string_view clause) {
    std::string text;
    text.reserve(clause.size());
    for (char c : clause)
        if (static_cast<unsigned char>(c) >= 32)
            text += c;
    for (std::string_view keyword : {"helo ", "helo="}) {
        if (findWordNoCase(text, keyword) == std::string_view::npos)
            continue;
        std::string word = wordAfter(text, keyword);
        if (!word.empty())
            return word;
        break; // the first keyword that occurs decides; an empty word falls to "from "
    }
    return wordAfter(text, "from ");
}

// IPv4 ranges inside a provider: loopback, RFC 1918 private, link-local.
bool internalV4(uint32_t hostOrder) {
    return (hostOrder >> 24) == 127 || (hostOrder >> 24) == 10 ||
           (hostOrder >> 20) == ((172u << 4) | 1) || (hostOrder >> 16) == ((192u << 8) | 168) ||
           (hostOrder >> 16) == ((169u << 8) | 254);
}

} // namespace

void parseHeaders(std::string_view text, HeaderMap& headers) {
    headers.reset();
    if (text.size() > kMaxHeaderBlockBytes) {
        logWrite("parseHeaders: header block of %zu bytes, only the first %zu are read\n",
                 text.size(), kMaxHeaderBlockBytes);
        text = text.substr(0, kMaxHeaderBlockBytes);
    }
    bool collecting = false;
    cistring name;
    std::string value;
    size_t received = 0;
    bool valueCut = false, tooMany = false, tooManyReceived = false;

    auto append = [&](std::string_view piece) {
        for (char c : piece) {
            if (c == '\0')
                continue;
            if (value.size() >= kMaxHeaderValueBytes) {
                valueCut = true;
                return;
            }
            value += c;
        }
    };
    auto enter = [&] {
        if (!collecting)
            return;
        collecting = false;
        if (headers._size() >= kMaxHeaders) {
            tooMany = true;
            return;
        }
        headers.add(name, toCi(value));
    };

    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t cr = line.find('\r');
        if (cr != std::string_view::npos)
            line = line.substr(0, cr);
        if (line.empty())
            break;
        if (isBlank(line.front())) {
            if (collecting)
                append(line);
            continue;
        }
        enter();
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view n = line.substr(0, colon);
        while (!n.empty() && (n.back() == ' ' || n.back() == '\t'))
            n.remove_suffix(1);
        if (!validName(n) || isNumberedReceived(n))
            continue;
        if (equalsNoCase(n, kReceived)) {
            if (received >= kMaxReceivedHeaders || headers._size() >= kMaxHeaders) {
                tooManyReceived = true;
                continue;
            }
            name = receivedName(++received);
        } else {
            name = toCi(n);
        }
        collecting = true;
        value.clear();
        append(line.substr(colon + 1));
    }
    enter();

    if (valueCut)
        logWrite("parseHeaders: header values cut to %zu bytes\n", kMaxHeaderValueBytes);
    if (tooMany || tooManyReceived)
        logWrite("parseHeaders: more than %zu headers or %zu Received headers, the rest dropped\n",
                 kMaxHeaders, kMaxReceivedHeaders);
}

cistring receivedName(size_t n) {
    return toCi(std::string(kReceived) + std::to_string(n));
}

ReceivedHop parseReceivedHop(std::string_view value) {
    ReceivedHop hop;
    value = value.substr(0, std::min(value.size(), kMaxHeaderValueBytes));
    // Control characters (the line breaks and tabs of folding) separate words.
    std::string t(value);
    for (char& c : t)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            c = ' ';
    mailsyntax::Closers closers(t, false, true);

    enum class Kind { Word, Comment, Semi, End };
    struct Token {
        Kind kind;
        size_t begin, end; // a word, or a comment's content
    };
    size_t i = 0;
    auto next = [&]() -> Token {
        while (i < t.size() && isBlank(t[i]))
            ++i;
        if (i >= t.size())
            return {Kind::End, i, i};
        if (t[i] == ';') {
            ++i;
            return {Kind::Semi, i - 1, i};
        }
        if (t[i] == '(') {
            uint32_t close = closers.comment(i + 1);
            if (close != kNone) {
                Token tok{Kind::Comment, i + 1, close};
                i = close + 1;
                return tok;
            }
        }
        size_t start = i++; // an unclosed '(' is an ordinary character of a word
        while (i < t.size() && !isBlank(t[i]) && t[i] != ';' &&
               !(t[i] == '(' && closers.comment(i + 1) != kNone))
            ++i;
        return {Kind::Word, start, i};
    };
    auto text = [&](const Token& tok) {
        return std::string_view(t).substr(tok.begin, tok.end - tok.begin);
    };

    Token tok = next();
    while (tok.kind == Kind::Comment)
        tok = next();
    if (tok.kind != Kind::Word || !equalsNoCase(text(tok), "from"))
        return hop;
    hop.hasFrom = true;
    size_t clauseBegin = tok.begin;
    size_t clauseEnd = t.size();

    std::optional<Literal> leading, last;
    bool first = true;
    for (tok = next();; tok = next()) {
        if (tok.kind == Kind::End || tok.kind == Kind::Semi ||
            (tok.kind == Kind::Word && isClauseKeyword(text(tok)))) {
            clauseEnd = tok.begin;
            break;
        }
        if (tok.kind == Kind::Comment)
            scanComment(text(tok), last);
        else if (first)
            leading = parseLiteral(text(tok));
        first = false;
    }
    if (!last)
        last = std::move(leading);
    if (last) {
        hop.address = last->text;
        hop.ipv4 = last->ipv4;
    }
    hop.system = systemName(std::string_view(t).substr(clauseBegin, clauseEnd - clauseBegin));
    return hop;
}

int findIpLiteral(std::string_view value, std::string& address) {
    ReceivedHop hop = parseReceivedHop(value);
    if (!hop.ipv4)
        return 0;
    address = hop.address;
    return 1;
}

int findSourceSystem(std::string_view value, std::string& name) {
    ReceivedHop hop = parseReceivedHop(value);
    if (hop.system.empty())
        return 0;
    name = hop.system;
    return 1;
}

bool isProviderInternal(std::string_view address, uint32_t serverIp) {
    if (address.empty() || address.size() > kMaxLiteralBytes)
        return false;
    char buf[kMaxLiteralBytes + 1];
    address.copy(buf, address.size());
    buf[address.size()] = '\0';
    in_addr v4{};
    if (inet_pton(AF_INET, buf, &v4) == 1)
        return (serverIp != 0 && v4.s_addr == serverIp) || internalV4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, buf, &v6) != 1)
        return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4.s_addr, &v6.s6_addr[12], 4);
        return (serverIp != 0 && v4.s_addr == serverIp) || internalV4(ntohl(v4.s_addr));
    }
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) ||
           (v6.s6_addr[0] & 0xfe) == 0xfc; // fc00::/7 unique local
}

ReceivedPath traceReceivedPath(const HeaderMap& headers, uint32_t serverIp) {
    ReceivedPath path;
    std::vector<const cistring*> stamps;
    for (size_t n = 1; n <= kMaxReceivedHeaders; ++n) {
        const cistring* v = headers.locate(receivedName(n));
        if (!v)
            break;
        stamps.push_back(v);
    }
    path.hops = stamps.size();

    size_t k = 0;
    while (k < stamps.size()) {
        ReceivedHop hop = parseReceivedHop(view(*stamps[k]));
        path.trustedHops = ++k;
        if (!hop.hasFrom)
            continue; // the provider's own hand-over: the stamp below is the provider's too
        path.sourceHop = k;
        path.sourceIp = hop.ipv4 ? hop.address : std::string();
        path.sourceSystem = hop.system;
        if (hop.address.empty() || !isProviderInternal(hop.address, serverIp))
            break;
    }
    for (; k < stamps.size(); ++k) {
        ReceivedHop hop = parseReceivedHop(view(*stamps[k]));
        if (hop.ipv4 && std::find(path.lowerIps.begin(), path.lowerIps.end(), hop.address) ==
                            path.lowerIps.end())
            path.lowerIps.push_back(hop.address);
    }
    return path;
}

} // namespace engine
