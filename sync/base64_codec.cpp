// base64_codec - the Base64 coding of sync mails.
#include "sync/base64_codec.h"

#include <cstring>
#include <functional>
#include <limits>
#include <new>

namespace ruvsync {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBlock = 4096;
// A line holds 19 groups: a break follows once the column reaches this.
constexpr size_t kBreakColumn = 73;

struct DecodeTable {
    uint8_t v[256];
    DecodeTable() {
        std::memset(v, kBase64Foreign, sizeof v);
        for (int i = 0; i < 64; ++i) {
            auto c = static_cast<uint8_t>(kAlphabet[i]);
            v[c] = static_cast<uint8_t>(i);
            v[c + 128] = static_cast<uint8_t>(i);
        }
        v[61] = kBase64Pad;
        v[61 + 128] = kBase64Pad;
    }
};

const uint8_t kEmpty[1] = {0};

} // namespace

const uint8_t* base64DecodeTable() {
    static const DecodeTable table; // built once, thread-safe
    return table.v;
}

Base64Codec::~Base64Codec() = default;

bool Base64Codec::reserve(std::unique_ptr<uint8_t[]>& buffer, size_t& capacity, size_t& length,
                          size_t n) {
    if (n > std::numeric_limits<size_t>::max() - kBlock)
        return false;
    // Always room for one byte more than asked: the NUL after the data.
    if (!buffer || n >= capacity) {
        size_t want = (n / kBlock + 1) * kBlock;
        std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[want]);
        if (!fresh)
            return false;
        buffer = std::move(fresh);
        capacity = want;
    }
    std::memset(buffer.get(), 0, capacity);
    length = 0;
    return true;
}

bool Base64Codec::holds(const void* p) const {
    auto inside = [p](const std::unique_ptr<uint8_t[]>& b, size_t capacity) {
        std::less_equal<const void*> le;
        std::less<const void*> lt;
        return b && le(b.get(), p) && lt(p, b.get() + capacity);
    };
    return inside(decoded_, decodedCapacity_) || inside(encoded_, encodedCapacity_);
}

bool Base64Codec::encode(const char* text) {
    if (!text)
        return false;
    return encode(text, std::strlen(text));
}

bool Base64Codec::encode(const void* data, size_t length) {
    if (!data && length > 0)
        return false;
    if (!loadEncodeInput(data, length))
        return false;
    // The text's size: four characters a group, CR LF after every line and the last one.
    if (length > std::numeric_limits<size_t>::max() / 2 - kBlock)
        return false;
    size_t groups = length / 3 + (length % 3 ? 1 : 0);
    size_t need = groups * 4 + (groups / 19 + 1) * 2;
    if (!reserveEncoded(need > 2 * length ? need : 2 * length))
        return false;
    const uint8_t* in = decoded_.get();
    char* out = reinterpret_cast<char*>(encoded_.get());
    size_t column = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        Base64Group g;
        g.v[0] = in[i];
        g.v[1] = in[i + 1];
        g.v[2] = in[i + 2];
        g.count = 3;
        emitGroup(g, out + encodedLength_);
        encodedLength_ += 4;
        column += 4;
        if (column >= kBreakColumn) {
            out[encodedLength_++] = '\r';
            out[encodedLength_++] = '\n';
            column = 0;
        }
    }
    if (i < length) {
        Base64Group g;
        g.count = static_cast<uint8_t>(length - i);
        for (size_t k = 0; k < g.count; ++k)
            g.v[k] = in[i + k];
        emitGroup(g, out + encodedLength_);
        encodedLength_ += 4;
        out[encodedLength_++] = '\r';
        out[encodedLength_++] = '\n';
    }
    return true;
}

bool Base64Codec::decode(const char* text) {
    if (!text)
        return false;
    return decode(text, std::strlen(text));
}

bool Base64Codec::decode(const char* text, size_t length) {
    if (!text && length > 0)
        return false;
    const uint8_t* table = base64DecodeTable();
    if (!loadDecodeInput(text, length) || !reserveDecoded(length))
        return false;
    const uint8_t* in = encoded_.get();
    uint8_t* out = decoded_.get();
    const size_t n = encodedLength_;
    bool padded = false; // a group ended in padding: nothing may follow
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Base64Group g;
        for (int k = 0; k < 4; ++k)
            g.v[k] = table[in[i + k]];
        g.count = 4;
        if (padded)
            return false;
        for (int k = 0; k < 4; ++k)
            if (g.v[k] == kBase64Foreign)
                return false;
        // "=" only in the last two places, and "x=y" is no group.
        if (g.v[0] == kBase64Pad || g.v[1] == kBase64Pad ||
            (g.v[2] == kBase64Pad && g.v[3] != kBase64Pad))
            return false;
        // Only the group's data bytes reach the buffer: the zeros after the data stay.
        uint8_t bytes[3];
        collectGroup(g, bytes);
        size_t count = 3;
        if (g.v[2] == kBase64Pad)
            count = 1;
        else if (g.v[3] == kBase64Pad)
            count = 2;
        padded = count < 3;
        for (size_t k = 0; k < count; ++k)
            out[decodedLength_++] = bytes[k];
    }
    const size_t left = n - i;
    if (left == 0)
        return true;
    if (padded || left == 1)
        return false;
    // A last group of two or three characters: the missing values count as 0.
    Base64Group g;
    for (size_t k = 0; k < left; ++k) {
        g.v[k] = table[in[i + k]];
        if (g.v[k] == kBase64Foreign || g.v[k] == kBase64Pad)
            return false;
    }
    g.count = 4;
    uint8_t bytes[3];
    collectGroup(g, bytes);
    for (size_t k = 0; k + 1 < left; ++k)
        out[decodedLength_++] = bytes[k];
    return true;
}

const uint8_t* Base64Codec::decodedData() const {
    return decoded_ ? decoded_.get() : kEmpty;
}

const char* Base64Codec::encodedData() const {
    return reinterpret_cast<const char*>(encoded_ ? encoded_.get() : kEmpty);
}

size_t Base64Codec::encodedSize() const {
    return encodedLength_;
}

size_t Base64Codec::decodedSize() const {
    return decodedLength_;
}

bool Base64Codec::reserveEncoded(size_t n) {
    return reserve(encoded_, encodedCapacity_, encodedLength_, n);
}

bool Base64Codec::reserveDecoded(size_t n) {
    return reserve(decoded_, decodedCapacity_, decodedLength_, n);
}

bool Base64Codec::loadDecodeInput(const char* text, size_t length) {
    // Input from this object's own buffers is copied before a reservation clears them.
    std::string own;
    if (holds(text)) {
        own.assign(text, length);
        text = own.data();
    }
    if (!reserveEncoded(length))
        return false;
    uint8_t* out = encoded_.get();
    for (size_t i = 0; i < length; ++i)
        if (!isSkipped(text[i]))
            out[encodedLength_++] = static_cast<uint8_t>(text[i]);
    return true;
}

bool Base64Codec::loadEncodeInput(const void* data, size_t length) {
    std::string own;
    if (holds(data)) {
        own.assign(static_cast<const char*>(data), length);
        data = own.data();
    }
    if (!reserveDecoded(length))
        return false;
    if (length > 0)
        std::memcpy(decoded_.get(), data, length);
    decodedLength_ = length;
    return true;
}

void Base64Codec::emitGroup(const Base64Group& group, char* out) {
    Base64Group bytes;
    for (int k = 0; k < group.count && k < 3; ++k)
        bytes.v[k] = group.v[k];
    Base64Group values = splitGroup(bytes);
    out[0] = kAlphabet[values.v[0]];
    out[1] = kAlphabet[values.v[1]];
    out[2] = group.count >= 2 ? kAlphabet[values.v[2]] : '=';
    out[3] = group.count >= 3 ? kAlphabet[values.v[3]] : '=';
}

void Base64Codec::collectGroup(const Base64Group& group, uint8_t* out) {
    Base64Group values;
    for (int k = 0; k < 4; ++k)
        values.v[k] = group.v[k] == kBase64Pad ? 0 : static_cast<uint8_t>(group.v[k] & 0x3f);
    Base64Group bytes = joinGroup(values);
    out[0] = bytes.v[0];
    out[1] = bytes.v[1];
    out[2] = bytes.v[2];
}

Base64Group Base64Codec::splitGroup(const Base64Group& bytes) {
    Base64Group g;
    g.v[0] = static_cast<uint8_t>(bytes.v[0] >> 2);
    g.v[1] = static_cast<uint8_t>(((bytes.v[0] & 0x03) << 4) | (bytes.v[1] >> 4));
    g.v[2] = static_cast<uint8_t>(((bytes.v[1] & 0x0f) << 2) | (bytes.v[2] >> 6));
    g.v[3] = static_cast<uint8_t>(bytes.v[2] & 0x3f);
    g.count = 4;
    return g;
}

Base64Group Base64Codec::joinGroup(const Base64Group& values) {
    Base64Group g;
    g.v[0] = static_cast<uint8_t>((values.v[0] << 2) | (values.v[1] >> 4));
    g.v[1] = static_cast<uint8_t>(((values.v[1] & 0x0f) << 4) | (values.v[2] >> 2));
    g.v[2] = static_cast<uint8_t>(((values.v[2] & 0x03) << 6) | values.v[3]);
    g.count = 3;
    return g;
}

bool Base64Codec::isSkipped(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 7 && u <= 13) || u == 32;
}

} // namespace ruvsync
