// front_route_peer_test - connections the layer leaves alone (no mail port) behave under the
// socket front with libRuvLSP.so as the layer as they do without the front. Their sends and
// receives are made straight on the provider below the layer (the pass-through route), so the
// front's probe cases are run here under the real layer: closes from other threads, copies of
// descriptors, non-blocking connects, forks, descriptors closed behind the front's back.
#include "mail_env.h"

#include <gtest/gtest.h>

namespace {

using lsptest::MailEnv;

TEST(FrontRoute, ProbeCasesGiveTheSameTranscriptUnderTheLayer) {
    MailEnv mail(0, 0);
    wstest::LoopbackServer echo(wstest::LoopbackServer::Kind::Echo);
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
        const wstest::Outcome plain = wstest::runProgram(argv, mail.programEnv(), {"LD_PRELOAD"});
        const wstest::Outcome fronted = mail.run(argv);
        EXPECT_FALSE(plain.timedOut);
        EXPECT_FALSE(fronted.timedOut);
        EXPECT_EQ(plain.ending(), fronted.ending()) << fronted.err;
        EXPECT_EQ(plain.out, fronted.out) << "errors under the front: " << fronted.err;
        EXPECT_EQ(plain.out.find("FAILED"), std::string::npos) << plain.out;
    }
}

} // namespace
