// base64_lines - base64 text broken into lines of 76 characters, for mail bodies.
//
// Standard base64 (RFC 4648: A-Z a-z 0-9 + /, "=" padding). CR LF follows
// every 76 output characters, and the text always ends with CR LF: 0 bytes
// give CR LF alone, and a multiple of 57 bytes ends with two line ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

// The room base64EncodeLines needs for n bytes, the NUL included:
// q + 2 * q / 76 + 3 with q = 4 * ceil(n / 3) (division last, so up to one byte
// more than the text and its NUL take). 0 when n is too large to encode.
size_t base64EncodedLength(size_t n);

// Writes the encoded text and a NUL into out, which holds capacity bytes;
// *outLength (when given) receives the text's length without the NUL.
// 1 on success; 0 when capacity is below base64EncodedLength(length) (out
// then holds "" when capacity > 0) or data is null with a length.
[[nodiscard]] int base64EncodeLines(const void* data, size_t length, char* out, size_t capacity,
                                    size_t* outLength);

// The same text as a string.
std::string base64EncodeLines(std::string_view data);

} // namespace engine
