// provider_loader - loads the provider library a catalogue entry names and finds its WSPStartup.
#include "platform/winsock/provider_loader.h"

#include "platform/winsock/base_provider.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/trust.h"
#include "platform/winsock/wide_text.h"

#include <dlfcn.h>
#include <vector>

namespace winsock {

ProviderLibrary::ProviderLibrary(ProviderLibrary&& other) noexcept
    : handle_(other.handle_), startup_(other.startup_) {
    other.handle_ = nullptr;
    other.startup_ = nullptr;
}

ProviderLibrary& ProviderLibrary::operator=(ProviderLibrary&& other) noexcept {
    if (this != &other) {
        unload();
        handle_ = other.handle_;
        startup_ = other.startup_;
        other.handle_ = nullptr;
        other.startup_ = nullptr;
    }
    return *this;
}

void ProviderLibrary::unload() noexcept {
    if (handle_)
        ::dlclose(handle_);
    handle_ = nullptr;
    startup_ = nullptr;
}

void* ProviderLibrary::optionalExport(const char* name) const noexcept {
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

int ProviderLibrary::load(const std::string& path, std::string* why) noexcept {
    unload();
    try {
        if (path == kBaseProviderPath) {
            startup_ = &baseWSPStartup;
            return 0;
        }
        std::string canonical;
        if (!checkProviderLibrary(path, &canonical, why))
            return WSAEPROVIDERFAILEDINIT;
        // Never unmapped once loaded (unload only drops the reference): a
        // provider's records, fork handlers and per-thread data may outlive
        // its WSPCleanup. Functions are bound on their first call (RTLD_LAZY):
        // a layer links far more of the C library than a program that only
        // connects somewhere ever makes it call, and binding all of them up
        // front was a good part of the first connect's cost. Data the library
        // refers to is bound at load all the same, and our own layer is linked
        // with --no-undefined, so it cannot miss a function.
        void* h = ::dlopen(canonical.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
        if (!h) {
            const char* err = ::dlerror();
            if (why)
                *why = "cannot load " + canonical + ": " + (err ? err : "unknown error");
            return WSAEPROVIDERFAILEDINIT;
        }
        void* entry = ::dlsym(h, "WSPStartup");
        if (!entry) {
            if (why)
                *why = canonical + " has no WSPStartup";
            ::dlclose(h);
            return WSAEPROVIDERFAILEDINIT;
        }
        handle_ = h;
        startup_ = reinterpret_cast<LPWSPSTARTUP>(entry);
        return 0;
    } catch (...) {
        unload();
        if (why)
            why->clear();
        return WSAEPROVIDERFAILEDINIT;
    }
}

int ProviderLibrary::loadById(const GUID& providerId, std::string* why) noexcept {
    unload();
    try {
        GUID id = providerId;
        int length = 0;
        int err = 0;
        if (WSCGetProviderPath(&id, nullptr, &length, &err) == 0 || err != WSAEFAULT)
            return err != 0 ? err : WSAEINVAL;
        std::vector<WCHAR> wide(static_cast<size_t>(length));
        if (WSCGetProviderPath(&id, wide.data(), &length, &err) != 0)
            return err;
        auto path = utf16ToUtf8(std::u16string_view(wide.data(), wide.size() - 1));
        if (!path)
            return WSAEINVAL;
        return load(*path, why);
    } catch (...) {
        return WSAENOBUFS;
    }
}

} // namespace winsock
