// libRuvInit.so exports NyrInitialize and nothing else, and loads on its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <set>
#include <string>

namespace {

std::string libraryPath() {
    const char* dir = std::getenv("RUV_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/lib/veltrane-mailvane/libRuvInit.so";
}

TEST(RuvInitLibrary, ExportsOnlyNyrInitialize) {
    const std::string command = "nm -D --defined-only '" + libraryPath() + "'";
    FILE* nm = ::popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> found;
    char line[4096];
    while (std::fgets(line, sizeof line, nm)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // "<address> <type> <symbol>"
        const size_t second = text.find(' ', text.find(' ') + 1);
        ASSERT_NE(second, std::string::npos) << text;
        found.insert(text.substr(second + 1));
    }
    EXPECT_EQ(::pclose(nm), 0);
    EXPECT_EQ(found, std::set<std::string>{"NyrInitialize"});

    // Nothing is left undefined; the synchronisation settings come from libRuvSync.so.
    void* lib = ::dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(lib, "NyrInitialize"), nullptr);
    EXPECT_EQ(::dlsym(lib, "RunSetupWizard"), nullptr);
}

} // namespace
