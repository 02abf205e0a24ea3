// list_site - an update site on loopback HTTPS for the server-list tests: the test CA trusted
// through RUV_TLS_CAFILE and the HKLM "UpdateSite" pointed at the server, both for as long
// as the object lives. The handler answers each request.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dialogs/lists/https_server.h"
#include "platform/registry.h"
#include "ruvutils/settings_catalog.h"

namespace httpstest {

class ListSite {
public:
    // caFile: where the CA's certificate is written (a folder of the test's own).
    ListSite(const std::string& caFile, Server::Handler handler) {
        makeIdentity(ca_, "Test CA", nullptr, true, 1);
        writeCertificate(ca_, caFile);
        server_.emplace(ca_, std::move(handler));
        if (const char* old = std::getenv("RUV_TLS_CAFILE"))
            oldTrust_ = old;
        ::setenv("RUV_TLS_CAFILE", caFile.c_str(), 1);
        platform::RegKey key;
        EXPECT_EQ(key.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
                  platform::kRegSuccess);
        EXPECT_EQ(key.setString(ruvutils::settings::kUpdateSite.value, server_->base()),
                  platform::kRegSuccess);
    }
    ~ListSite() {
        if (oldTrust_)
            ::setenv("RUV_TLS_CAFILE", oldTrust_->c_str(), 1);
        else
            ::unsetenv("RUV_TLS_CAFILE");
    }
    Server& server() { return *server_; }

    static Response text(std::string body, int status = 200) {
        Response r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }

private:
    Identity ca_;
    std::optional<Server> server_;
    std::optional<std::string> oldTrust_;
};

} // namespace httpstest
