// sync_identity - this computer's identity towards a server, and whether a message's source
// is one of the user's own computers.
#include "sync/sync_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"
#include "ruvutils/text.h"

using namespace ruvutils;

namespace ruvsync {
namespace {

constexpr int kMaxHops = 5;
constexpr int kProbeWaitMs = 1000;
constexpr size_t kEchoBytes = 44;
constexpr size_t kReplyBytes = 576; // an IP datagram every host must take
constexpr size_t kMaxRouteFileBytes = 1 << 20;

std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

uint16_t readBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The process-wide sequence of echo requests.
std::atomic<uint16_t> nextSequence{0};

class IcmpProber : public HopProber {
public:
    IcmpProber(platform::UniqueFd fd, IcmpSocketKind kind) : fd_(std::move(fd)), kind_(kind) {
        ident_ = static_cast<uint16_t>(::getpid() & 0xffff);
    }
    bool ready() const override { return fd_.get() >= 0; }

    HopReply probe(uint32_t server, int ttl) override {
        HopReply none;
        if (!ready() || server == 0)
            return none;
        int got = 0;
        socklen_t len = sizeof got;
        if (::setsockopt(fd_.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
            ::getsockopt(fd_.get(), IPPROTO_IP, IP_TTL, &got, &len) != 0 || got != ttl)
            return none;
        const uint16_t seq = nextSequence.fetch_add(1);
        uint8_t echo[kEchoBytes];
        std::memset(echo, ' ', sizeof echo);
        echo[0] = 8;
        echo[1] = 0;
        echo[2] = echo[3] = 0;
        echo[4] = static_cast<uint8_t>(ident_ >> 8);
        echo[5] = static_cast<uint8_t>(ident_);
        echo[6] = static_cast<uint8_t>(seq >> 8);
        echo[7] = static_cast<uint8_t>(seq);
        auto tick = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
        std::memcpy(echo + 8, &tick, 4);
        uint16_t sum = IcmpChecksum(echo, sizeof echo);
        std::memcpy(echo + 2, &sum, 2); // already in the byte order it is summed in
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = server;
        if (::sendto(fd_.get(), echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to) != static_cast<ssize_t>(sizeof echo))
            return none;
        uint16_t ident = ident_;
        if (kind_ == IcmpSocketKind::Ping) {
            // The kernel chose the identifier: the socket's port.
            sockaddr_in self{};
            socklen_t slen = sizeof self;
            if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&self), &slen) == 0)
                ident = ntohs(self.sin_port);
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeWaitMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0)
                return none;
            pollfd p{fd_.get(), POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return none;
            HopReply reply;
            bool ours = kind_ == IcmpSocketKind::Raw ? readRaw(ident, seq, reply)
                                                     : readPing(p.revents, ident, seq, reply);
            if (ours)
                return reply;
        }
    }

private:
    // One datagram of the raw socket: IP header, then ICMP. True when it answers (ident, seq).
    bool readRaw(uint16_t ident, uint16_t seq, HopReply& out) {
        uint8_t buf[kReplyBytes];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0)
            return false;
        return parseRawIcmpReply(buf, static_cast<size_t>(n), ident, seq, from.sin_addr.s_addr,
                                 out);
    }

    // The ping socket: echo replies (ICMP without IP header) on the ordinary queue, "time
    // exceeded" on the error queue with the request it answers.
    bool readPing(short revents, uint16_t ident, uint16_t seq, HopReply& out) {
        uint8_t buf[kReplyBytes];
        if (revents & POLLERR) {
            char control[512];
            sockaddr_in from{};
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
            if (n < 8)
                return false;
            if (readBe16(buf + 6) != seq)
                return false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR)
                    continue;
                sock_extended_err ee{};
                std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
                if (ee.ee_origin != SO_EE_ORIGIN_ICMP || ee.ee_type != 11)
                    return false;
                // The offender's address follows the error record.
                sockaddr_in offender{};
                std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, sizeof offender);
                if (offender.sin_family != AF_INET)
                    return false;
                out.type = 11;
                out.responder = offender.sin_addr.s_addr;
                return true;
            }
            return false;
        }
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 8 || buf[0] != 0 || readBe16(buf + 4) != ident || readBe16(buf + 6) != seq)
            return false;
        out.type = 0;
        out.responder = from.sin_addr.s_addr;
        return true;
    }

    platform::UniqueFd fd_;
    IcmpSocketKind kind_;
    uint16_t ident_ = 0;
};

class NoProber : public HopProber {
public:
    bool ready() const override { return false; }
    HopReply probe(uint32_t, int) override { return HopReply(); }
};

platform::UniqueFd openIcmp(IcmpSocketKind kind, std::string* why) {
    int type = kind == IcmpSocketKind::Raw ? SOCK_RAW : SOCK_DGRAM;
    platform::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (fd.get() < 0) {
        if (why)
            *why += std::string(kind == IcmpSocketKind::Raw ? "raw" : "ping") +
                    " ICMP socket: " + std::strerror(errno) + "; ";
        return fd;
    }
    if (kind == IcmpSocketKind::Ping) {
        int one = 1;
        if (::setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &one, sizeof one) != 0) {
            if (why)
                *why += std::string("IP_RECVERR: ") + std::strerror(errno) + "; ";
            return platform::UniqueFd();
        }
    }
    return fd;
}

struct Installed {
    std::mutex lock; // guards everything below
    std::shared_ptr<IdentitySource> source;
    struct Entry {
        std::time_t at = 0;
        int result = 0;
        uint32_t address = 0;
        uint32_t mask = 0;
    };
    std::map<uint32_t, Entry> cache;
};

Installed& installed() {
    static Installed* i = new Installed(); // never destroyed: runs may end at process exit
    return *i;
}

std::shared_ptr<IdentitySource> currentSource() {
    std::lock_guard<std::mutex> g(installed().lock);
    if (!installed().source)
        installed().source = std::make_shared<IdentitySource>();
    return installed().source;
}

bool sameInterface(const std::string& address, const std::string& route) {
    // getifaddrs names an alias "eth0:1"; the route table names the device.
    return address == route ||
           (address.size() > route.size() && address.compare(0, route.size(), route) == 0 &&
            address[route.size()] == ':');
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y))
            return false;
    }
    return true;
}

// A source name matches a computer name itself, or its reduced form, or both reduced forms
// (letters and digits) are equal and not empty.
bool nameMatches(std::string_view sourceName, std::string_view computer) {
    const std::string reducedSource = reducedName(sourceName);
    const std::string reducedComputer = reducedName(computer);
    return equalNoCase(sourceName, computer) || equalNoCase(sourceName, reducedComputer) ||
           (!reducedSource.empty() && !reducedComputer.empty() &&
            equalNoCase(reducedSource, reducedComputer));
}

} // namespace

// ---------------------------------------------------------------------------
// Addresses

bool IsAddressInSubnet(uint32_t a, uint32_t mask, uint32_t b) {
    if (mask == 0)
        return false;
    return (a & mask) == (b & mask);
}

bool IsPrivateAddress(uint32_t address) {
    const uint32_t h = ntohl(address);
    const uint32_t a = h >> 24;
    const uint32_t b = (h >> 16) & 0xff;
    return a == 0 || a == 10 || a == 127 || a >= 224 || (a == 172 && b >= 16 && b <= 31) ||
           (a == 192 && b == 168) || (a == 169 && b == 254);
}

bool IsUsableSubnet(uint32_t id, uint32_t mask) {
    if (id == 0)
        return false;
    const uint32_t h = ntohl(mask);
    // Contiguous: the ones, then the zeros (~h + 1 is then a power of two, or 0 for /32).
    const uint32_t inverted = ~h;
    if ((inverted & (inverted + 1)) != 0)
        return false;
    return h >= 0xffff0000u;
}

bool IsSourceInIdentity(uint32_t source, uint32_t mask, uint32_t id) {
    return IsUsableSubnet(id, mask) && IsAddressInSubnet(source, mask, id);
}

uint16_t IcmpChecksum(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    size_t i = 0;
    // 16-bit words in memory order; the result goes back into memory the same way.
    for (; i + 1 < length; i += 2) {
        uint16_t w;
        std::memcpy(&w, p + i, 2);
        sum += w;
    }
    if (i < length) {
        uint16_t w = 0;
        std::memcpy(&w, p + i, 1);
        sum += w;
    }
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

bool parseRawIcmpReply(const uint8_t* buf, size_t len, uint16_t ident, uint16_t seq, uint32_t from,
                       HopReply& out) {
    if (!buf || len < 20)
        return false;
    const size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
    if ((buf[0] >> 4) != 4 || ihl < 20 || len < ihl + 8)
        return false;
    const uint8_t* icmp = buf + ihl;
    if (icmp[0] == 0) {
        if (readBe16(icmp + 4) != ident || readBe16(icmp + 6) != seq)
            return false;
    } else if (icmp[0] == 11) {
        // The quoted request: its IP header, then at least 8 bytes of our ICMP header.
        if (len < ihl + 8 + 20)
            return false;
        const uint8_t* inner = icmp + 8;
        const size_t innerIhl = static_cast<size_t>(inner[0] & 0x0f) * 4;
        if ((inner[0] >> 4) != 4 || innerIhl < 20 || len < ihl + 8 + innerIhl + 8)
            return false;
        const uint8_t* quoted = inner + innerIhl;
        if (quoted[0] != 8 || readBe16(quoted + 4) != ident || readBe16(quoted + 6) != seq)
            return false;
    } else {
        return false;
    }
    out.type = icmp[0];
    out.responder = from;
    return true;
}

std::string reducedName(std::string_view name) {
    std::string out;
    for (char c : name)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
    return out;
}

// ---------------------------------------------------------------------------
// The system's tables

std::vector<RouteEntry> parseProcNetRoute(std::string_view text) {
    std::vector<RouteEntry> out;
    std::istringstream in{std::string(text)};
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        auto hex = [](const std::string& s, uint32_t& v) {
            if (s.empty() || s.size() > 8)
                return false;
            char* end = nullptr;
            errno = 0;
            unsigned long x = std::strtoul(s.c_str(), &end, 16);
            if (errno != 0 || !end || *end != '\0')
                return false;
            v = static_cast<uint32_t>(x);
            return true;
        };
        uint32_t d = 0, f = 0, m = 0;
        if (!hex(dest, d) || !hex(flags, f) || !hex(mask, m) || iface.empty())
            continue;
        if ((f & 1u) == 0) // RTF_UP
            continue;
        // The kernel prints the address's bytes as one host-order number: read back the same
        // way, they are the address in network order again.
        out.push_back(RouteEntry{d, m, iface});
    }
    return out;
}

bool IdentitySource::routes(std::vector<RouteEntry>& out) {
    std::ifstream f("/proc/net/route");
    if (!f)
        return false;
    std::string text;
    char buf[4096];
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        text.append(buf, static_cast<size_t>(f.gcount()));
        if (text.size() > kMaxRouteFileBytes)
            return false;
    }
    out = parseProcNetRoute(text);
    return true;
}

bool IdentitySource::addresses(std::vector<InterfaceAddress>& out) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    out.clear();
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask || !i->ifa_name)
            continue;
        InterfaceAddress a;
        a.interfaceName = i->ifa_name;
        a.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        a.mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return true;
}

std::unique_ptr<HopProber> IdentitySource::prober() {
    std::string why;
    auto p = openIcmpProber(std::nullopt, &why);
    if (!p->ready())
        logWrite("Sync identity: no ICMP socket (%s): the first public router is not "
                 "searched\n",
                 why.c_str());
    return p;
}

std::string IdentitySource::computerName() {
    return platform::computerName();
}

std::vector<KnownComputer> IdentitySource::knownComputers(const char* account) {
    namespace settings = ruvutils::settings;
    std::vector<KnownComputer> out;
    if (!account || !*account)
        return out;
    // HKCU SyncPoints\<account>\<computer>, the account's key named as its data files are.
    const std::string key =
        std::string(settings::kSystemId.key) + "\\" + accountFileBase(toCi(std::string(account)));
    platform::RegKey accountKey;
    if (accountKey.open(settings::kSystemId.hive, key, platform::RegAccess::Read) !=
        platform::kRegSuccess)
        return out;
    std::vector<std::string> names;
    if (accountKey.subkeyNames(names) != platform::kRegSuccess)
        return out;
    for (const std::string& name : names) {
        KnownComputer k;
        k.name = name;
        platform::RegKey computer;
        if (computer.open(accountKey, name, platform::RegAccess::Read) == platform::kRegSuccess) {
            uint32_t v = 0;
            if (computer.getDword(settings::kSystemId.value, v) == platform::kRegSuccess)
                k.systemId = v;
            if (computer.getDword(settings::kSystemFlags.value, v) == platform::kRegSuccess)
                k.systemMask = v;
        }
        out.push_back(std::move(k));
    }
    return out;
}

std::unique_ptr<HopProber> openIcmpProber(std::optional<IcmpSocketKind> kind, std::string* why) {
    if (!kind || *kind == IcmpSocketKind::Raw) {
        platform::UniqueFd fd = openIcmp(IcmpSocketKind::Raw, why);
        if (fd.get() >= 0)
            return std::make_unique<IcmpProber>(std::move(fd), IcmpSocketKind::Raw);
    }
    if (!kind || *kind == IcmpSocketKind::Ping) {
        platform::UniqueFd fd = openIcmp(IcmpSocketKind::Ping, why);
        if (fd.get() >= 0)
            return std::make_unique<IcmpProber>(std::move(fd), IcmpSocketKind::Ping);
    }
    return std::make_unique<NoProber>();
}

std::shared_ptr<IdentitySource> installIdentitySource(std::shared_ptr<IdentitySource> source) {
    std::lock_guard<std::mutex> g(installed().lock);
    installed().cache.clear();
    return std::exchange(installed().source, std::move(source));
}

void clearIdentityCacheForTest() {
    std::lock_guard<std::mutex> g(installed().lock);
    installed().cache.clear();
}

// ---------------------------------------------------------------------------
// The identity

int FindFirstPublicHop(HopProber& prober, uint32_t server, uint32_t& address) {
    // Probes go to the given server only.
    if (server == 0 || !prober.ready())
        return 0;
    for (int ttl = 1; ttl <= kMaxHops; ++ttl) {
        HopReply r = prober.probe(server, ttl);
        if ((r.type == 0 || r.type == 11) && r.responder != 0 && !IsPrivateAddress(r.responder)) {
            address = r.responder;
            return 1;
        }
        if (r.type == 0)
            break; // the server itself answered, and it is not public: nothing further out
    }
    return 0;
}

int GetAutoSyncSystemIdentification(IdentitySource& source, uint32_t& address, uint32_t& mask,
                                    uint32_t server) {
    std::vector<RouteEntry> table;
    if (!source.routes(table))
        return 0;
    std::stable_sort(table.begin(), table.end(), [](const RouteEntry& a, const RouteEntry& b) {
        if (ntohl(a.destination) != ntohl(b.destination))
            return ntohl(a.destination) < ntohl(b.destination);
        return ntohl(a.mask) < ntohl(b.mask);
    });
    const RouteEntry* route = nullptr;
    if (server != 0)
        for (const RouteEntry& r : table)
            if (r.destination != 0 && r.mask != 0 &&
                IsAddressInSubnet(server, r.mask, r.destination)) {
                route = &r;
                break;
            }
    if (!route)
        for (const RouteEntry& r : table)
            if (r.destination == 0 && r.mask == 0) {
                route = &r;
                break;
            }
    if (!route)
        return 0;
    std::vector<InterfaceAddress> addrs;
    if (!source.addresses(addrs))
        return 0;
    const InterfaceAddress* own = nullptr;
    for (const InterfaceAddress& a : addrs)
        if (sameInterface(a.interfaceName, route->interfaceName)) {
            own = &a;
            break;
        }
    if (!own)
        return 0;
    if (!IsPrivateAddress(own->address)) {
        address = own->address;
        mask = own->mask;
        return 1;
    }
    std::unique_ptr<HopProber> prober = source.prober();
    uint32_t hop = 0;
    if (!prober || FindFirstPublicHop(*prober, server, hop) != 1)
        return 0;
    address = hop;
    mask = own->mask;
    return 1;
}

int GetAutoSyncSystemIdentification(uint32_t& address, uint32_t& mask, uint32_t server) {
    std::shared_ptr<IdentitySource> source = currentSource();
    const std::time_t now = source->now();
    {
        std::lock_guard<std::mutex> g(installed().lock);
        auto it = installed().cache.find(server);
        if (it != installed().cache.end() && now >= it->second.at &&
            now - it->second.at < kIdentityCacheSeconds) {
            if (it->second.result == 1) {
                address = it->second.address;
                mask = it->second.mask;
            }
            return it->second.result;
        }
    }
    uint32_t a = 0, m = 0;
    int result = GetAutoSyncSystemIdentification(*source, a, m, server);
    {
        std::lock_guard<std::mutex> g(installed().lock);
        installed().cache[server] = Installed::Entry{now, result, a, m};
    }
    if (result == 1) {
        address = a;
        mask = m;
        logWrite("Sync identity towards %s: %s/%s\n", dotted(server).c_str(), dotted(a).c_str(),
                 dotted(m).c_str());
    }
    return result;
}

int IsAutoSyncSystemIdentified(const char* account, uint32_t source, uint32_t server,
                               const char* sourceName) {
    std::shared_ptr<IdentitySource> src = currentSource();
    std::string computer = src->computerName();
    if (computer.empty())
        computer = "MyComputer";
    uint32_t id = 0, mask = 0;
    if (GetAutoSyncSystemIdentification(id, mask, server) == 1 &&
        IsSourceInIdentity(source, mask, id))
        return 1;
    if (sourceName && nameMatches(sourceName, computer))
        return 1;
    if (!account)
        return 0;
    for (const KnownComputer& k : src->knownComputers(account)) {
        if (k.systemId && k.systemMask && IsSourceInIdentity(source, *k.systemMask, *k.systemId))
            return 1;
        if (sourceName && (equalNoCase(sourceName, computer) || nameMatches(sourceName, k.name)))
            return 1;
    }
    return 0;
}

} // namespace ruvsync
