// build_paths - where the socket-layer tests find the libraries built beside them.
#pragma once

#include <climits>
#include <string>
#include <unistd.h>

namespace wstest {

// <build>/lib/<name>, from this test program's own <build>/bin location.
inline std::string builtLibrary(const std::string& name) {
    char self[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
    std::string bin = exe.substr(0, exe.rfind('/'));
    return bin.substr(0, bin.rfind('/')) + "/lib/" + name;
}

inline std::string stubProviderPath() {
    return builtLibrary("libruv_stub_provider.so");
}
inline std::string layerSetupPath() {
    return builtLibrary("libLayerSetup.so");
}

} // namespace wstest
