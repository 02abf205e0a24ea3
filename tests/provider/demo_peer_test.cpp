// demo_peer_test - the core of scripts/demo (tools/demo/demo.py) against this build: the
// whole cycle under fetchmail must finish, leave the mail the program received, the passcode
// picture as a PNG and nothing on the server, and the second computer must receive the first
// one's sync point; a demo that cannot do a step must fail.
#include "platform/winsock/front_support.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string sourcePath(const std::string& relative) {
    const char* root = std::getenv("RUV_SOURCE_DIR");
    if (root && *root)
        return std::string(root) + "/" + relative;
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/")) + "/" + relative;
}

// <build>, from <build>/lib/<name>.
std::string buildDir() {
    const std::string lib = wstest::builtLibrary("x");
    return lib.substr(0, lib.rfind("/lib/"));
}

wstest::Outcome runDemo(const std::string& build, const std::string& root) {
    return wstest::runProgram(
        {"/usr/bin/python3", sourcePath("tools/demo/demo.py"), "--build", build, "--root", root},
        {}, {"LD_PRELOAD"}, 120000);
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        out.push_back(e.path().string());
    return out;
}

TEST(Demo, TheWholeCycleUnderFetchmail) {
    testsupport::TempEnv env;
    const std::string root = env.root() + "/demo";
    const wstest::Outcome o = runDemo(buildDir(), root);
    ASSERT_TRUE(o.exited && o.code == 0) << o.ending() << "\n" << o.out << o.err;
    for (const char* line :
         {"held in the quarantine:\n     bob@outside.test  \"Hello from Bob\"",
          "the mail program received: from Carol <carol@friends.test>, \"Lunch on Friday?\"",
          "Subject: Mailvane Alert from Alice Example",
          "the mail program received: from Bob <bob@outside.test>, \"Hello from Bob\"",
          "nothing is held in the quarantine",
          // The second act: the desk mails a sync point, the laptop installs it.
          "    Subject: Mailvane Synchronization - (Alice.",
          "     last sync point from ALICE-DESK: Alice.", "     last installed count: 1",
          "the mail program received: from Dave <dave@friends.test>, \"Re: Dinner on Saturday?\""})
        EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;

    // Carol's mail and Bob's, each once, as fetchmail handed them on.
    const std::vector<std::string> delivered = filesIn(root + "/delivered");
    ASSERT_EQ(delivered.size(), 2u);
    std::string both;
    for (const std::string& f : delivered)
        both += testsupport::slurp(f);
    EXPECT_NE(both.find("Subject: Lunch on Friday?"), std::string::npos);
    EXPECT_NE(both.find("Subject: Hello from Bob"), std::string::npos);
    EXPECT_EQ(both.find("Mailvane Alert"), std::string::npos) << "the reply never reaches it";

    const std::string png = testsupport::slurp(root + "/passcode.png");
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// A demo that cannot do its first step says so and ends non-zero, starting nothing.
TEST(Demo, FailsLoudlyWithoutTheBuild) {
    testsupport::TempEnv env;
    const wstest::Outcome o = runDemo(env.root() + "/no-build", env.root() + "/demo");
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("demo FAILED: bin/ruv-run is not built"), std::string::npos) << o.err;
}

} // namespace
