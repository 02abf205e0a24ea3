// real_libc - the C library's own socket functions, never an interposed one.
//
// The socket front interposes connect, send, recv, close, poll ... in the same
// process; the base provider (and the front itself) must reach the kernel
// through the C library's definitions. They are looked up once, in the loaded
// libc.so.6 itself (dlopen with RTLD_NOLOAD, then dlsym on that handle), which
// skips every definition placed before it: the front's, the program's own,
// a sanitizer's. Should that fail, RTLD_NEXT is used.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

namespace winsock {

struct RealLibc {
    int (*socket)(int, int, int);
    int (*connect)(int, const sockaddr*, socklen_t);
    int (*bind)(int, const sockaddr*, socklen_t);
    int (*listen)(int, int);
    int (*accept4)(int, sockaddr*, socklen_t*, int);
    ssize_t (*recvmsg)(int, msghdr*, int);
    ssize_t (*sendmsg)(int, const msghdr*, int);
    int (*shutdown)(int, int);
    int (*close)(int);
    int (*getsockopt)(int, int, int, void*, socklen_t*);
    int (*setsockopt)(int, int, int, const void*, socklen_t);
    int (*getsockname)(int, sockaddr*, socklen_t*);
    int (*getpeername)(int, sockaddr*, socklen_t*);
    int (*ppoll)(pollfd*, nfds_t, const timespec*, const sigset_t*);
    int (*fcntl)(int, int, ...);
    int (*ioctl)(int, unsigned long, ...);
};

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

// The table, resolved on first use (thread-safe). Every member is set: a
// function that cannot be found at all ends the process with a message, since
// nothing of the socket layer can work without it.
const RealLibc& realLibc() noexcept;

} // namespace winsock
