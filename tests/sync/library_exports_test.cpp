// libRuvSync.so exports the library's functions, CNyrSync, dwNyrSyncError and the entry of
// its door, and nothing of the static libraries it is made of.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <set>
#include <string>

#include "sync/ruvsync.h"

namespace {

std::string libraryPath() {
    const char* dir = std::getenv("RUV_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/lib/libRuvSync.so";
}

TEST(RuvSyncLibrary, ExportsOnlyItsInterface) {
    std::set<std::string> functions;
#define RUVSYNC_NAME(result, name, params, args) functions.insert(#name);
    RUVSYNC_EXPORTS(RUVSYNC_NAME)
#undef RUVSYNC_NAME

    std::string command = "nm -D --defined-only -C '" + libraryPath() + "'";
    FILE* nm = ::popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> found;
    bool error = false;
    char line[4096];
    while (std::fgets(line, sizeof line, nm)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // "<address> <type> <symbol>"
        size_t first = text.find(' ');
        size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        ASSERT_NE(second, std::string::npos) << text;
        std::string symbol = text.substr(second + 1);
        if (symbol == "dwNyrSyncError" || symbol == "RuvSyncOpenDoor" ||
            symbol.rfind("CNyrSync::", 0) == 0) {
            found.insert(symbol.substr(0, symbol.find('(')));
            continue;
        }
        std::string name = symbol.substr(0, symbol.find('('));
        if (!functions.count(name)) {
            ADD_FAILURE() << "exported: " << symbol;
            error = true;
        }
        found.insert(name);
    }
    EXPECT_EQ(::pclose(nm), 0);
    EXPECT_FALSE(error);
    for (const std::string& f : functions) {
        EXPECT_TRUE(found.count(f)) << "not exported: " << f;
        EXPECT_TRUE(found.count("CNyrSync::" + f)) << "no member: " << f;
    }
    EXPECT_TRUE(found.count("dwNyrSyncError"));
    EXPECT_TRUE(found.count("RuvSyncOpenDoor"));

    // It loads on its own: nothing is left undefined.
    void* lib = ::dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(lib, "dwNyrSyncError"), nullptr);
    EXPECT_EQ(::dlsym(lib, "logWrite"), nullptr);
    ::dlclose(lib);
}

} // namespace
