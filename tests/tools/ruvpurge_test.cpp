// RuvPurge: nothing without its guard text; with it, exactly the system's libraries that are
// regular files in the folder the program lies in.
#include "support/tempenv.h"
#include "tools/ruvpurge/purge_guard.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class RuvPurgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::path(env_.program());
        const char* b = std::getenv("RUV_BINARY_DIR");
        fs::copy_file(std::string(b ? b : ".") + "/lib/veltrane-mailvane/RuvPurge",
                      folder_ / "RuvPurge");
        for (const char* name :
             {"libRuvGUI.so", "libRuvRun.so", "libRuvSync.so", "libLayerSetup.so", "libws2front.so",
              "RuvProc", "libruvutils.so", "ruvgui.dll", "target.so"})
            std::ofstream(folder_ / name) << "x";
        // A link in the place of one library, and a folder in the place of another.
        fs::create_symlink(folder_ / "target.so", folder_ / "libRuvLSP.so");
        fs::create_directory(folder_ / "libRuvInit.so");
    }

    int run(std::vector<std::string> args) {
        platform::SpawnOptions o;
        o.program = (folder_ / "RuvPurge").string();
        o.args = {"RuvPurge"};
        for (auto& a : args)
            o.args.push_back(a);
        auto child = platform::spawnProcess(o);
        EXPECT_TRUE(child);
        if (!child)
            return -1;
        auto st = child->waitExit(10000);
        EXPECT_TRUE(st && st->exited);
        return st ? st->code : -1;
    }

    std::set<std::string> names() {
        std::set<std::string> n;
        for (auto& e : fs::directory_iterator(folder_))
            n.insert(e.path().filename().string());
        return n;
    }

    testsupport::TempEnv env_;
    fs::path folder_;
};

TEST_F(RuvPurgeTest, WithoutTheGuardNothingGoes) {
    const auto before = names();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"--purge"},
                                               {std::string(ruvpurge::kPurgeGuard) + "x"},
                                               {ruvpurge::kPurgeGuard, "more"}}) {
        EXPECT_EQ(run(args), 0);
        EXPECT_EQ(names(), before);
    }
}

TEST_F(RuvPurgeTest, TheGuardRemovesTheLibrariesOnly) {
    EXPECT_EQ(run({ruvpurge::kPurgeGuard}), 0);
    EXPECT_EQ(names(), (std::set<std::string>{"RuvPurge", "libLayerSetup.so", "libws2front.so",
                                              "RuvProc", "libruvutils.so", "ruvgui.dll",
                                              "target.so", "libRuvLSP.so", "libRuvInit.so"}));
    // The link stays, and so does what it points to.
    EXPECT_TRUE(fs::is_symlink(folder_ / "libRuvLSP.so"));
    EXPECT_TRUE(fs::is_regular_file(folder_ / "target.so"));
}

} // namespace
