// records - the message record and the containers the engine, the dialogs and
// the synchronisation library share (quarantine, challenges, address and
// header sets, the POP3 message lists).
//
// Every container offers add, locate, reset, _size and iteration in key order
// (VUIDL_MAP: in the order added). Records reached through locate or
// iteration stay where they are until they are removed or the container is
// reset, so a pointer to one may be kept (the dialogs keep them as row data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ruvutils/cistring.h"

namespace ruvutils {

// Iterates over the values of a map (the key is repeated inside the value).
template <class MapIt, class Value> class MapValueIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = std::remove_const_t<Value>;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    MapValueIterator() = default;
    explicit MapValueIterator(MapIt it) : it_(it) {}
    reference operator*() const { return it_->second; }
    pointer operator->() const { return &it_->second; }
    MapValueIterator& operator++() {
        ++it_;
        return *this;
    }
    MapValueIterator operator++(int) {
        MapValueIterator t = *this;
        ++it_;
        return t;
    }
    MapValueIterator& operator--() {
        --it_;
        return *this;
    }
    MapValueIterator operator--(int) {
        MapValueIterator t = *this;
        --it_;
        return t;
    }
    bool operator==(const MapValueIterator& o) const { return it_ == o.it_; }
    bool operator!=(const MapValueIterator& o) const { return it_ != o.it_; }
    MapIt base() const { return it_; }

private:
    MapIt it_{};
};

// The addresses of one message or one run: no duplicates, compared and
// ordered without regard to case.
class AddressSet {
public:
    using Set = std::set<cistring>;
    using const_iterator = Set::const_iterator;

    // True when the address was new.
    bool add(const cistring& address) { return set_.insert(address).second; }
    // The same, taking the text over (left as it was when the address is held).
    bool add(cistring&& address) {
        // Addresses arriving in order (as the quarantine file holds them) go in at the end.
        if (set_.empty() || set_.key_comp()(*set_.rbegin(), address)) {
            set_.emplace_hint(set_.end(), std::move(address));
            return true;
        }
        return set_.insert(std::move(address)).second;
    }
    bool locate(const cistring& address) const { return set_.count(address) != 0; }
    bool remove(const cistring& address) { return set_.erase(address) != 0; }
    void reset() { set_.clear(); }
    size_t _size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    const_iterator begin() const { return set_.begin(); }
    const_iterator end() const { return set_.end(); }
    bool operator==(const AddressSet&) const = default;

private:
    Set set_;
};

// Header name to value, one value per name, names compared without regard to
// case. add keeps the first value given for a name (later ones are refused),
// so the topmost header of a block wins; Received headers are entered under
// numbered names by the header parser so that all of them are kept.
//
// A map read from a quarantine file may hold its headers as the file encodes
// them (holdEncoded) until they are first used: most records of a run are never
// asked for a header, and are written back as they were read. Like the
// containers it stands on, one map is read by one thread at a time.
class HeaderMap {
public:
    using Map = std::map<cistring, cistring>;
    using const_iterator = Map::const_iterator;

    // True when the name was new and the value was entered.
    bool add(const cistring& name, const cistring& value) {
        unpack();
        return map_.try_emplace(name, value).second;
    }
    // The same, taking the texts over (left as they were when the name is held).
    bool add(cistring&& name, cistring&& value) {
        unpack();
        // Headers arriving in name order (as the quarantine file holds them) go in at the end.
        if (map_.empty() || map_.key_comp()(map_.rbegin()->first, name)) {
            map_.try_emplace(map_.end(), std::move(name), std::move(value));
            return true;
        }
        return map_.try_emplace(std::move(name), std::move(value)).second;
    }
    const cistring* locate(const cistring& name) const {
        // A name the held headers lack is answered from their bytes: nothing is unpacked.
        if (encoded_ && !encodedHolds(name))
            return nullptr;
        unpack();
        auto it = map_.find(name);
        return it == map_.end() ? nullptr : &it->second;
    }
    // The value, or an empty text when the name is absent.
    cistring value(const cistring& name) const {
        const cistring* v = locate(name);
        return v ? *v : cistring();
    }
    bool remove(const cistring& name) {
        unpack();
        return map_.erase(name) != 0;
    }
    void reset() {
        encoded_.reset();
        map_.clear();
    }
    size_t _size() const { return encoded_ ? encoded_->count : map_.size(); }
    bool empty() const { return _size() == 0; }
    const_iterator begin() const {
        unpack();
        return map_.begin();
    }
    const_iterator end() const {
        unpack();
        return map_.end();
    }
    bool operator==(const HeaderMap& o) const {
        unpack();
        o.unpack();
        return map_ == o.map_;
    }

    // Takes count headers (count > 0) as a quarantine file encodes them: each name and
    // value a 32-bit little-endian length and its bytes, the names in ascending order
    // without repeats. pairs lies in data, which the map keeps while it holds them.
    void holdEncoded(std::shared_ptr<const std::string> data, std::string_view pairs,
                     uint32_t count) {
        map_.clear();
        encoded_ = Encoded{std::move(data), pairs, count};
    }
    // The encoded headers while the map holds them so (never used since it was read).
    const std::string_view* encoded() const { return encoded_ ? &encoded_->pairs : nullptr; }

private:
    struct Encoded {
        std::shared_ptr<const std::string> data;
        std::string_view pairs;
        uint32_t count = 0;
    };
    void unpack() const {
        if (encoded_)
            unpackNow();
    }
    void unpackNow() const;
    // Whether the held headers name name (their names are in ascending case-blind order).
    bool encodedHolds(const cistring& name) const;

    mutable Map map_;
    mutable std::optional<Encoded> encoded_;
};

// One mail message known to the system, keyed by its POP3 unique id.
class MessageRecord {
public:
    // What the system has decided about the message.
    enum Disposition : int {
        New = 0,      // not yet decided
        Blocked = 1,  // sender blocked
        Pending = 2,  // challenge sent, waiting for the sender
        Approved = 3, // delivered to the mail program
        ToDelete = 4, // to be deleted on the server
        SyncMail = 5, // a synchronisation mail
    };
    static constexpr int kLastDisposition = SyncMail;

    // Resend state, as the engine's mailer uses it.
    enum ResendState : int { NotSent = 0, Sent = 1, GivenUp = 2 };

    // An empty record (no unique id, first seen 0).
    MessageRecord() = default;
    // A record of the unique id alone, first seen now.
    explicit MessageRecord(const csstring& uid);
    explicit MessageRecord(csstring&& uid) : firstSeen(::time(nullptr)), uid_(std::move(uid)) {}
    // A record of the unique id, sender and subject, first seen now (the
    // delete queue's records are made with two empty texts).
    MessageRecord(const char* uid, const char* sender, const char* subject);

    const csstring& UID() const { return uid_; }

    const cistring& sender() const { return sender_; }
    void sender(const cistring& v) { sender_ = v; }
    void sender(cistring&& v) { sender_ = std::move(v); }
    const cistring& subject() const { return subject_; }
    void subject(const cistring& v) { subject_ = v; }
    void subject(cistring&& v) { subject_ = std::move(v); }
    // The source IPv4 address as dotted text, or empty.
    const cistring& sourceip() const { return sourceip_; }
    void sourceip(const cistring& v) { sourceip_ = v; }
    void sourceip(cistring&& v) { sourceip_ = std::move(v); }
    // The name the sending system gave in its greeting, or empty.
    const cistring& sourcesystem() const { return sourcesystem_; }
    void sourcesystem(const cistring& v) { sourcesystem_ = v; }
    void sourcesystem(cistring&& v) { sourcesystem_ = std::move(v); }
    Disposition disposition() const { return disposition_; }
    void disposition(Disposition v) { disposition_ = v; }
    // Resend state (ResendState values).
    int Resend() const { return resend_; }
    void Resend(int v) { resend_ = v; }
    // Failed sends of the challenge for this message.
    int ResendCount() const { return resendCount_; }
    void ResendCount(int v) { resendCount_ = v; }
    // Non-zero when the message carries an attachment.
    int Attachments() const { return attachments_; }
    void Attachments(int v) { attachments_ = v; }

    // The path of the message's cached copy (".mhtml"). Text read from a file
    // that came from another computer: never use it as a path unchecked.
    cistring messageFile;
    time_t firstSeen = 0;
    AddressSet recipients; // the To and Cc addresses
    HeaderMap headers;

    bool operator==(const MessageRecord&) const = default;

private:
    friend class QuarantineSet; // fills in a record it enters (QuarantineSet::emplace)
    csstring uid_;
    cistring sender_;
    cistring subject_;
    cistring sourceip_;
    cistring sourcesystem_;
    Disposition disposition_ = New;
    int resend_ = 0;
    int resendCount_ = 0;
    int attachments_ = 0;
};

// The records of one account ordered by unique id (case-sensitive): the
// quarantine file ".QDB" and the delete queue ".del". Assigning a whole record
// over one held here must keep its unique id (the set is ordered by it).
class QuarantineSet {
public:
    using Map = std::map<csstring, MessageRecord>;
    using iterator = MapValueIterator<Map::iterator, MessageRecord>;
    using const_iterator = MapValueIterator<Map::const_iterator, const MessageRecord>;

    // The path this set was read from, when the caller keeps one.
    std::string fileName;

    // Enters a copy of the record; false (and the set unchanged) when a record
    // with its unique id is already held.
    bool add(const MessageRecord& record) { return map_.try_emplace(record.UID(), record).second; }
    // Enters the record itself, moved in; when its unique id is already held the
    // record is left as it was and false given.
    bool add(MessageRecord&& record) {
        // Records arriving in unique-id order (as the files hold them) go in at the end.
        if (map_.empty() || map_.key_comp()(map_.rbegin()->first, record.UID())) {
            map_.try_emplace(map_.end(), record.UID(), std::move(record));
            return true;
        }
        return map_.try_emplace(record.UID(), std::move(record)).second;
    }
    // Enters a record of the unique id alone (nothing else set, first seen 0) where it
    // stands and gives it, to be filled in place; null (the set unchanged) when the unique id
    // is held.
    MessageRecord* emplace(std::string_view uid) {
        auto at = map_.end();
        // Records arriving in unique-id order (as the files hold them) go in at the end.
        if (!map_.empty() && !(std::string_view(map_.rbegin()->first) < uid)) {
            at = map_.lower_bound(csstring(uid));
            if (at != map_.end() && at->first == uid)
                return nullptr;
        }
        auto it = map_.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(uid),
                                    std::forward_as_tuple());
        it->second.uid_ = it->first;
        return &it->second;
    }
    MessageRecord* locate(const csstring& uid) {
        auto it = map_.find(uid);
        return it == map_.end() ? nullptr : &it->second;
    }
    const MessageRecord* locate(const csstring& uid) const {
        auto it = map_.find(uid);
        return it == map_.end() ? nullptr : &it->second;
    }
    bool remove(const csstring& uid) { return map_.erase(uid) != 0; }
    // Removes the record at it; gives the next one.
    iterator erase(iterator it) { return iterator(map_.erase(it.base())); }
    // The record of uid, or end().
    iterator find(const csstring& uid) { return iterator(map_.find(uid)); }

    // A record taken out of one set whole, to be put into another without a copy.
    using Node = Map::node_type;
    // Takes the record at it out of the set (it no longer counts).
    Node take(iterator it) { return map_.extract(it.base()); }
    // Puts a taken record in, in place of any record with its unique id.
    void put(Node&& node) {
        if (!node)
            return;
        // Records arriving in unique-id order go in at the end without a search.
        if (map_.empty() || map_.key_comp()(map_.rbegin()->first, node.key())) {
            map_.insert(map_.end(), std::move(node));
            return;
        }
        map_.erase(node.key());
        map_.insert(std::move(node));
    }
    void reset() { map_.clear(); }
    size_t _size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    iterator begin() { return iterator(map_.begin()); }
    iterator end() { return iterator(map_.end()); }
    const_iterator begin() const { return const_iterator(map_.begin()); }
    const_iterator end() const { return const_iterator(map_.end()); }
    // Same records (fileName is not compared).
    bool operator==(const QuarantineSet& o) const { return map_ == o.map_; }

private:
    Map map_;
};

// The common part of the keyed containers below: a std::map with the lookups
// the system's callers use (locate gives null when the key is absent).
template <class Key, class Value> class KeyedMap {
public:
    using Map = std::map<Key, Value>;
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    Value* locate(const Key& key) {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    const Value* locate(const Key& key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    bool remove(const Key& key) { return map_.erase(key) != 0; }
    iterator erase(iterator it) { return map_.erase(it); }
    void reset() { map_.clear(); }
    size_t _size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    bool operator==(const KeyedMap&) const = default;

protected:
    // Enters key and value unless the key is held; either is moved in when given as an
    // rvalue (and left as it was when the key is held). Keys arriving in order (as the
    // files hold them) go in at the end without a search.
    template <class K, class V> bool enter(K&& key, V&& value) {
        if (map_.empty() || map_.key_comp()(map_.rbegin()->first, key)) {
            map_.try_emplace(map_.end(), std::forward<K>(key), std::forward<V>(value));
            return true;
        }
        return map_.try_emplace(std::forward<K>(key), std::forward<V>(value)).second;
    }

    Map map_;
};

// The challenge file's entry for one sender.
struct RFARecord {
    time_t sent = 0; // when the last challenge went out (0: none went out)
    int count = 0;   // attempts so far

    RFARecord() = default;
    // A new entry: sent now, with the count given.
    explicit RFARecord(int attempts) : sent(::time(nullptr)), count(attempts) {}
    RFARecord(time_t when, int attempts) : sent(when), count(attempts) {}
    bool operator==(const RFARecord&) const = default;
};

// Sender address (compared without regard to case) to challenge entry: the
// challenge file ".RFA".
class RFAMap : public KeyedMap<cistring, RFARecord> {
public:
    // False (and the map unchanged) when the sender already has an entry.
    bool add(const cistring& sender, const RFARecord& record) { return enter(sender, record); }
    bool add(cistring&& sender, const RFARecord& record) {
        return enter(std::move(sender), record);
    }
    bool operator==(const RFAMap&) const = default;
};

// Recipient address (compared without regard to case) to a copy of the
// message record it is mailed for: the mailer's queue of one mail type.
class RFARecipientSet : public KeyedMap<cistring, MessageRecord> {
public:
    // False (and the set unchanged) when the address is already queued.
    bool add(const cistring& address, const MessageRecord& record) {
        return enter(address, record);
    }
    bool add(const cistring& address, MessageRecord&& record) {
        return enter(address, std::move(record));
    }
};

// POP3 unique id (case-sensitive) to server message number.
class UIDL_MAP : public KeyedMap<csstring, int> {
public:
    // False (and the map unchanged) when the unique id is already entered.
    bool add(const csstring& uid, int number) {
        // Servers list unique ids in order often enough: those go in at the end.
        if (map_.empty() || map_.rbegin()->first < uid) {
            map_.emplace_hint(map_.end(), uid, number);
            return true;
        }
        return map_.emplace(uid, number).second;
    }
};

// Unique ids (case-sensitive texts) by index, in the order they were added.
class VUIDL_MAP {
public:
    using const_iterator = std::vector<csstring>::const_iterator;

    // Appends the text (duplicates are kept); gives its index.
    size_t add(const csstring& uid) {
        list_.push_back(uid);
        return list_.size() - 1;
    }
    // The index of the first equal text, or kNotFound.
    size_t locate(const csstring& uid) const {
        for (size_t i = 0; i < list_.size(); ++i)
            if (list_[i] == uid)
                return i;
        return kNotFound;
    }
    const csstring& operator[](size_t index) const { return list_.at(index); }
    void reset() { list_.clear(); }
    size_t _size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    const_iterator begin() const { return list_.begin(); }
    const_iterator end() const { return list_.end(); }

private:
    std::vector<csstring> list_;
};

// One message of a POP3 listing.
struct HostMsgRecord {
    int number = 0;    // message number (on the server, or in the mail program's view)
    uint64_t size = 0; // bytes
    csstring uid;      // unique id, empty until known
    bool operator==(const HostMsgRecord&) const = default;
};

// Message number to listing entry.
class LIST_MAP : public KeyedMap<int, HostMsgRecord> {
public:
    // Enters the record under its own number; false (and the map unchanged)
    // when that number is already entered.
    bool add(const HostMsgRecord& record) {
        // A listing comes in number order: each goes in at the end.
        if (map_.empty() || map_.rbegin()->first < record.number) {
            map_.emplace_hint(map_.end(), record.number, record);
            return true;
        }
        return map_.emplace(record.number, record).second;
    }
    // The first entry (in number order) with this unique id, or null.
    HostMsgRecord* locateByUid(const csstring& uid) {
        for (auto& e : map_)
            if (e.second.uid == uid)
                return &e.second;
        return nullptr;
    }
};

} // namespace ruvutils
