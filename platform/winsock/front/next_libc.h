// next_libc - the C library's own definitions of every call the socket front interposes.
//
// The front defines connect, recv, close, poll ... itself; to do the real work
// it must reach the C library's functions, never its own. They are looked up
// in the loaded libc.so.6 itself, through real_libc.h as the socket layer does,
// each the first time it is needed.
#pragma once

#include "platform/winsock/real_libc.h"

#include <atomic>
#include <cstdio>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

namespace front {

inline constexpr const char* kFront = "socket front";

struct NextLibc {
    winsock::LibcFunction<int (*)(int, const sockaddr*, socklen_t)> connect{"connect", kFront,
                                                                            true};
    winsock::LibcFunction<ssize_t (*)(int, void*, size_t)> read{"read", kFront, true};
    winsock::LibcFunction<ssize_t (*)(int, const void*, size_t)> write{"write", kFront, true};
    winsock::LibcFunction<ssize_t (*)(int, const iovec*, int)> readv{"readv", kFront, true};
    winsock::LibcFunction<ssize_t (*)(int, const iovec*, int)> writev{"writev", kFront, true};
    winsock::LibcFunction<ssize_t (*)(int, void*, size_t, int)> recv{"recv", kFront, true};
    winsock::LibcFunction<ssize_t (*)(int, const void*, size_t, int)> send{"send", kFront, true};
    winsock::LibcFunction<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)> recvfrom{
        "recvfrom", kFront, true};
    winsock::LibcFunction<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>
        sendto{"sendto", kFront, true};
    winsock::LibcFunction<ssize_t (*)(int, msghdr*, int)> recvmsg{"recvmsg", kFront, true};
    winsock::LibcFunction<ssize_t (*)(int, const msghdr*, int)> sendmsg{"sendmsg", kFront, true};
    winsock::LibcFunction<ssize_t (*)(int, void*, size_t, size_t, int)> recvChk{"__recv_chk",
                                                                                kFront, true};
    winsock::LibcFunction<ssize_t (*)(int, void*, size_t, size_t)> readChk{"__read_chk", kFront,
                                                                           true};
    winsock::LibcFunction<ssize_t (*)(int, void*, size_t, size_t, int, sockaddr*, socklen_t*)>
        recvfromChk{"__recvfrom_chk", kFront, true};
    winsock::LibcFunction<int (*)(int)> close{"close", kFront, true};
    winsock::LibcFunction<int (*)(unsigned, unsigned, int)> closeRange{"close_range", kFront,
                                                                       false};
    winsock::LibcFunction<void (*)(int)> closefrom{"closefrom", kFront, false};
    winsock::LibcFunction<int (*)(int)> dup{"dup", kFront, true};
    winsock::LibcFunction<int (*)(int, int)> dup2{"dup2", kFront, true};
    winsock::LibcFunction<int (*)(int, int, int)> dup3{"dup3", kFront, true};
    winsock::LibcFunction<int (*)(int, int, ...)> fcntl{"fcntl", kFront, true};
    winsock::LibcFunction<int (*)(int, unsigned long, ...)> ioctl{"ioctl", kFront, true};
    winsock::LibcFunction<int (*)(int, int)> shutdown{"shutdown", kFront, true};
    winsock::LibcFunction<int (*)(int, int, int, void*, socklen_t*)> getsockopt{"getsockopt",
                                                                                kFront, true};
    winsock::LibcFunction<int (*)(int, fd_set*, fd_set*, fd_set*, timeval*)> select{"select",
                                                                                    kFront, true};
    winsock::LibcFunction<int (*)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*)>
        pselect{"pselect", kFront, true};
    winsock::LibcFunction<int (*)(pollfd*, nfds_t, int)> poll{"poll", kFront, true};
    winsock::LibcFunction<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)> ppoll{
        "ppoll", kFront, true};
    winsock::LibcFunction<int (*)(pollfd*, nfds_t, int, size_t)> pollChk{"__poll_chk", kFront,
                                                                         true};
    winsock::LibcFunction<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*, size_t)>
        ppollChk{"__ppoll_chk", kFront, true};
    winsock::LibcFunction<int (*)(int, int, int, epoll_event*)> epollCtl{"epoll_ctl", kFront, true};
    winsock::LibcFunction<int (*)(int, epoll_event*, int, int)> epollWait{"epoll_wait", kFront,
                                                                          true};
    winsock::LibcFunction<int (*)(int, epoll_event*, int, int, const sigset_t*)> epollPwait{
        "epoll_pwait", kFront, true};
    winsock::LibcFunction<int (*)(int, epoll_event*, int, const timespec*, const sigset_t*)>
        epollPwait2{"epoll_pwait2", kFront, false};
    winsock::LibcFunction<int (*)(unsigned, int)> eventfd{"eventfd", kFront, true};
    winsock::LibcFunction<int (*)(int (*)(void*), void*, int, void*, ...)> clone{"clone", kFront,
                                                                                 true};
    winsock::LibcFunction<int (*)(int, int, int)> socket{"socket", kFront, true};
    winsock::LibcFunction<int (*)(int, int, int, int*)> socketpair{"socketpair", kFront, true};
    winsock::LibcFunction<int (*)(int, sockaddr*, socklen_t*)> accept{"accept", kFront, true};
    winsock::LibcFunction<int (*)(int, sockaddr*, socklen_t*, int)> accept4{"accept4", kFront,
                                                                            true};
    winsock::LibcFunction<int (*)(FILE*)> fclose{"fclose", kFront, true};
    winsock::LibcFunction<FILE* (*)(const char*, const char*, FILE*)> freopen{"freopen", kFront,
                                                                              true};
    winsock::LibcFunction<FILE* (*)(const char*, const char*, FILE*)> freopen64{"freopen64", kFront,
                                                                                true};
    winsock::LibcFunction<int (*)()> fcloseall{"fcloseall", kFront, true};
};

// The table: each function is looked up on its first call. A function the C library
// does not have (epoll_pwait2 on an old one) reads as null; any other missing function
// ends the process with a message. Inline, so that a call the front passes straight on
// costs a load, a test and a jump.
namespace detail {
extern constinit const NextLibc gNext;
} // namespace detail

inline const NextLibc& next() noexcept {
    return detail::gNext;
}

} // namespace front
