// base64_codec - the Base64 coding of sync mails: the attachment a sync point travels as,
// and its decoding on the computer that picks it up.
//
// Encoding writes the standard alphabet (RFC 2045) in lines of 76 characters, each ended
// by CR LF; a last partial group ("=" padded) is followed by CR LF too, while a text whose
// length is a multiple of three bytes ends without a line break unless its last line is
// full. This differs from mail/base64_lines, whose text always ends with CR LF.
//
// Decoding is RFC 2045 Base64 with three leniencies: the bytes 7 to 13 and blanks are
// skipped anywhere, a character with its top bit set reads as the same character without
// it, and a last group of two or three characters yields one or two bytes. Anything else
// that is not of the alphabet makes decode() answer false (the bytes before it are kept):
// a damaged attachment is told apart from a good one.
//
// The object owns two buffers, the decoded (binary) side and the encoded (text) side.
// A buffer grows only when a larger capacity is asked for: ((n / 4096) + 1) * 4096 bytes
// for n, so there is always room for a NUL after the data. Every reservation zero-fills
// its buffer and sets its length to 0; input taken from the object's own buffers is copied
// before that. Only data bytes are written, so a NUL always follows the data. The virtual
// operations keep this order (one table, eighteen entries): destructor, the two encodes, the two
// decodes, the four accessors, the two reservations, the two loads, then the group helpers and
// isSkipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ruvsync {

// One group: for encoding up to three input bytes and how many of them are data (1 to 3);
// for decoding four 6-bit values (or the padding and foreign marks of the decode table).
struct Base64Group {
    uint8_t v[4] = {0, 0, 0, 0};
    uint8_t count = 0;
};

// Values of the decode table beside 0..63.
inline constexpr uint8_t kBase64Foreign = 254; // not a Base64 character
inline constexpr uint8_t kBase64Pad = 255;     // "=" (and "=" with the top bit set)

// The decode table: built once per process, on first use.
const uint8_t* base64DecodeTable();

class Base64Codec {
public:
    Base64Codec() = default;
    Base64Codec(const Base64Codec&) = delete;
    Base64Codec& operator=(const Base64Codec&) = delete;

    // Frees both buffers.
    virtual ~Base64Codec();

    // Encodes a NUL-terminated text (nothing when null).
    virtual bool encode(const char* text);
    // Encodes length bytes of data. False only when the buffers cannot be had.
    virtual bool encode(const void* data, size_t length);
    // Decodes a NUL-terminated text (nothing when null).
    virtual bool decode(const char* text);
    // Decodes length characters. False when the text held a character outside the
    // alphabet and the skipped bytes, padding in the first two places of a group, a group
    // after padding, or a single character left at the end (or no buffer could be had);
    // what was decoded before stays.
    virtual bool decode(const char* text, size_t length);

    // The decoded side (NUL follows its data) and the encoded side (NUL-terminated text).
    virtual const uint8_t* decodedData() const;
    virtual const char* encodedData() const;
    virtual size_t encodedSize() const;
    virtual size_t decodedSize() const;

    // Room for n bytes (a NUL beyond them included); zero-filled, length 0.
    virtual bool reserveEncoded(size_t n);
    virtual bool reserveDecoded(size_t n);

    // Reserves the encoded side for length bytes and copies into it every character that
    // isSkipped does not reject.
    virtual bool loadDecodeInput(const char* text, size_t length);
    // Reserves the decoded side for length bytes, copies data and sets the decoded length.
    virtual bool loadEncodeInput(const void* data, size_t length);

    // Writes the four characters of an encoding group at out ("=" for the missing bytes).
    virtual void emitGroup(const Base64Group& group, char* out);
    // Writes the three bytes of a group of four values at out (padding counts as 0).
    virtual void collectGroup(const Base64Group& group, uint8_t* out);
    // Three bytes (group.v[0..2]) into four 6-bit values.
    virtual Base64Group splitGroup(const Base64Group& bytes);
    // Four 6-bit values into three bytes (in v[0..2]).
    virtual Base64Group joinGroup(const Base64Group& values);
    // True for the byte values 7 to 13 and the blank.
    virtual bool isSkipped(char c);

    // The encoded text and the decoded bytes as strings (tests and callers that copy).
    std::string encodedText() const { return std::string(encodedData(), encodedSize()); }
    std::string decodedBytes() const {
        return std::string(reinterpret_cast<const char*>(decodedData()), decodedSize());
    }

private:
    // True when p points into one of this object's buffers.
    bool holds(const void* p) const;
    static bool reserve(std::unique_ptr<uint8_t[]>& buffer, size_t& capacity, size_t& length,
                        size_t n);

    std::unique_ptr<uint8_t[]> decoded_;
    size_t decodedCapacity_ = 0;
    std::unique_ptr<uint8_t[]> encoded_;
    size_t encodedCapacity_ = 0;
    size_t decodedLength_ = 0;
    size_t encodedLength_ = 0;
};

} // namespace ruvsync
