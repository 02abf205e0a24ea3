// Downloads over HTTPS against a loopback server with a test CA: statuses, credentials,
// refusals, stalls, sizes, redirects, and the server lists end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "dialogs/lists/nyr_session.h"
#include "dialogs/lists/server_lists.h"
#include "https_server.h"
#include "platform/registry.h"
#include "ruvutils/account.h"
#include "ruvutils/settings_catalog.h"
#include "ruvutils/text.h"
#include "support/tempenv.h"

using namespace ruvgui;
using httpstest::Request;
using httpstest::Response;
using httpstest::Server;

namespace {

constexpr const char* kTrust = "RUV_TLS_CAFILE";

struct Recorder : ListSink {
    std::vector<std::string> statuses;
    std::vector<platform::MessageBoxRequest> messages;
    void setStatus(std::string_view text) override { statuses.emplace_back(text); }
    void showMessage(const platform::MessageBoxRequest& r) override { messages.push_back(r); }
};

class NyrTest : public ::testing::Test {
protected:
    NyrTest() {
        httpstest::makeIdentity(ca, "Test CA", nullptr, true, 1);
        httpstest::writeCertificate(ca, env.root() + "/ca.pem");
        if (const char* old = std::getenv(kTrust))
            old_ = old;
        ::setenv(kTrust, (env.root() + "/ca.pem").c_str(), 1);
    }
    ~NyrTest() override {
        if (old_.empty())
            ::unsetenv(kTrust);
        else
            ::setenv(kTrust, old_.c_str(), 1);
    }
    // A session that reports to sink, with short times.
    void quick(CNyrSession& s) {
        s.connectTimeout = std::chrono::milliseconds(2000);
        s.transferTimeout = std::chrono::milliseconds(3000);
    }

    testsupport::TempEnv env;
    httpstest::Identity ca;
    std::string old_;
};

Response text(std::string body, int status = 200) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Response redirect(std::string to) {
    Response r;
    r.status = 302;
    r.headers.push_back({"Location", std::move(to)});
    return r;
}

} // namespace

TEST_F(NyrTest, StatusesAndAgent) {
    Server server(ca, [](const Request& q) {
        if (q.path == "/ok")
            return text("hello");
        if (q.path == "/empty")
            return text("");
        return text("not here", 404);
    });
    Recorder sink;
    CNyrSession s(&sink);
    quick(s);
    ASSERT_EQ(s.sendRequest(server.base() + "/ok"), 1);
    EXPECT_EQ(s.getResponse(), "hello");
    EXPECT_EQ(s.lastStatus(), 200);
    EXPECT_EQ(s.server, "127.0.0.1");
    EXPECT_EQ(s.object, "/ok");
    EXPECT_EQ(s.port, server.port());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].headers.at("user-agent"), "Veltrane Mailvane");

    // Another status: the exchange ends and the response keeps what it held.
    ASSERT_EQ(s.sendRequest(server.base() + "/missing"), 1);
    EXPECT_EQ(s.lastStatus(), 404);
    EXPECT_EQ(s.getResponse(), "hello");
    EXPECT_TRUE(sink.messages.empty());

    // 200 without a body.
    EXPECT_EQ(s.sendRequest(server.base() + "/empty"), 0);
    EXPECT_EQ(s.lastError(), kNyrNoReply);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "Error: (No Reply on URL)");
    EXPECT_EQ(sink.messages[0].caption, "Veltrane Mailvane 2005");
    EXPECT_EQ(sink.messages[0].icon, platform::Icon::Error);

    s.showErrors = false;
    EXPECT_EQ(s.sendRequest(server.base() + "/empty"), 0);
    EXPECT_EQ(sink.messages.size(), 1u);
}

TEST_F(NyrTest, CredentialsAfter401) {
    const std::string good = "Basic " + ruvutils::base64Encode("carol:s3cret");
    Server server(ca, [&](const Request& q) {
        auto a = q.headers.find("authorization");
        if (a != q.headers.end() && a->second == good)
            return text("members only");
        Response r = text("who?", 401);
        r.headers.push_back({"WWW-Authenticate", "Basic realm=\"lists\""});
        return r;
    });
    Recorder sink;
    {
        CNyrSession s(&sink);
        quick(s);
        s.userName = "carol";
        s.password = "s3cret";
        ASSERT_EQ(s.sendRequest(server.base() + "/private.bwl"), 1);
        EXPECT_EQ(s.getResponse(), "members only");
        const std::vector<Request> seen = server.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
        EXPECT_EQ(seen[1].headers.at("authorization"), good);
    }
    {
        CNyrSession s(&sink);
        quick(s);
        EXPECT_EQ(s.sendRequest(server.base() + "/private.bwl"), 0);
        EXPECT_EQ(s.lastError(), kNyrNoReply);
        s.userName = "carol";
        s.password = "wrong";
        EXPECT_EQ(s.sendRequest(server.base() + "/private.bwl"), 0);
        EXPECT_EQ(s.lastError(), kNyrNoReply);
        EXPECT_EQ(s.getResponse(), "");
    }
}

TEST_F(NyrTest, RefusedStalledAndUntrusted) {
    Recorder sink;
    // Nobody listens.
    int port = 0;
    {
        Server gone(ca, [](const Request&) { return text("x"); });
        port = gone.port();
    }
    CNyrSession s(&sink);
    quick(s);
    EXPECT_EQ(s.sendRequest("https://127.0.0.1:" + std::to_string(port) + "/x"), 0);
    EXPECT_EQ(s.lastError(), kNyrInvalidHost);

    // A server that never answers: the whole exchange ends at its time.
    Server stalled(ca, [](const Request&) {
        Response r;
        r.stall = true;
        return r;
    });
    s.transferTimeout = std::chrono::milliseconds(400);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.sendRequest(stalled.base() + "/slow"), 0);
    EXPECT_EQ(s.lastError(), kNyrNoReply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // A certificate of a CA nobody trusts.
    httpstest::Identity other;
    httpstest::makeIdentity(other, "Other CA", nullptr, true, 7);
    Server stranger(other, [](const Request&) { return text("trust me"); });
    quick(s);
    EXPECT_EQ(s.sendRequest(stranger.base() + "/x"), 0);
    EXPECT_EQ(s.lastError(), kNyrDenied);
    EXPECT_EQ(s.getResponse(), "");
    EXPECT_TRUE(stranger.requests().empty());
    EXPECT_EQ(sink.messages.back().text, "Error: (URL Denied)");
}

TEST_F(NyrTest, SizeBounds) {
    Server server(ca, [](const Request& q) {
        Response r = text(std::string(q.path == "/fits" ? 1u << 20 : (1u << 20) + 1, 'a'));
        r.withLength = q.path != "/unannounced";
        return r;
    });
    Recorder sink;
    CNyrSession s(&sink);
    quick(s);
    s.maxBytes = kIndexMaxBytes;
    ASSERT_EQ(s.sendRequest(server.base() + "/fits"), 1);
    EXPECT_EQ(s.getResponse().size(), 1u << 20);
    s.response.clear();
    for (const char* path : {"/announced", "/unannounced"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(s.sendRequest(server.base() + path), 0);
        EXPECT_EQ(s.lastError(), kNyrBadRead);
        EXPECT_EQ(s.getResponse(), "");
    }
    EXPECT_EQ(sink.messages.back().text, "Error: (Invalid URL Read)");
}

TEST_F(NyrTest, HttpsOnlyAndRedirects) {
    int hops = 0;
    std::string base;
    Server server(ca, [&](const Request& q) {
        if (q.path == "/to-http")
            return redirect("http://127.0.0.1:1/list.bwl");
        if (q.path == "/to-file")
            return redirect("file:///etc/passwd");
        if (q.path.starts_with("/hop/")) {
            const int left = std::stoi(q.path.substr(5));
            ++hops;
            return left == 0 ? text("arrived")
                             : redirect(base + "/hop/" + std::to_string(left - 1));
        }
        return text("x", 404);
    });
    base = server.base();
    Recorder sink;
    CNyrSession s(&sink);
    quick(s);

    // Not https: refused before any connection.
    for (const std::string& address :
         {"http://127.0.0.1:" + std::to_string(server.port()) + "/ruvList.ini",
          std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/list.bwl")}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(s.sendRequest(address), 0);
        EXPECT_EQ(s.lastError(), kNyrInvalidUrl);
    }
    EXPECT_EQ(sink.messages.back().text, "Error: (Invalid URL Specified)");
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(s.sendRequest("https://"), 0);
    EXPECT_EQ(s.lastError(), kNyrMalformedUrl);

    for (const char* path : {"/to-http", "/to-file"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(s.sendRequest(base + path), 0);
        EXPECT_EQ(s.lastError(), kNyrInvalidUrl);
    }
    ASSERT_EQ(s.sendRequest(base + "/hop/3"), 1);
    EXPECT_EQ(s.getResponse(), "arrived");
    hops = 0;
    EXPECT_EQ(s.sendRequest(base + "/hop/4"), 0);
    EXPECT_EQ(s.lastError(), kNyrDenied);
    EXPECT_EQ(hops, 4);
}

TEST_F(NyrTest, ServerListsEndToEnd) {
    const std::string index = "<HTML><PRE>\r\n"
                              "<A HREF=\"x\">my spam.bbl</A>   2K\r\n"
                              "<A HREF=\"x\">../escape.bbl</A>   2K\r\n"
                              "<A HREF=\"x\">friends.bwl</A>   1K\r\n"
                              "<A HREF=\"x\">broken.bwl</A>   1K\r\n";
    Server server(ca, [&](const Request& q) {
        if (q.path == "/ruvupdates/ruvList.ini")
            return text(index);
        if (q.path == "/ruvupdates/my%20spam.bbl")
            return text("spammer@bad.example:block_exact:\r\nfriend@ok.example:allow_exact:\r\n");
        if (q.path == "/ruvupdates/friends.bwl")
            return text("pal@ok.example:allow_exact:\r\n@ok.example:allow_domain:\r\nlast:x:");
        return text("", 404);
    });
    platform::RegKey key;
    ASSERT_EQ(key.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
              platform::kRegSuccess);
    ASSERT_EQ(key.setString(ruvutils::settings::kUpdateSite.value, server.base()),
              platform::kRegSuccess);

    Recorder sink;
    ServerIndex lists;
    ASSERT_EQ(fetchServerLists(lists, sink), 1);
    EXPECT_EQ(sink.statuses,
              (std::vector<std::string>{"Retrieving Server Lists....", "Loading Server Lists....",
                                        "Server Lists Displayed"}));
    ASSERT_EQ(lists.black.size(), 1u);
    EXPECT_EQ(lists.black[0].name, "my spam");
    ASSERT_EQ(lists.white.size(), 2u);

    ruvutils::EmailAccountSet accounts;
    accounts.accounts.resize(2);
    accounts.accounts[0].accountName = "first";
    accounts.accounts[1].accountName = "second";
    ASSERT_EQ(ruvutils::saveAccountSet(accounts), 1);

    sink.statuses.clear();
    ASSERT_EQ(importChosenServerLists("", lists.white, lists.black, sink), 1);
    EXPECT_TRUE(sink.messages.empty()); // broken.bwl came back 404: an empty list, no message
    for (const char* account : {"first", "second"}) {
        SCOPED_TRACE(account);
        ruvadb::CSentrelAdb db;
        ASSERT_EQ(ruvadb::loadAddressBook(db, account), 1);
        ruvadb::ADB_IMPORT_TAG tag{};
        ASSERT_EQ(db.GetImportTag("spammer@bad.example", tag), ruvadb::ADB_SUCCESS);
        EXPECT_EQ(tag, ruvadb::ADB_TAG_BLOCK_LIST);
        ASSERT_EQ(db.GetImportTag("friend@ok.example", tag), ruvadb::ADB_SUCCESS);
        EXPECT_EQ(tag, ruvadb::ADB_TAG_BLOCK_LIST);
        ASSERT_EQ(db.GetImportTag("@ok.example", tag), ruvadb::ADB_SUCCESS);
        EXPECT_EQ(tag, ruvadb::ADB_TAG_ALLOW_LIST);
    }

    // Nothing chosen; and an index that is not there.
    sink.statuses.clear();
    EXPECT_EQ(importChosenServerLists("first", {}, {}, sink), 0);
    EXPECT_EQ(sink.statuses.back(), "No lists were selected to Import....");
    ASSERT_EQ(key.setString(ruvutils::settings::kListUrl.value, server.base() + "/none"),
              platform::kRegSuccess);
    ASSERT_EQ(fetchServerLists(lists, sink), 1);
    EXPECT_EQ(sink.statuses.back(), "No Server Lists found");
    ASSERT_EQ(key.setString(ruvutils::settings::kListUrl.value,
                            "http://127.0.0.1:" + std::to_string(server.port()) +
                                "/ruvupdates/ruvList.ini"),
              platform::kRegSuccess);
    ASSERT_EQ(fetchServerLists(lists, sink), 0);
    EXPECT_EQ(sink.statuses.back(), "Failed retrieving White / Black Lists from server....");
    EXPECT_EQ(sink.messages.back().text, "Error: (Invalid URL Specified)");
}
