// library_test - libRuvLSP.so itself, loaded from the catalogue and driven through the socket
// layer's harness with its synthetic handles: a proxied POP3 connection on the local path is
// ready for select at once, and the library exports its start-up only.
#include "provider_support.h"
#include "support/script_server.h"

#include "engine/outward.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "platform/winsock/harness.h"
#include "ruvutils/ruvutils.h"
#include "ruvutils/settings_catalog.h"

#include <dlfcn.h>

#include <chrono>

using namespace ruvutils;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LibraryTest, OnlyTheStartUpIsExported) {
    void* lib = ::dlopen(lsptest::lspLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(lib, "WSPStartup"), nullptr);
    // Nothing of the socket layer or the engine inside it leaves it.
    for (const char* hidden : {"WSCEnumProtocols", "WSCGetProviderPath", "WSASetLastError",
                               "_ZN6ruvlsp10WSPConnectEmPK8sockaddriP6WSABUFS4_P3QOSS6_Pi",
                               "_ZN6engine14openConnectionERmjt"})
        EXPECT_EQ(::dlsym(lib, hidden), nullptr) << hidden;
    ::dlclose(lib);
}

TEST(LibraryTest, TheHarnessDrivesAProxiedConnection) {
    testsupport::TempEnv env;
    lsptest::Catalogue catalogue(env);
    catalogue.installOurs();
    engine::Timings t = engine::timings(); // this copy of the engine only
    t.refusedCloseDelay = 0ms;
    const engine::Timings oldTimings = engine::setTimings(t);

    EmailAccount a;
    a.accountName = toCi("Library Mail");
    a.pop3Account = toCi("alice");
    a.pop3Server = toCi("127.0.0.1");
    a.emailAddress = toCi("alice@example.test");
    a.smtpServer = toCi("127.0.0.1");
    a.application = "Other";
    a.pop3Password = "pw-Zq9!x7";
    EmailAccountSet set;
    set.add(a);
    ASSERT_EQ(saveAccountSet(set), 1);
    testsupport::ScriptServer pop("+OK ready\r\n", testsupport::pop3Answers("alice", "pw-Zq9!x7"));
    platform::RegKey k;
    ASSERT_EQ(k.create(platform::Hive::CurrentUser, ruvutils::settings::kPopPortsKey),
              platform::kRegSuccess);
    ASSERT_EQ(k.setDword(std::to_string(pop.port()), 1), platform::kRegSuccess);
    // A filtering run holds the account: the session answers the login itself.
    auto run = platform::NamedMutex::create("Library Mail.pop3.pxy");
    ASSERT_TRUE(run);
    ASSERT_EQ(run->wait(0), platform::NamedMutex::WaitResult::Acquired);

    winsock::SocketHarness h;
    ASSERT_EQ(h.startup(), 0);
    SOCKET s = h.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET) << winsock::SocketHarness::lastError();
    EXPECT_TRUE(winsock::isApplicationHandle(s));
    sockaddr_in addr = lsptest::loopback(pop.port());
    ASSERT_EQ(h.connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    char buf[256];
    int n = h.recv(s, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "+OK ready\r\n");
    EXPECT_EQ(h.send(s, "USER alice\r\n", 12, 0), 12);

    auto read = std::make_unique<WSFDSET>();
    auto except = std::make_unique<WSFDSET>();
    wsFdZero(read.get());
    wsFdZero(except.get());
    wsFdSet(s, read.get());
    wsFdSet(s, except.get());
    timeval wait{10, 0};
    const auto start = Clock::now();
    EXPECT_EQ(h.select(0, read.get(), nullptr, except.get(), &wait), 1);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(wsFdIsSet(s, read.get()));
    EXPECT_FALSE(wsFdIsSet(s, except.get()));
    n = h.recv(s, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
              "+OK Mailvane POP3 User requires password.\r\n");
    EXPECT_EQ(h.send(s, "QUIT\r\n", 6, 0), 6);
    n = h.recv(s, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
              "+OK Mailvane POP3 User logged off.\r\n");
    EXPECT_EQ(h.recv(s, buf, sizeof buf, 0), 0);
    EXPECT_TRUE(pop.lines().empty());
    EXPECT_EQ(h.closeSocket(s), 0);
    EXPECT_EQ(h.cleanup(), 0);
    engine::setTimings(oldTimings);
}

} // namespace
