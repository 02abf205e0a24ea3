// next_libc - the C library's own definitions of every call the socket front interposes.
#include "platform/winsock/front/next_libc.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <mutex>

namespace front {
namespace {

template <typename F> void resolve(void* libc, const char* name, F& out, bool required = true) {
    void* p = libc ? ::dlsym(libc, name) : nullptr;
    if (!p)
        p = ::dlsym(RTLD_NEXT, name);
    if (!p && required) {
        std::fprintf(stderr, "socket front: the C library has no %s\n", name);
        std::abort();
    }
    out = reinterpret_cast<F>(p);
}

NextLibc load() {
    // RTLD_NOLOAD: the copy already in the process, never a second one.
    void* libc = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    NextLibc n{};
    resolve(libc, "connect", n.connect);
    resolve(libc, "read", n.read);
    resolve(libc, "write", n.write);
    resolve(libc, "readv", n.readv);
    resolve(libc, "writev", n.writev);
    resolve(libc, "recv", n.recv);
    resolve(libc, "send", n.send);
    resolve(libc, "recvfrom", n.recvfrom);
    resolve(libc, "sendto", n.sendto);
    resolve(libc, "recvmsg", n.recvmsg);
    resolve(libc, "sendmsg", n.sendmsg);
    resolve(libc, "__recv_chk", n.recvChk);
    resolve(libc, "__read_chk", n.readChk);
    resolve(libc, "__recvfrom_chk", n.recvfromChk);
    resolve(libc, "close", n.close);
    resolve(libc, "close_range", n.closeRange, false);
    resolve(libc, "closefrom", n.closefrom, false);
    resolve(libc, "dup", n.dup);
    resolve(libc, "dup2", n.dup2);
    resolve(libc, "dup3", n.dup3);
    resolve(libc, "fcntl", n.fcntl);
    resolve(libc, "ioctl", n.ioctl);
    resolve(libc, "shutdown", n.shutdown);
    resolve(libc, "getsockopt", n.getsockopt);
    resolve(libc, "select", n.select);
    resolve(libc, "pselect", n.pselect);
    resolve(libc, "poll", n.poll);
    resolve(libc, "ppoll", n.ppoll);
    resolve(libc, "__poll_chk", n.pollChk);
    resolve(libc, "__ppoll_chk", n.ppollChk);
    resolve(libc, "epoll_ctl", n.epollCtl);
    resolve(libc, "epoll_wait", n.epollWait);
    resolve(libc, "epoll_pwait", n.epollPwait);
    resolve(libc, "epoll_pwait2", n.epollPwait2, false);
    resolve(libc, "eventfd", n.eventfd);
    return n;
}

} // namespace

namespace detail {

NextLibc gNext{};
std::atomic<bool> gNextReady{false};

void loadNext() noexcept {
    static std::mutex m;
    std::lock_guard<std::mutex> guard(m);
    if (gNextReady.load(std::memory_order_relaxed))
        return;
    gNext = load();
    gNextReady.store(true, std::memory_order_release);
}

} // namespace detail

} // namespace front
