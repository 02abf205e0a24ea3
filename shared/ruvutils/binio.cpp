// binio - bounded little-endian reading and writing of the system's binary files.
#include "ruvutils/binio.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace ruvutils {
namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

// The tables of the eight-bytes-a-step form (slicing by 8): table k gives the CRC of a byte
// followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> makeCrcSlices() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    t[0] = makeCrcTable();
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 8> kCrcSlices = makeCrcSlices();

uint32_t le32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
           static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

uint16_t le16(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(u[0] | u[1] << 8);
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

} // namespace

uint32_t crc32(std::string_view data, uint32_t crc) {
    crc = ~crc;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size();
    // Eight bytes a step (the same value as one byte a step: the files are megabytes).
    for (; n >= 8; n -= 8, p += 8) {
        const uint32_t lo =
            crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                   static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
        crc = kCrcSlices[7][lo & 0xFF] ^ kCrcSlices[6][(lo >> 8) & 0xFF] ^
              kCrcSlices[5][(lo >> 16) & 0xFF] ^ kCrcSlices[4][lo >> 24] ^ kCrcSlices[3][p[4]] ^
              kCrcSlices[2][p[5]] ^ kCrcSlices[1][p[6]] ^ kCrcSlices[0][p[7]];
    }
    for (; n > 0; --n, ++p)
        crc = kCrcTable[(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void ByteWriter::u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
}

void ByteWriter::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
        u8(static_cast<uint8_t>(v >> (8 * i)));
}

void ByteWriter::i64(int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i)
        u8(static_cast<uint8_t>(u >> (8 * i)));
}

void ByteWriter::text(std::string_view text) {
    u32(static_cast<uint32_t>(text.size()));
    out_.append(text.data(), text.size());
}

bool ByteReader::fail(const std::string& why) {
    if (!failed_) {
        failed_ = true;
        error_ = why + " at offset " + std::to_string(pos_);
    }
    return false;
}

bool ByteReader::take(size_t n, const char** p) {
    if (failed_)
        return false;
    if (n > data_.size() - pos_)
        return fail("data ends early (" + std::to_string(n) + " bytes wanted, " +
                    std::to_string(data_.size() - pos_) + " left)");
    *p = data_.data() + pos_;
    pos_ += n;
    return true;
}

bool ByteReader::u8(uint8_t& v) {
    const char* p;
    if (!take(1, &p))
        return false;
    v = static_cast<uint8_t>(*p);
    return true;
}

bool ByteReader::u16(uint16_t& v) {
    const char* p;
    if (!take(2, &p))
        return false;
    v = le16(p);
    return true;
}

bool ByteReader::u32(uint32_t& v) {
    const char* p;
    if (!take(4, &p))
        return false;
    v = le32(p);
    return true;
}

bool ByteReader::i32(int32_t& v) {
    uint32_t u;
    if (!u32(u))
        return false;
    v = static_cast<int32_t>(u);
    return true;
}

bool ByteReader::i64(int64_t& v) {
    const char* p;
    if (!take(8, &p))
        return false;
    uint64_t u = static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
    v = static_cast<int64_t>(u);
    return true;
}

bool ByteReader::textView(std::string_view& out, size_t maxBytes) {
    uint32_t n;
    if (!u32(n))
        return false;
    if (n > maxBytes)
        return fail("text of " + std::to_string(n) + " bytes exceeds its bound of " +
                    std::to_string(maxBytes));
    const char* p;
    if (!take(n, &p))
        return false;
    out = std::string_view(p, n);
    return true;
}

std::string sealFile(const char (&magic)[4], uint16_t version, std::string_view body) {
    ByteWriter w;
    w.buffer().reserve(body.size() + kSealOverhead);
    w.buffer().append(magic, 4);
    w.u16(version);
    w.u16(0);
    w.buffer().append(body.data(), body.size());
    w.u32(crc32(w.buffer()));
    return std::move(w.buffer());
}

std::string sealInPlace(std::string&& buffer, const char (&magic)[4], uint16_t version) {
    ByteWriter header;
    header.buffer().append(magic, 4);
    header.u16(version);
    header.u16(0);
    buffer.replace(0, kSealHeaderBytes, header.buffer());
    ByteWriter sum;
    sum.u32(crc32(buffer));
    buffer += sum.buffer();
    return std::move(buffer);
}

bool unsealFile(std::string_view file, const char (&magic)[4], uint16_t version, size_t maxBytes,
                std::string_view& body, std::string& why) {
    if (file.size() > maxBytes) {
        why = "file of " + std::to_string(file.size()) + " bytes exceeds the cap of " +
              std::to_string(maxBytes);
        return false;
    }
    if (file.size() < kSealOverhead) {
        why = "file of " + std::to_string(file.size()) + " bytes is too short";
        return false;
    }
    if (std::memcmp(file.data(), magic, 4) != 0) {
        why = "wrong magic number";
        return false;
    }
    uint16_t v = le16(file.data() + 4);
    if (v != version) {
        why = "unsupported layout version " + std::to_string(v);
        return false;
    }
    if (le16(file.data() + 6) != 0) {
        why = "unknown flags";
        return false;
    }
    std::string_view sealed = file.substr(0, file.size() - 4);
    uint32_t stored = le32(file.data() + file.size() - 4);
    uint32_t actual = crc32(sealed);
    if (stored != actual) {
        why = "checksum mismatch (stored " + hex32(stored) + ", computed " + hex32(actual) + ")";
        return false;
    }
    body = sealed.substr(8);
    return true;
}

} // namespace ruvutils
