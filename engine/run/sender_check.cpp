// sender_check - the facts a filtering run decides a message on, the effective-ID set of
// the address database, and the sender decision.
#include "engine/run/sender_check.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "engine/outward.h"
#include "platform/log.h"
#include "ruvutils/log.h"
#include "ruvutils/net.h"

using namespace ruvutils;
using namespace ruvadb;

namespace engine {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

using platform::shown;

const char* verdictFormat(int cls) {
    switch (cls) {
    case ADB_APPROVED_ADDRESS:
        return "MATCH %s(%s) -> %s\n";
    case ADB_BLOCKED_ADDRESS:
        return "BLOCK %s(%s) -> %s\n";
    case ADB_APPROVED_DOMAIN:
        return "MATCH_DOMAIN %s(%s) -> %s\n";
    default:
        return "BLOCK_DOMAIN %s(%s) -> %s\n";
    }
}

MessageRecord::Disposition verdict(int cls) {
    return (cls == ADB_APPROVED_ADDRESS || cls == ADB_APPROVED_DOMAIN) ? MessageRecord::Approved
                                                                       : MessageRecord::Blocked;
}

} // namespace

cistring subjectValue(const cistring& headerValue) {
    size_t from = 0;
    while (from < headerValue.size() && (headerValue[from] == ' ' || headerValue[from] == '\t'))
        ++from;
    return headerValue.substr(from);
}

int retrieveHeaderInfo(const csstring& uid, const HeaderRetriever& retrieveHeader,
                       MessageRecord& record, uint32_t serverIp, bool trace) {
    record.headers.reset();
    int rc = retrieveHeader ? retrieveHeader(uid, record.headers) : -1;
    if (rc != 0) {
        logWrite("Failed Header retrieval\n");
        return rc;
    }
    const cistring* from = record.headers.locate("From");
    if (!from) {
        logWrite("Failed Header From retrieval\n");
        return -1;
    }
    AddressSet senders;
    if (!extractAddresses(*from, senders)) {
        logWrite("Failed Header Address retrieval\n");
        return -1;
    }
    record.sender(*senders.begin());
    record.recipients.reset();
    for (const char* name : {"To", "Cc"})
        if (const cistring* v = record.headers.locate(name))
            extractAddresses(*v, record.recipients);
    if (const cistring* subject = record.headers.locate("Subject"))
        record.subject(subjectValue(*subject));
    parseSourceIp(record, serverIp, trace);
    return 1;
}

int parseSourceIp(MessageRecord& record, uint32_t serverIp, bool trace) {
    ReceivedPath path = traceReceivedPath(record.headers, serverIp);
    if (trace) {
        for (size_t n = 1; n <= path.hops; ++n) {
            cistring name = receivedName(n);
            const cistring* value = record.headers.locate(name);
            logWrite("->parseSourceIp: HeaderName: %s HeaderValue: %s\n", shown(name).c_str(),
                     value ? shown(*value).c_str() : "");
        }
        logWrite("->parseSourceIp: %zu Received stamps, the top %zu from the provider\n", path.hops,
                 path.trustedHops);
    }
    record.sourceip(cistring());
    record.sourcesystem(cistring());
    if (path.sourceIp.empty()) {
        if (trace)
            logWrite("Source IP Address and Source Machine of message [Not Detected!]\n");
        return 0;
    }
    record.sourceip(toCi(path.sourceIp));
    if (trace)
        logWrite("Source IP Address of Message [%s]\n", path.sourceIp.c_str());
    if (!path.sourceSystem.empty()) {
        record.sourcesystem(toCi(path.sourceSystem));
        if (trace)
            logWrite("Source System of Message [%s]\n", shown(path.sourceSystem).c_str());
    } else if (trace) {
        logWrite("Source Machine of Message [Not Detected!]\n");
    }
    return 1;
}

cistring effectiveId(std::string_view text, int cls) {
    if (cls < ADB_APPROVED_ADDRESS || cls > ADB_BLOCKED_DOMAIN)
        return cistring();
    cistring id = toCi(text);
    id += static_cast<char>('0' + cls);
    if (cls == ADB_APPROVED_DOMAIN || cls == ADB_BLOCKED_DOMAIN) {
        size_t at = id.find('@');
        return at == cistring::npos ? cistring() : id.substr(at);
    }
    return id;
}

namespace {

// addEffectiveId; the line of an ID made only with trace (an entry without one always).
void addEffectiveIdTraced(AddressSet& ids, std::string_view text, int cls, bool trace) {
    cistring id = effectiveId(text, cls);
    if (id.empty()) {
        logWrite("Generating effective ID: none for [%s] of class %d\n", shown(text).c_str(), cls);
        return;
    }
    if (trace)
        logWrite("Generating effective ID: %s\n", shown(id).c_str());
    ids.add(std::move(id));
}

} // namespace

void addEffectiveId(AddressSet& ids, std::string_view text, int cls) {
    addEffectiveIdTraced(ids, text, cls, true);
}

void addEffectiveId(AddressSet& ids, const char* text, int cls) {
    if (text)
        addEffectiveId(ids, std::string_view(text), cls);
}

void addEffectiveId(AddressSet& ids, const cistring& text, int cls) {
    addEffectiveId(ids, view(text), cls);
}

int buildEffectiveIdSet(CSentrelAdb& db, AddressSet& ids, bool trace) {
    db.Rewind();
    std::string previous;
    int previousClass = -1;
    for (;;) {
        char buffer[260];
        size_t length = sizeof buffer;
        ADB_AUTHORIZATION_CLASS cls = ADB_APPROVED_ADDRESS;
        ADB_ERROR rc = db.GetNextAddress(buffer, length, cls, nullptr, nullptr);
        if (rc == ADB_NO_MORE_ENTRIES)
            return 1;
        if (rc != ADB_SUCCESS || length >= sizeof buffer) {
            logWrite("buildEffectiveIdSet: reading the address database failed (%d)\n",
                     static_cast<int>(rc));
            return 0;
        }
        std::string_view text(buffer, length);
        if (previousClass == cls && text == previous)
            continue;
        previous.assign(text);
        previousClass = cls;
        addEffectiveIdTraced(ids, text, cls, trace);
    }
}

void EffectiveIdLookup::reset() {
    db_ = nullptr;
    whole_ = false;
    failed_ = false;
    found_.reset();
    askedTexts_.reset();
    askedDomains_.reset();
}

int EffectiveIdLookup::start(CSentrelAdb& db, bool trace, int64_t wholeUpTo) {
    reset();
    trace_ = trace;
    int64_t entries = 0;
    if (db.EntriesAtMost(entries) != ADB_SUCCESS)
        return 0;
    if (entries <= wholeUpTo) {
        if (buildEffectiveIdSet(db, found_, trace) != 1) {
            found_.reset();
            return 0;
        }
        whole_ = true;
    }
    db_ = &db;
    return 1;
}

int EffectiveIdLookup::resolve(const cistring& id) {
    if (whole_ || id.size() < 2)
        return 1;
    if (!db_) {
        failed_ = true;
        return 0;
    }
    const int cls = id.back() - '0';
    ADB_ERROR e = ADB_NOT_FOUND;
    if (cls == ADB_APPROVED_DOMAIN || cls == ADB_BLOCKED_DOMAIN) {
        // "@<domain><digit>": entries of that class whose part after their first "@" it is.
        if (id.front() != '@' || askedDomains_.locate(id))
            return 1;
        e = db_->FindDomainEntry(std::string_view(id.data() + 1, id.size() - 2),
                                 static_cast<ADB_AUTHORIZATION_CLASS>(cls));
        if (e == ADB_SUCCESS) {
            if (trace_)
                logWrite("Generating effective ID: %s\n", shown(id).c_str());
            found_.add(id);
        }
        if (e == ADB_SUCCESS || e == ADB_NOT_FOUND)
            askedDomains_.add(id);
    } else {
        cistring text = id.substr(0, id.size() - 1);
        if (askedTexts_.locate(text))
            return 1;
        ADB_AUTHORIZATION_CLASS held = ADB_APPROVED_ADDRESS;
        e = db_->FindAddress(view(text), held);
        // The entry of the text gives the IDs of its class (a domain class: a domain ID,
        // asked for as such).
        if (e == ADB_SUCCESS && held != ADB_APPROVED_DOMAIN && held != ADB_BLOCKED_DOMAIN)
            addEffectiveIdTraced(found_, view(text), held, trace_);
        if (e == ADB_SUCCESS || e == ADB_NOT_FOUND)
            askedTexts_.add(std::move(text));
    }
    if (e == ADB_SUCCESS || e == ADB_NOT_FOUND)
        return 1;
    logWrite("EffectiveIdLookup: reading the address database failed (%d)\n", static_cast<int>(e));
    failed_ = true;
    return 0;
}

bool EffectiveIdLookup::ask(const cistring& id) {
    (void)resolve(id);
    return found_.locate(id);
}

int authenticateSender(const AddressSet& ids, MessageRecord& record, int holdDays,
                       const EmailAccount& account, sockaddr_in server) {
    return authenticateSender(ids, record, holdDays, account, server, SenderCheckOptions{});
}

int authenticateSender(const AddressSet& ids, MessageRecord& record, int holdDays,
                       const EmailAccount& account, sockaddr_in server,
                       const SenderCheckOptions& options) {
    return authenticateSender([&ids](const cistring& id) { return ids.locate(id); }, record,
                              holdDays, account, server, options);
}

int authenticateSender(const IdQuestion& held, MessageRecord& record, int holdDays,
                       const EmailAccount& account, sockaddr_in server,
                       const SenderCheckOptions& options) {
    const cistring& sender = record.sender();
    const cistring& sourceIp = record.sourceip();
    // The texts of the log lines, made only when a line is written.
    std::optional<std::string> senderText, ipText;
    auto shownSender = [&]() -> const std::string& {
        if (!senderText)
            senderText = shown(sender);
        return *senderText;
    };
    auto shownIp = [&]() -> const std::string& {
        if (!ipText)
            ipText = shown(sourceIp);
        return *ipText;
    };
    const bool trace = options.trace;
    if (trace)
        logWrite("Processing message %s from %s\n", shown(record.UID()).c_str(),
                 shownSender().c_str());

    cistring lastId; // the last ID looked up, for the time-out line
    auto found = [&](const cistring& id) {
        lastId = id;
        return !id.empty() && held(id);
    };
    auto decide = [&](MessageRecord::Disposition d, const char* format, const cistring& id) {
        record.disposition(d);
        std::string s = shown(id);
        logWrite(format, shownSender().c_str(), s.c_str(), s.c_str());
        return 1;
    };
    // Only a strict dotted quad is a source IP (the record may come from a file).
    const std::optional<uint32_t> source = parseDottedQuad(view(sourceIp));

    // Compared without regard to case, the local part too: the address database approves
    // the own address in any spelling, so every spelling it would take is stopped here, and
    // no provider gives one user two mailboxes that differ only in case.
    if (!sender.empty() && sender == account.emailAddress) {
        // 1. The user's own address, which anybody can put in a From line.
        if (source && server.sin_addr.s_addr != 0 && *source == server.sin_addr.s_addr) {
            record.disposition(MessageRecord::Approved);
            logWrite("SELF MATCH %s(%s) -> Mail Server address found\n", shownSender().c_str(),
                     shownIp().c_str());
            return 1;
        }
        const char* name = account.accountName.c_str();
        const uint32_t serverIp = server.sin_addr.s_addr;
        const int own = !source ? 0
                        : options.identify
                            ? options.identify(name, *source, serverIp, nullptr)
                            : outward()->identifySyncSystem(name, *source, serverIp, nullptr);
        if (own == 1) {
            record.disposition(MessageRecord::Approved);
            logWrite("SELF MATCH %s(%s) -> Autosync System address found\n", shownSender().c_str(),
                     shownIp().c_str());
            return 1;
        }
        record.disposition(MessageRecord::Pending);
        logWrite("SELF BLOCK %s(%s) -> %s\n", shownSender().c_str(), shownIp().c_str(),
                 shown(record.sourcesystem()).c_str());
    } else if (record.disposition() != MessageRecord::Blocked) {
        IdStepMemo* memo = trace ? nullptr : options.memo;
        // 3. The sender.
        if (!sender.empty()) {
            const IdStepMemo::Outcome* kept = nullptr;
            if (memo)
                if (auto it = memo->senders.find(view(sender)); it != memo->senders.end())
                    kept = &it->second;
            if (kept) {
                lastId = kept->lastId;
                if (kept->cls >= 0)
                    return decide(verdict(kept->cls), verdictFormat(kept->cls), kept->lastId);
            } else {
                IdStepMemo::Outcome outcome;
                for (int cls : {ADB_APPROVED_ADDRESS, ADB_BLOCKED_ADDRESS, ADB_APPROVED_DOMAIN,
                                ADB_BLOCKED_DOMAIN}) {
                    cistring id = effectiveId(view(sender), cls);
                    if (trace)
                        logWrite("Looking for effective address: %s (sender: %s)\n",
                                 shown(id).c_str(), shownSender().c_str());
                    if (found(id)) {
                        outcome.cls = cls;
                        break;
                    }
                }
                outcome.lastId = lastId;
                if (memo)
                    memo->senders.emplace(std::string(view(sender)), outcome);
                if (outcome.cls >= 0)
                    return decide(verdict(outcome.cls), verdictFormat(outcome.cls), lastId);
            }
        }
        // 4. The To and Cc addresses as distribution lists.
        for (const cistring& recipient : record.recipients) {
            if (memo)
                if (auto it = memo->lists.find(view(recipient)); it != memo->lists.end()) {
                    lastId = it->second.lastId;
                    if (it->second.cls >= 0)
                        return decide(MessageRecord::Approved, "MATCH_LIST %s(%s) -> %s", lastId);
                    continue;
                }
            cistring id = effectiveId(view(recipient), ADB_APPROVED_LIST);
            if (trace)
                logWrite("Looking for list address: %s\n", shown(id).c_str());
            const bool held = found(id);
            if (memo)
                memo->lists.emplace(std::string(view(recipient)),
                                    IdStepMemo::Outcome{held ? ADB_APPROVED_LIST : -1, id});
            if (held)
                return decide(MessageRecord::Approved, "MATCH_LIST %s(%s) -> %s", id);
        }
        // 5. The source IP: the system that handed the message to the provider.
        if (source) {
            for (int cls : {ADB_APPROVED_ADDRESS, ADB_BLOCKED_ADDRESS}) {
                cistring id = effectiveId(view(sourceIp), cls);
                if (trace)
                    logWrite("Looking for effective IP address: %s (sender: %s)\n",
                             shown(id).c_str(), shownSender().c_str());
                if (found(id))
                    return decide(verdict(cls), verdictFormat(cls), id);
            }
        }
        // 6. Addresses of the lower stamps, which the sender may have written: block only.
        ReceivedPath path = traceReceivedPath(record.headers, server.sin_addr.s_addr);
        for (const std::string& lower : path.lowerIps) {
            if (view(sourceIp) == lower)
                continue;
            cistring id = effectiveId(lower, ADB_BLOCKED_ADDRESS);
            if (trace)
                logWrite(
                    "Looking for effective IP address: %s (sender: %s) [lower Received stamp]\n",
                    shown(id).c_str(), shownSender().c_str());
            if (found(id))
                return decide(MessageRecord::Blocked, verdictFormat(ADB_BLOCKED_ADDRESS), id);
        }
    }

    // 7. Hold time.
    if (holdDays > 0) {
        time_t now = options.now != 0 ? options.now : ::time(nullptr);
        int64_t expiry;
        if (__builtin_add_overflow(static_cast<int64_t>(record.firstSeen),
                                   static_cast<int64_t>(holdDays) * kSecondsPerDay, &expiry))
            expiry = INT64_MAX;
        if (expiry < static_cast<int64_t>(now)) {
            record.disposition(MessageRecord::ToDelete);
            logWrite("Timed Out Message: %s (sender: %s) : %" PRId64 " seconds\n",
                     shown(lastId).c_str(), shownSender().c_str(), expiry);
            return 0;
        }
    }
    return 1;
}

} // namespace engine
