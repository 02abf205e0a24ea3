// tempenv - a private set of data, hive, runtime and program folders for one test.
#include "support/tempenv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {
const char* const kVars[] = {"RUV_DATA_DIR", "RUV_HIVE_DIR", "RUV_HKLM_DIR", "RUV_RUNTIME_DIR",
                             "RUV_PROGRAM_DIR"};
}

TempEnv::TempEnv() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/ruvtest.XXXXXX";
    if (!::mkdtemp(base.data()))
        throw std::runtime_error("mkdtemp failed");
    root_ = base;
    const std::string dirs[] = {data(), hive(), hklm(), runtime(), program()};
    // 0700 whatever the umask: the system refuses folders that others may write.
    for (int i = 0; i < 5; ++i) {
        std::filesystem::create_directories(dirs[i]);
        std::filesystem::permissions(dirs[i], std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv(kVars[i], dirs[i].c_str(), 1);
    }
}

TempEnv::~TempEnv() {
    for (const char* v : kVars)
        ::unsetenv(v);
    removeTree(root_);
}

void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace testsupport
