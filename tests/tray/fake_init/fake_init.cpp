// A stand-in for the set-up wizard's library: NyrInitialize leaves a mark in the data folder
// (so a test sees that it ran) and reports a failed set-up.
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" __attribute__((visibility("default"))) int NyrInitialize() {
    const char* data = std::getenv("RUV_DATA_DIR");
    if (data)
        std::ofstream(std::string(data) + "/wizard-ran") << "1";
    return 0;
}
