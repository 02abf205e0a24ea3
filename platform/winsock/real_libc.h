// real_libc - the C library's own socket functions, never an interposed one.
//
// The socket front interposes connect, send, recv, close, poll ... in the same
// process; the base provider (and the front itself) must reach the kernel
// through the C library's definitions. Each is looked up on its first call, in the loaded
// libc.so.6 itself (dlopen with RTLD_NOLOAD, then dlsym on that handle), which
// skips every definition placed before it: the front's, the program's own,
// a sanitizer's. Should that fail, RTLD_NEXT is used.
#pragma once

#include <atomic>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

namespace winsock {

// The C library's own definition of name, as above: from the loaded libc.so.6,
// else the next one after the caller (RTLD_NEXT). When neither has it, a
// required function ends the process with a message that names it and who
// asked (what asks cannot work without it); an optional one gives null.
void* libcSymbol(const char* name, const char* who, bool required = true) noexcept;

// libcSymbol(name, who, required) as a pointer of out's type.
template <typename F>
void resolveLibc(const char* name, F& out, const char* who, bool required = true) noexcept {
    out = reinterpret_cast<F>(libcSymbol(name, who, required));
}

// One C library function, looked up on its first call (libcSymbol) and called straight
// after that: a program that loads the socket layer pays only for the functions it makes
// the layer call. Constant-initialised (nothing runs when a library is loaded) and safe to
// call from any thread: two threads that look a function up at once find the same one.
template <typename F> class LibcFunction;

template <typename Pointer> class LibcLookup {
public:
    constexpr LibcLookup(const char* name, const char* who, bool required) noexcept
        : name_(name), who_(who), required_(required) {}
    LibcLookup(const LibcLookup&) = delete;
    LibcLookup& operator=(const LibcLookup&) = delete;

    // The function; null only for an optional one the C library does not have.
    Pointer get() const noexcept {
        Pointer p = fn_.load(std::memory_order_acquire);
        if (p == nullptr) [[unlikely]]
            p = find();
        return p;
    }
    explicit operator bool() const noexcept { return get() != nullptr; }

private:
    [[gnu::noinline]] Pointer find() const noexcept {
        if (missing_.load(std::memory_order_acquire))
            return nullptr;
        Pointer p = nullptr;
        resolveLibc(name_, p, who_, required_);
        if (p)
            fn_.store(p, std::memory_order_release);
        else
            missing_.store(true, std::memory_order_release);
        return p;
    }

    mutable std::atomic<Pointer> fn_{nullptr};
    mutable std::atomic<bool> missing_{false};
    const char* name_;
    const char* who_;
    bool required_;
};

template <typename R, typename... A>
class LibcFunction<R (*)(A...)> : public LibcLookup<R (*)(A...)> {
public:
    using LibcLookup<R (*)(A...)>::LibcLookup;
    R operator()(A... args) const { return this->get()(args...); }
};

// A function with a variable argument list (fcntl, ioctl): the further arguments as given.
template <typename R, typename... A>
class LibcFunction<R (*)(A..., ...)> : public LibcLookup<R (*)(A..., ...)> {
public:
    using LibcLookup<R (*)(A..., ...)>::LibcLookup;
    template <typename... V> R operator()(A... args, V... more) const {
        return this->get()(args..., more...);
    }
};

inline constexpr const char* kSocketLayer = "socket layer";

struct RealLibc {
    LibcFunction<int (*)(int, int, int)> socket{"socket", kSocketLayer, true};
    LibcFunction<int (*)(int, const sockaddr*, socklen_t)> connect{"connect", kSocketLayer, true};
    LibcFunction<int (*)(int, const sockaddr*, socklen_t)> bind{"bind", kSocketLayer, true};
    LibcFunction<int (*)(int, int)> listen{"listen", kSocketLayer, true};
    LibcFunction<int (*)(int, sockaddr*, socklen_t*, int)> accept4{"accept4", kSocketLayer, true};
    LibcFunction<ssize_t (*)(int, msghdr*, int)> recvmsg{"recvmsg", kSocketLayer, true};
    LibcFunction<ssize_t (*)(int, const msghdr*, int)> sendmsg{"sendmsg", kSocketLayer, true};
    // One buffer, no address: the kernel's send and receive without a message header to
    // copy in (about a twentieth of a loopback round trip cheaper than sendmsg and recvmsg).
    LibcFunction<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)> recvfrom{
        "recvfrom", kSocketLayer, true};
    LibcFunction<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)> sendto{
        "sendto", kSocketLayer, true};
    LibcFunction<int (*)(int, int)> shutdown{"shutdown", kSocketLayer, true};
    LibcFunction<int (*)(int)> close{"close", kSocketLayer, true};
    LibcFunction<int (*)(int, int, int, void*, socklen_t*)> getsockopt{"getsockopt", kSocketLayer,
                                                                       true};
    LibcFunction<int (*)(int, int, int, const void*, socklen_t)> setsockopt{"setsockopt",
                                                                            kSocketLayer, true};
    LibcFunction<int (*)(int, sockaddr*, socklen_t*)> getsockname{"getsockname", kSocketLayer,
                                                                  true};
    LibcFunction<int (*)(int, sockaddr*, socklen_t*)> getpeername{"getpeername", kSocketLayer,
                                                                  true};
    LibcFunction<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)> ppoll{
        "ppoll", kSocketLayer, true};
    LibcFunction<int (*)(int, int, ...)> fcntl{"fcntl", kSocketLayer, true};
    LibcFunction<int (*)(int, unsigned long, ...)> ioctl{"ioctl", kSocketLayer, true};
};

// The table. Every member is found on its first call: a function that cannot be found at
// all ends the process with a message, since nothing of the socket layer can work without it.
const RealLibc& realLibc() noexcept;

} // namespace winsock
