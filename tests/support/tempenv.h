// tempenv - a private set of data, hive, runtime and program folders for one test.
#pragma once

#include <string>

namespace testsupport {

// Creates a fresh folder under $TMPDIR and points RUV_DATA_DIR, RUV_HIVE_DIR,
// RUV_HKLM_DIR, RUV_RUNTIME_DIR and RUV_PROGRAM_DIR into it (each made, mode
// 0700, so that it passes the folder check); removes it and
// restores the environment on destruction. Child processes started while it
// lives see the same folders.
class TempEnv {
public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::string& root() const { return root_; }
    std::string data() const { return root_ + "/data"; }
    std::string hive() const { return root_ + "/hive"; }
    std::string hklm() const { return root_ + "/hklm"; }
    std::string runtime() const { return root_ + "/run"; }
    std::string program() const { return root_ + "/program"; }

private:
    std::string root_;
};

// Recursively removes a folder (tests only).
void removeTree(const std::string& path);

// The file's text, or "" when it cannot be read.
std::string slurp(const std::string& path);

} // namespace testsupport
