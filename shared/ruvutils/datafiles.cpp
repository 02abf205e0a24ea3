// datafiles - the quarantine file, the delete queue and the challenge file.
#include "ruvutils/datafiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <istream>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/log.h"
#include "ruvutils/binio.h"
#include "ruvutils/log.h"

namespace ruvutils {

namespace {

// The smallest encoded record and entry: five empty texts and a UID, the
// disposition, three i32, the time and two empty list counts; an empty
// sender, the time and the count.
constexpr size_t kMinRecordBytes = 6 * 4 + 1 + 3 * 4 + 8 + 4 + 4;
constexpr size_t kMinEntryBytes = 4 + 8 + 4;

template <class S> std::string_view sv(const S& s) {
    return std::string_view(s.data(), s.size());
}

using platform::shown;

// An over-long display text is cut at the bound; notes it.
std::string_view bounded(std::string_view s, const MessageRecord& r, const char* what) {
    if (s.size() <= kMaxTextBytes)
        return s;
    logWrite("Quarantine record [%s]: %s of %zu bytes cut to %zu\n", shown(sv(r.UID())).c_str(),
             what, s.size(), kMaxTextBytes);
    return s.substr(0, kMaxTextBytes);
}

// The same cut, once bounded has noted it.
std::string_view cut(std::string_view s) {
    return s.substr(0, std::min(s.size(), kMaxTextBytes));
}

// At least the bytes writeRecord writes for r (the caps only shorten it): the buffer is
// reserved once instead of growing (and copying) as the records go in.
size_t recordBytesAtMost(const MessageRecord& r) {
    size_t n = 6 * 4 + r.UID().size() + r.sender().size() + r.subject().size() +
               r.sourceip().size() + r.sourcesystem().size() + r.messageFile.size() + 1 + 3 * 4 +
               8 + 4 + 4;
    for (const cistring& a : r.recipients)
        n += 4 + a.size();
    for (const auto& h : r.headers)
        n += 8 + h.first.size() + h.second.size();
    return n;
}

void writeRecord(ByteWriter& w, const MessageRecord& r) {
    w.text(sv(r.UID()));
    w.text(bounded(sv(r.sender()), r, "sender"));
    w.text(bounded(sv(r.subject()), r, "subject"));
    w.text(bounded(sv(r.sourceip()), r, "source IP"));
    w.text(bounded(sv(r.sourcesystem()), r, "source system"));
    w.text(bounded(sv(r.messageFile), r, "message file"));
    w.u8(static_cast<uint8_t>(r.disposition()));
    w.i32(r.Resend());
    w.i32(r.ResendCount());
    w.i32(r.Attachments());
    w.i64(static_cast<int64_t>(r.firstSeen));

    // Recipients, then headers, as far as each list's budget goes: a first pass
    // counts (and notes) what fits, a second writes that many.
    size_t count = 0;
    size_t used = 0;
    for (const cistring& a : r.recipients) {
        std::string_view v = bounded(sv(a), r, "recipient");
        if (v.size() > kMaxListBytes - used)
            break;
        used += v.size();
        ++count;
    }
    if (count < r.recipients._size())
        logWrite("Quarantine record [%s]: %zu recipients left out (over %zu bytes)\n",
                 shown(sv(r.UID())).c_str(), r.recipients._size() - count, kMaxListBytes);
    w.u32(static_cast<uint32_t>(count));
    auto a = r.recipients.begin();
    for (size_t i = 0; i < count; ++i, ++a)
        w.text(cut(sv(*a)));

    count = 0;
    used = 0;
    for (const auto& h : r.headers) {
        std::string_view n = bounded(sv(h.first), r, "header name");
        std::string_view v = bounded(sv(h.second), r, "header value");
        if (n.size() + v.size() > kMaxListBytes - used)
            break;
        used += n.size() + v.size();
        ++count;
    }
    if (count < r.headers._size())
        logWrite("Quarantine record [%s]: %zu headers left out (over %zu bytes)\n",
                 shown(sv(r.UID())).c_str(), r.headers._size() - count, kMaxListBytes);
    w.u32(static_cast<uint32_t>(count));
    auto h = r.headers.begin();
    for (size_t i = 0; i < count; ++i, ++h) {
        w.text(cut(sv(h->first)));
        w.text(cut(sv(h->second)));
    }
}

// A list count: refused when even the smallest entries could not fit.
bool readCount(ByteReader& r, uint32_t& n, size_t minEach, size_t maxCount, const char* what) {
    if (!r.u32(n))
        return false;
    if (n > maxCount)
        return r.fail(std::string(what) + " count " + std::to_string(n) + " exceeds " +
                      std::to_string(maxCount));
    if (static_cast<uint64_t>(n) * minEach > r.remaining())
        return r.fail(std::string(what) + " count " + std::to_string(n) +
                      " does not fit in the bytes left");
    return true;
}

bool readRecord(ByteReader& r, QuarantineSet& into) {
    csstring uid;
    if (!r.text(uid, kMaxTextBytes))
        return false;
    MessageRecord rec(std::move(uid));
    cistring sender, subject, ip, system;
    uint8_t disposition;
    int32_t resend, resendCount, attachments;
    int64_t firstSeen;
    if (!r.text(sender, kMaxTextBytes) || !r.text(subject, kMaxTextBytes) ||
        !r.text(ip, kMaxTextBytes) || !r.text(system, kMaxTextBytes) ||
        !r.text(rec.messageFile, kMaxTextBytes) || !r.u8(disposition) || !r.i32(resend) ||
        !r.i32(resendCount) || !r.i32(attachments) || !r.i64(firstSeen))
        return false;
    if (disposition > MessageRecord::kLastDisposition)
        return r.fail("disposition " + std::to_string(disposition) + " unknown");
    rec.sender(std::move(sender));
    rec.subject(std::move(subject));
    rec.sourceip(std::move(ip));
    rec.sourcesystem(std::move(system));
    rec.disposition(static_cast<MessageRecord::Disposition>(disposition));
    rec.Resend(resend);
    rec.ResendCount(resendCount);
    rec.Attachments(attachments);
    rec.firstSeen = static_cast<time_t>(firstSeen);

    uint32_t n;
    if (!readCount(r, n, 4, kMaxListBytes, "recipient"))
        return false;
    size_t used = 0;
    for (uint32_t i = 0; i < n; ++i) {
        std::string_view a;
        if (!r.textView(a, kMaxTextBytes))
            return false;
        used += a.size();
        if (used > kMaxListBytes)
            return r.fail("recipients exceed " + std::to_string(kMaxListBytes) + " bytes");
        rec.recipients.add(toCi(a)); // moved in
    }
    if (!readCount(r, n, 8, kMaxListBytes, "header"))
        return false;
    used = 0;
    for (uint32_t i = 0; i < n; ++i) {
        std::string_view name, value;
        if (!r.textView(name, kMaxTextBytes) || !r.textView(value, kMaxTextBytes))
            return false;
        used += name.size() + value.size();
        if (used > kMaxListBytes)
            return r.fail("headers exceed " + std::to_string(kMaxListBytes) + " bytes");
        rec.headers.add(toCi(name), toCi(value)); // a repeated name keeps the first
    }
    if (!into.add(std::move(rec))) // left as it was when refused
        return r.fail("unique id [" + shown(rec.UID()) + "] appears twice");
    return true;
}

bool readWholeStream(std::istream& in, std::string& data) {
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        data.append(buf, static_cast<size_t>(in.gcount()));
        if (data.size() > kMaxDataFileBytes)
            return false;
    }
    return in.eof() && !in.bad();
}

void streamRefused(const char* kind, const std::string& why) {
    logWrite("%s data refused: %s\n", kind, why.c_str());
}

template <class C, class Decode>
std::istream& readStream(std::istream& in, C& container, const char* kind, Decode decode) {
    if (!in)
        return in;
    std::string data, why;
    if (!readWholeStream(in, data)) {
        if (data.size() > kMaxDataFileBytes)
            streamRefused(kind, "larger than " + std::to_string(kMaxDataFileBytes) + " bytes");
        in.setstate(std::ios::failbit);
        return in;
    }
    if (!decode(data, container, why)) {
        streamRefused(kind, why);
        in.setstate(std::ios::failbit);
        return in;
    }
    in.clear(std::ios::eofbit);
    return in;
}

template <class C, class Decode>
LoadStatus loadFile(const std::string& path, C& container, const char* kind, Decode decode) {
    std::string data, why;
    LoadStatus s = ruvutils::readDataFile(path, kMaxDataFileBytes, data, why);
    if (s == LoadStatus::Loaded && !decode(data, container, why))
        s = LoadStatus::Damaged;
    if (s == LoadStatus::Missing)
        container.reset();
    if (s == LoadStatus::Damaged || s == LoadStatus::Unreadable)
        logWrite("%s file %s refused (%s): %s; it is left as it is\n", kind, shown(path).c_str(),
                 toString(s), why.c_str());
    return s;
}

// Whether path is a regular file that holds exactly data (read in blocks, not whole).
bool fileHolds(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st;
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<uint64_t>(st.st_size) == data.size();
    char buf[65536];
    size_t done = 0;
    while (same && done < data.size()) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || std::memcmp(buf, data.data() + done, static_cast<size_t>(n)) != 0)
            same = false;
        else
            done += static_cast<size_t>(n);
    }
    // Nothing more than data: the file did not grow meanwhile.
    if (same && ::read(fd, buf, 1) != 0)
        same = false;
    ::close(fd);
    return same;
}

template <class C, class Encode>
bool saveFile(const std::string& path, const C& container, const char* kind, Encode encode,
              bool keepSame = false) {
    if (container.empty()) {
        if (platform::removeFile(path))
            return true;
        logWrite("%s file %s could not be deleted: %s\n", kind, shown(path).c_str(),
                 std::strerror(errno));
        return false;
    }
    std::string data;
    if (!encode(container, data)) {
        logWrite("%s file %s not written: the data exceeds the file's bounds\n", kind,
                 shown(path).c_str());
        return false;
    }
    if (keepSame && fileHolds(path, data))
        return true;
    if (!platform::writeFileAtomic(path, data)) {
        logWrite("%s file %s could not be written: %s\n", kind, shown(path).c_str(),
                 std::strerror(errno));
        return false;
    }
    return true;
}

// RAII for a descriptor.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

const char* toString(LoadStatus status) {
    switch (status) {
    case LoadStatus::Loaded:
        return "loaded";
    case LoadStatus::Missing:
        return "missing";
    case LoadStatus::Damaged:
        return "damaged";
    case LoadStatus::Unreadable:
        return "unreadable";
    }
    return "?";
}

bool encodeQuarantineSet(const QuarantineSet& set, std::string& out) {
    if (set._size() > kMaxRecords) {
        logWrite("Quarantine data of %zu records exceeds %zu\n", set._size(), kMaxRecords);
        return false;
    }
    ByteWriter w;
    size_t most = ruvutils::kSealOverhead + 4;
    for (const MessageRecord& r : set)
        most += recordBytesAtMost(r);
    w.buffer().reserve(std::min(most, kMaxDataFileBytes + ruvutils::kSealOverhead));
    // The header's bytes first: the file is sealed in place, without a copy of the body.
    w.buffer().append(ruvutils::kSealHeaderBytes, '\0');
    size_t kept = 0;
    for (const MessageRecord& r : set) {
        if (r.UID().size() > kMaxTextBytes) {
            logWrite("Quarantine record with a unique id of %zu bytes left out\n", r.UID().size());
            continue;
        }
        if (r.disposition() < 0 || r.disposition() > MessageRecord::kLastDisposition) {
            logWrite("Quarantine record [%s] has an unknown disposition %d\n",
                     shown(sv(r.UID())).c_str(), static_cast<int>(r.disposition()));
            return false;
        }
        ++kept;
    }
    w.u32(static_cast<uint32_t>(kept));
    for (const MessageRecord& r : set) {
        if (r.UID().size() > kMaxTextBytes)
            continue;
        writeRecord(w, r);
        if (w.size() - ruvutils::kSealHeaderBytes > kMaxDataFileBytes)
            break;
    }
    if (w.size() - ruvutils::kSealHeaderBytes + ruvutils::kSealOverhead > kMaxDataFileBytes) {
        logWrite("Quarantine data exceeds %zu bytes\n", kMaxDataFileBytes);
        return false;
    }
    out = ruvutils::sealInPlace(std::move(w.buffer()), ruvutils::kMagicQuarantine,
                                ruvutils::kQuarantineLayoutVersion);
    return true;
}

bool decodeQuarantineSet(std::string_view file, QuarantineSet& set, std::string& why) {
    std::string_view body;
    if (!ruvutils::unsealFile(file, ruvutils::kMagicQuarantine, ruvutils::kQuarantineLayoutVersion,
                              kMaxDataFileBytes, body, why))
        return false;
    ByteReader r(body);
    QuarantineSet read;
    uint32_t n;
    if (readCount(r, n, kMinRecordBytes, kMaxRecords, "record"))
        for (uint32_t i = 0; i < n && readRecord(r, read); ++i) {
        }
    if (!r.failed() && r.remaining() != 0)
        r.fail(std::to_string(r.remaining()) + " bytes after the last record");
    if (r.failed()) {
        why = r.error();
        return false;
    }
    std::string fileName = std::move(set.fileName);
    set = std::move(read);
    set.fileName = std::move(fileName);
    return true;
}

bool encodeRFAMap(const RFAMap& map, std::string& out) {
    if (map._size() > kMaxRecords) {
        logWrite("Challenge data of %zu entries exceeds %zu\n", map._size(), kMaxRecords);
        return false;
    }
    ByteWriter w;
    size_t kept = 0;
    for (const auto& e : map)
        if (e.first.size() <= kMaxTextBytes)
            ++kept;
    if (kept < map._size())
        logWrite("Challenge data: %zu entries with over-long sender left out\n",
                 map._size() - kept);
    w.u32(static_cast<uint32_t>(kept));
    for (const auto& e : map) {
        if (e.first.size() > kMaxTextBytes)
            continue;
        w.text(sv(e.first));
        w.i64(static_cast<int64_t>(e.second.sent));
        w.i32(e.second.count);
    }
    if (w.size() + ruvutils::kSealOverhead > kMaxDataFileBytes) {
        logWrite("Challenge data exceeds %zu bytes\n", kMaxDataFileBytes);
        return false;
    }
    out = ruvutils::sealFile(ruvutils::kMagicChallenge, ruvutils::kChallengeLayoutVersion,
                             w.buffer());
    return true;
}

bool decodeRFAMap(std::string_view file, RFAMap& map, std::string& why) {
    std::string_view body;
    if (!ruvutils::unsealFile(file, ruvutils::kMagicChallenge, ruvutils::kChallengeLayoutVersion,
                              kMaxDataFileBytes, body, why))
        return false;
    ByteReader r(body);
    RFAMap read;
    uint32_t n;
    if (readCount(r, n, kMinEntryBytes, kMaxRecords, "entry")) {
        for (uint32_t i = 0; i < n; ++i) {
            cistring sender;
            int64_t sent;
            int32_t count;
            if (!r.text(sender, kMaxTextBytes) || !r.i64(sent) || !r.i32(count))
                break;
            // The sender is moved in, or left as it was when refused.
            if (!read.add(std::move(sender), RFARecord(static_cast<time_t>(sent), count))) {
                r.fail("sender [" + shown(sv(sender)) + "] appears twice");
                break;
            }
        }
    }
    if (!r.failed() && r.remaining() != 0)
        r.fail(std::to_string(r.remaining()) + " bytes after the last entry");
    if (r.failed()) {
        why = r.error();
        return false;
    }
    map = std::move(read);
    return true;
}

std::istream& operator>>(std::istream& in, QuarantineSet& set) {
    return readStream(in, set, "Quarantine", decodeQuarantineSet);
}

std::istream& operator>>(std::istream& in, RFAMap& map) {
    return readStream(in, map, "Challenge", decodeRFAMap);
}

std::ostream& operator<<(std::ostream& out, const QuarantineSet& set) {
    std::string data;
    if (!encodeQuarantineSet(set, data)) {
        out.setstate(std::ios::failbit);
        return out;
    }
    return out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::ostream& operator<<(std::ostream& out, const RFAMap& map) {
    std::string data;
    if (!encodeRFAMap(map, data)) {
        out.setstate(std::ios::failbit);
        return out;
    }
    return out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

LoadStatus loadQuarantineSet(const std::string& path, QuarantineSet& set) {
    return loadFile(path, set, "Quarantine", decodeQuarantineSet);
}

LoadStatus loadRFAMap(const std::string& path, RFAMap& map) {
    return loadFile(path, map, "Challenge", decodeRFAMap);
}

bool saveQuarantineSet(const std::string& path, const QuarantineSet& set) {
    return saveFile(path, set, "Quarantine", encodeQuarantineSet);
}

bool saveRFAMap(const std::string& path, const RFAMap& map) {
    return saveFile(path, map, "Challenge", encodeRFAMap);
}

bool updateQuarantineSet(const std::string& path, const QuarantineSet& set) {
    return saveFile(path, set, "Quarantine", encodeQuarantineSet, true);
}

bool updateRFAMap(const std::string& path, const RFAMap& map) {
    return saveFile(path, map, "Challenge", encodeRFAMap, true);
}

LoadStatus readDataFile(const std::string& path, size_t maxBytes, std::string& data,
                        std::string& why) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (f.fd < 0) {
        if (errno == ENOENT)
            return LoadStatus::Missing;
        why = std::strerror(errno);
        return LoadStatus::Unreadable;
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0) {
        why = std::strerror(errno);
        return LoadStatus::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return LoadStatus::Unreadable;
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        why = "file of " + std::to_string(st.st_size) + " bytes exceeds the cap of " +
              std::to_string(maxBytes);
        return LoadStatus::Damaged;
    }
    data.clear();
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::strerror(errno);
            return LoadStatus::Unreadable;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > maxBytes) { // grew while we read it
            why = "file grew past the cap of " + std::to_string(maxBytes) + " bytes";
            return LoadStatus::Damaged;
        }
    }
    return LoadStatus::Loaded;
}

} // namespace ruvutils
