// named_mutex - named mutexes shared by threads and processes of one user.
//
// Semantics the mail session relies on:
//   - A name EXISTS while any process holds an open handle to it, owned or
//     not; it ceases to exist when the last handle is closed or its holder
//     dies (even by SIGKILL).
//   - openExisting() succeeds only for a name that exists; create() makes the
//     name or opens the existing one, atomically, and says which happened.
//   - wait() takes ownership within a time-out; ownership is exclusive among
//     handles (two handles in one process exclude each other too) and is
//     freed by release(), by closing the handle, or by the holder's death.
//     A handle that already owns the mutex may wait() again; each wait needs
//     its release() (recursive, as the original mutexes are).
//   - Handles are close-on-exec. A child process keeps a handle only when the
//     caller passes inheritFds() to it explicitly (process.h) and the child
//     adopts them with adoptInherited().
//
// Files, in the runtime folder (runtime_objects.h), for an escaped name E:
//   E.h   every handle holds a shared flock on it: the name's existence
//   E.o   the owner holds an exclusive flock on it: ownership
//   E.g   guard making test-then-create and last-close clean-up atomic
// E.h and E.o are removed when the last handle closes; E.g stays.
//
// flock locks belong to the open file description, so an inherited handle is
// the same handle in both processes: pass a mutex to a child only while this
// handle does not own it, or parent and child will both count as its owner.
// A handle is used by one thread at a time.
#pragma once

#include "platform/unique_fd.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class NamedMutex {
public:
    enum class Error {
        None,
        InvalidName, // empty, longer than 259 characters
        NotFound,    // openExisting: nobody holds the name
        SystemError, // runtime folder, files or locks failed (errno kept)
    };
    enum class WaitResult { Acquired, TimedOut, Failed };
    static constexpr int kInfinite = -1;

    // Opens a mutex that exists; nullopt (NotFound) when no handle to the name
    // is open anywhere.
    [[nodiscard]] static std::optional<NamedMutex> openExisting(std::string_view name,
                                                                Error* error = nullptr);

    // Creates the mutex, not owned, or opens it when it exists; alreadyExisted
    // tells which.
    [[nodiscard]] static std::optional<NamedMutex>
    create(std::string_view name, bool* alreadyExisted = nullptr, Error* error = nullptr);

    // Takes over the two descriptors a parent passed (inheritFds(), in that
    // order). They are made close-on-exec again. The handle starts not owned.
    [[nodiscard]] static std::optional<NamedMutex> adoptInherited(int holdFd, int ownFd);

    // Whether the name exists (some handle to it is open), without opening it.
    static bool exists(std::string_view name);

    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    // Releases ownership held, closes the handle, and removes the files when
    // this was the last handle.
    ~NamedMutex();

    // Takes ownership within timeoutMs (0: try once; kInfinite: no limit).
    [[nodiscard]] WaitResult wait(int timeoutMs);
    // Gives up one level of ownership; false when this handle does not own it.
    bool release();
    bool owned() const { return ownCount_ > 0; }

    // The descriptors a child must inherit to keep this handle: the existence
    // descriptor, then the ownership descriptor.
    std::vector<int> inheritFds() const { return {hold_.get(), own_.get()}; }
    // The name given at creation; empty for an adopted handle.
    const std::string& name() const { return name_; }

private:
    NamedMutex(std::string name, UniqueFd hold, UniqueFd own);
    void close() noexcept;

    std::string name_;
    UniqueFd hold_;
    UniqueFd own_;
    int ownCount_ = 0;
};

} // namespace platform
