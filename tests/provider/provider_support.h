// provider_support - a private catalogue with the layer installed, a started provider and
// small socket helpers for the provider's tests.
#pragma once

#include "platform/winsock/build_paths.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/provider_ids.h"
#include "platform/winsock/spi.h"
#include "platform/winsock/upcalls.h"
#include "provider/provider.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace lsptest {

inline std::string lspLibraryPath() {
    return wstest::builtLibrary("libRuvLSP.so");
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Installs a layer with its own GUIDs over the current TCP/IPv4 top entry of the
// catalogue that RUV_CATALOG_DIR names.
inline void installLayer(const GUID& layer, const GUID& chain, const std::string& name,
                         const std::string& path) {
    winsock::LayerSpec request;
    request.layerId = layer;
    request.chainId = chain;
    request.name = name;
    request.path = path;
    std::string why;
    winsock::CatalogStatus st = winsock::updateCatalog(
        [&request](winsock::Catalog& c, std::string* w) { return c.installLayer(request, w); }, &why);
    if (st != winsock::CatalogStatus::Ok)
        throw std::runtime_error("cannot install a layer: " + why);
}

// A private catalogue folder (RUV_CATALOG_DIR) for one test, removed with the TempEnv.
class Catalogue {
public:
    explicit Catalogue(const testsupport::TempEnv& env) : dir_(env.root() + "/catalog") {
        ::mkdir(dir_.c_str(), 0700);
        ::setenv("RUV_CATALOG_DIR", dir_.c_str(), 1);
    }
    ~Catalogue() { ::unsetenv("RUV_CATALOG_DIR"); }
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    const std::string& dir() const { return dir_; }

    void install(const GUID& layer, const GUID& chain, const std::string& name,
                 const std::string& path) const {
        installLayer(layer, chain, name, path);
    }

    // The system's own layer, as LayerSetup installs it.
    void installOurs(const std::string& path = lspLibraryPath()) const {
        install(winsock::kLayerProviderGuid, winsock::kLayerChainGuid, winsock::kLayerProviderName,
                path);
    }

private:
    std::string dir_;
};

// The provider of this test program (linked in) started with the socket layer's upcall
// table, or with the given one (the provider keeps the table of its first start-up in the
// process); cleaned up when it goes unless the test did so.
class Started {
public:
    explicit Started(const WSPUPCALLTABLE& upcalls = winsock::upcallTable()) {
        result = WSPStartup(MAKEWORD(2, 2), &data, &info, upcalls, &table);
    }
    ~Started() {
        int err = 0;
        if (result == 0 && !cleaned)
            table.lpWSPCleanup(&err);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    int cleanup() {
        cleaned = true;
        int err = 0;
        return table.lpWSPCleanup(&err) == 0 ? 0 : err;
    }

    // A TCP/IPv4 socket of the layer, or INVALID_SOCKET.
    SOCKET tcp(int* errOut = nullptr) const {
        int err = 0;
        SOCKET s = table.lpWSPSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0, &err);
        if (errOut)
            *errOut = err;
        return s;
    }
    // 0 or the Winsock error.
    int connect(SOCKET s, uint16_t port) const {
        sockaddr_in a = loopback(port);
        int err = 0;
        return table.lpWSPConnect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a, nullptr,
                                  nullptr, nullptr, nullptr, &err) == 0
                   ? 0
                   : err;
    }
    // Bytes sent, or -error.
    long send(SOCKET s, std::string_view bytes) const {
        WSABUF b{static_cast<ULONG>(bytes.size()), const_cast<char*>(bytes.data())};
        DWORD sent = 0;
        int err = 0;
        return table.lpWSPSend(s, &b, 1, &sent, 0, nullptr, nullptr, winsock::currentThreadId(),
                               &err) == 0
                   ? static_cast<long>(sent)
                   : -static_cast<long>(err);
    }
    // One receive into out (replaced), or -error; flags as given.
    long recv(SOCKET s, std::string& out, size_t capacity = 65536, DWORD flags = 0) const {
        out.assign(capacity, '\0');
        WSABUF b{static_cast<ULONG>(capacity), out.data()};
        DWORD got = 0;
        int err = 0;
        if (table.lpWSPRecv(s, &b, 1, &got, &flags, nullptr, nullptr, winsock::currentThreadId(),
                            &err) != 0) {
            out.clear();
            return -static_cast<long>(err);
        }
        out.resize(got);
        return static_cast<long>(got);
    }
    int close(SOCKET s) const {
        int err = 0;
        return table.lpWSPCloseSocket(s, &err) == 0 ? 0 : err;
    }

    WSPDATA data{};
    WSPPROC_TABLE table{};
    WSAPROTOCOL_INFOW info{};
    int result = -1;
    bool cleaned = false;
};

} // namespace lsptest
