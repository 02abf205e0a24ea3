// event - manual-reset and auto-reset events, in one process or across processes.
//
// An event is one descriptor that is readable while the event is signalled:
//   unnamed  an eventfd (for threads of one process, or a child that inherits it)
//   named    a FIFO "<escaped>.evt" in the runtime folder, opened read-write and
//            non-blocking; signalled = bytes in the pipe. The owner's execute
//            bit on the FIFO marks a manual-reset event, so whoever opens the
//            name waits the way its creator chose.
// set() on a signalled event changes nothing. A manual-reset event stays
// signalled until reset(); an auto-reset event releases one waiter, which
// consumes the signal. A named event exists while any handle to it is open
// (each holds a shared flock on the FIFO); the last close removes the FIFO, so
// a later create() starts a fresh object with the type and state it asks for.
// Handles are close-on-exec; fd() is what a child must inherit (process.h),
// and the child takes it over with adoptInherited().
#pragma once

#include "platform/unique_fd.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Event {
public:
    enum class Reset { Manual, Auto };
    enum class WaitResult { Signalled, TimedOut, Failed };
    enum class Error {
        None,
        InvalidName, // empty, longer than 259 characters
        NotFound,    // openNamed: no handle to the name is open
        SystemError,
    };
    static constexpr int kInfinite = -1;

    // An unnamed event.
    [[nodiscard]] static std::optional<Event> create(Reset reset, bool initiallySet);

    // Creates a named event, or opens it when it exists (alreadyExisted says
    // which); an existing event keeps its own type and state.
    [[nodiscard]] static std::optional<Event> createNamed(std::string_view name, Reset reset,
                                                          bool initiallySet,
                                                          bool* alreadyExisted = nullptr,
                                                          Error* error = nullptr);
    // Opens a named event that exists.
    [[nodiscard]] static std::optional<Event> openNamed(std::string_view name,
                                                        Error* error = nullptr);

    // Takes over a descriptor a parent passed (fd()). reset is the type the
    // creator chose; for a named event it must match the FIFO's own mark.
    [[nodiscard]] static std::optional<Event> adoptInherited(int fd, Reset reset);

    Event(Event&& other) noexcept;
    Event& operator=(Event&& other) noexcept;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event();

    bool set();
    bool reset();
    // Waits until signalled (an auto-reset event is then reset by this wait)
    // or timeoutMs passes (0: test once; kInfinite: no limit).
    [[nodiscard]] WaitResult wait(int timeoutMs);

    int fd() const { return fd_.get(); }
    Reset resetType() const { return reset_; }
    bool named() const { return kind_ == Kind::Fifo; }
    const std::string& name() const { return name_; }

private:
    enum class Kind { EventFd, Fifo };
    Event(Kind kind, Reset reset, UniqueFd fd, std::string name);
    void close() noexcept;
    bool consume();

    Kind kind_;
    Reset reset_;
    UniqueFd fd_;
    std::string name_;
};

} // namespace platform
