// binio - bounded little-endian reading and writing of the system's binary files.
//
// Every binary file the system keeps (quarantine, delete queue, challenge file,
// account list) is sealed the same way:
//
//   offset  size  meaning
//   0       4     magic, four ASCII letters naming the file kind
//   4       2     layout version (little-endian)
//   6       2     flags, 0 (anything else is refused)
//   8       n     body, laid out by the file kind
//   8+n     4     CRC-32 (IEEE 802.3, as zlib's crc32) of bytes [0, 8+n)
//
// A file is accepted only whole: its size within the kind's cap, magic,
// version and flags as expected, the checksum right, and the body parsed to
// its last byte. Integers are little-endian; a text is a 32-bit byte count
// followed by that many bytes (no terminator), the count checked against a
// per-field bound and against the bytes that remain before anything is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ruvutils {

// CRC-32 as zlib computes it; crc carries a running value (0 to start).
uint32_t crc32(std::string_view data, uint32_t crc = 0);

// Appends fixed-width little-endian fields to a buffer.
class ByteWriter {
public:
    void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void i64(int64_t v);
    // A 32-bit byte count and the bytes; the caller keeps text.size() within its bound.
    void text(std::string_view text);
    size_t size() const { return out_.size(); }
    std::string& buffer() { return out_; }

private:
    std::string out_;
};

// Reads fields from a byte range; every read checks the bytes that remain.
// After the first failure every later read fails too and error() says why.
class ByteReader {
public:
    explicit ByteReader(std::string_view data) : data_(data) {}

    [[nodiscard]] bool u8(uint8_t& v);
    [[nodiscard]] bool u16(uint16_t& v);
    [[nodiscard]] bool u32(uint32_t& v);
    [[nodiscard]] bool i32(int32_t& v);
    [[nodiscard]] bool i64(int64_t& v);
    // A text of at most maxBytes bytes; a longer count fails without reading.
    template <class Str> [[nodiscard]] bool text(Str& out, size_t maxBytes) {
        std::string_view v;
        if (!textView(v, maxBytes))
            return false;
        out.assign(v.data(), v.size());
        return true;
    }
    [[nodiscard]] bool textView(std::string_view& out, size_t maxBytes);

    size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
    size_t position() const { return pos_; }
    bool failed() const { return failed_; }
    // Marks the read failed with a reason (used by the parsers for checks of their own).
    bool fail(const std::string& why);
    const std::string& error() const { return error_; }

private:
    bool take(size_t n, const char** p);
    std::string_view data_;
    size_t pos_ = 0;
    bool failed_ = false;
    std::string error_;
};

// Magic numbers of the sealed files, as the four letters read in file order.
inline constexpr char kMagicQuarantine[4] = {'R', 'Q', 'D', 'B'};
inline constexpr char kMagicChallenge[4] = {'R', 'R', 'F', 'A'};
inline constexpr char kMagicAccounts[4] = {'R', 'A', 'C', 'C'};

inline constexpr size_t kSealOverhead = 12; // magic, version, flags, checksum

// Wraps body into a sealed file (see the table above).
std::string sealFile(const char (&magic)[4], uint16_t version, std::string_view body);
// The same for a buffer that begins with kSealHeaderBytes bytes left for the header and
// holds the body after them: the header is filled in and the checksum appended in place
// (no copy of the body is made).
inline constexpr size_t kSealHeaderBytes = 8; // magic, version, flags
std::string sealInPlace(std::string&& buffer, const char (&magic)[4], uint16_t version);

// Checks a sealed file. On success gives the body and returns true; otherwise
// returns false with a one-line reason in why. maxBytes caps the whole file.
[[nodiscard]] bool unsealFile(std::string_view file, const char (&magic)[4], uint16_t version,
                              size_t maxBytes, std::string_view& body, std::string& why);

} // namespace ruvutils
