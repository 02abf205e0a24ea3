// The build tree as an install: the product key in the tree's machine hive
// (<build>/etc/veltrane-mailvane, where the tree's programs find it from their program folder)
// and the files of the tree's program folder, as scripts/install leaves them for an install:
// About shows the version and Help finds its book when Ruv32 starts from <build>/bin.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry.h"

namespace {

std::string binaryDir() {
    return std::getenv("RUV_BINARY_DIR");
}

std::string sourceDir() {
    return std::getenv("RUV_SOURCE_DIR");
}

bool regularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The value of the build's install.conf (NAME='text') for name ("" when missing).
std::string configured(const std::string& name) {
    FILE* f = std::fopen((binaryDir() + "/install.conf").c_str(), "r");
    std::string value;
    if (!f)
        return value;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        std::string l(line);
        if (l.rfind(name + "=", 0) != 0)
            continue;
        value = l.substr(name.size() + 1);
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
    }
    std::fclose(f);
    return value;
}

TEST(BuildTree, MachineHiveHoldsWhatTheInstallWrites) {
    // The tree's hive, as the tree's programs find it with no variable set.
    ::setenv("RUV_HKLM_DIR", (binaryDir() + "/etc/veltrane-mailvane").c_str(), 1);
    platform::RegKey key;
    ASSERT_EQ(key.open(platform::Hive::LocalMachine, "SOFTWARE\\Veltrane\\VeltraneMailvane",
                       platform::RegAccess::Read),
              platform::kRegSuccess);
    std::string version, guide, site;
    ASSERT_EQ(key.getString("CurrentVersion", version), platform::kRegSuccess);
    ASSERT_EQ(key.getString("RUV Users Guide", guide), platform::kRegSuccess);
    ASSERT_EQ(key.getString("UpdateSite", site), platform::kRegSuccess);
    EXPECT_EQ(version, configured("RUV_CURRENT_VERSION"));
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(site, configured("RUV_UPDATE_BASE"));
    const std::string program = binaryDir() + "/lib/veltrane-mailvane";
    EXPECT_EQ(guide, program + "/help/ruvhelp.hhp");
    ::unsetenv("RUV_HKLM_DIR");
}

TEST(BuildTree, ProgramFolderHoldsTheBookTheTemplatesAndTheSound) {
    const std::string program = binaryDir() + "/lib/veltrane-mailvane";
    for (const std::string name :
         {"help/ruvhelp.hhp", "help/ruvhelp.hhc", "help/Introduction.html", "MVA/Standard.mhtml",
          "QdbDisabled.htm", "QDBSound.wav"})
        EXPECT_TRUE(regularFile(program + "/" + name)) << name;
    EXPECT_TRUE(regularFile(sourceDir() + "/dialogs/help/ruvhelp.hhp"));
}

} // namespace
