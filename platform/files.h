// files - whole-file reads and atomic replacement of the files the system rewrites.
//
// A file the system rewrites (quarantine, challenge file, delete queue, cache,
// account list, list files) is written to a temporary file in the same folder,
// flushed, and renamed over the old one, so a crash leaves either the old or
// the new file, never half of one. A file that would be empty is deleted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Replaces path with data atomically; the file gets the given mode (0600 by
// default: most of the system's files hold something private). False on any
// failure, in which case the old file is untouched.
[[nodiscard]] bool writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// As writeFileAtomic, but an empty data deletes the file instead (a missing
// file counts as deleted).
[[nodiscard]] bool replaceOrDelete(const std::string& path, std::string_view data, unsigned mode = 0600);

// Reads a whole regular file of at most maxBytes. nullopt when it is missing,
// not a regular file, larger than maxBytes, or unreadable.
std::optional<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);

bool fileExists(const std::string& path);

// Removes a file; true when it is gone afterwards (missing counts as gone).
bool removeFile(const std::string& path);

} // namespace platform
