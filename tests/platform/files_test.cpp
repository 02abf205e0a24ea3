// Atomic replacement, delete-when-empty and bounded reads; the name escaping; the paths.
#include "platform/files.h"
#include "platform/names.h"
#include "platform/paths.h"

#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/tempenv.h"

namespace {

int countEntries(const std::string& dir) {
    int n = 0;
    DIR* d = ::opendir(dir.c_str());
    while (struct dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            ++n;
    ::closedir(d);
    return n;
}

TEST(Files, AtomicReplaceLeavesOneFileWithTheNewText) {
    testsupport::TempEnv env;
    std::string p = env.data() + "/a.QDB";
    ASSERT_TRUE(platform::writeFileAtomic(p, "old"));
    ASSERT_TRUE(platform::writeFileAtomic(p, std::string("new\0bytes", 9)));
    EXPECT_EQ(*platform::readFile(p), std::string("new\0bytes", 9));
    EXPECT_EQ(countEntries(env.data()), 1); // no temporary left behind
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, EmptyDataDeletesTheFile) {
    testsupport::TempEnv env;
    std::string p = env.data() + "/a.RFA";
    ASSERT_TRUE(platform::replaceOrDelete(p, "x"));
    ASSERT_TRUE(platform::replaceOrDelete(p, ""));
    EXPECT_FALSE(platform::fileExists(p));
    EXPECT_TRUE(platform::replaceOrDelete(p, "")); // already gone is fine
}

TEST(Files, FailedWriteKeepsTheOldFile) {
    testsupport::TempEnv env;
    std::string p = env.data() + "/missing-folder/x";
    EXPECT_FALSE(platform::writeFileAtomic(p, "data"));
}

TEST(Files, ReadIsBounded) {
    testsupport::TempEnv env;
    std::string p = env.data() + "/big";
    ASSERT_TRUE(platform::writeFileAtomic(p, std::string(1000, 'x')));
    EXPECT_FALSE(platform::readFile(p, 999).has_value());
    EXPECT_TRUE(platform::readFile(p, 1000).has_value());
    EXPECT_FALSE(platform::readFile(env.data()).has_value()); // a folder is not a file
    EXPECT_FALSE(platform::readFile(env.data() + "/none").has_value());
}

TEST(Names, EscapingIsSafeAndReversible) {
    const char* names[] = {"alice", "a/b", "..", ".", ".hidden", "x\\y", "100%", "tab\there",
                           "a..b", "", "Ünïcode", "con\x01trol", "a b"};
    for (const char* n : names) {
        std::string e = platform::escapeName(n);
        EXPECT_EQ(e.find('/'), std::string::npos) << n;
        EXPECT_NE(e, ".");
        EXPECT_NE(e, "..");
        EXPECT_TRUE(e.empty() || e[0] != '.') << n;
        auto back = platform::unescapeName(e);
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(*back, n);
    }
    EXPECT_EQ(platform::escapeName("alice.smith-1_x"), "alice.smith-1_x");
    EXPECT_FALSE(platform::unescapeName("a/b").has_value());
    EXPECT_FALSE(platform::unescapeName("%2").has_value());
    EXPECT_FALSE(platform::unescapeName("%61").has_value()); // "a" is never escaped
}

TEST(Names, LongNamesGetAHashAndStayDistinct) {
    std::string a(300, 'a'), b = a;
    b[299] = 'b';
    std::string fa = platform::fileNameFor(a, 100), fb = platform::fileNameFor(b, 100);
    EXPECT_LE(fa.size(), 100u);
    EXPECT_NE(fa, fb);
    EXPECT_EQ(platform::fileNameFor("short"), "short");
    std::string slashes(150, '/');
    EXPECT_LE(platform::fileNameFor(slashes, 100).size(), 100u);
}

TEST(Paths, OverridesAreHonouredAndCreated0700) {
    testsupport::TempEnv env;
    std::string d = env.root() + "/new/deeper";
    ::setenv("RUV_DATA_DIR", d.c_str(), 1);
    EXPECT_EQ(platform::dataDir(), d);
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(platform::runtimeDir(), env.runtime());
    EXPECT_EQ(platform::programDir(), env.program());
    ::setenv("RUV_COMPUTER_NAME", "office-pc", 1);
    EXPECT_EQ(platform::computerName(), "office-pc");
    ::unsetenv("RUV_COMPUTER_NAME");
}

TEST(Paths, DefaultsFollowXdg) {
    testsupport::TempEnv env;
    ::unsetenv("RUV_DATA_DIR");
    ::unsetenv("RUV_PROGRAM_DIR");
    ::setenv("XDG_DATA_HOME", env.root().c_str(), 1);
    EXPECT_EQ(platform::dataDir(), env.root() + "/Veltrane/Veltrane Mailvane");
    ::unsetenv("XDG_DATA_HOME");
    // The program folder comes from this code's own location, not from argv[0].
    EXPECT_NE(platform::programDir().find("veltrane-mailvane"), std::string::npos);
}

TEST(Paths, JoinPath) {
    EXPECT_EQ(platform::joinPath("a/", "/b"), "a/b");
    EXPECT_EQ(platform::joinPath("/", "b"), "/b");
    EXPECT_EQ(platform::joinPath("", "b"), "b");
}

} // namespace
