// recording_provider - a next provider for the provider's select tests: synthetic sockets that
// connect and send at once, and a select that records what it was given (the time-out, the
// sets) and answers as the test scripts it, without any network.
#include "tests/provider/fakes/recording_provider.h"

#include "platform/winsock/base_provider.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex gLock; // guards gState
RecordingState gState;

SOCKET fakeSocket(int, int, int, LPWSAPROTOCOL_INFOW, GROUP, DWORD, int* err) noexcept {
    std::lock_guard<std::mutex> g(gLock);
    if (gState.created >= kRecordingMaxSockets) {
        if (err)
            *err = WSAEMFILE;
        return INVALID_SOCKET;
    }
    return recordingHandle(gState.created++);
}

int fakeConnect(SOCKET, const sockaddr*, int, LPWSABUF, LPWSABUF, LPQOS, LPQOS, int*) noexcept {
    return 0;
}

int fakeSend(SOCKET, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD, LPWSAOVERLAPPED,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE, LPWSATHREADID, int* err) noexcept {
    DWORD total = 0;
    for (DWORD i = 0; buffers && i < count; ++i)
        total += buffers[i].len;
    {
        std::lock_guard<std::mutex> g(gLock);
        gState.bytesSent += total;
    }
    if (sent)
        *sent = total;
    if (err)
        *err = 0;
    return 0;
}

// Nothing ever arrives from the network.
int fakeRecv(SOCKET, LPWSABUF, DWORD, DWORD*, DWORD*, LPWSAOVERLAPPED,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE, LPWSATHREADID, int* err) noexcept {
    if (err)
        *err = WSAEWOULDBLOCK;
    return SOCKET_ERROR;
}

int fakeClose(SOCKET, int* err) noexcept {
    if (err)
        *err = 0;
    return 0;
}

int fakeSelect(int, WSFDSET* readfds, WSFDSET* writefds, WSFDSET* exceptfds, const timeval* timeout,
               int* err) noexcept {
    std::lock_guard<std::mutex> g(gLock);
    RecordingSelect& rec = gState.select;
    ++rec.calls;
    rec.hadTimeout = timeout != nullptr;
    rec.timeout = timeout ? *timeout : timeval{-1, -1};
    WSFDSET* sets[3] = {readfds, writefds, exceptfds};
    int total = 0;
    for (int k = 0; k < 3; ++k) {
        rec.given[k] = sets[k] != nullptr;
        rec.counts[k] = sets[k] ? sets[k]->fd_count : 0;
        if (!sets[k])
            continue;
        // A set larger than a set can be is recorded as such and never read past its end.
        const UINT n = sets[k]->fd_count < WS_FD_SETSIZE ? sets[k]->fd_count : WS_FD_SETSIZE;
        for (UINT i = 0; i < n; ++i)
            rec.handles[k][i] = sets[k]->fd_array[i];
        if (rec.fail)
            continue;
        if (!rec.readyAll[k])
            sets[k]->fd_count = 0;
        total += static_cast<int>(sets[k]->fd_count);
    }
    if (rec.fail) {
        if (err)
            *err = rec.fail;
        return SOCKET_ERROR;
    }
    return total;
}

} // namespace

extern "C" __attribute__((visibility("default"))) RecordingState* recordingState() noexcept {
    return &gState;
}

extern "C" __attribute__((visibility("default"))) void recordingReset() noexcept {
    std::lock_guard<std::mutex> g(gLock);
    const uint32_t created = gState.created; // handles stay unique for the process
    gState = RecordingState{};
    gState.created = created;
}

extern "C" __attribute__((visibility("default"))) int WSPStartup(WORD version, LPWSPDATA data,
                                                                 LPWSAPROTOCOL_INFOW info,
                                                                 WSPUPCALLTABLE upcalls,
                                                                 LPWSPPROC_TABLE table) noexcept {
    const int r = winsock::baseWSPStartup(version, data, info, upcalls, table);
    if (r != 0)
        return r;
    table->lpWSPSocket = fakeSocket;
    table->lpWSPConnect = fakeConnect;
    table->lpWSPSend = fakeSend;
    table->lpWSPRecv = fakeRecv;
    table->lpWSPCloseSocket = fakeClose;
    table->lpWSPSelect = fakeSelect;
    return 0;
}
