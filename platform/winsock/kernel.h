// kernel - the few kernel objects a socket provider shares with the socket layer and the program.
//
// A Windows provider calls the system for events, waits, APCs, completion
// ports and hidden windows, and so does the program that loaded it; both must
// see the same objects (the program's completion port gets the provider's
// completions, the provider posts to the program's window). On this system one
// copy of these objects lives in the socket layer (the socket front, or the
// test harness's program); providers reach it through the table below, which
// travels in the upcall table (WSPUPCALLTABLE.lpKernel), never by linking a
// copy of their own.
//
// Handles are opaque pointers of the socket layer's making. A closed handle is
// refused (WSA_INVALID_HANDLE in the thread's last error) however often its
// memory is reused. Every function may be called from any thread and never
// throws.
//
// Events: manual- or auto-reset, as WSACreateEvent (manual, not signalled) and
// WPUCreateEvent make them; WSAEVENT values are these handles.
//
// Waits: WaitForMultipleObjectsEx over events, threads' ends are not waited
// for here. Results: WAIT_OBJECT_0 + i, WAIT_TIMEOUT, WAIT_IO_COMPLETION (an
// alertable wait ran one or more APCs of this thread and returns), WAIT_FAILED
// (last error set). INFINITE waits without limit.
//
// APCs: queued to a thread record (WSATHREADID from WPUOpenCurrentThread or
// OpenCurrentThread); they run only in that thread, in order, when it waits
// alertably (an alertable wait or SleepEx(..., TRUE)); a thread that ended
// drops its queue.
//
// Completion ports: CreateIoCompletionPort(INVALID_HANDLE, nullptr, 0, n)
// makes a port; CreateIoCompletionPort(socket, port, key, 0) associates a
// socket (a base provider's handle or an application handle; the value is the
// SOCKET cast to HANDLE) with a port and a key; a socket already associated
// with another port fails with ERROR_INVALID_PARAMETER. Whoever completes an
// overlapped operation on an associated socket posts
// {bytes, key, overlapped} to its port instead of signalling the event
// (FindCompletionPort tells). A port delivers in the order posted.
//
// Windows: a window belongs to the thread that creates it and holds that
// thread's message queue (a thread has one queue, shared by its windows).
// PostMessage never blocks and fails for a window that is gone. GetMessage
// waits for the calling thread's next message (0 on WM_QUIT, -1 on failure);
// DispatchMessage calls the window's procedure. DestroyWindow works only on
// the owning thread (else FALSE with ERROR_ACCESS_DENIED): another thread asks
// the owner to destroy it by posting WM_CLOSE, whose default handling destroys
// the window; WM_DESTROY is sent to the procedure while it is destroyed.
#pragma once

#include "platform/winsock/spi.h"

extern "C" {

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0));

// Window messages used by the socket layer and its providers.
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;

// The notice word of an asynchronous-select message (WSAMAKESELECTREPLY,
// WSAGETSELECTEVENT, WSAGETSELECTERROR) is spi.h's.

typedef LPARAM LRESULT;
typedef LRESULT (*WNDPROC)(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
typedef void (*PAPCFUNC)(ULONG_PTR dwParam);

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

struct WSKERNELTABLE {
    DWORD cbSize; // sizeof(WSKERNELTABLE); later additions go at the end

    // Last error of the calling thread for the calls below (Win32 numbers).
    DWORD (*GetLastError)() noexcept;

    // Events and handles.
    HANDLE (*CreateEvent)(BOOL manualReset, BOOL initialState) noexcept;
    BOOL (*SetEvent)(HANDLE event) noexcept;
    BOOL (*ResetEvent)(HANDLE event) noexcept;
    BOOL (*CloseHandle)(HANDLE handle) noexcept; // events and completion ports
    DWORD (*WaitForMultipleObjectsEx)(DWORD count, const HANDLE* handles, BOOL waitAll,
                                      DWORD milliseconds, BOOL alertable) noexcept;
    DWORD (*SleepEx)(DWORD milliseconds, BOOL alertable) noexcept;

    // Threads and APCs. OpenCurrentThread fills a record for the calling
    // thread (valid while the thread lives; CloseThread forgets it).
    BOOL (*OpenCurrentThread)(LPWSATHREADID thread) noexcept;
    BOOL (*CloseThread)(LPWSATHREADID thread) noexcept;
    BOOL (*QueueUserAPC)(PAPCFUNC function, LPWSATHREADID thread, ULONG_PTR parameter) noexcept;

    // Completion ports.
    HANDLE (*CreateIoCompletionPort)(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR key,
                                     DWORD concurrentThreads) noexcept;
    BOOL (*GetQueuedCompletionStatus)(HANDLE port, DWORD* bytes, ULONG_PTR* key,
                                      LPWSAOVERLAPPED* overlapped, DWORD milliseconds) noexcept;
    BOOL (*PostQueuedCompletionStatus)(HANDLE port, DWORD bytes, ULONG_PTR key,
                                       LPWSAOVERLAPPED overlapped) noexcept;
    // The port and key a socket is associated with; FALSE when it is not.
    BOOL (*FindCompletionPort)(SOCKET s, HANDLE* port, ULONG_PTR* key) noexcept;
    // Forgets a socket's association (its close).
    void (*ForgetCompletionPort)(SOCKET s) noexcept;

    // Hidden windows and message queues. className and title are kept for
    // diagnostics only; userData is handed back by GetWindowUserData.
    HWND (*CreateWindow)(const char* className, const char* title, WNDPROC proc,
                         void* userData) noexcept;
    BOOL (*DestroyWindow)(HWND window) noexcept;
    BOOL (*IsWindow)(HWND window) noexcept;
    void* (*GetWindowUserData)(HWND window) noexcept;
    BOOL (*PostMessage)(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) noexcept;
    void (*PostQuitMessage)(int exitCode) noexcept;
    // 1 with a message, 0 on WM_QUIT, -1 on failure. Alertable: APCs of the
    // thread run while it waits.
    int (*GetMessage)(MSG* msg) noexcept;
    LRESULT (*DispatchMessage)(const MSG* msg) noexcept;
    // What a window procedure calls for messages it does not handle: WM_CLOSE
    // destroys the window, the rest is ignored.
    LRESULT (*DefWindowProc)(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) noexcept;
};
typedef const WSKERNELTABLE* LPWSKERNELTABLE;

} // extern "C"

namespace winsock {

// The socket layer's one table (kernel.cpp).
const WSKERNELTABLE& kernelTable() noexcept;

} // namespace winsock
