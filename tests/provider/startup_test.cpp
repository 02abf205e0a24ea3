// startup_test - WSPStartup's catalogue walk, the counting of start-ups and clean-ups, and
// next providers that cannot serve.
#include "platform/registry.h"
#include "platform/winsock/front_support.h"
#include "platform/winsock/socket_support.h"
#include "provider_support.h"
#include "ruvutils/settings_catalog.h"

#include <filesystem>
#include <fstream>

namespace {

using lsptest::Started;

constexpr GUID kFakeLayer = {0x0fa4e001, 2, 2, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr GUID kFakeChain = {0x0fa4e002, 2, 2, {1, 1, 1, 1, 1, 1, 1, 1}};

// The layer's answer to the front's question before a socket connecting to port (IPv4, or
// another family) is handed to the chain (1: the chain is wanted).
int adoptionWanted(uint16_t port, int family = AF_INET, int length = sizeof(sockaddr_in)) {
    sockaddr_in6 a{};
    a.sin6_family = static_cast<sa_family_t>(family);
    a.sin6_port = htons(port);
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in&>(a).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return WSPAdoptionWanted(reinterpret_cast<const sockaddr*>(&a), length);
}

class StartupTest : public ::testing::Test {
public:
    void TearDown() override {
        ::unsetenv("RUV_TEST_PROVIDER_FAIL");
        ::unsetenv("RUV_TEST_PROVIDER_LOG");
    }

    // A private copy of a library (mode 0755) in the test's own folder.
    std::string privateCopy(const std::string& from, const std::string& name) {
        const std::string dir = env_.root() + "/libs";
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        const std::string to = dir + "/" + name;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        ::chmod(to.c_str(), 0755);
        return to;
    }

    testsupport::TempEnv env_;
    lsptest::Catalogue catalogue_{env_};
};

TEST_F(StartupTest, WithoutTheLayerInTheCatalogueEverySocketIsRefused) {
    Started p;
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(p.data.wHighVersion, MAKEWORD(2, 2));
    const auto* entries = reinterpret_cast<void* const*>(&p.table);
    for (int i = 0; i < WSPPROC_TABLE_ENTRIES; ++i)
        EXPECT_NE(entries[i], nullptr) << i;
    int err = 0;
    EXPECT_EQ(p.tcp(&err), INVALID_SOCKET);
    EXPECT_EQ(err, WSAEAFNOSUPPORT);
}

// Threads that run now (one an earlier test has joined may still be listed for a moment).
size_t threadCount() {
    return wstest::runningThreads().size();
}

// Start-up makes no thread: a program that never issues an overlapped call pays for none.
TEST_F(StartupTest, StartingAndUsingTheLayerMakesNoThread) {
    catalogue_.installOurs();
    wstest::LoopbackServer echo(wstest::LoopbackServer::Kind::Echo);
    const size_t before = threadCount() + 1; // the echo server's worker, once connected
    Started p;
    ASSERT_EQ(p.result, 0);
    SOCKET s = p.tcp();
    ASSERT_EQ(p.connect(s, static_cast<uint16_t>(echo.port())), 0);
    EXPECT_EQ(p.send(s, "x"), 1);
    std::string got;
    EXPECT_EQ(p.recv(s, got), 1);
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(p.close(s), 0);
}

TEST_F(StartupTest, OverTheBaseProviderASocketCarriesDataBothWays) {
    catalogue_.installOurs();
    wstest::LoopbackServer echo(wstest::LoopbackServer::Kind::Echo);
    Started p;
    ASSERT_EQ(p.result, 0);
    const size_t handlesBefore = winsock::openApplicationHandles();
    SOCKET s = p.tcp();
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_TRUE(winsock::isApplicationHandle(s));
    ASSERT_EQ(p.connect(s, static_cast<uint16_t>(echo.port())), 0);
    EXPECT_EQ(p.send(s, "ping\r\n"), 6);
    std::string got;
    EXPECT_EQ(p.recv(s, got), 6);
    EXPECT_EQ(got, "ping\r\n");

    // The layer answers for its protocol record, not the next provider.
    WSAPROTOCOL_INFOW info{};
    int len = sizeof info - 1;
    int err = 0;
    EXPECT_EQ(p.table.lpWSPGetSockOpt(s, SOL_SOCKET, SO_PROTOCOL_INFOW,
                                      reinterpret_cast<char*>(&info), &len, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);
    len = sizeof info;
    ASSERT_EQ(p.table.lpWSPGetSockOpt(s, SOL_SOCKET, SO_PROTOCOL_INFOW,
                                      reinterpret_cast<char*>(&info), &len, &err),
              0);
    EXPECT_TRUE(info.ProviderId == winsock::kLayerChainGuid);
    WSAPROTOCOL_INFOA ansi{};
    len = sizeof ansi;
    ASSERT_EQ(p.table.lpWSPGetSockOpt(s, SOL_SOCKET, SO_PROTOCOL_INFOA,
                                      reinterpret_cast<char*>(&ansi), &len, &err),
              0);
    EXPECT_EQ(std::string(ansi.szProtocol).rfind(winsock::kLayerProviderName, 0), 0u)
        << ansi.szProtocol;

    EXPECT_EQ(p.close(s), 0);
    EXPECT_EQ(p.close(s), WSAENOTSOCK);
    EXPECT_EQ(winsock::openApplicationHandles(), handlesBefore);
}

TEST_F(StartupTest, StartupsAndCleanupsAreCounted) {
    catalogue_.installOurs();
    wstest::LoopbackServer echo(wstest::LoopbackServer::Kind::Echo);
    const size_t handlesBefore = winsock::openApplicationHandles();
    Started first;
    ASSERT_EQ(first.result, 0);
    Started second;
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(std::memcmp(&first.table, &second.table, sizeof first.table), 0);

    SOCKET open = first.tcp();
    ASSERT_NE(open, INVALID_SOCKET);
    ASSERT_EQ(first.connect(open, static_cast<uint16_t>(echo.port())), 0);

    EXPECT_EQ(second.cleanup(), 0); // one start-up still counts: all goes on
    SOCKET s = first.tcp();
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(first.close(s), 0);
    EXPECT_EQ(first.send(open, "x"), 1);

    EXPECT_EQ(first.cleanup(), 0); // the last one: sockets aborted, handles closed
    EXPECT_EQ(winsock::openApplicationHandles(), handlesBefore);
    EXPECT_EQ(first.send(open, "x"), -WSAENOTSOCK);
    int err = 0;
    EXPECT_EQ(first.table.lpWSPCleanup(&err), SOCKET_ERROR);
    EXPECT_EQ(err, WSANOTINITIALISED);

    // A new start-up walks the catalogue again.
    Started again;
    ASSERT_EQ(again.result, 0);
    SOCKET t = again.tcp();
    ASSERT_NE(t, INVALID_SOCKET);
    EXPECT_EQ(again.close(t), 0);
}

// Each way a next provider can fail makes the start-up fail with WSAEPROVIDERFAILEDINIT and
// leaves nothing running: no start-up counted, no handle open.
TEST_F(StartupTest, NextProvidersThatCannotServe) {
    struct Case {
        const char* what;
        std::function<std::string(StartupTest&)> library;
        const char* failEnv;
    };
    const Case cases[] = {
        {"not a library",
         [](StartupTest& t) {
             const std::string path = t.env_.root() + "/libs/libtext.so";
             std::filesystem::create_directories(t.env_.root() + "/libs");
             ::chmod((t.env_.root() + "/libs").c_str(), 0700);
             std::ofstream(path) << "not an ELF file\n";
             ::chmod(path.c_str(), 0755);
             return path;
         },
         nullptr},
        {"no WSPStartup",
         [](StartupTest& t) { return t.privateCopy(wstest::layerSetupPath(), "libnostartup.so"); },
         nullptr},
        {"incomplete procedure table",
         [](StartupTest& t) {
             return t.privateCopy(wstest::builtLibrary("libruv_bad_table_provider.so"),
                                  "libbadtable.so");
         },
         nullptr},
        {"start-up fails",
         [](StartupTest& t) {
             return t.privateCopy(wstest::builtLibrary("libruv_passthrough_provider.so"),
                                  "libfailing.so");
         },
         "startup"},
        {"writable by others",
         [](StartupTest& t) {
             const std::string path = t.privateCopy(
                 wstest::builtLibrary("libruv_passthrough_provider.so"), "libopen.so");
             ::chmod(path.c_str(), 0777);
             return path;
         },
         nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = env_.root() + "/catalog-" + std::to_string(index++);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ::setenv("RUV_CATALOG_DIR", dir.c_str(), 1);
        const std::string path = c.library(*this);
        catalogue_.install(kFakeLayer, kFakeChain, "Fake", path);
        catalogue_.installOurs();
        if (c.failEnv)
            ::setenv("RUV_TEST_PROVIDER_FAIL", c.failEnv, 1);
        const size_t handlesBefore = winsock::openApplicationHandles();
        {
            Started p;
            EXPECT_EQ(p.result, WSAEPROVIDERFAILEDINIT);
            p.cleaned = true;
            int err = 0;
            EXPECT_EQ(ruvlsp::WSPCleanup(&err), SOCKET_ERROR);
            EXPECT_EQ(err, WSANOTINITIALISED);
        }
        ::unsetenv("RUV_TEST_PROVIDER_FAIL");
        EXPECT_EQ(winsock::openApplicationHandles(), handlesBefore);
    }
}

// A chain over another layer's chain runs through that layer, which sees the connection.
// Only a connection to a mail port needs the layer: any other socket may stay the program's
// own, while nothing but the base provider lies below the layer and the layer is started.
TEST_F(StartupTest, OnlyAConnectToAMailPortNeedsTheChain) {
    catalogue_.installOurs();
    const uint16_t other = 8080;
    const uint16_t listed = 2110;
    EXPECT_EQ(adoptionWanted(other), 1) << "before the start-up";
    {
        Started p;
        ASSERT_EQ(p.result, 0);
        struct Case {
            const char* what;
            uint16_t port;
            int family;
            int length;
            int wanted;
        };
        const Case cases[] = {
            {"another port", other, AF_INET, sizeof(sockaddr_in), 0},
            {"POP3", 110, AF_INET, sizeof(sockaddr_in), 1},
            {"SMTP", 25, AF_INET, sizeof(sockaddr_in), 1},
            {"IMAP", 143, AF_INET, sizeof(sockaddr_in), 1},
            {"a port not yet listed", listed, AF_INET, sizeof(sockaddr_in), 0},
            {"IPv6", other, AF_INET6, sizeof(sockaddr_in6), 1},
            {"a cut address", other, AF_INET, sizeof(sockaddr_in) - 1, 1},
        };
        for (const Case& c : cases)
            EXPECT_EQ(adoptionWanted(c.port, c.family, c.length), c.wanted) << c.what;
        EXPECT_EQ(WSPAdoptionWanted(nullptr, 0), 1);
        // A port the user lists as a POP3 port is a mail port from the next question on.
        platform::RegKey pop;
        ASSERT_EQ(pop.create(platform::Hive::CurrentUser, ruvutils::settings::kPopPortsKey),
                  platform::kRegSuccess);
        ASSERT_EQ(pop.setDword(std::to_string(listed), 1), platform::kRegSuccess);
        EXPECT_EQ(adoptionWanted(listed), 1);
        EXPECT_EQ(adoptionWanted(other), 0);
        EXPECT_EQ(p.cleanup(), 0);
    }
    EXPECT_EQ(adoptionWanted(other), 1) << "after the last cleanup";
}

TEST_F(StartupTest, AChainOverAnotherLayerRunsThroughIt) {
    const std::string pass =
        privateCopy(wstest::builtLibrary("libruv_passthrough_provider.so"), "libpass.so");
    const std::string log = env_.root() + "/pass.log";
    ::setenv("RUV_TEST_PROVIDER_LOG", log.c_str(), 1);
    catalogue_.install(kFakeLayer, kFakeChain, "Pass-through", pass);
    catalogue_.installOurs();
    wstest::LoopbackServer echo(wstest::LoopbackServer::Kind::Echo);
    {
        Started p;
        ASSERT_EQ(p.result, 0);
        // The layer below may want any connection: this one cannot answer for it.
        EXPECT_EQ(adoptionWanted(static_cast<uint16_t>(echo.port())), 1);
        SOCKET s = p.tcp();
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_EQ(p.connect(s, static_cast<uint16_t>(echo.port())), 0);
        EXPECT_EQ(p.send(s, "through two layers"), 18);
        std::string got;
        EXPECT_EQ(p.recv(s, got), 18);
        EXPECT_EQ(p.close(s), 0);
        EXPECT_EQ(p.cleanup(), 0);
    }
    const std::string text = testsupport::slurp(log);
    EXPECT_NE(text.find("connect " + std::to_string(echo.port())), std::string::npos) << text;
    EXPECT_NE(text.find("sent=18 received=18"), std::string::npos) << text;
}

} // namespace
