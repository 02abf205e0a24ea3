// The main window's maintenance without a window: the provider listing's rules, the provider
// check, install and removal through a real libLayerSetup.so on a temporary catalogue, the
// purge of the data folder, the reminder's arithmetic and the passcode rule.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/registry.h"
#include "platform/winsock/build_paths.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/other_layer.h"
#include "platform/winsock/provider_ids.h"
#include "ruvutils/settings_catalog.h"
#include "support/tempenv.h"
#include "tray/main_config_dlg.h"
#include "tray/maintenance.h"

namespace {

using namespace tray;
namespace fs = std::filesystem;

ProviderListing listLines(const std::vector<std::string>& lines) {
    ProviderListing l;
    for (std::string line : lines)
        EXPECT_EQ(ProviderListLine(line.data(), &l), 0);
    return l;
}

TEST(ProviderListLine, Table) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        bool notOnTop, notInstalled;
        long own;
    };
    const Case cases[] = {
        {"nothing listed", {}, false, true, 0},
        {"no maker word: install",
         {"1001 - Base Provider [TCP/IPv4]", "1002 - Base Provider [UDP/IPv4]"},
         true,
         true,
         0},
        {"own lines last: on top",
         {"1006 - Veltrane Mailvane Layered Provider over Base Provider [TCP/IPv4]",
          "1001 - Base Provider [TCP/IPv4]", "1002 - Base Provider [UDP/IPv4]",
          "1005 - Veltrane Mailvane Layered Provider"},
         false,
         false,
         1005},
        {"a later layer after ours: not on top",
         {"1006 - Veltrane Mailvane Layered Provider over Base Provider [TCP/IPv4]",
          "1005 - Veltrane Mailvane Layered Provider", "1008 - Other Layer"},
         true,
         false,
         1005},
        {"lines without '-' are ignored",
         {"1005 - Veltrane Mailvane Layered Provider", "9999 Other Layer", ""},
         false,
         false,
         1005},
        {"the maker word is case-sensitive", {"1005 - veltrane layered"}, true, true, 0},
        {"a number that is not one counts 0",
         {"1005 - Veltrane Mailvane Layered Provider", "x - Other"},
         false,
         false,
         1005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProviderListing l = listLines(c.lines);
        EXPECT_EQ(l.notOnTop, c.notOnTop);
        EXPECT_EQ(l.notInstalled, c.notInstalled);
        EXPECT_EQ(l.own, c.own);
    }
    EXPECT_EQ(ProviderListLine(nullptr, nullptr), 0);
}

class ProviderCheck : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string catalog = env_.root() + "/catalog";
        ASSERT_EQ(::mkdir(catalog.c_str(), 0700), 0);
        ::setenv("RUV_CATALOG_DIR", catalog.c_str(), 1);
        ::unsetenv("RUV_LSP_LIBRARY");
        // The program folder as installed: the installer and the layer's library side by side.
        fs::copy_file(wstest::layerSetupPath(), env_.program() + "/libLayerSetup.so");
        fs::copy_file(wstest::stubProviderPath(), env_.program() + "/libRuvLSP.so");
        ASSERT_EQ(::chmod((env_.program() + "/libRuvLSP.so").c_str(), 0755), 0);
    }
    void TearDown() override { ::unsetenv("RUV_CATALOG_DIR"); }

    bool markerPresent() {
        platform::RegKey k;
        return k.open(platform::Hive::LocalMachine, ruvutils::settings::kLayerMarkerKey,
                      platform::RegAccess::Read) == platform::kRegSuccess;
    }

    testsupport::TempEnv env_;
};

TEST_F(ProviderCheck, RealInstallListAndRemove) {
    ProviderListing l;
    ASSERT_EQ(CheckLayeredProvider(env_.program(), l), 1);
    EXPECT_TRUE(l.notInstalled);
    EXPECT_FALSE(markerPresent());

    ASSERT_EQ(InstallLayeredProvider(env_.program()), 1);
    EXPECT_TRUE(markerPresent());
    l = ProviderListing();
    ASSERT_EQ(CheckLayeredProvider(env_.program(), l), 1);
    EXPECT_FALSE(l.notInstalled);
    EXPECT_FALSE(l.notOnTop);
    EXPECT_GT(l.own, 0);

    // Another layer put over ours later: seen, and remove + install puts ours back on top.
    ASSERT_EQ(wstest::installOtherLayer(), winsock::CatalogStatus::Ok);
    l = ProviderListing();
    ASSERT_EQ(CheckLayeredProvider(env_.program(), l), 1);
    EXPECT_FALSE(l.notInstalled);
    EXPECT_TRUE(l.notOnTop);
    ASSERT_EQ(RemoveLayeredProvider(env_.program()), 1);
    EXPECT_FALSE(markerPresent());
    ASSERT_EQ(InstallLayeredProvider(env_.program()), 1);
    l = ProviderListing();
    ASSERT_EQ(CheckLayeredProvider(env_.program(), l), 1);
    EXPECT_FALSE(l.notOnTop);
    winsock::Catalog cat;
    ASSERT_EQ(winsock::loadCatalog(cat), winsock::CatalogStatus::Ok);
    const winsock::CatalogEntry* top = cat.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(top->info.ProviderId == winsock::kLayerChainGuid);
    EXPECT_EQ(top->chainLength(), 3) << "ours over the other layer over the base";

    ASSERT_EQ(RemoveLayeredProvider(env_.program()), 1);
    l = ProviderListing();
    ASSERT_EQ(CheckLayeredProvider(env_.program(), l), 1);
    EXPECT_TRUE(l.notInstalled);
    EXPECT_FALSE(markerPresent());
}

TEST_F(ProviderCheck, AMissingOrRefusedLibraryDoesNothing) {
    const std::string empty = env_.root() + "/empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    ProviderListing l;
    EXPECT_EQ(CheckLayeredProvider(empty, l), 0);
    EXPECT_TRUE(l.notInstalled);
    EXPECT_EQ(InstallLayeredProvider(empty), 0);
    EXPECT_EQ(RemoveLayeredProvider(empty), 0);
    EXPECT_FALSE(markerPresent());

    // A library without the exports (any other shared library).
    fs::copy_file(wstest::stubProviderPath(), empty + "/libLayerSetup.so");
    EXPECT_EQ(CheckLayeredProvider(empty, l), 0);
    EXPECT_EQ(InstallLayeredProvider(empty), 0);
    EXPECT_EQ(RemoveLayeredProvider(empty), 0);

    // A library another user could have written is not loaded.
    ASSERT_EQ(::chmod((env_.program() + "/libLayerSetup.so").c_str(), 0666), 0);
    EXPECT_EQ(InstallLayeredProvider(env_.program()), 0);
    EXPECT_FALSE(markerPresent());
}

TEST(Purge, DeletesTheDataFilesAndKeepsTheRest) {
    testsupport::TempEnv env;
    const std::string d = env.data();
    const std::vector<std::string> gone = {
        "home.RFA",       "home.QDB",     "home@jane@pc.msgs",    "home@jane@pc.uidl",
        "home1234.mhtml", "Mailvane.log", "MailvaneActivity.log", "work.rfa",
        "work.qdb"};
    const std::vector<std::string> kept = {"home@jane@pc.del", "home.adb",     "ruv.adb",
                                           "settings.db",      "accounts.dat", "home.QDB.tmp",
                                           "notes.txt"};
    for (const auto& n : gone)
        std::ofstream(d + "/" + n) << "x";
    for (const auto& n : kept)
        std::ofstream(d + "/" + n) << "x";
    ASSERT_TRUE(fs::create_directory(d + "/AutoSync"));
    std::ofstream(d + "/AutoSync/home.QDB") << "x";
    ASSERT_TRUE(fs::create_directory(d + "/a.QDB"));
    std::ofstream(d + "/a.QDB/inside.log") << "x";
    fs::create_symlink(d + "/ruv.adb", d + "/link.QDB");

    ASSERT_EQ(PurgeDataFiles(), 1);
    for (const auto& n : gone)
        EXPECT_FALSE(fs::exists(d + "/" + n)) << n;
    for (const auto& n : kept)
        EXPECT_TRUE(fs::exists(d + "/" + n)) << n;
    EXPECT_TRUE(fs::exists(d + "/AutoSync/home.QDB"));
    EXPECT_TRUE(fs::is_directory(d + "/a.QDB"));
    EXPECT_TRUE(fs::exists(d + "/a.QDB/inside.log"));
    EXPECT_TRUE(fs::is_symlink(d + "/link.QDB"));
    EXPECT_TRUE(fs::exists(d + "/ruv.adb"));

    EXPECT_EQ(purgeFolder(env.root() + "/no-such-folder"), 0);
}

TEST(Reminder, DueAndText) {
    const time_t day = 86400;
    const time_t last = 1'700'000'000;
    struct Case {
        int days;
        time_t gap;
        bool due;
        const char* text;
    };
    const Case cases[] = {
        {1, day, false, nullptr},
        {1, day + 1, true, "It has been 1 day since you last checked the Quarantine Database.\n\n"},
        {1, 2 * day + 5, true,
         "It has been 2 days since you last checked the Quarantine Database.\n\n"},
        {3, 3 * day, false, nullptr},
        {0, 364 * day, false, nullptr},
        {0, 365 * day, false, nullptr},
        {0, 365 * day + 1, true,
         "It has been 365 days since you last checked the Quarantine Database.\n\n"},
        {2, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.days) + " days, gap " + std::to_string(c.gap));
        EXPECT_EQ(reminderDue(last + c.gap, last, c.days), c.due);
        if (c.text) {
            EXPECT_EQ(reminderText(last + c.gap, last), c.text);
        }
    }
    EXPECT_EQ(reminderText(last + 10, last),
              "It has been 0 day since you last checked the Quarantine Database.\n\n");
}

TEST(Passcode, Rule) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"ab", false},
        {"abc", true},
        {"abcdefghijkl", true},
        {"abcdefghijklm", false},
        {"ab cd", false},
        {"ab\tcd", false},
        {"ab\ncd", false},
        {"", false},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", true},
        {std::string(7, '\xc3'), true},
        {"p\x7f"
         "ss",
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsPasscodeValid(c.text), c.valid) << c.text;
}

} // namespace
