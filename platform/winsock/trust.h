// trust - whether a file that every process loads could have been written by someone else.
//
// The catalogue and the provider libraries it names are read by every process
// that loads the socket front, so they are used only when no other user could
// have written them:
//   - the file is a regular file (not a symbolic link), owned by root or by the
//     effective user, and not writable by group or others;
//   - the folder holding it is owned by root or the effective user and not
//     writable by group or others;
//   - every folder above it is owned by root or the effective user and either
//     not writable by group or others, or sticky (as /tmp is, where nobody can
//     rename what is not theirs).
// The path is made canonical first (realpath), then walked from "/" one folder
// at a time without following links, so a link swapped in after the check is
// refused rather than followed. The folder walk is the one every folder of the
// system passes (platform::openTrustedFolder in paths.h).
//
// In a set-user-id or set-group-id program (AT_SECURE) the socket layer takes
// no path from the environment at all.
#pragma once

#include "platform/unique_fd.h"

#include <string>
#include <sys/stat.h>

namespace winsock {

// True when the process runs set-user-id/set-group-id (getauxval(AT_SECURE)).
bool secureMode() noexcept;
// Tests: 1 forces secure mode, 0 forces it off, -1 goes back to the real answer.
void setSecureModeForTest(int mode) noexcept;

enum class TrustResult { Trusted, Missing, Refused };

// Opens the folder (O_PATH) when it and every folder above it pass the rules
// above. Missing: the folder does not exist. canonical receives its canonical path.
[[nodiscard]] TrustResult openTrustedFolder(const std::string& dir, platform::UniqueFd& out,
                                            std::string* canonical, std::string* why);

// Opens name inside a folder from openTrustedFolder with the given open flags
// (O_NOFOLLOW and O_CLOEXEC are added) and checks the file. Missing: no such file.
// stat, when given, receives the file's status as checked.
[[nodiscard]] TrustResult openTrustedFile(int dirFd, const std::string& name, int flags,
                                          platform::UniqueFd& out, std::string* why,
                                          struct stat* stat = nullptr);

// Checks an open file by the rules above for the file itself (a regular file, owned by root
// or the effective user, not writable by group or others); why names it by name when not.
// stat, when given, receives the file's status as checked.
[[nodiscard]] bool trustedFile(int fd, const std::string& name, std::string* why,
                               struct stat* stat = nullptr);

// A provider library path: absolute, present, and passing the rules above.
// canonical receives the path to load.
[[nodiscard]] bool checkProviderLibrary(const std::string& path, std::string* canonical,
                                        std::string* why);

} // namespace winsock
