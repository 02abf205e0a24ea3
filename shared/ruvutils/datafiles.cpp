// datafiles - the quarantine file, the delete queue and the challenge file.
#include "ruvutils/datafiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <istream>
#include <memory>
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
    if (const std::string_view* pairs = r.headers.encoded())
        return n + pairs->size();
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

    if (const std::string_view* pairs = r.headers.encoded()) {
        // As the file held them: within the bounds, in order, nothing to cut.
        w.u32(static_cast<uint32_t>(r.headers._size()));
        w.buffer().append(*pairs);
        return;
    }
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

// Compares, field by field, what a ByteWriter would append with the bytes of a file, from
// the start of its body, without writing them.
class ByteMatcher {
public:
    explicit ByteMatcher(std::string_view data) : data_(data) {}
    void u8(uint8_t v) {
        const char b = static_cast<char>(v);
        bytes(&b, 1);
    }
    void u32(uint32_t v) {
        const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
        bytes(b, 4);
    }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void i64(int64_t v) {
        u32(static_cast<uint32_t>(static_cast<uint64_t>(v)));
        u32(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
    }
    void text(std::string_view t) {
        u32(static_cast<uint32_t>(t.size()));
        bytes(t.data(), t.size());
    }
    void raw(std::string_view t) { bytes(t.data(), t.size()); }
    bool same() const { return same_; }
    bool atEnd() const { return same_ && pos_ == data_.size(); }

private:
    void bytes(const char* p, size_t n) {
        if (!same_ || data_.size() - pos_ < n || std::memcmp(data_.data() + pos_, p, n) != 0)
            same_ = false;
        else
            pos_ += n;
    }
    std::string_view data_;
    size_t pos_ = 0;
    bool same_ = true;
};

// Whether writeRecord would write r unchanged, nothing cut or left out (so nothing noted).
bool writtenWhole(const MessageRecord& r) {
    if (r.UID().size() > kMaxTextBytes || r.sender().size() > kMaxTextBytes ||
        r.subject().size() > kMaxTextBytes || r.sourceip().size() > kMaxTextBytes ||
        r.sourcesystem().size() > kMaxTextBytes || r.messageFile.size() > kMaxTextBytes ||
        r.disposition() < 0 || r.disposition() > MessageRecord::kLastDisposition)
        return false;
    size_t used = 0;
    for (const cistring& a : r.recipients) {
        if (a.size() > kMaxTextBytes || a.size() > kMaxListBytes - used)
            return false;
        used += a.size();
    }
    if (r.headers.encoded())
        return true; // as a file held them, within its bounds
    used = 0;
    for (const auto& h : r.headers) {
        const size_t n = h.first.size(), v = h.second.size();
        if (n > kMaxTextBytes || v > kMaxTextBytes || n + v > kMaxListBytes - used)
            return false;
        used += n + v;
    }
    return true;
}

// Whether the body of a quarantine file holds exactly what encodeQuarantineSet writes for
// set; false too when encoding would cut, leave out or refuse anything.
bool bodyHolds(std::string_view body, const QuarantineSet& set) {
    if (set._size() > kMaxRecords)
        return false;
    ByteMatcher m(body);
    m.u32(static_cast<uint32_t>(set._size()));
    for (const MessageRecord& r : set) {
        if (!m.same() || !writtenWhole(r))
            return false;
        m.text(sv(r.UID()));
        m.text(sv(r.sender()));
        m.text(sv(r.subject()));
        m.text(sv(r.sourceip()));
        m.text(sv(r.sourcesystem()));
        m.text(sv(r.messageFile));
        m.u8(static_cast<uint8_t>(r.disposition()));
        m.i32(r.Resend());
        m.i32(r.ResendCount());
        m.i32(r.Attachments());
        m.i64(static_cast<int64_t>(r.firstSeen));
        m.u32(static_cast<uint32_t>(r.recipients._size()));
        for (const cistring& a : r.recipients)
            m.text(sv(a));
        m.u32(static_cast<uint32_t>(r.headers._size()));
        if (const std::string_view* pairs = r.headers.encoded()) {
            m.raw(*pairs);
            continue;
        }
        for (const auto& h : r.headers) {
            m.text(sv(h.first));
            m.text(sv(h.second));
        }
    }
    return m.atEnd();
}

int64_t nsOf(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Whether st describes the very file an image was read from, unchanged since.
bool standsAsRead(const struct stat& st, const QuarantineFileImage& image) {
    return image.held() && static_cast<uint64_t>(st.st_dev) == image.device &&
           static_cast<uint64_t>(st.st_ino) == image.inode &&
           static_cast<uint64_t>(st.st_size) == image.size && nsOf(st.st_mtim) == image.mtimeNs &&
           nsOf(st.st_ctim) == image.ctimeNs;
}

// Whether path is a sound quarantine file that holds exactly what encodeQuarantineSet writes
// for set: its records compared where they lie in the file, without encoding the set. When the
// file stands as a load read it, the checked bytes of that load are compared instead.
bool quarantineFileHolds(const std::string& path, const QuarantineSet& set,
                         const QuarantineFileImage* loaded) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false; // a link is replaced by a file, as a write does
    if (loaded && standsAsRead(st, *loaded))
        return bodyHolds(loaded->body, set);
    std::string data, why;
    std::string_view body;
    return readDataFile(path, kMaxDataFileBytes, data, why) == LoadStatus::Loaded &&
           ruvutils::unsealFile(data, ruvutils::kMagicQuarantine,
                                ruvutils::kQuarantineLayoutVersion, kMaxDataFileBytes, body, why) &&
           bodyHolds(body, set);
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

// Whether a comes before b in the headers' order (case-blind).
bool headerNameBefore(std::string_view a, std::string_view b) {
    const int c = ci_char_traits::compare(a.data(), b.data(), std::min(a.size(), b.size()));
    return c < 0 || (c == 0 && a.size() < b.size());
}

// r reads body, which lies in keep: the records' headers stay encoded there when the file
// holds them in order (they are entered in the map when first used).
bool readRecord(ByteReader& r, std::string_view body,
                const std::shared_ptr<const std::string>& keep, QuarantineSet& into) {
    std::string_view uid;
    if (!r.textView(uid, kMaxTextBytes))
        return false;
    // Filled where it stands in the set (a set that fails to read is dropped whole).
    MessageRecord* entered = into.emplace(uid);
    if (!entered)
        return r.fail("unique id [" + shown(uid) + "] appears twice");
    MessageRecord& rec = *entered;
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
    const size_t start = r.position();
    std::string_view last;
    bool ordered = true;
    used = 0;
    for (uint32_t i = 0; i < n; ++i) {
        std::string_view name, value;
        if (!r.textView(name, kMaxTextBytes) || !r.textView(value, kMaxTextBytes))
            return false;
        used += name.size() + value.size();
        if (used > kMaxListBytes)
            return r.fail("headers exceed " + std::to_string(kMaxListBytes) + " bytes");
        if (i > 0 && !headerNameBefore(last, name))
            ordered = false;
        last = name;
    }
    const std::string_view pairs = body.substr(start, r.position() - start);
    if (ordered && n > 0) {
        rec.headers.holdEncoded(keep, pairs, n);
    } else {
        // Out of order or repeated (not as this system writes them): entered now.
        ByteReader again(pairs);
        for (uint32_t i = 0; i < n; ++i) {
            std::string_view name, value;
            if (!again.textView(name, kMaxTextBytes) || !again.textView(value, kMaxTextBytes))
                return r.fail("headers changed while read");
            rec.headers.add(toCi(name), toCi(value)); // a repeated name keeps the first
        }
    }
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

namespace {

// The decoder behind decodeQuarantineSet, on bytes the records may keep (their headers).
// bodyOut, when given, gets the body of a file that decoded.
bool decodeQuarantineData(const std::shared_ptr<const std::string>& file, QuarantineSet& set,
                          std::string& why, std::string_view* bodyOut = nullptr) {
    std::string_view body;
    if (!ruvutils::unsealFile(*file, ruvutils::kMagicQuarantine, ruvutils::kQuarantineLayoutVersion,
                              kMaxDataFileBytes, body, why))
        return false;
    ByteReader r(body);
    QuarantineSet read;
    uint32_t n;
    if (readCount(r, n, kMinRecordBytes, kMaxRecords, "record"))
        for (uint32_t i = 0; i < n && readRecord(r, body, file, read); ++i) {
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
    if (bodyOut)
        *bodyOut = body;
    return true;
}

// The file's bytes, taken over: the records keep what their headers need of them.
bool decodeQuarantineTaken(std::string& file, QuarantineSet& set, std::string& why) {
    return decodeQuarantineData(std::make_shared<const std::string>(std::move(file)), set, why);
}

} // namespace

bool decodeQuarantineSet(std::string_view file, QuarantineSet& set, std::string& why) {
    return decodeQuarantineData(std::make_shared<const std::string>(file), set, why);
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
    return readStream(in, set, "Quarantine", decodeQuarantineTaken);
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
    return loadFile(path, set, "Quarantine", decodeQuarantineTaken);
}

LoadStatus loadQuarantineSet(const std::string& path, QuarantineSet& set,
                             QuarantineFileImage& image) {
    image.reset();
    std::string data, why;
    struct stat st {};
    LoadStatus s = readDataFile(path, kMaxDataFileBytes, data, why, st);
    std::shared_ptr<const std::string> file;
    std::string_view body;
    if (s == LoadStatus::Loaded) {
        file = std::make_shared<const std::string>(std::move(data));
        if (!decodeQuarantineData(file, set, why, &body))
            s = LoadStatus::Damaged;
    }
    if (s == LoadStatus::Missing)
        set.reset();
    if (s == LoadStatus::Damaged || s == LoadStatus::Unreadable)
        logWrite("Quarantine file %s refused (%s): %s; it is left as it is\n", shown(path).c_str(),
                 toString(s), why.c_str());
    if (s != LoadStatus::Loaded)
        return s;
    // The file system stamps a change with the kernel's coarse clock: a file changed in the
    // current step of that clock could change again under the same time, and one whose time
    // has no nanoseconds may lie on a file system that keeps whole seconds. Neither is kept.
    timespec coarse{};
    if (st.st_ctim.tv_nsec == 0 || ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse) != 0 ||
        nsOf(st.st_ctim) >= nsOf(coarse))
        return s;
    image.body = body;
    image.data = std::move(file);
    image.device = static_cast<uint64_t>(st.st_dev);
    image.inode = static_cast<uint64_t>(st.st_ino);
    image.size = static_cast<uint64_t>(st.st_size);
    image.mtimeNs = nsOf(st.st_mtim);
    image.ctimeNs = nsOf(st.st_ctim);
    return s;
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
    // Most runs change nothing: the file is compared with the set before anything is encoded.
    if (!set.empty() && quarantineFileHolds(path, set, nullptr))
        return true;
    return saveFile(path, set, "Quarantine", encodeQuarantineSet, true);
}

bool updateQuarantineSet(const std::string& path, const QuarantineSet& set,
                         const QuarantineFileImage& loaded) {
    if (!set.empty() && quarantineFileHolds(path, set, &loaded))
        return true;
    return saveFile(path, set, "Quarantine", encodeQuarantineSet, true);
}

bool updateRFAMap(const std::string& path, const RFAMap& map) {
    return saveFile(path, map, "Challenge", encodeRFAMap, true);
}

LoadStatus readDataFile(const std::string& path, size_t maxBytes, std::string& data,
                        std::string& why) {
    struct stat st;
    return readDataFile(path, maxBytes, data, why, st);
}

LoadStatus readDataFile(const std::string& path, size_t maxBytes, std::string& data,
                        std::string& why, struct stat& st) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (f.fd < 0) {
        if (errno == ENOENT)
            return LoadStatus::Missing;
        why = std::strerror(errno);
        return LoadStatus::Unreadable;
    }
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
