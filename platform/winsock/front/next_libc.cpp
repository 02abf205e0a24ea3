// next_libc - the C library's own definitions of every call the socket front interposes.
#include "platform/winsock/front/next_libc.h"

#include <mutex>

#include "platform/winsock/real_libc.h"

namespace front {
namespace {

template <typename F> void resolve(F& out, const char* name, bool required = true) {
    winsock::resolveLibc(name, out, "socket front", required);
}

NextLibc load() {
    NextLibc n{};
    resolve(n.connect, "connect");
    resolve(n.read, "read");
    resolve(n.write, "write");
    resolve(n.readv, "readv");
    resolve(n.writev, "writev");
    resolve(n.recv, "recv");
    resolve(n.send, "send");
    resolve(n.recvfrom, "recvfrom");
    resolve(n.sendto, "sendto");
    resolve(n.recvmsg, "recvmsg");
    resolve(n.sendmsg, "sendmsg");
    resolve(n.recvChk, "__recv_chk");
    resolve(n.readChk, "__read_chk");
    resolve(n.recvfromChk, "__recvfrom_chk");
    resolve(n.close, "close");
    resolve(n.closeRange, "close_range", false);
    resolve(n.closefrom, "closefrom", false);
    resolve(n.dup, "dup");
    resolve(n.dup2, "dup2");
    resolve(n.dup3, "dup3");
    resolve(n.fcntl, "fcntl");
    resolve(n.ioctl, "ioctl");
    resolve(n.shutdown, "shutdown");
    resolve(n.getsockopt, "getsockopt");
    resolve(n.select, "select");
    resolve(n.pselect, "pselect");
    resolve(n.poll, "poll");
    resolve(n.ppoll, "ppoll");
    resolve(n.pollChk, "__poll_chk");
    resolve(n.ppollChk, "__ppoll_chk");
    resolve(n.epollCtl, "epoll_ctl");
    resolve(n.epollWait, "epoll_wait");
    resolve(n.epollPwait, "epoll_pwait");
    resolve(n.epollPwait2, "epoll_pwait2", false);
    resolve(n.eventfd, "eventfd");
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
