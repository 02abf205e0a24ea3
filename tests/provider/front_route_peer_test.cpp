// front_route_peer_test - connections the layer leaves alone (no mail port) behave under the
// socket front with libRuvLSP.so as the layer as they do without the front. With nothing but
// the base provider below the layer, their sockets stay the program's own; over another
// vendor's layer they go into the chain and their sends and receives are made straight on
// the provider below ours (the pass-through route). The front's probe cases are run both
// ways: closes from other threads, copies of descriptors, non-blocking connects, forks,
// descriptors closed behind the front's back.
#include "mail_env.h"

#include <gtest/gtest.h>

namespace {

using lsptest::MailEnv;

void expectSameTranscripts(const MailEnv& mail, const wstest::LoopbackServer& echo,
                           const wstest::EnvChanges& more) {
    const std::string probe = wstest::builtProgram("ws_front_probe");
    const std::string port = std::to_string(echo.port());
    const std::string refused = std::to_string(wstest::closedPort());
    const std::vector<std::vector<std::string>> cases = {
        {"echo", port},         {"peek", port},
        {"vectors", port},      {"nonblock", port, refused},
        {"sigpipe", port},      {"dup", port},
        {"close-thread", port}, {"close-range", port},
        {"fork-exec", port},    {"syscalls", port},
        {"mixed", port},
    };
    for (const std::vector<std::string>& c : cases) {
        SCOPED_TRACE(c[0]);
        std::vector<std::string> argv = {probe};
        argv.insert(argv.end(), c.begin(), c.end());
        const wstest::Outcome plain =
            wstest::runProgram(argv, mail.programEnv(more), {"LD_PRELOAD"});
        const wstest::Outcome fronted = mail.run(argv, more);
        EXPECT_FALSE(plain.timedOut);
        EXPECT_FALSE(fronted.timedOut);
        EXPECT_EQ(plain.ending(), fronted.ending()) << fronted.err;
        EXPECT_EQ(plain.out, fronted.out) << "errors under the front: " << fronted.err;
        EXPECT_EQ(plain.out.find("FAILED"), std::string::npos) << plain.out;
    }
}

TEST(FrontRoute, ProbeCasesGiveTheSameTranscriptUnderTheLayerAlone) {
    MailEnv mail(0, 0);
    wstest::LoopbackServer echo(wstest::LoopbackServer::Kind::Echo);
    expectSameTranscripts(mail, echo, {});
}

TEST(FrontRoute, ProbeCasesGiveTheSameTranscriptOverAnotherLayer) {
    MailEnv mail(0, 0, lsptest::lspLibraryPath(), wstest::passthroughProviderPath());
    const std::string log = mail.env().root() + "/below.log";
    wstest::LoopbackServer echo(wstest::LoopbackServer::Kind::Echo);
    expectSameTranscripts(mail, echo, {{"RUV_TEST_PROVIDER_LOG", log}});
    // The sockets went into the chain: the layer below saw their connects and their bytes.
    const std::string text = testsupport::slurp(log);
    EXPECT_NE(text.find("connect " + std::to_string(echo.port())), std::string::npos) << text;
}

} // namespace
