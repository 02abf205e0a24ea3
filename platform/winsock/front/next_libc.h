// next_libc - the C library's own definitions of every call the socket front interposes.
//
// The front defines connect, recv, close, poll ... itself; to do the real work
// it must reach the C library's functions, never its own. They are looked up
// in the loaded libc.so.6 itself, through real_libc.h as the socket layer does,
// the first time any of them is needed.
#pragma once

#include <atomic>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

namespace front {

struct NextLibc {
    int (*connect)(int, const sockaddr*, socklen_t);
    ssize_t (*read)(int, void*, size_t);
    ssize_t (*write)(int, const void*, size_t);
    ssize_t (*readv)(int, const iovec*, int);
    ssize_t (*writev)(int, const iovec*, int);
    ssize_t (*recv)(int, void*, size_t, int);
    ssize_t (*send)(int, const void*, size_t, int);
    ssize_t (*recvfrom)(int, void*, size_t, int, sockaddr*, socklen_t*);
    ssize_t (*sendto)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    ssize_t (*recvmsg)(int, msghdr*, int);
    ssize_t (*sendmsg)(int, const msghdr*, int);
    ssize_t (*recvChk)(int, void*, size_t, size_t, int);
    ssize_t (*readChk)(int, void*, size_t, size_t);
    ssize_t (*recvfromChk)(int, void*, size_t, size_t, int, sockaddr*, socklen_t*);
    int (*close)(int);
    int (*closeRange)(unsigned, unsigned, int);
    void (*closefrom)(int);
    int (*dup)(int);
    int (*dup2)(int, int);
    int (*dup3)(int, int, int);
    int (*fcntl)(int, int, ...);
    int (*ioctl)(int, unsigned long, ...);
    int (*shutdown)(int, int);
    int (*getsockopt)(int, int, int, void*, socklen_t*);
    int (*select)(int, fd_set*, fd_set*, fd_set*, timeval*);
    int (*pselect)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*);
    int (*poll)(pollfd*, nfds_t, int);
    int (*ppoll)(pollfd*, nfds_t, const timespec*, const sigset_t*);
    int (*pollChk)(pollfd*, nfds_t, int, size_t);
    int (*ppollChk)(pollfd*, nfds_t, const timespec*, const sigset_t*, size_t);
    int (*epollCtl)(int, int, int, epoll_event*);
    int (*epollWait)(int, epoll_event*, int, int);
    int (*epollPwait)(int, epoll_event*, int, int, const sigset_t*);
    int (*epollPwait2)(int, epoll_event*, int, const timespec*, const sigset_t*);
    int (*eventfd)(unsigned, int);
};

namespace detail {
extern NextLibc gNext;
extern std::atomic<bool> gNextReady;
void loadNext() noexcept;
} // namespace detail

// The table, resolved on first use (thread-safe). A function the C library
// does not have (epoll_pwait2 on an old one) is null; any other missing
// function ends the process with a message. Inline, so that a call the front
// passes straight on costs a load and a jump.
inline const NextLibc& next() noexcept {
    if (!detail::gNextReady.load(std::memory_order_acquire)) [[unlikely]]
        detail::loadNext();
    return detail::gNext;
}

} // namespace front
