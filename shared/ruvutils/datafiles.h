// datafiles - the quarantine file ".QDB", the delete queue ".del" and the
// challenge file ".RFA": their layouts, the stream operators that read and
// write them whole, and load/save by path.
//
// These files travel between the user's computers inside synchronisation
// points, so they are outside input: every count and length is bounded and
// checked against the bytes that remain, and a file is taken only whole. A
// file that is truncated, extended, altered or of another layout is refused:
// the container is left exactly as it was and one line saying why goes to the
// diagnostic log. Such a file must not be written back over (the caller sees
// LoadStatus::Damaged and keeps its hands off it).
//
// Both files are sealed as binio.h describes (magic, version 1, flags 0,
// body, CRC-32). Integers are little-endian; "text" is a u32 byte count and
// the bytes (no terminator), at most kMaxTextBytes.
//
// Quarantine file and delete queue (magic "RQDB", version 1). The body starts
// at file offset 8; fields follow each other without padding; "t" is a text
// (4 + n bytes):
//
//   offset  size  meaning
//   0       4     record count N, at most kMaxRecords
//   4       ...   N records in unique-id order, each:
//
//     size  meaning (record)
//     t     unique id (case-sensitive; no two records share one)
//     t     sender
//     t     subject
//     t     source IP (dotted text or empty)
//     t     source system
//     t     message file (path of the cached copy)
//     1     disposition, 0..5 (MessageRecord::Disposition)
//     4     resend state (i32)
//     4     resend count (i32)
//     4     attachment flag (i32)
//     8     first-seen time (i64, seconds since 1970, UTC)
//     4     recipient count R (u32), then R texts
//     4     header count H (u32), then H pairs of texts (name, value)
//
//   The recipients' bytes, and the headers' name and value bytes, each total
//   at most kMaxListBytes per record.
//
// Challenge file (magic "RRFA", version 1), body at file offset 8:
//
//   offset  size  meaning
//   0       4     entry count N, at most kMaxRecords
//   4       ...   N entries in sender order, each:
//
//     size  meaning (entry)
//     t     sender address (no two entries equal without regard to case)
//     8     time the last challenge was sent (i64, seconds since 1970, UTC;
//           0: none was sent)
//     4     attempt count (i32): 1 from the challenge, one more per counted
//           reply
//
// Whole files are at most kMaxDataFileBytes. Writing keeps to the same
// bounds, so that every file written can be read back: an over-long text
// other than a key is cut to kMaxTextBytes, recipients and headers beyond a
// record's kMaxListBytes are left out, and a record or entry whose key is
// over-long is left out (each noted in the log); more than kMaxRecords
// records, a disposition outside 0..5, or a file over kMaxDataFileBytes fails
// the write. Readers do not depend on the order of records or entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "ruvutils/records.h"

struct stat;

namespace ruvutils {

inline constexpr uint16_t kQuarantineLayoutVersion = 1;
inline constexpr uint16_t kChallengeLayoutVersion = 1;
inline constexpr size_t kMaxTextBytes = 64 * 1024;
inline constexpr size_t kMaxListBytes = 1024 * 1024;
inline constexpr size_t kMaxRecords = 1000000;
inline constexpr size_t kMaxDataFileBytes = 64 * 1024 * 1024;

// What a load found.
enum class LoadStatus {
    Loaded,     // read whole; the container holds the file's content
    Missing,    // no such file; the container is emptied (a missing file holds nothing)
    Damaged,    // not a valid file of its kind; container unchanged; never write over it
    Unreadable, // exists but could not be read (permissions, I/O, not a regular file);
                // container unchanged
};
const char* toString(LoadStatus status);

// The file's bytes for a set or map; false (out unchanged) when the write's
// bounds are broken (see above).
[[nodiscard]] bool encodeQuarantineSet(const QuarantineSet& set, std::string& out);
[[nodiscard]] bool encodeRFAMap(const RFAMap& map, std::string& out);

// Parses a whole file image. On success the container's records are replaced
// (QuarantineSet::fileName is kept) and true returned; otherwise the container
// is unchanged and why says what was wrong. Nothing is logged.
[[nodiscard]] bool decodeQuarantineSet(std::string_view file, QuarantineSet& set, std::string& why);
[[nodiscard]] bool decodeRFAMap(std::string_view file, RFAMap& map, std::string& why);

// Reads the rest of a binary stream as one whole file (at most
// kMaxDataFileBytes). Success replaces the container's records and leaves the
// stream good (with eofbit); failure leaves the container unchanged, sets
// failbit and, for a damaged file, writes a log line.
std::istream& operator>>(std::istream& in, QuarantineSet& set);
std::istream& operator>>(std::istream& in, RFAMap& map);
// Writes the whole file; sets failbit (writing nothing) when the bounds are broken.
std::ostream& operator<<(std::ostream& out, const QuarantineSet& set);
std::ostream& operator<<(std::ostream& out, const RFAMap& map);

// Load by path (the quarantine loader also reads delete queues). See LoadStatus.
[[nodiscard]] LoadStatus loadQuarantineSet(const std::string& path, QuarantineSet& set);

// What a load read of a quarantine file: its checked bytes and the file's identity, size and
// times as they stood. updateQuarantineSet compares a set with these bytes instead of reading
// and checking the file again while the file stands exactly so.
struct QuarantineFileImage {
    std::shared_ptr<const std::string> data; // the whole file, checked
    std::string_view body;                   // its body, within data
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool held() const { return data != nullptr; }
    void reset() { *this = QuarantineFileImage(); }
};
// loadQuarantineSet, keeping the image of a file that loaded in image (reset otherwise). The
// image of a file changed within the current step of the clock that stamps files is not kept
// (a file written again within that step could carry the same times), nor one on a file
// system that keeps whole seconds.
[[nodiscard]] LoadStatus loadQuarantineSet(const std::string& path, QuarantineSet& set,
                                           QuarantineFileImage& image);
[[nodiscard]] LoadStatus loadRFAMap(const std::string& path, RFAMap& map);

// Replaces the file atomically (mode 0600); an empty container deletes the
// file instead. False, with a log line, when nothing could be written; the old
// file is then untouched.
[[nodiscard]] bool saveQuarantineSet(const std::string& path, const QuarantineSet& set);
[[nodiscard]] bool saveRFAMap(const std::string& path, const RFAMap& map);
// As the two above, but a file that holds those very bytes already is left as it is (not
// written again, its time unchanged), so that a run which changed nothing writes nothing.
[[nodiscard]] bool updateQuarantineSet(const std::string& path, const QuarantineSet& set);
// The same, the file compared with the image a load kept of it when the file still stands as
// it was read then (same file, size and times); else as above.
[[nodiscard]] bool updateQuarantineSet(const std::string& path, const QuarantineSet& set,
                                       const QuarantineFileImage& loaded);
[[nodiscard]] bool updateRFAMap(const std::string& path, const RFAMap& map);

// Reads a file for a loader: Missing, Unreadable, Damaged (larger than
// maxBytes) or Loaded with its bytes in data. Nothing is logged.
LoadStatus readDataFile(const std::string& path, size_t maxBytes, std::string& data,
                        std::string& why);
// The same, with what fstat found of the file read (set when it was opened).
LoadStatus readDataFile(const std::string& path, size_t maxBytes, std::string& data,
                        std::string& why, struct stat& seen);

} // namespace ruvutils
