// sender_check - the facts a filtering run decides a message on (sender, recipients,
// subject, source address and system), the effective-ID set of the address database,
// and the sender decision.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mail/addresses.h"
#include "mail/headers.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "ruvutils/cistring.h"
#include "ruvutils/records.h"

namespace engine {

// Fetches a message's header block into headers (the session's TOP n 0 and
// parseHeaders): 0 on success, else the failure result (-2: the server
// connection closed).
using HeaderRetriever =
    std::function<int(const ruvutils::csstring& uid, ruvutils::HeaderMap& headers)>;

// Fills the record from the message's header: the header map, the sender (the
// lowest address of the From value, without regard to case), the recipients
// (the To and Cc addresses), the subject (subjectValue) and the source
// (parseSourceIp with serverIp). Results:
//   1   the sender was found;
//   -1  no From header, or its value holds no address (the record then holds
//       the header map and nothing else of the above);
//   any other non-zero value: retrieveHeader's failure result, unchanged.
// serverIp: the POP3 server's IPv4 address in network order, 0 when unknown. trace: the
// source lines of parseSourceIp are logged (the Debug switch); failures always are.
// The Subject header's value as a record keeps it: unfolded (parseHeaders) and without the
// blanks and tabs between the colon and the text (RFC 5322 unstructured text: the leading
// folding white space is no part of what the subject says); inner and trailing ones stay.
// Records stored before keep their leading blank; the windows show it without.
ruvutils::cistring subjectValue(const ruvutils::cistring& headerValue);

[[nodiscard]] int retrieveHeaderInfo(const ruvutils::csstring& uid,
                                     const HeaderRetriever& retrieveHeader,
                                     ruvutils::MessageRecord& record, uint32_t serverIp = 0,
                                     bool trace = false);

// Sets the record's source IP and source system from its Received headers
// (traceReceivedPath: the system that handed the message to the user's
// provider, never one named only by a lower, forgeable stamp); both are left
// empty when there is none. 1 when a source IP was found, else 0. The Received
// headers read and the source found are logged only with trace (the Debug switch).
int parseSourceIp(ruvutils::MessageRecord& record, uint32_t serverIp = 0, bool trace = false);

// The effective ID of a text of an address-database class (ADB_AUTHORIZATION_CLASS,
// 0 to 4): the text followed by the class digit; for the two domain classes
// (1 and 4) cut to begin at its first '@'. Empty for a domain-class text
// without '@' and for a class outside 0 to 4: an empty ID is never added or
// looked up, so it matches nothing.
ruvutils::cistring effectiveId(std::string_view text, int cls);

// Adds text's effective ID to ids (logged). A null text, or an empty ID, adds nothing.
void addEffectiveId(ruvutils::AddressSet& ids, const char* text, int cls);
void addEffectiveId(ruvutils::AddressSet& ids, std::string_view text, int cls);
void addEffectiveId(ruvutils::AddressSet& ids, const ruvutils::cistring& text, int cls);

// Adds the effective ID of every entry of the open address database to ids
// (not emptied first). The walk starts from the database's first entry; an
// entry equal in text (byte for byte) and class to the one read just before
// is skipped. 1 when the whole database was read; 0 when the walk failed
// (logged; ids then holds what was read). The ID of every entry is logged as
// addEffectiveId does only with trace (the Debug switch); an entry that makes no
// ID always is.
int buildEffectiveIdSet(ruvadb::CSentrelAdb& db, ruvutils::AddressSet& ids, bool trace = false);

// An address database with more entries than this is asked for the IDs a run meets
// (EffectiveIdLookup) instead of being read whole.
inline constexpr int64_t kWholeIdSetEntries = 4096;

// A question for an effective ID: whether the address database (with what a run added for
// itself) holds it.
using IdQuestion = std::function<bool(const ruvutils::cistring& id)>;

// The effective IDs of an address database as a run asks for them. A database of at most
// kWholeIdSetEntries entries is read whole at start (buildEffectiveIdSet), as before. A
// larger one is asked for each ID when it is first needed, through its indexes: an address,
// list or IP ID by its text (the entry of that text, if any, answers the IDs of all its
// classes at once), a domain ID by the domain part. So a run holds what it met, not the whole
// database. ask() answers exactly as the whole set's locate() would; an answer is the
// database's when the ID was first asked for, so a caller that writes an entry asks for its
// ID before (the run's approvals of senders), and keeps the answer it had.
class EffectiveIdLookup {
public:
    // Starts afresh on db, which stays open while this is used: 1, or 0 when the database
    // cannot be read (logged); nothing is answered then. wholeUpTo: the most entries read
    // whole.
    int start(ruvadb::CSentrelAdb& db, bool trace = false, int64_t wholeUpTo = kWholeIdSetEntries);
    // Asks for the ID when it was not asked for before: 1, or 0 when the lookup failed
    // (logged; failed() is then true, and the ID reads as absent).
    int resolve(const ruvutils::cistring& id);
    // resolve, then whether the database holds the ID.
    bool ask(const ruvutils::cistring& id);
    // ask, as a question for authenticateSender (this object must outlive it).
    IdQuestion question() {
        return [this](const ruvutils::cistring& id) { return ask(id); };
    }
    // Adds an ID that stands for the run only (no entry of the database).
    void add(const ruvutils::cistring& id) { found_.add(id); }
    // The IDs known to be held: every one in the whole mode, those asked for otherwise.
    const ruvutils::AddressSet& ids() const { return found_; }
    // Whether start read the whole database.
    bool whole() const { return whole_; }
    // Whether a lookup failed since start.
    bool failed() const { return failed_; }
    void reset();

private:
    ruvadb::CSentrelAdb* db_ = nullptr;
    bool whole_ = false;
    bool trace_ = false;
    bool failed_ = false;
    ruvutils::AddressSet found_;
    ruvutils::AddressSet askedTexts_;   // texts of address, list and IP IDs asked for
    ruvutils::AddressSet askedDomains_; // domain IDs asked for
};

// Whether a source address belongs to one of the user's own computers (the
// synchronisation library's IsAutoSyncSystemIdentified): account name, source
// address and server address (IPv4, network order), source system name (may be
// null). 1 = one of the user's own computers.
using SystemIdentifier = int (*)(const char* account, uint32_t source, uint32_t server,
                                 const char* sourceName);

// What steps 3 and 4 found for a sender or a recipient text (exact, as the record holds it),
// kept for the other messages of one pass over the records while the answers of the question
// stand: the class whose ID was held (-1: none) and the last ID asked.
struct IdStepMemo {
    struct Outcome {
        int cls = -1;
        ruvutils::cistring lastId;
    };
    std::map<std::string, Outcome, std::less<>> senders;
    std::map<std::string, Outcome, std::less<>> lists;
};

struct SenderCheckOptions {
    // Kept answers of steps 3 and 4 (null: every ID asked); not used with trace, whose lines
    // name every ID asked.
    IdStepMemo* memo = nullptr;
    time_t now = 0;                      // the present time; 0: the clock
    SystemIdentifier identify = nullptr; // null: the door's identifySyncSystem (outward.h)
    // The lines of each step ("Processing message", every ID looked up) are logged; without
    // it only the decision and the time-out lines are. A run sets it from the Debug switch.
    bool trace = false;
};

// Decides a message: sets the record's disposition and gives 0 when its hold
// time is over (disposition 4), 1 in every other case. In this order, the
// first that applies decides:
// 1. The sender is the account's own address, in any letter case (the local
//    part too, so the address database's entry of the own address never
//    approves it): approved (3) when the source IP is the POP3 server's
//    address, or when the identifier knows the source IP as one of the user's
//    own computers (it is never given the source system name: a HELO name can
//    be forged); otherwise pending (2) and on to the hold time.
// 2. Blocked already (1): on to the hold time.
// 3. The sender's effective ID as approved address (3), blocked address (1),
//    approved domain (3), blocked domain (1).
// 4. A recipient's effective ID as approved distribution list: approved (3).
// 5. The source IP as approved address (3), then as blocked address (1).
// 6. The address of a Received stamp below the provider's (traceReceivedPath)
//    as blocked address: blocked (1). A lower stamp never approves.
// 7. Hold time: when holdDays is above 0 and firstSeen + holdDays days lies
//    before the present time, disposition 4 and result 0. A hold time of 0 or
//    less never expires.
// server: the POP3 server's socket address (only its IPv4 address is read).
int authenticateSender(const ruvutils::AddressSet& ids, ruvutils::MessageRecord& record,
                       int holdDays, const ruvutils::EmailAccount& account, sockaddr_in server);
int authenticateSender(const ruvutils::AddressSet& ids, ruvutils::MessageRecord& record,
                       int holdDays, const ruvutils::EmailAccount& account, sockaddr_in server,
                       const SenderCheckOptions& options);
// The same with each ID asked of found (an EffectiveIdLookup's question), in the order above.
int authenticateSender(const IdQuestion& found, ruvutils::MessageRecord& record, int holdDays,
                       const ruvutils::EmailAccount& account, sockaddr_in server,
                       const SenderCheckOptions& options);

} // namespace engine
