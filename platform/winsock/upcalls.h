// upcalls - the upcall table the socket layer hands its providers, and the application handles.
//
// A layered provider gives the program a handle of the socket layer's making
// (WPUCreateSocketHandle) and finds its own record again from that handle
// (WPUQuerySocketHandleContext). Both the socket front and the test harness
// pass this one table to every WSPStartup, so the handles a provider makes are
// the same kind on both paths.
//
// Application handles: (generation << 32) | ((slot + 1) << 2) | 2. They are
// never small numbers (never a descriptor) and never equal to a base
// provider's handle (whose two low bits are 0). A closed handle stays invalid
// even after its slot is reused. Up to 1,048,576 handles may be open at once.
//
// What the table offers now:
//   WPUCreateSocketHandle, WPUCloseSocketHandle, WPUQuerySocketHandleContext
//   WPUModifyIFSHandle        gives the proposed handle back (providers whose
//                             handles are their own)
//   WPUFDIsSet                membership in a WSFDSET
//   WPUGetProviderPath        the catalogue's library path (WSCGetProviderPath)
//   WPUQueryBlockingCallback  no callback (no Winsock 1 blocking hook exists)
//   WPUOpenCurrentThread, WPUCloseThread  the calling thread's record
// Not yet: events, window messages, APCs and the completion of overlapped
// requests fail with WSAEOPNOTSUPP (FALSE or a null event where the call
// returns one).
#pragma once

#include "platform/winsock/spi.h"

#include <cstddef>

namespace winsock {

// The table; every entry is set.
const WSPUPCALLTABLE& upcallTable() noexcept;

// The calling thread's record, as the socket layer passes it to a provider's
// send and receive calls. Valid for the life of the thread.
LPWSATHREADID currentThreadId() noexcept;

// True when s has the form of an application handle (open or not).
bool isApplicationHandle(SOCKET s) noexcept;

// Number of open application handles (tests and diagnostics).
size_t openApplicationHandles() noexcept;

} // namespace winsock
