// runtime_objects - the files behind named kernel objects in the per-user runtime folder.
//
// A named object (mutex, event, message endpoint) is one or more files in
// runtimeDir() whose names come from the object's name through fileNameFor()
// (names.h), so "/" or ".." in a name never leave the folder. Liveness is kept
// with flock(2): every handle holds a shared lock on the object's main file,
// so the object exists exactly as long as some open file description holds
// one (the kernel drops it when the last holder closes or dies). A guard file
// "<escaped>.<kind>g" serialises test-then-create and last-close clean-up
// between processes; it is held only for a few system calls and never removed.
#pragma once

#include "platform/unique_fd.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Longest object name accepted (the 260-character buffer of the original
// interface, less its terminator).
inline constexpr size_t kMaxObjectNameLength = 259;

// How long a guard lock is waited for before the operation fails.
inline constexpr int kGuardTimeoutMs = 2000;

// Where in the runtime folder the file of a named object lives:
// runtimeDir()/fileNameFor(name) + suffix. nullopt when the name is empty or
// longer than kMaxObjectNameLength, or the runtime folder cannot be made or is
// refused by the folder check (paths.h): no object is ever made in a folder
// that another user could have made or may write.
std::optional<std::string> runtimeObjectPath(std::string_view name, std::string_view suffix);

enum class LockResult { Locked, TimedOut, Failed };

// flock(fd, op) (LOCK_EX or LOCK_SH) retried until timeoutMs has passed;
// a negative timeout waits for ever, 0 tries once.
LockResult lockWithin(int fd, int op, int timeoutMs);

// Opens (and with create, makes, mode 0600) a regular lock file of ours,
// close-on-exec, never through a symbolic link. Invalid when it is missing
// (errno ENOENT), is not a regular file, or belongs to another user.
UniqueFd openLockFile(const std::string& path, bool create);

// Whether some open file description holds a flock on path, found by trying
// an exclusive lock from a fresh one. Missing: no such file.
enum class HolderProbe { Missing, Free, Held, Failed };
HolderProbe probeHolders(const std::string& path);

// An exclusive lock on a guard file, held for the guard's life.
class GuardLock {
public:
    [[nodiscard]] static std::optional<GuardLock> acquire(const std::string& path,
                                                          int timeoutMs = kGuardTimeoutMs);

private:
    explicit GuardLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

} // namespace platform
