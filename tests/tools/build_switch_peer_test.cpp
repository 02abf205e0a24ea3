// The build switch BUILD_TESTING: a configure of this source with it off, GoogleTest made
// unfindable, configures the product alone: the programs and libraries an install puts
// down, and no test, test support or benchmark target. (Configure only: the product build
// itself is what scripts/install makes, and its test uses this build's files.)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/tempenv.h"

namespace {

// The targets of the build in folder, from the generator's list (lines "... NAME").
std::set<std::string> targets(const std::string& folder, std::string& out) {
    const std::string line = "cmake --build '" + folder + "' --target help 2>&1";
    FILE* p = ::popen(line.c_str(), "r");
    std::set<std::string> names;
    if (!p)
        return names;
    std::array<char, 4096> buffer;
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0;)
        out.append(buffer.data(), n);
    ::pclose(p);
    for (size_t at = 0; at < out.size();) {
        const size_t end = std::min(out.find('\n', at), out.size());
        const std::string l = out.substr(at, end - at);
        if (l.rfind("... ", 0) == 0)
            names.insert(l.substr(4, l.find(' ', 4) - 4));
        at = end + 1;
    }
    return names;
}

TEST(BuildSwitch, TestsOffConfiguresTheProductAlone) {
    testsupport::TempEnv env;
    const std::string source = std::getenv("RUV_SOURCE_DIR");
    const std::string off = env.root() + "/product";
    const std::string configure = "cmake -S '" + source + "' -B '" + off +
                                  "' -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "
                                  "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >'" +
                                  env.root() + "/configure.log' 2>&1";
    ASSERT_EQ(std::system(configure.c_str()), 0)
        << testsupport::slurp(env.root() + "/configure.log");
    std::string listed;
    const std::set<std::string> product = targets(off, listed);
    for (const char* t : {"Ruv32", "ruv-run", "CleanNyr", "RuvInstall", "RuvPurge", "RuvProc",
                          "RuvLSP", "ws2front", "LayerSetup", "RuvGUI", "RuvSync", "RuvInit",
                          "RuvRun", "qdb_sound", "build_tree_as_installed", "install"})
        EXPECT_TRUE(product.count(t)) << t << "\n" << listed;
    for (const std::string& t : product) {
        EXPECT_EQ(t.find("_test"), std::string::npos) << t;
        EXPECT_EQ(t.find("_bench"), std::string::npos) << t;
        EXPECT_EQ(t.find("testsupport"), std::string::npos) << t;
        EXPECT_EQ(t.find("guitest"), std::string::npos) << t;
        EXPECT_EQ(t.find("gtest"), std::string::npos) << t;
        EXPECT_NE(t, "test") << "CTest's test target";
    }

    // The build with the tests on (this test's own) has every target of the product's, and
    // the tests and benchmarks besides.
    std::string all;
    const std::set<std::string> tested = targets(std::getenv("RUV_BINARY_DIR"), all);
    size_t onlyTested = 0;
    for (const std::string& t : product)
        EXPECT_TRUE(tested.count(t)) << t << " is only in the product's build";
    for (const std::string& t : tested)
        onlyTested += product.count(t) ? 0 : 1;
    EXPECT_GT(onlyTested, 100u);
    EXPECT_TRUE(tested.count("tools_build_switch_peer_test"));
}

} // namespace
