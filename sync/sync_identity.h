// sync_identity - how a computer identifies itself to the user's other computers, and
// whether a message's source is one of them.
//
// A computer's identity is the IPv4 address and mask of the interface through which it
// reaches the account's POP3 server; when that address is private, the address is the
// first public router on the way there (the mask stays the interface's). The route is the
// first one in the route table (sorted by destination, then mask) whose destination and
// mask are non-zero and which holds the server, else the default route. Every sync point
// carries its maker's identity; the install keeps it per computer; the sender check asks
// IsAutoSyncSystemIdentified whether a message that carries the user's own address came from
// one of the user's computers.
//
// The first public router is found with ICMP echo requests of TTL 1 to 5 towards the server
// (only the server: no server, no probe), one second each: over a raw ICMP socket where the
// process may open one, else over a ping socket (SOCK_DGRAM/IPPROTO_ICMP: the kernel sets
// the identifier and passes only our own echo replies, without IP header; "time exceeded"
// arrives on the error queue through IP_RECVERR). Neither: no identity. A reply counts only
// when it answers our request (identifier and sequence number, in the quoted request of a
// "time exceeded" too) and its IP header length is sound; its sender must be public.
//
// A subnet identifies nothing when its mask is not contiguous, shorter than /16, or its
// address is 0: a /8 of an ISP is not one of the user's computers. Identities are cached per
// process and server for kIdentityCacheSeconds, so a run with many own-address messages
// probes once.
//
// Everything the functions read of the system comes through an IdentitySource: the route
// table (/proc/net/route), the interface addresses (getifaddrs), the prober, the computer
// name, the clock and the known computers of an account; tests give their own.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvsync {

// Addresses and masks are IPv4 in network byte order throughout.
struct RouteEntry {
    uint32_t destination = 0;
    uint32_t mask = 0;
    std::string interfaceName;
};

struct InterfaceAddress {
    std::string interfaceName;
    uint32_t address = 0;
    uint32_t mask = 0;
};

// A computer the account has received sync points from: its name and stored identity
// ("System ID" and "System Flags"; nothing when a value cannot be read).
struct KnownComputer {
    std::string name;
    std::optional<uint32_t> systemId;
    std::optional<uint32_t> systemMask;
};

// One probe's outcome.
struct HopReply {
    int type = -1;          // 0 echo reply, 11 time exceeded; -1 nothing (or not ours)
    uint32_t responder = 0; // who answered
};

// Sends echo requests of a TTL and reads their answers.
class HopProber {
public:
    virtual ~HopProber() = default;
    // False when no ICMP socket could be had (then nothing is probed).
    virtual bool ready() const = 0;
    // One echo request to server with ttl; the answer within a second.
    virtual HopReply probe(uint32_t server, int ttl) = 0;
};

// The kind of ICMP socket a prober uses.
enum class IcmpSocketKind { Raw, Ping };

// The real prober. With kind given, only that socket is tried; without, raw, then ping.
// why tells, when not ready, what was refused (errno text).
std::unique_ptr<HopProber> openIcmpProber(std::optional<IcmpSocketKind> kind,
                                          std::string* why = nullptr);

class IdentitySource {
public:
    virtual ~IdentitySource() = default;
    // The route table; false when it cannot be read.
    virtual bool routes(std::vector<RouteEntry>& out);
    // The IPv4 addresses of the interfaces; false when they cannot be read.
    virtual bool addresses(std::vector<InterfaceAddress>& out);
    // A prober (opened for one search, closed after it).
    virtual std::unique_ptr<HopProber> prober();
    // This computer's name ("" when unknown).
    virtual std::string computerName();
    // The account's known computers: the subkeys of HKCU SyncPoints\<account> (named as the
    // account's data files are), with their "System ID" and "System Flags".
    virtual std::vector<KnownComputer> knownComputers(const char* account);
    virtual std::time_t now() { return std::time(nullptr); }
};

// Installs the process's source (null: the system's); returns the one before. Empties
// the identity cache.
std::shared_ptr<IdentitySource> installIdentitySource(std::shared_ptr<IdentitySource> source);

inline constexpr std::time_t kIdentityCacheSeconds = 600;

// Parses the text of /proc/net/route (header line, then Iface, Destination, Gateway, Flags,
// RefCnt, Use, Metric, Mask, ... with hexadecimal values in network order). Routes that are
// not up (flag 1) are left out; a malformed line is skipped.
std::vector<RouteEntry> parseProcNetRoute(std::string_view text);

// a AND mask equals b AND mask; a mask of 0 matches nothing.
bool IsAddressInSubnet(uint32_t a, uint32_t mask, uint32_t b);
// True for 0/8, 10/8, 127/8, 224/3 and up, 172.16/12, 192.168/16, 169.254/16.
bool IsPrivateAddress(uint32_t address);
// True when the subnet may identify a computer: contiguous mask of /16 or longer, id not 0.
bool IsUsableSubnet(uint32_t id, uint32_t mask);
// source lies in a usable subnet id/mask.
bool IsSourceInIdentity(uint32_t source, uint32_t mask, uint32_t id);
// The Internet checksum (RFC 1071) of data.
uint16_t IcmpChecksum(const void* data, size_t length);

// One datagram of a raw ICMP socket (IP header, then ICMP) from from: true, with out set,
// when it is an echo reply to (ident, seq) or a "time exceeded" that quotes that request.
bool parseRawIcmpReply(const uint8_t* buf, size_t len, uint16_t ident, uint16_t seq, uint32_t from,
                       HopReply& out);

// The first public responder on the way to server, TTL 1 to 5; 1 and address, or 0.
int FindFirstPublicHop(HopProber& prober, uint32_t server, uint32_t& address);

// This computer's identity towards server (0: none): 1 with address and mask, or 0.
// Through the installed source, cached.
int GetAutoSyncSystemIdentification(uint32_t& address, uint32_t& mask, uint32_t server);
// The same from source, uncached.
int GetAutoSyncSystemIdentification(IdentitySource& source, uint32_t& address, uint32_t& mask,
                                    uint32_t server);

// 1 when a message from source (and the sending system's name, may be null) came from one of
// the user's own computers: this one (its identity towards server, or its name) or one the
// account has received sync points from (its stored identity, or its name).
int IsAutoSyncSystemIdentified(const char* account, uint32_t source, uint32_t server,
                               const char* sourceName);

// The letters and digits of a name.
std::string reducedName(std::string_view name);

// Tests: forgets the cached identities.
void clearIdentityCacheForTest();

} // namespace ruvsync
