// sync_identity_test - this computer's identity from injected route and address tables and
// a scripted prober, the subnets that may identify a computer, the matching of sources and
// names, the cache, and the real ICMP prober against 127.0.0.1.
#include "sync/sync_identity.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/settings_catalog.h"
#include "ruvutils/text.h"
#include "support/tempenv.h"

using namespace ruvutils;

namespace {

using ruvsync::HopReply;
using ruvsync::InterfaceAddress;
using ruvsync::KnownComputer;
using ruvsync::RouteEntry;

uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// Answers each TTL from a script; records every probe.
class ScriptedProber : public ruvsync::HopProber {
public:
    bool isReady = true;
    std::map<int, HopReply> answers; // by TTL; missing: nothing came
    std::vector<std::pair<uint32_t, int>>* probes = nullptr;

    bool ready() const override { return isReady; }
    HopReply probe(uint32_t server, int ttl) override {
        if (probes)
            probes->emplace_back(server, ttl);
        auto it = answers.find(ttl);
        return it == answers.end() ? HopReply() : it->second;
    }
};

class FakeSource : public ruvsync::IdentitySource {
public:
    std::vector<RouteEntry> table;
    std::vector<InterfaceAddress> addrs;
    bool proberReady = true;
    std::map<int, HopReply> answers;
    std::vector<std::pair<uint32_t, int>> probes;
    std::string name = "office pc";
    std::vector<KnownComputer> known;
    std::time_t clock = 1'000'000;

    bool routes(std::vector<RouteEntry>& out) override {
        out = table;
        return true;
    }
    bool addresses(std::vector<InterfaceAddress>& out) override {
        out = addrs;
        return true;
    }
    std::unique_ptr<ruvsync::HopProber> prober() override {
        auto p = std::make_unique<ScriptedProber>();
        p->isReady = proberReady;
        p->answers = answers;
        p->probes = &probes;
        return p;
    }
    std::string computerName() override { return name; }
    std::vector<KnownComputer> knownComputers(const char*) override { return known; }
    std::time_t now() override { return clock; }
};

// A home computer: 192.168.1.20/24 on eth0, the default route through it, a VPN route.
std::shared_ptr<FakeSource> homeComputer() {
    auto s = std::make_shared<FakeSource>();
    s->table = {{ip("10.8.0.0"), ip("255.255.0.0"), "tun0"},
                {ip("192.168.1.0"), ip("255.255.255.0"), "eth0"},
                {0, 0, "eth0"}};
    s->addrs = {{"lo", ip("127.0.0.1"), ip("255.0.0.0")},
                {"eth0", ip("192.168.1.20"), ip("255.255.255.0")},
                {"tun0", ip("10.8.0.6"), ip("255.255.0.0")}};
    s->answers = {{1, {11, ip("192.168.1.1")}}, {2, {11, ip("203.0.113.9")}}};
    return s;
}

class Installed {
public:
    explicit Installed(std::shared_ptr<ruvsync::IdentitySource> s)
        : before_(ruvsync::installIdentitySource(std::move(s))) {}
    ~Installed() { ruvsync::installIdentitySource(std::move(before_)); }

private:
    std::shared_ptr<ruvsync::IdentitySource> before_;
};

TEST(SyncIdentity, ProcNetRouteIsParsed) {
    const char* text =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t0002A8C0\t00000000\t0000\t0\t0\t100\t00FFFFFF\t0\t0\t0\n" // not up
        "broken line\n"
        "eth1\tZZZZ\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
    auto routes = ruvsync::parseProcNetRoute(text);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].interfaceName, "eth0");
    EXPECT_EQ(routes[0].destination, 0u);
    EXPECT_EQ(routes[0].mask, 0u);
    if (htonl(1) != 1) { // the table's byte order is the host's
        EXPECT_EQ(routes[1].destination, ip("192.168.1.0"));
        EXPECT_EQ(routes[1].mask, ip("255.255.255.0"));
    }
}

TEST(SyncIdentity, SystemTablesCanBeRead) {
    ruvsync::IdentitySource system;
    std::vector<RouteEntry> routes;
    EXPECT_TRUE(system.routes(routes));
    std::vector<InterfaceAddress> addrs;
    ASSERT_TRUE(system.addresses(addrs));
    bool loopback = false;
    for (const InterfaceAddress& a : addrs)
        loopback = loopback || a.address == ip("127.0.0.1");
    EXPECT_TRUE(loopback);
}

TEST(SyncIdentity, AddressRules) {
    struct Case {
        const char* address;
        bool isPrivate;
    } cases[] = {{"0.1.2.3", true},      {"10.0.0.1", true},        {"127.0.0.1", true},
                 {"224.0.0.1", true},    {"255.255.255.255", true}, {"172.16.0.1", true},
                 {"172.31.255.1", true}, {"172.32.0.1", false},     {"172.15.0.1", false},
                 {"192.168.3.4", true},  {"192.169.0.1", false},    {"169.254.1.1", true},
                 {"8.8.8.8", false},     {"203.0.113.9", false}};
    for (const Case& c : cases)
        EXPECT_EQ(ruvsync::IsPrivateAddress(ip(c.address)), c.isPrivate) << c.address;

    EXPECT_TRUE(
        ruvsync::IsAddressInSubnet(ip("192.168.1.7"), ip("255.255.255.0"), ip("192.168.1.20")));
    EXPECT_FALSE(
        ruvsync::IsAddressInSubnet(ip("192.168.2.7"), ip("255.255.255.0"), ip("192.168.1.20")));
    EXPECT_FALSE(ruvsync::IsAddressInSubnet(ip("192.168.1.7"), 0, ip("192.168.1.7")));

    struct Subnet {
        const char* id;
        const char* mask;
        bool usable;
    } subnets[] = {{"203.0.113.9", "255.255.255.0", true},   {"203.0.113.9", "255.255.0.0", true},
                   {"203.0.113.9", "255.255.255.255", true}, {"203.0.113.9", "255.254.0.0", false},
                   {"203.0.113.9", "255.0.0.0", false},      {"203.0.113.9", "255.0.255.0", false},
                   {"203.0.113.9", "255.255.0.255", false},  {"203.0.113.9", "0.0.0.0", false},
                   {"0.0.0.0", "255.255.255.0", false}};
    for (const Subnet& s : subnets)
        EXPECT_EQ(ruvsync::IsUsableSubnet(ip(s.id), ip(s.mask)), s.usable) << s.id << "/" << s.mask;
    EXPECT_FALSE(ruvsync::IsSourceInIdentity(ip("203.1.2.3"), ip("255.0.0.0"), ip("203.0.113.9")));
    EXPECT_TRUE(
        ruvsync::IsSourceInIdentity(ip("203.0.113.77"), ip("255.255.255.0"), ip("203.0.113.9")));
}

TEST(SyncIdentity, IcmpChecksumIsTheInternetChecksum) {
    // RFC 1071's example: the sum is ddf2, the checksum its complement, in the same order.
    const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint16_t sum = ruvsync::IcmpChecksum(data, sizeof data);
    uint8_t bytes[2];
    std::memcpy(bytes, &sum, 2);
    EXPECT_EQ(bytes[0], 0x22);
    EXPECT_EQ(bytes[1], 0x0d);
    // A packet with its checksum in place sums to 0.
    uint8_t packet[9] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 0x41};
    sum = ruvsync::IcmpChecksum(packet, sizeof packet);
    std::memcpy(packet + 2, &sum, 2);
    EXPECT_EQ(ruvsync::IcmpChecksum(packet, sizeof packet), 0);
}

// Datagrams a raw ICMP socket may read: only answers to our request count.
TEST(SyncIdentity, RawRepliesAreChecked) {
    const uint16_t ident = 0x1234, seq = 7;
    auto ipHeader = [](std::vector<uint8_t>& out, int ihlWords) {
        out.push_back(static_cast<uint8_t>(0x40 | ihlWords));
        out.resize(out.size() + static_cast<size_t>(ihlWords) * 4 - 1, 0);
    };
    auto icmp = [](std::vector<uint8_t>& out, uint8_t type, uint16_t id, uint16_t sq) {
        const uint8_t h[8] = {type,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(id >> 8),
                              static_cast<uint8_t>(id),
                              static_cast<uint8_t>(sq >> 8),
                              static_cast<uint8_t>(sq)};
        out.insert(out.end(), h, h + 8);
    };
    auto echoReply = [&](int ihl, uint16_t id, uint16_t sq) {
        std::vector<uint8_t> d;
        ipHeader(d, ihl);
        icmp(d, 0, id, sq);
        d.resize(d.size() + 36, ' ');
        return d;
    };
    auto exceeded = [&](uint8_t quotedType, uint16_t id, uint16_t sq, int innerIhl) {
        std::vector<uint8_t> d;
        ipHeader(d, 5);
        icmp(d, 11, 0, 0);
        ipHeader(d, innerIhl);
        icmp(d, quotedType, id, sq);
        return d;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        int type;
    } cases[] = {
        {"echo reply", echoReply(5, ident, seq), 0},
        {"echo reply after IP options", echoReply(6, ident, seq), 0},
        {"another identifier", echoReply(5, 0x4321, seq), -1},
        {"another sequence", echoReply(5, ident, seq + 1), -1},
        {"time exceeded for our request", exceeded(8, ident, seq, 5), 11},
        {"time exceeded, quoted header with options", exceeded(8, ident, seq, 7), 11},
        {"time exceeded for another request", exceeded(8, ident, 99, 5), -1},
        {"time exceeded quoting a reply", exceeded(0, ident, seq, 5), -1},
        {"our own request",
         [&] {
             std::vector<uint8_t> d;
             ipHeader(d, 5);
             icmp(d, 8, ident, seq);
             return d;
         }(),
         -1},
        {"header length 4 words",
         [&] {
             auto d = echoReply(5, ident, seq);
             d[0] = 0x44;
             return d;
         }(),
         -1},
        {"not IPv4",
         [&] {
             auto d = echoReply(5, ident, seq);
             d[0] = 0x65;
             return d;
         }(),
         -1},
        {"header longer than the datagram",
         [&] {
             auto d = echoReply(5, ident, seq);
             d[0] = 0x4f;
             d.resize(30);
             return d;
         }(),
         -1},
        {"time exceeded cut short",
         [&] {
             auto d = exceeded(8, ident, seq, 5);
             d.resize(d.size() - 3);
             return d;
         }(),
         -1},
    };
    for (const Case& c : cases) {
        ruvsync::HopReply r;
        bool ours = ruvsync::parseRawIcmpReply(c.datagram.data(), c.datagram.size(), ident, seq,
                                               ip("198.51.100.1"), r);
        EXPECT_EQ(ours, c.type >= 0) << c.name;
        if (ours) {
            EXPECT_EQ(r.type, c.type) << c.name;
            EXPECT_EQ(r.responder, ip("198.51.100.1")) << c.name;
        }
    }
}

TEST(SyncIdentity, IdentificationTable) {
    struct Case {
        const char* name;
        std::function<void(FakeSource&)> change;
        const char* server;
        int want;
        const char* address;
        const char* mask;
        int probes;
    } cases[] = {
        {"private: the first public router", nullptr, "198.51.100.25", 1, "203.0.113.9",
         "255.255.255.0", 2},
        {"public interface: its address and mask",
         [](FakeSource& s) {
             s.addrs[1] = {"eth0", ip("198.51.100.7"), ip("255.255.255.128")};
         },
         "198.51.100.25", 1, "198.51.100.7", "255.255.255.128", 0},
        {"a route that holds the server: its interface",
         [](FakeSource& s) {
             s.addrs[2] = {"tun0", ip("198.18.0.6"), ip("255.255.0.0")};
         },
         "10.8.3.4", 1, "198.18.0.6", "255.255.0.0", 0},
        {"an alias of the interface",
         [](FakeSource& s) {
             s.addrs[1] = {"eth0:1", ip("198.51.100.7"), ip("255.255.255.0")};
         },
         "198.51.100.25", 1, "198.51.100.7", "255.255.255.0", 0},
        {"no server: the default route, no probe", nullptr, "0.0.0.0", 0, nullptr, nullptr, 0},
        {"no default route", [](FakeSource& s) { s.table.pop_back(); }, "198.51.100.25", 0, nullptr,
         nullptr, 0},
        {"no address on the interface", [](FakeSource& s) { s.addrs.erase(s.addrs.begin() + 1); },
         "198.51.100.25", 0, nullptr, nullptr, 0},
        {"no public responder in five hops",
         [](FakeSource& s) {
             s.answers = {{1, {11, ip("192.168.1.1")}}, {2, {11, ip("10.0.0.1")}}};
         },
         "198.51.100.25", 0, nullptr, nullptr, 5},
        {"the server answers at the third hop",
         [](FakeSource& s) {
             s.answers = {{1, {11, ip("192.168.1.1")}}, {3, {0, ip("198.51.100.25")}}};
         },
         "198.51.100.25", 1, "198.51.100.25", "255.255.255.0", 3},
        {"a private server answers: no further probes",
         [](FakeSource& s) {
             s.answers = {{1, {0, ip("192.168.1.30")}}};
         },
         "192.168.1.30", 0, nullptr, nullptr, 1},
        {"no ICMP socket", [](FakeSource& s) { s.proberReady = false; }, "198.51.100.25", 0,
         nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = homeComputer();
        if (c.change)
            c.change(*s);
        uint32_t address = 0, mask = 0;
        EXPECT_EQ(ruvsync::GetAutoSyncSystemIdentification(*s, address, mask, ip(c.server)),
                  c.want);
        if (c.want == 1) {
            EXPECT_EQ(address, ip(c.address));
            EXPECT_EQ(mask, ip(c.mask));
        }
        EXPECT_EQ(s->probes.size(), static_cast<size_t>(c.probes));
        for (size_t i = 0; i < s->probes.size(); ++i) {
            EXPECT_EQ(s->probes[i].first, ip(c.server)); // only the server is probed
            EXPECT_EQ(s->probes[i].second, static_cast<int>(i) + 1);
        }
    }
}

TEST(SyncIdentity, SourcesAndNamesOfOwnComputers) {
    struct Case {
        const char* name;
        std::function<void(FakeSource&)> change;
        const char* source;
        const char* sourceName;
        int want;
    } cases[] = {
        {"in this computer's identity", nullptr, "203.0.113.200", nullptr, 1},
        {"outside it", nullptr, "203.0.114.1", nullptr, 0},
        {"this computer's identity with a /8 mask",
         [](FakeSource& s) {
             s.addrs[1] = {"eth0", ip("198.51.100.7"), ip("255.0.0.0")};
         },
         "198.1.2.3", nullptr, 0},
        {"this computer's name", nullptr, "8.8.8.8", "office pc", 1},
        {"this computer's name reduced", nullptr, "8.8.8.8", "OFFICE-PC", 1},
        {"another name", nullptr, "8.8.8.8", "laptop", 0},
        {"a name of no letters or digits", [](FakeSource& s) { s.name = "--"; }, "8.8.8.8", "..",
         0},
        {"a known computer's subnet",
         [](FakeSource& s) {
             s.known = {{"laptop", ip("198.51.100.40"), ip("255.255.255.0")}};
         },
         "198.51.100.99", nullptr, 1},
        {"a known computer stored with flags 0",
         [](FakeSource& s) {
             s.known = {{"laptop", ip("198.51.100.40"), 0u}};
         },
         "198.51.100.40", nullptr, 0},
        {"a known computer with a non-contiguous mask",
         [](FakeSource& s) {
             s.known = {{"laptop", ip("198.51.100.40"), ip("255.255.0.255")}};
         },
         "198.51.100.40", nullptr, 0},
        {"a known computer with ID 0",
         [](FakeSource& s) {
             s.known = {{"laptop", 0u, ip("255.255.255.0")}};
         },
         "0.0.0.5", nullptr, 0},
        {"a known computer without stored values",
         [](FakeSource& s) {
             s.known = {{"laptop", std::nullopt, std::nullopt}};
         },
         "198.51.100.40", nullptr, 0},
        {"a known computer's name",
         [](FakeSource& s) {
             s.name = "desk";
             s.known = {{"office pc", std::nullopt, std::nullopt}};
         },
         "8.8.8.8", "OFFICE-PC", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = homeComputer();
        if (c.change)
            c.change(*s);
        Installed installed(s);
        EXPECT_EQ(ruvsync::IsAutoSyncSystemIdentified("Home", ip(c.source), ip("198.51.100.25"),
                                                      c.sourceName),
                  c.want);
    }
}

TEST(SyncIdentity, KnownComputersComeFromTheRegistry) {
    testsupport::TempEnv env;
    namespace settings = ruvutils::settings;
    const std::string account =
        std::string(settings::kSystemId.key) + "\\" + accountFileBase(toCi(std::string("Home")));
    auto put = [&](const std::string& computer, std::optional<uint32_t> id,
                   std::optional<uint32_t> mask) {
        platform::RegKey k;
        ASSERT_EQ(k.create(settings::kSystemId.hive, account + "\\" + computer),
                  platform::kRegSuccess);
        if (id) {
            ASSERT_EQ(k.setDword(settings::kSystemId.value, *id), platform::kRegSuccess);
        }
        if (mask) {
            ASSERT_EQ(k.setDword(settings::kSystemFlags.value, *mask), platform::kRegSuccess);
        }
    };
    put("laptop", ip("198.51.100.40"), ip("255.255.255.0"));
    put("office pc", std::nullopt, ip("255.255.255.0"));
    ruvsync::IdentitySource system;
    auto known = system.knownComputers("Home");
    ASSERT_EQ(known.size(), 2u);
    EXPECT_EQ(known[0].name, "laptop");
    EXPECT_EQ(known[0].systemId, ip("198.51.100.40"));
    EXPECT_EQ(known[0].systemMask, ip("255.255.255.0"));
    EXPECT_EQ(known[1].name, "office pc");
    EXPECT_FALSE(known[1].systemId);
    EXPECT_TRUE(system.knownComputers("Home2").empty()); // another account's are not these
    EXPECT_TRUE(system.knownComputers("").empty());
}

TEST(SyncIdentity, IdentityIsCachedForMinutes) {
    auto s = homeComputer();
    Installed installed(s);
    const uint32_t server = ip("198.51.100.25");
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ruvsync::IsAutoSyncSystemIdentified("Home", ip("203.0.113.1"), server, nullptr),
                  1);
    EXPECT_EQ(s->probes.size(), 2u); // one search
    s->clock += ruvsync::kIdentityCacheSeconds - 1;
    uint32_t a = 0, m = 0;
    EXPECT_EQ(ruvsync::GetAutoSyncSystemIdentification(a, m, server), 1);
    EXPECT_EQ(s->probes.size(), 2u);
    s->clock += 1;
    EXPECT_EQ(ruvsync::GetAutoSyncSystemIdentification(a, m, server), 1);
    EXPECT_EQ(s->probes.size(), 4u);
    // A failed search is cached too: another server's.
    s->answers.clear();
    EXPECT_EQ(ruvsync::GetAutoSyncSystemIdentification(a, m, ip("198.51.100.26")), 0);
    EXPECT_EQ(ruvsync::GetAutoSyncSystemIdentification(a, m, ip("198.51.100.26")), 0);
    EXPECT_EQ(s->probes.size(), 9u);
}

// The real prober, against loopback only. Where the process may not open the socket kind,
// that is an answer too: it then probes nothing.
TEST(SyncIdentity, RealProberAgainstLoopback) {
    for (ruvsync::IcmpSocketKind kind :
         {ruvsync::IcmpSocketKind::Raw, ruvsync::IcmpSocketKind::Ping}) {
        const char* kindName = kind == ruvsync::IcmpSocketKind::Raw ? "raw" : "ping";
        SCOPED_TRACE(kindName);
        std::string why;
        auto prober = ruvsync::openIcmpProber(kind, &why);
        if (!prober->ready()) {
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(prober->probe(ip("127.0.0.1"), 1).type, -1);
            std::printf("%s ICMP socket not permitted here: %s\n", kindName, why.c_str());
            continue;
        }
        for (int ttl = 1; ttl <= 2; ++ttl) {
            HopReply r = prober->probe(ip("127.0.0.1"), ttl);
            EXPECT_EQ(r.type, 0);
            EXPECT_EQ(r.responder, ip("127.0.0.1"));
        }
        uint32_t hop = 0;
        EXPECT_EQ(ruvsync::FindFirstPublicHop(*prober, ip("127.0.0.1"), hop), 0);
        EXPECT_EQ(ruvsync::FindFirstPublicHop(*prober, 0, hop), 0);
    }
}

} // namespace
