// real_libc - the C library's own socket functions, never an interposed one.
#include "platform/winsock/real_libc.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <gnu/lib-names.h>

namespace winsock {
namespace {

template <typename F> void resolve(F& out, const char* name) {
    resolveLibc(name, out, "socket layer");
}

RealLibc load() {
    RealLibc r{};
    resolve(r.socket, "socket");
    resolve(r.connect, "connect");
    resolve(r.bind, "bind");
    resolve(r.listen, "listen");
    resolve(r.accept4, "accept4");
    resolve(r.recvmsg, "recvmsg");
    resolve(r.sendmsg, "sendmsg");
    resolve(r.shutdown, "shutdown");
    resolve(r.close, "close");
    resolve(r.getsockopt, "getsockopt");
    resolve(r.setsockopt, "setsockopt");
    resolve(r.getsockname, "getsockname");
    resolve(r.getpeername, "getpeername");
    resolve(r.ppoll, "ppoll");
    resolve(r.fcntl, "fcntl");
    resolve(r.ioctl, "ioctl");
    return r;
}

} // namespace

void* libcSymbol(const char* name, const char* who, bool required) noexcept {
    // RTLD_NOLOAD: only the copy already in the process, never a second one.
    // The handle stays open: libc is never unloaded anyway, and the pointers
    // must outlive every caller.
    static void* const libc = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    void* p = libc ? ::dlsym(libc, name) : nullptr;
    if (!p)
        p = ::dlsym(RTLD_NEXT, name);
    if (!p && required) {
        std::fprintf(stderr, "%s: the C library has no %s\n", who, name);
        std::abort();
    }
    return p;
}

const RealLibc& realLibc() noexcept {
    static const RealLibc table = load();
    return table;
}

} // namespace winsock
