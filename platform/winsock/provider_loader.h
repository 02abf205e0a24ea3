// provider_loader - loads the provider library a catalogue entry names and finds its WSPStartup.
//
// Paths come from the catalogue (WSCGetProviderPath) and are used as they are:
// never expanded from the environment. Two kinds:
//   "@base"         the base provider built into the socket layer
//                   (base_provider.h); nothing is loaded.
//   "/abs/lib.so"   a shared library, loaded only when the path is absolute and
//                   passes the rules of trust.h (no other user could have
//                   written it or a folder above it), with RTLD_NOW|RTLD_LOCAL
//                   and RTLD_NODELETE (it stays mapped after unload(): what a
//                   provider leaves behind, fork handlers, records of sockets
//                   still open, per-thread data, must never point into freed
//                   code); it must export "WSPStartup".
#pragma once

#include "platform/winsock/spi.h"

#include <string>

namespace winsock {

class ProviderLibrary {
public:
    ProviderLibrary() = default;
    ~ProviderLibrary() { unload(); }
    ProviderLibrary(ProviderLibrary&& other) noexcept;
    ProviderLibrary& operator=(ProviderLibrary&& other) noexcept;
    ProviderLibrary(const ProviderLibrary&) = delete;
    ProviderLibrary& operator=(const ProviderLibrary&) = delete;

    // Loads (after unloading what was held). Returns 0, or WSAEPROVIDERFAILEDINIT
    // with the reason in why: path refused, library not loadable, no WSPStartup.
    [[nodiscard]] int load(const std::string& path, std::string* why = nullptr) noexcept;
    // The catalogue's path for that provider GUID, then load(). WSAEINVAL for an
    // unknown GUID, WSANO_RECOVERY for a refused catalogue.
    [[nodiscard]] int loadById(const GUID& providerId, std::string* why = nullptr) noexcept;

    bool loaded() const noexcept { return startup_ != nullptr; }
    bool isBase() const noexcept { return loaded() && handle_ == nullptr; }
    LPWSPSTARTUP startup() const noexcept { return startup_; }
    // Another function the library exports, or null (also for the base provider).
    void* optionalExport(const char* name) const noexcept;
    // Unloads the library. The caller has called the provider's WSPCleanup and
    // no thread runs its code any more.
    void unload() noexcept;

private:
    void* handle_ = nullptr;
    LPWSPSTARTUP startup_ = nullptr;
};

} // namespace winsock
