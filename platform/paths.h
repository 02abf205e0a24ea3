// paths - where the system keeps its data, program files and runtime objects.
//
// Every folder may be overridden from the environment so that tests, and one
// machine hosting two "computers", can point the system elsewhere:
//   RUV_DATA_DIR     data folder      (default $XDG_DATA_HOME/Veltrane/Veltrane Mailvane)
//   RUV_HIVE_DIR     HKCU hive folder (default $XDG_CONFIG_HOME/Veltrane)
//   RUV_HKLM_DIR     HKLM hive folder (default: the program folder's parent "etc")
//   RUV_RUNTIME_DIR  named objects    (default $XDG_RUNTIME_DIR/veltrane, else /tmp/veltrane-UID)
//   RUV_PROGRAM_DIR  program folder   (default: found from this library's own location)
//   RUV_COMPUTER_NAME                 (default: the host name)
#pragma once

#include <string>

namespace platform {

// Each returns the folder without a trailing "/", creating it (mode 0700, every
// missing level) when absent. An empty result means it could not be made.
std::string dataDir();
std::string hiveDir();
std::string hklmDir();
std::string runtimeDir();

// The program folder: RUV_PROGRAM_DIR, else "<prefix>/lib/veltrane-mailvane"
// where <prefix> is the parent of the folder holding the code of this library
// (dladdr), never the host program's path. Not created.
std::string programDir();

std::string computerName();

// mkdir -p with mode 0700 for every level created. True when the folder exists
// afterwards and is a folder.
bool makeDirs(const std::string& path);

// Joins two path pieces with exactly one "/".
std::string joinPath(const std::string& a, const std::string& b);

} // namespace platform
