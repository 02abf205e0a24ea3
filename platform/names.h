// names - the one reversible escaping that turns an outside name (an account
// name, a mutex or event name) into a safe file name component.
//
// Bytes in [A-Za-z0-9_-] and "." stand as they are, except that a name made
// only of dots, or beginning with a dot, has its first dot escaped (so "." and
// ".." never name a folder and nothing is hidden); every other byte, "/" "\"
// "%" and control characters included, becomes "%XX" (upper-case hex). The
// result never contains "/" and never equals "." or "..".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string escapeName(std::string_view name);

// The inverse of escapeName; nullopt for text escapeName cannot produce.
std::optional<std::string> unescapeName(std::string_view escaped);

// escapeName, made to fit a file name of at most maxBytes: when too long, the
// escaped text is cut and "~" plus 16 hex digits of a 64-bit hash of the
// whole name is appended (not reversible; two long names never share a file
// unless their hashes collide).
std::string fileNameFor(std::string_view name, size_t maxBytes = 200);

// FNV-1a 64-bit hash; stable across runs and machines.
uint64_t stableHash(std::string_view data);

} // namespace platform
