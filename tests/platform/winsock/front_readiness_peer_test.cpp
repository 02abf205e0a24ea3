// front_readiness_peer_test - a socket the provider declares ready wakes the program; a broken
// catalogue leaves it working.
//
// The pass-through provider plays a proxy for one port: it holds local bytes
// for the program although the server (a silent one) never sends anything.
// Every way a POSIX program waits for a socket must then wake at once, and
// FIONREAD must count the held bytes.
#include "platform/winsock/front_support.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

using wstest::LoopbackServer;
using wstest::Outcome;

// "ms=<n>" of a probe line.
long millis(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("ms=([0-9]+)")) ? std::stol(m[1]) : -1;
}

class FrontReadinessTest : public ::testing::Test {
protected:
    void SetUp() override { catalogue_.layered(); }

    Outcome probe(const std::vector<std::string>& args, const wstest::EnvChanges& env) {
        std::vector<std::string> argv = {wstest::builtProgram("ws_front_probe")};
        argv.insert(argv.end(), args.begin(), args.end());
        return wstest::runFronted(catalogue_, argv, env, 20000);
    }

    wstest::EnvChanges proxy(int pending) const {
        wstest::EnvChanges e = {{"RUV_TEST_PROXY_PORT", std::to_string(silent_.port())}};
        if (pending > 0)
            e.emplace_back("RUV_TEST_PROXY_PENDING", std::to_string(pending));
        return e;
    }

    testsupport::TempEnv env_;
    wstest::TestCatalogue catalogue_{env_};
    LoopbackServer silent_{LoopbackServer::Kind::Silent};
};

TEST_F(FrontReadinessTest, HeldBytesWakeEveryKindOfWait) {
    const std::string port = std::to_string(silent_.port());
    for (const char* mode : {"block", "nonblock", "poll", "ppoll", "select", "pselect", "epoll-lt",
                             "epoll-et", "epoll-oneshot"}) {
        Outcome o = probe({"ready", mode, port}, proxy(12));
        ASSERT_EQ(o.ending(), "exit 0") << mode << ": " << o.err;
        std::string want = std::string("ready ") + mode + " fionread=12 got=abcdefghijkl ";
        EXPECT_NE(o.out.find(want), std::string::npos) << mode << ": " << o.out;
        EXPECT_LT(millis(o.out), 1000) << mode << ": the wait did not end at once";
    }
}

TEST_F(FrontReadinessTest, ANonBlockingReceiveTakesTheHeldBytesThenWouldBlock) {
    Outcome o = probe({"ready", "nonblock", std::to_string(silent_.port())}, proxy(12));
    EXPECT_NE(o.out.find("then: EAGAIN"), std::string::npos) << o.out;
}

TEST_F(FrontReadinessTest, AOneShotRegistrationIsDisarmedUntilModified) {
    Outcome o = probe({"ready", "epoll-oneshot", std::to_string(silent_.port())}, proxy(12));
    EXPECT_NE(o.out.find("oneshot again: 0\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("oneshot rearmed: 1\n"), std::string::npos) << o.out;
}

TEST_F(FrontReadinessTest, WithoutHeldBytesTheWaitsTimeOut) {
    // The control: neither the kernel nor the provider has anything.
    for (const char* mode : {"poll", "select", "epoll-lt", "epoll-et"}) {
        Outcome o = probe({"ready", mode, std::to_string(silent_.port()), "300"}, proxy(0));
        EXPECT_NE(o.out.find(std::string("timeout ") + mode + " fionread=0"), std::string::npos)
            << mode << ": " << o.out;
        EXPECT_GE(millis(o.out), 250) << mode;
    }
}

TEST_F(FrontReadinessTest, BytesHeldWhileAnotherThreadWaitsWakeIt) {
    // The main thread's send makes the provider hold five bytes while a second
    // thread is already blocked in its wait.
    for (const char* mode : {"poll", "select", "epoll-lt", "epoll-et"}) {
        Outcome o = probe({"wake", mode, std::to_string(silent_.port())}, proxy(0));
        ASSERT_EQ(o.ending(), "exit 0") << mode << ": " << o.err;
        EXPECT_NE(o.out.find(std::string("woke ") + mode + " fionread=5 got=abcde "),
                  std::string::npos)
            << mode << ": " << o.out;
        long ms = millis(o.out);
        EXPECT_GE(ms, 200) << mode << ": woke before anything was held";
        EXPECT_LT(ms, 2500) << mode << ": the wait was not woken";
    }
}

// --- The catalogue seen through the front ----------------------------------------------

class FrontCatalogueTest : public ::testing::Test {
protected:
    // The probe's echo case through the front: it must work and, here, reach no provider.
    void expectWorkingWithoutLayer(const wstest::EnvChanges& env, const std::string& what) {
        Outcome o = wstest::runFronted(
            catalogue_,
            {wstest::builtProgram("ws_front_probe"), "echo", std::to_string(echo_.port())}, env);
        EXPECT_EQ(o.ending(), "exit 0") << what << ": " << o.err;
        EXPECT_EQ(o.out, "echo: hello\n") << what;
        EXPECT_TRUE(catalogue_.takeLog().empty()) << what << ": the provider was used";
    }

    testsupport::TempEnv env_;
    wstest::TestCatalogue catalogue_{env_};
    LoopbackServer echo_{LoopbackServer::Kind::Echo};
};

TEST_F(FrontCatalogueTest, NoCatalogueMeansNoLayer) {
    expectWorkingWithoutLayer({}, "no catalogue file");
}

TEST_F(FrontCatalogueTest, ACatalogueOthersCouldWriteIsRefused) {
    catalogue_.layered();
    ASSERT_EQ(::chmod(catalogue_.dir().c_str(), 0777), 0);
    // Preloaded as a session-wide install does it, the front refuses the catalogue and the
    // program's sockets go on without the layer.
    const std::vector<std::string> echo = {wstest::builtProgram("ws_front_probe"), "echo",
                                           std::to_string(echo_.port())};
    Outcome plain = wstest::runProgram(
        echo, catalogue_.environment({{"LD_PRELOAD", wstest::builtLibrary("libws2front.so")}}));
    EXPECT_EQ(plain.ending(), "exit 0") << plain.err;
    EXPECT_EQ(plain.out, "echo: hello\n");
    EXPECT_TRUE(catalogue_.takeLog().empty()) << "the provider was used";
    // ruv-run, asked to run a program protected, does not start it without the layer.
    Outcome fronted = wstest::runFronted(catalogue_, echo);
    EXPECT_EQ(fronted.ending(), "exit 125");
    EXPECT_NE(fronted.err.find("folder writable by other users"), std::string::npos) << fronted.err;
    EXPECT_EQ(fronted.out, "");
    ASSERT_EQ(::chmod(catalogue_.dir().c_str(), 0700), 0);
}

TEST_F(FrontCatalogueTest, AProviderThatCannotBeLoadedIsSkipped) {
    std::string text = catalogue_.libs() + "/libnot-a-library.so";
    FILE* f = std::fopen(text.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a library", f);
    std::fclose(f);
    ASSERT_EQ(::chmod(text.c_str(), 0755), 0);
    catalogue_.layered(text, false);
    expectWorkingWithoutLayer({}, "a text file as the provider");
}

TEST_F(FrontCatalogueTest, AProviderWhoseLibraryOthersCouldWriteIsSkipped) {
    catalogue_.layered();
    std::string lib = catalogue_.libs() + "/libruv_passthrough_provider.so";
    ASSERT_EQ(::chmod(lib.c_str(), 0777), 0);
    expectWorkingWithoutLayer({}, "a world-writable provider library");
}

TEST_F(FrontCatalogueTest, AProviderThatFailsToStartIsSkipped) {
    catalogue_.layered();
    expectWorkingWithoutLayer({{"RUV_TEST_PROVIDER_FAIL", "startup"}}, "a failing WSPStartup");
}

TEST_F(FrontCatalogueTest, AnInstalledLayerIsUsed) {
    // The counterpart of the cases above: the same run does reach the provider.
    catalogue_.layered();
    Outcome o = wstest::runFronted(
        catalogue_, {wstest::builtProgram("ws_front_probe"), "echo", std::to_string(echo_.port())});
    EXPECT_EQ(o.out, "echo: hello\n");
    std::vector<std::string> log = catalogue_.takeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "connect " + std::to_string(echo_.port()));
    EXPECT_EQ(log[1], "close " + std::to_string(echo_.port()) + " sent=6 received=6");
}

} // namespace
