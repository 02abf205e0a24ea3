// real_libc - the C library's own socket functions, never an interposed one.
#include "platform/winsock/real_libc.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <gnu/lib-names.h>

namespace winsock {
namespace {

template <typename F> void resolve(void* libc, const char* name, F& out) {
    void* p = libc ? ::dlsym(libc, name) : nullptr;
    if (!p)
        p = ::dlsym(RTLD_NEXT, name);
    if (!p) {
        std::fprintf(stderr, "socket layer: the C library has no %s\n", name);
        std::abort();
    }
    out = reinterpret_cast<F>(p);
}

RealLibc load() {
    // RTLD_NOLOAD: only the copy already in the process, never a second one.
    void* libc = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    RealLibc r{};
    resolve(libc, "socket", r.socket);
    resolve(libc, "connect", r.connect);
    resolve(libc, "bind", r.bind);
    resolve(libc, "listen", r.listen);
    resolve(libc, "accept4", r.accept4);
    resolve(libc, "recvmsg", r.recvmsg);
    resolve(libc, "sendmsg", r.sendmsg);
    resolve(libc, "shutdown", r.shutdown);
    resolve(libc, "close", r.close);
    resolve(libc, "getsockopt", r.getsockopt);
    resolve(libc, "setsockopt", r.setsockopt);
    resolve(libc, "getsockname", r.getsockname);
    resolve(libc, "getpeername", r.getpeername);
    resolve(libc, "ppoll", r.ppoll);
    resolve(libc, "fcntl", r.fcntl);
    resolve(libc, "ioctl", r.ioctl);
    // The handle stays open: libc is never unloaded anyway, and the pointers
    // must outlive every caller.
    return r;
}

} // namespace

const RealLibc& realLibc() noexcept {
    static const RealLibc table = load();
    return table;
}

} // namespace winsock
