// overlapped_support - a next provider of the test's own for the provider's overlapped,
// extension and window paths, put in place of the started provider's next provider.
//
// It keeps its sockets as plain handles, holds overlapped receives until the test delivers
// bytes (or the socket is closed: 995), completes sends at once, answers the extension
// functions with recording stand-ins and remembers where window notices are to go. Its
// completions go the way a base provider's do: through the socket layer's completion of an
// overlapped record (the port the lower socket is associated with, or the event).
#pragma once

#include "provider_support.h"

#include "platform/winsock/kernel.h"
#include "platform/winsock/upcalls.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakelower {

constexpr DWORD kAborted = 995;

struct Pending {
    SOCKET socket;
    LPWSAOVERLAPPED overlapped;
    LPWSABUF buffers;
    DWORD count;
};

struct ExtensionCall {
    std::string name;
    SOCKET socket;
    bool overlapped;
};

struct State {
    std::mutex lock;
    SOCKET nextHandle = 0x51000;
    std::vector<Pending> pending;
    std::map<SOCKET, std::string> inbound;
    std::map<SOCKET, std::string> sent;
    std::vector<SOCKET> closed;
    std::vector<ExtensionCall> extensionCalls;
    std::vector<std::pair<SOCKET, int>> connects; // socket, port (host order)
    HWND notifyWindow = nullptr;
    UINT notifyMessage = 0;
    LONG notifyEvents = 0;
    bool noDisconnectEx = false;
};

inline State& state() {
    static State s;
    return s;
}

inline void complete(SOCKET s, LPWSAOVERLAPPED ov, DWORD error, DWORD bytes) {
    winsock::completeOverlapped(s, ov, error, bytes);
}

inline DWORD fill(LPWSABUF buffers, DWORD count, std::string& data) {
    DWORD done = 0;
    for (DWORD i = 0; i < count && !data.empty(); ++i) {
        const size_t n = std::min<size_t>(buffers[i].len, data.size());
        std::memcpy(buffers[i].buf, data.data(), n);
        data.erase(0, n);
        done += static_cast<DWORD>(n);
    }
    return done;
}

inline SOCKET Socket(int, int, int, LPWSAPROTOCOL_INFOW, GROUP, DWORD, int*) noexcept {
    std::lock_guard<std::mutex> g(state().lock);
    return state().nextHandle += 4;
}

inline int Connect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF, LPWSABUF, LPQOS, LPQOS,
                   int*) noexcept {
    sockaddr_in a{};
    if (name && namelen >= static_cast<int>(sizeof a))
        std::memcpy(&a, name, sizeof a);
    std::lock_guard<std::mutex> g(state().lock);
    state().connects.emplace_back(s, ntohs(a.sin_port));
    return 0;
}

inline int Recv(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* received, DWORD*,
                LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE, LPWSATHREADID,
                int* err) noexcept {
    State& st = state();
    std::unique_lock<std::mutex> g(st.lock);
    std::string& data = st.inbound[s];
    if (!data.empty()) {
        const DWORD n = fill(buffers, count, data);
        if (received)
            *received = n;
        g.unlock();
        if (ov)
            complete(s, ov, 0, n); // a success at once still completes on the port
        return 0;
    }
    if (!ov) {
        *err = WSAEWOULDBLOCK;
        return SOCKET_ERROR;
    }
    // Marked in progress, as a base provider does with a structure it keeps.
    __atomic_store_n(&ov->Internal, WSS_OPERATION_IN_PROGRESS, __ATOMIC_RELEASE);
    st.pending.push_back({s, ov, buffers, count});
    *err = WSA_IO_PENDING;
    return SOCKET_ERROR;
}

inline int Send(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD, LPWSAOVERLAPPED ov,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE, LPWSATHREADID, int*) noexcept {
    DWORD total = 0;
    {
        std::lock_guard<std::mutex> g(state().lock);
        for (DWORD i = 0; i < count; ++i) {
            state().sent[s].append(buffers[i].buf, buffers[i].len);
            total += buffers[i].len;
        }
    }
    if (sent)
        *sent = total;
    if (ov)
        complete(s, ov, 0, total);
    return 0;
}

inline int Close(SOCKET s, int*) noexcept {
    std::vector<Pending> aborted;
    {
        std::lock_guard<std::mutex> g(state().lock);
        State& st = state();
        st.closed.push_back(s);
        for (auto it = st.pending.begin(); it != st.pending.end();) {
            if (it->socket == s) {
                aborted.push_back(*it);
                it = st.pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Pending& p : aborted)
        complete(p.socket, p.overlapped, kAborted, 0);
    return 0;
}

inline int SetSockOpt(SOCKET, int, int, const char*, int, int*) noexcept {
    return 0;
}

inline BOOL GetOverlappedResult(SOCKET, LPWSAOVERLAPPED ov, DWORD* bytes, BOOL wait, DWORD* flags,
                                int* err) noexcept {
    auto status = [ov] { return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE); };
    while (wait && status() == WSS_OPERATION_IN_PROGRESS)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (status() == WSS_OPERATION_IN_PROGRESS) {
        *err = WSA_IO_INCOMPLETE;
        return 0;
    }
    *bytes = static_cast<DWORD>(ov->InternalHigh);
    if (flags)
        *flags = 0;
    if (status() != 0) {
        *err = static_cast<int>(status());
        return 0;
    }
    return 1;
}

inline int AsyncSelect(SOCKET, HWND window, UINT message, LONG events, int*) noexcept {
    std::lock_guard<std::mutex> g(state().lock);
    state().notifyWindow = window;
    state().notifyMessage = message;
    state().notifyEvents = events;
    return 0;
}

inline void record(const char* name, SOCKET s, LPWSAOVERLAPPED ov) {
    {
        std::lock_guard<std::mutex> g(state().lock);
        state().extensionCalls.push_back({name, s, ov != nullptr});
    }
    if (ov)
        complete(s, ov, 0, 0);
}

inline BOOL TransmitFile(SOCKET s, HANDLE, DWORD, DWORD, LPWSAOVERLAPPED ov,
                         LPTRANSMIT_FILE_BUFFERS, DWORD) noexcept {
    record("TransmitFile", s, ov);
    return 1;
}
inline BOOL AcceptEx(SOCKET s, SOCKET, void*, DWORD, DWORD, DWORD, DWORD*,
                     LPWSAOVERLAPPED ov) noexcept {
    record("AcceptEx", s, ov);
    return 1;
}
inline BOOL ConnectEx(SOCKET s, const sockaddr*, int, void*, DWORD, DWORD*,
                      LPWSAOVERLAPPED ov) noexcept {
    record("ConnectEx", s, ov);
    return 1;
}
inline BOOL DisconnectEx(SOCKET s, LPWSAOVERLAPPED ov, DWORD, DWORD) noexcept {
    record("DisconnectEx", s, ov);
    return 1;
}
inline BOOL TransmitPackets(SOCKET s, LPTRANSMIT_PACKETS_ELEMENT, DWORD, DWORD, LPWSAOVERLAPPED ov,
                            DWORD) noexcept {
    record("TransmitPackets", s, ov);
    return 1;
}
inline int RecvMsg(SOCKET s, LPWSAMSG, DWORD*, LPWSAOVERLAPPED ov,
                   LPWSAOVERLAPPED_COMPLETION_ROUTINE) noexcept {
    record("WSARecvMsg", s, ov);
    return 0;
}

inline int Ioctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                 DWORD* returned, LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE,
                 LPWSATHREADID, int* err) noexcept {
    if (code == SIO_GET_EXTENSION_FUNCTION_POINTER) {
        GUID id{};
        if (!in || inLength < sizeof id || !out || outLength < sizeof(void*)) {
            *err = WSAEFAULT;
            return SOCKET_ERROR;
        }
        std::memcpy(&id, in, sizeof id);
        void* fn = nullptr;
        if (id == WSAID_TRANSMITFILE)
            fn = reinterpret_cast<void*>(&TransmitFile);
        else if (id == WSAID_ACCEPTEX)
            fn = reinterpret_cast<void*>(&AcceptEx);
        else if (id == WSAID_CONNECTEX)
            fn = reinterpret_cast<void*>(&ConnectEx);
        else if (id == WSAID_DISCONNECTEX && !state().noDisconnectEx)
            fn = reinterpret_cast<void*>(&DisconnectEx);
        else if (id == WSAID_TRANSMITPACKETS)
            fn = reinterpret_cast<void*>(&TransmitPackets);
        else if (id == WSAID_WSARECVMSG)
            fn = reinterpret_cast<void*>(&RecvMsg);
        if (!fn) {
            *err = WSAEINVAL;
            return SOCKET_ERROR;
        }
        std::memcpy(out, &fn, sizeof fn);
        if (returned)
            *returned = sizeof fn;
        return 0;
    }
    if (returned)
        *returned = 0;
    if (ov)
        complete(s, ov, 0, 0);
    return 0;
}

// Puts the stand-in in place of the started provider's next provider (the entries it has;
// the rest stay the base provider's) and forgets what an earlier test left.
inline void install() {
    {
        std::lock_guard<std::mutex> g(state().lock);
        State& st = state();
        st.pending.clear();
        st.inbound.clear();
        st.sent.clear();
        st.closed.clear();
        st.extensionCalls.clear();
        st.connects.clear();
        st.notifyWindow = nullptr;
        st.noDisconnectEx = false;
    }
    ASSERT_FALSE(ruvlsp::providers().empty());
    for (ruvlsp::PROVIDER* p : ruvlsp::providers()) {
        WSPPROC_TABLE& t = p->NextProcTable;
        t.lpWSPSocket = Socket;
        t.lpWSPConnect = Connect;
        t.lpWSPRecv = Recv;
        t.lpWSPSend = Send;
        t.lpWSPCloseSocket = Close;
        t.lpWSPSetSockOpt = SetSockOpt;
        t.lpWSPGetOverlappedResult = GetOverlappedResult;
        t.lpWSPIoctl = Ioctl;
        t.lpWSPAsyncSelect = AsyncSelect;
    }
}

// Completes the oldest pending receive of s with data (or stores it for the next receive).
inline void deliver(SOCKET s, const std::string& data) {
    State& st = state();
    std::unique_lock<std::mutex> g(st.lock);
    for (auto it = st.pending.begin(); it != st.pending.end(); ++it) {
        if (it->socket != s)
            continue;
        Pending p = *it;
        st.pending.erase(it);
        std::string rest = data;
        const DWORD n = fill(p.buffers, p.count, rest);
        st.inbound[s] += rest;
        g.unlock();
        complete(s, p.overlapped, 0, n);
        return;
    }
    st.inbound[s] += data;
}

inline size_t pendingCount() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().pending.size();
}

inline std::string sentOn(SOCKET s) {
    std::lock_guard<std::mutex> g(state().lock);
    return state().sent[s];
}

} // namespace fakelower

namespace lsptest {

inline const WSKERNELTABLE& k() {
    return winsock::kernelTable();
}

// The lower socket of a program's socket.
inline SOCKET lowerOf(SOCKET app) {
    int err = 0;
    ruvlsp::SocketRef r(app, &err);
    return r ? r->lowerSocket.load() : INVALID_SOCKET;
}

// Waits for cond for up to ms milliseconds.
template <typename Cond> bool eventually(Cond cond, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A kernel event owned by the test.
class Event {
public:
    Event() : h_(k().CreateEvent(1, 0)) {}
    ~Event() {
        if (h_)
            k().CloseHandle(h_);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return h_; }
    bool wait(DWORD ms = 5000) const {
        HANDLE h = h_;
        return k().WaitForMultipleObjectsEx(1, &h, 0, ms, 0) == WAIT_OBJECT_0;
    }

private:
    HANDLE h_;
};

} // namespace lsptest
