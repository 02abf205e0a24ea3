// log_probe_library - a library with a copy of the platform log of its own, as every library
// loaded into mail programs has; ws_log_probe loads two of them.
#include "platform/log.h"

#include <string>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

// Registers secret with this copy's log.
PROBE_EXPORT void ruv_log_probe_add(const char* secret) {
    platform::addSecret(secret);
}

// text as this copy's log would write it, in a buffer the caller frees.
PROBE_EXPORT char* ruv_log_probe_redact(const char* text) {
    std::string line = platform::redact(text);
    char* out = new char[line.size() + 1];
    line.copy(out, line.size());
    out[line.size()] = '\0';
    return out;
}

PROBE_EXPORT void ruv_log_probe_free(char* text) {
    delete[] text;
}
