// recording_provider - what the recording next provider keeps of the calls made to it, as the
// select tests read it (recordingState, found with dlsym in the loaded library).
#pragma once

#include "platform/winsock/spi.h"

#include <cstdint>

// The most sockets the provider hands out in one process.
inline constexpr uint32_t kRecordingMaxSockets = 8192;

// The n-th socket the provider made (never a descriptor; never 0 or INVALID_SOCKET).
inline SOCKET recordingHandle(uint32_t n) {
    return SOCKET{0x7e000000u} + n;
}

// The last select the provider was given, and how it answers the next one.
struct RecordingSelect {
    // What was given.
    int calls = 0;
    bool hadTimeout = false;
    timeval timeout{};   // {-1, -1} when none was given
    bool given[3] = {};  // read, write, except
    UINT counts[3] = {}; // fd_count of each set as given
    SOCKET handles[3][WS_FD_SETSIZE] = {};
    // How it answers: every handle of a set marked here is ready (the others are taken out
    // of their sets); or, when fail is not 0, the call fails with that error.
    bool readyAll[3] = {};
    int fail = 0;
};

struct RecordingState {
    uint32_t created = 0;   // sockets made so far (the next handle's index)
    uint64_t bytesSent = 0; // by every send
    RecordingSelect select;
};

// The signatures of the library's own exports.
using RecordingStateFn = RecordingState* (*)() noexcept;
using RecordingResetFn = void (*)() noexcept;
