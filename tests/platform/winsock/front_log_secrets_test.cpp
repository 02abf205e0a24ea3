// front_log_secrets_test - one list of secrets per mail program: what one of our libraries
// registers is masked in the lines of every other, through the list the socket front holds.
#include "platform/winsock/front_support.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

namespace {

class FrontLogSecretsTest : public ::testing::Test {
protected:
    // Two libraries, each with its own copy of the log; the secret is registered through
    // the first (its base64 form, V29tYmF0LTc3MQ==, is masked with it).
    static std::vector<std::string> probe() {
        return {wstest::builtProgram("ws_log_probe"), wstest::builtLibrary("libruv_log_probe_a.so"),
                wstest::builtLibrary("libruv_log_probe_b.so"), "Wombat-771",
                "login Wombat-771 V29tYmF0LTc3MQ== done"};
    }

    testsupport::TempEnv env_;
    wstest::TestCatalogue catalogue_{env_};
};

TEST_F(FrontLogSecretsTest, EveryLibraryMasksWhatAnotherRegistered) {
    wstest::Outcome o = wstest::runFronted(catalogue_, probe());
    ASSERT_EQ(o.ending(), "exit 0") << o.err;
    EXPECT_EQ(o.out, "a: login ******** ******** done\n"
                     "b: login ******** ******** done\n");
}

TEST_F(FrontLogSecretsTest, WithoutTheFrontEachLibraryKeepsItsOwnList) {
    wstest::Outcome o = wstest::runPlain(catalogue_, probe());
    ASSERT_EQ(o.ending(), "exit 0") << o.err;
    EXPECT_EQ(o.out, "a: login ******** ******** done\n"
                     "b: login Wombat-771 V29tYmF0LTc3MQ== done\n");
}

} // namespace
