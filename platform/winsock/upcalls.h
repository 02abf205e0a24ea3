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
// What the table offers:
//   WPUCreateSocketHandle, WPUCloseSocketHandle, WPUQuerySocketHandleContext
//   WPUModifyIFSHandle        gives the proposed handle back (providers whose
//                             handles are their own)
//   WPUFDIsSet                membership in a WSFDSET
//   WPUGetProviderPath        the catalogue's library path (WSCGetProviderPath)
//   WPUQueryBlockingCallback  no callback (no Winsock 1 blocking hook exists)
//   WPUOpenCurrentThread, WPUCloseThread  the calling thread's record (the
//                             kernel's thread handle, kernel.h)
//   WPUCreateEvent (manual reset, not signalled), WPUCloseEvent, WPUSetEvent,
//   WPUResetEvent             kernel events; a bad handle: WSA_INVALID_HANDLE
//   WPUPostMessage            the kernel's PostMessage
//   WPUQueueApc               an APC to a thread record (kernel QueueUserAPC)
//   WPUCompleteOverlappedRequest  completeOverlapped() below
//   lpKernel                  the kernel table (kernel.h)
#pragma once

#include "platform/winsock/kernel.h"
#include "platform/winsock/spi.h"

#include <cstddef>

namespace winsock {

// The table; every entry is set.
const WSPUPCALLTABLE& upcallTable() noexcept;

// The calling thread's record, as the socket layer passes it to a provider's
// send and receive calls. Valid for the life of the thread.
LPWSATHREADID currentThreadId() noexcept;

// Completes an overlapped record: InternalHigh = bytes, then Internal = error
// (0 or the code) as storeOverlappedResult(), then either a packet {bytes, key, ov} to the
// completion port s is associated with, or, without one, ov->hEvent is signalled when set. An
// hEvent with its lowest bit set never goes to the port; the event (the bit
// cleared) is still signalled. The status is stored with release order;
// waitForOverlapped() wakes.
void completeOverlapped(SOCKET s, LPWSAOVERLAPPED ov, DWORD error, DWORD bytes) noexcept;
// The same with the kernel a provider was handed (WSPUPCALLTABLE.lpKernel):
// a provider library carries a copy of this code, and its completions must
// reach the program's ports and events, not the copy's.
void completeOverlapped(const WSKERNELTABLE& kernel, SOCKET s, LPWSAOVERLAPPED ov, DWORD error,
                        DWORD bytes) noexcept;

// Stores the result alone (InternalHigh, then Internal) and wakes
// waitForOverlapped(): for operations whose completion routine runs as an APC.
void storeOverlappedResult(LPWSAOVERLAPPED ov, DWORD error, DWORD bytes) noexcept;

// Waits until ov->Internal is no longer WSS_OPERATION_IN_PROGRESS, at most
// milliseconds (INFINITE: without limit); true when it is. Woken at once by
// completions through this copy of the socket layer; a record completed
// elsewhere is seen when the time is up.
bool waitForOverlapped(LPWSAOVERLAPPED ov, DWORD milliseconds) noexcept;

// True when s has the form of an application handle (open or not).
bool isApplicationHandle(SOCKET s) noexcept;

// Number of open application handles (tests and diagnostics).
size_t openApplicationHandles() noexcept;

} // namespace winsock
