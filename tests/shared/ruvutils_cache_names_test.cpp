// CacheFileNames: the per-account cache file names named once, the same as cacheFilePath.
#include <gtest/gtest.h>

#include <string>

#include "ruvutils/datapaths.h"
#include "support/tempenv.h"

using namespace ruvutils;

namespace {

TEST(CacheFileNames, SameNamesAsCacheFilePath) {
    testsupport::TempEnv env;
    for (const char* account : {"acct", "pop.example.com[al/../ice]", "../../etc", "a#b"}) {
        const CacheFileNames names(account);
        for (const std::string& uid :
             {std::string("UID1"), std::string("UID+1"), std::string("../../uid"),
              std::string("a b\tc"), std::string(511, '+'), std::string(300, 'x')}) {
            const std::string p = names.path(uid);
            EXPECT_FALSE(p.empty()) << account << " " << uid;
            EXPECT_EQ(p, cacheFilePath(account, uid)) << account << " " << uid;
        }
        EXPECT_EQ(names.path(""), "");
    }
}

TEST(CacheFileNames, NothingForAnUnnamedAccount) {
    testsupport::TempEnv env;
    const CacheFileNames names("");
    EXPECT_EQ(names.path("UID1"), "");
}

} // namespace
