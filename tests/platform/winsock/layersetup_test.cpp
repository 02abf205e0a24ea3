// layersetup_test - libLayerSetup.so driven the way the tray program drives it.
#include "platform/winsock/build_paths.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/other_layer.h"
#include "platform/winsock/provider_ids.h"
#include "support/tempenv.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using LineCallback = int (*)(char*, void*);
using PrintProcFn = int (*)(LineCallback, void*);
using PrintProvidersFn = int (*)();
using FilterFn = int (*)(int);

// What the tray program's provider check keeps (its listing callback's rules).
struct TrayCheck {
    bool notOnTop = false;
    bool notInstalled = true;
    unsigned long own = 0;
    std::vector<std::string> lines;
};

int trayListLine(char* line, void* context) {
    auto* check = static_cast<TrayCheck*>(context);
    check->lines.emplace_back(line);
    const char* dash = std::strchr(line, '-');
    if (!dash)
        return 0;
    unsigned long number =
        std::strtoul(std::string(line, static_cast<size_t>(dash - line)).c_str(), nullptr, 10);
    if (std::strstr(line, "Veltrane")) {
        check->own = number;
        check->notOnTop = false;
        check->notInstalled = false;
    } else if (number > check->own) {
        check->notOnTop = true;
    }
    return 0;
}

class LayerSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string catalog = env_.root() + "/catalog";
        ASSERT_EQ(::mkdir(catalog.c_str(), 0700), 0);
        ::setenv("RUV_CATALOG_DIR", catalog.c_str(), 1);
        libs_ = env_.root() + "/program";
        lsp_ = libs_ + "/libRuvLSP.so";
        std::filesystem::copy_file(wstest::stubProviderPath(), lsp_);
        ASSERT_EQ(::chmod(lsp_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(libs_.c_str(), 0755), 0);
        ::setenv("RUV_LSP_LIBRARY", lsp_.c_str(), 1);

        handle_ = ::dlopen(wstest::layerSetupPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
        printProc_ = reinterpret_cast<PrintProcFn>(::dlsym(handle_, "fnSentrelLSPPrintProc"));
        printProviders_ =
            reinterpret_cast<PrintProvidersFn>(::dlsym(handle_, "fnSentrelLSPPrintProviders"));
        install_ = reinterpret_cast<FilterFn>(::dlsym(handle_, "fnSentrelLSPInstallFilter"));
        remove_ = reinterpret_cast<FilterFn>(::dlsym(handle_, "fnSentrelLSPRemoveFilter"));
        ASSERT_TRUE(printProc_ && printProviders_ && install_ && remove_);
    }
    void TearDown() override {
        if (handle_)
            ::dlclose(handle_);
        ::unsetenv("RUV_CATALOG_DIR");
        ::unsetenv("RUV_LSP_LIBRARY");
    }

    // The provider check as the tray program runs it.
    TrayCheck check() {
        TrayCheck c;
        printProc_(trayListLine, &c);
        int lines = printProviders_();
        EXPECT_EQ(lines, static_cast<int>(c.lines.size()));
        printProc_(nullptr, nullptr);
        return c;
    }

    winsock::Catalog catalog() {
        winsock::Catalog c;
        EXPECT_EQ(winsock::loadCatalog(c), winsock::CatalogStatus::Ok);
        return c;
    }

    testsupport::TempEnv env_;
    std::string libs_, lsp_;
    void* handle_ = nullptr;
    PrintProcFn printProc_ = nullptr;
    PrintProvidersFn printProviders_ = nullptr;
    FilterFn install_ = nullptr;
    FilterFn remove_ = nullptr;
};

TEST_F(LayerSetupTest, InstallListRemove) {
    TrayCheck before = check();
    EXPECT_EQ(before.lines.size(), 4u);
    EXPECT_TRUE(before.notInstalled);

    ASSERT_EQ(install_(1), 1);
    TrayCheck after = check();
    EXPECT_FALSE(after.notInstalled);
    EXPECT_FALSE(after.notOnTop);
    ASSERT_EQ(after.lines.size(), 6u);
    const std::regex line("[0-9]+ - [^\r\n]+");
    for (const std::string& l : after.lines)
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(after.lines.front(),
              "1006 - Veltrane Mailvane Layered Provider over Base Provider [TCP/IPv4]");
    EXPECT_EQ(after.lines.back(), "1005 - Veltrane Mailvane Layered Provider");
    EXPECT_EQ(after.own, 1005u);

    winsock::Catalog c = catalog();
    const winsock::CatalogEntry* layer = c.findByProvider(winsock::kLayerProviderGuid);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->path, lsp_) << "the absolute path of the layer's library";
    EXPECT_TRUE(c.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP)->info.ProviderId ==
                winsock::kLayerChainGuid);

    ASSERT_EQ(remove_(1), 1);
    EXPECT_TRUE(check().notInstalled);
    EXPECT_EQ(catalog().entries().size(), 4u);
    EXPECT_EQ(remove_(1), 1) << "removing what is not there succeeds";
}

TEST_F(LayerSetupTest, AProviderInstalledLaterIsSeenAndReinstallPutsOursOnTop) {
    ASSERT_EQ(install_(1), 1);
    ASSERT_EQ(wstest::installOtherLayer(), winsock::CatalogStatus::Ok);
    TrayCheck c = check();
    EXPECT_FALSE(c.notInstalled);
    EXPECT_TRUE(c.notOnTop);

    // The tray program's answer: remove, then install.
    ASSERT_EQ(remove_(1), 1);
    ASSERT_EQ(install_(1), 1);
    c = check();
    EXPECT_FALSE(c.notInstalled);
    EXPECT_FALSE(c.notOnTop);
    winsock::Catalog cat = catalog();
    const winsock::CatalogEntry* top = cat.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_TRUE(top->info.ProviderId == winsock::kLayerChainGuid);
    EXPECT_EQ(top->chainLength(), 3) << "ours over the other layer over the base";
}

TEST_F(LayerSetupTest, InstallRefusesABadLibrary) {
    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
    };
    const Case cases[] = {
        {"relative", "program/libRuvLSP.so", 0755},
        {"missing", libs_ + "/libMissing.so", 0755},
        {"world-writable", lsp_, 0777},
        {"group-writable", lsp_, 0775},
    };
    for (const Case& k : cases) {
        ::setenv("RUV_LSP_LIBRARY", k.path.c_str(), 1);
        ASSERT_EQ(::chmod(lsp_.c_str(), k.mode), 0);
        EXPECT_EQ(install_(1), 0) << k.what;
        EXPECT_TRUE(check().notInstalled) << k.what;
        ASSERT_EQ(::chmod(lsp_.c_str(), 0755), 0);
    }
}

TEST_F(LayerSetupTest, ListingWithoutACallbackIsHarmless) {
    printProc_(nullptr, nullptr);
    EXPECT_EQ(printProviders_(), 4);
}

TEST_F(LayerSetupTest, TwoInstallsAtOnceLeaveOneWholeCopy) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        pid_t p = ::fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            int ok = 1;
            for (int round = 0; round < 10; ++round)
                ok &= install_(1);
            ::_exit(ok == 1 ? 0 : 1);
        }
        pids.push_back(p);
    }
    for (pid_t p : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(p, &status, 0), p);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    winsock::Catalog c = catalog();
    EXPECT_EQ(c.entries().size(), 6u);
    TrayCheck t = check();
    EXPECT_FALSE(t.notInstalled);
    EXPECT_FALSE(t.notOnTop);
}

} // namespace
