// provider_loader_test - loading the provider a catalogue entry names, and refusing untrusted ones.
#include "platform/winsock/base_provider.h"
#include "platform/winsock/build_paths.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/provider_ids.h"
#include "platform/winsock/provider_loader.h"
#include "support/tempenv.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using winsock::ProviderLibrary;

constexpr GUID kLayer = {0x66666666, 1, 1, {1, 0, 0, 0, 0, 0, 0, 0}};
constexpr GUID kChain = {0x66666666, 1, 1, {2, 0, 0, 0, 0, 0, 0, 0}};

class ProviderLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        libs_ = env_.root() + "/libs";
        ASSERT_EQ(::mkdir(libs_.c_str(), 0700), 0);
        // A private copy, so that the test may change its mode.
        stub_ = libs_ + "/libstub.so";
        std::filesystem::copy_file(wstest::stubProviderPath(), stub_);
        ASSERT_EQ(::chmod(stub_.c_str(), 0755), 0);
        std::string catalog = env_.root() + "/catalog";
        ASSERT_EQ(::mkdir(catalog.c_str(), 0700), 0);
        ::setenv("RUV_CATALOG_DIR", catalog.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("RUV_CATALOG_DIR"); }

    // Starts the loaded provider and checks that its table is whole.
    static void expectWorkingTable(const ProviderLibrary& lib) {
        ASSERT_TRUE(lib.loaded());
        WSPDATA data{};
        WSPPROC_TABLE table{};
        WSPUPCALLTABLE upcalls{};
        ASSERT_EQ(lib.startup()(MAKEWORD(2, 2), &data, nullptr, upcalls, &table), 0);
        auto** entries = reinterpret_cast<void**>(&table);
        for (int i = 0; i < WSPPROC_TABLE_ENTRIES; ++i)
            EXPECT_NE(entries[i], nullptr) << i;
        int err = 0;
        EXPECT_EQ(table.lpWSPCleanup(&err), 0);
    }

    testsupport::TempEnv env_;
    std::string libs_, stub_;
};

TEST_F(ProviderLoaderTest, TheBasePseudoPathNeedsNoLibrary) {
    ProviderLibrary lib;
    ASSERT_EQ(lib.load("@base"), 0);
    EXPECT_TRUE(lib.isBase());
    EXPECT_EQ(lib.startup(), &winsock::baseWSPStartup);
    expectWorkingTable(lib);
}

TEST_F(ProviderLoaderTest, ATrustedLibraryLoadsAndStarts) {
    ProviderLibrary lib;
    std::string why;
    ASSERT_EQ(lib.load(stub_, &why), 0) << why;
    EXPECT_FALSE(lib.isBase());
    expectWorkingTable(lib);
    ProviderLibrary moved = std::move(lib);
    EXPECT_FALSE(lib.loaded());
    expectWorkingTable(moved);
}

TEST_F(ProviderLoaderTest, UntrustedOrBrokenLibrariesAreRefused) {
    std::string noEntry = libs_ + "/libnoentry.so";
    std::filesystem::copy_file(wstest::layerSetupPath(), noEntry);
    std::string notElf = libs_ + "/libtext.so";
    {
        std::FILE* f = std::fopen(notElf.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("text", f);
        std::fclose(f);
    }
    ASSERT_EQ(::chmod(notElf.c_str(), 0644), 0);
    struct Case {
        const char* what;
        std::string path;
        std::string mode; // "file" or "folder" to make writable by others
        const char* reason;
    };
    const Case cases[] = {
        {"relative", "libs/libstub.so", "", "not absolute"},
        {"missing", libs_ + "/libmissing.so", "", "missing"},
        {"world-writable file", stub_, "file", "writable by other users"},
        {"world-writable folder", stub_, "folder", "writable by other users"},
        {"no WSPStartup", noEntry, "", "has no WSPStartup"},
        {"not a library", notElf, "", "cannot load"},
    };
    for (const Case& c : cases) {
        if (c.mode == "file") {
            ASSERT_EQ(::chmod(stub_.c_str(), 0777), 0);
        }
        if (c.mode == "folder") {
            ASSERT_EQ(::chmod(libs_.c_str(), 0777), 0);
        }
        ProviderLibrary lib;
        std::string why;
        EXPECT_EQ(lib.load(c.path, &why), WSAEPROVIDERFAILEDINIT) << c.what;
        EXPECT_FALSE(lib.loaded()) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        ASSERT_EQ(::chmod(stub_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(libs_.c_str(), 0700), 0);
    }
}

TEST_F(ProviderLoaderTest, LoadsTheProviderTheCatalogueNames) {
    winsock::LayerSpec request;
    request.layerId = kLayer;
    request.chainId = kChain;
    request.name = "Stub";
    request.path = stub_;
    ASSERT_EQ(winsock::updateCatalog([&request](winsock::Catalog& c, std::string* why) {
                  return c.installLayer(request, why);
              }),
              winsock::CatalogStatus::Ok);
    ProviderLibrary lib;
    std::string why;
    ASSERT_EQ(lib.loadById(kLayer, &why), 0) << why;
    EXPECT_FALSE(lib.isBase());
    expectWorkingTable(lib);
    ASSERT_EQ(lib.loadById(winsock::kBaseProviderGuid), 0);
    EXPECT_TRUE(lib.isBase());
    GUID unknown = {0x77777777, 0, 0, {0}};
    EXPECT_EQ(lib.loadById(unknown), WSAEINVAL);
    EXPECT_FALSE(lib.loaded());
}

} // namespace
