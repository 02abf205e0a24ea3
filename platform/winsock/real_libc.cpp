// real_libc - the C library's own socket functions, never an interposed one.
#include "platform/winsock/real_libc.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <gnu/lib-names.h>

namespace winsock {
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

namespace {
constinit const RealLibc gReal;
} // namespace

const RealLibc& realLibc() noexcept {
    return gReal;
}

} // namespace winsock
