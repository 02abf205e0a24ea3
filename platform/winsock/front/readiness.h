// readiness - the provider's say in select, poll and epoll for adopted sockets.
//
// A layered provider may declare a socket ready although the kernel has
// nothing for it (a proxied mail connection holding a reply of its own), so
// for adopted sockets the front asks the provider (WSPSelect with a zero
// time-out) besides the kernel, and reports the union: the kernel's events as
// the kernel gives them, plus what only the provider reports (read: POLLIN;
// write: POLLOUT; except: POLLPRI when asked for, else, for a socket asked for
// writing, POLLOUT|POLLERR, a failed connect).
//
// Waiting. When neither has anything the front waits in the kernel (ppoll) on
// the program's descriptors and on a wake-up bell of the calling thread (an
// eventfd, one per thread, made on first need, close-on-exec, marked in the
// descriptor table so that a program closing it is noticed). Every call the
// front routes through the provider rings the bells of the threads waiting at
// that moment, since a provider changes its readiness only inside such calls;
// a woken wait asks the provider again and goes on waiting for the rest of its
// time-out.
//
// epoll. epoll_ctl registrations of adopted sockets are remembered per epoll
// set (events, data, one-shot state). epoll_wait on a set holding any asks the
// provider for them; provider-only readiness is added to the kernel's events
// (into the entry with the same data, or as a new entry while there is room),
// for level- and edge-triggered registrations alike; a one-shot registration
// reported this way is disarmed until the program modifies it. The program's
// epoll set itself is never changed: waiting is a ppoll on the set's
// descriptor and the bell, then epoll_wait without waiting.
//
// Limits: registrations made before the socket was adopted (epoll_ctl before
// connect) are only picked up by a later EPOLL_CTL_MOD; an epoll set reached
// through a copy of its descriptor is not tracked.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <time.h>

#include "platform/winsock/spi.h"

namespace front {

// Rings the bells of waiting threads; called after every routed provider call.
void noteActivity() noexcept;

// poll/ppoll for a set in which some descriptor may be adopted. timeout: null
// waits without limit.
int pollDescriptors(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) noexcept;

// select/pselect likewise. remaining: when given, receives the time left (select).
int selectDescriptors(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                      const timespec* timeout, const sigset_t* mask, timespec* remaining) noexcept;

// epoll_ctl, remembering registrations of adopted sockets.
int epollControl(int epfd, int op, int fd, epoll_event* event) noexcept;
// epoll_wait/epoll_pwait/epoll_pwait2 on a set that holds adopted sockets.
int epollWait(int epfd, epoll_event* events, int maxevents, const timespec* timeout,
              const sigset_t* mask) noexcept;

// Bookkeeping, with the front's bookkeeping lock held by the caller.
void forgetEpollSetLocked(int epfd) noexcept;
void dropRegistrationsLocked(SOCKET handle) noexcept;
// True while some epoll set holds registrations of adopted sockets (read without the lock).
bool epollSetsHeld() noexcept;

// Fork: the waiters' lock around fork, and the child's fresh start.
void lockWaitersForFork() noexcept;
void unlockWaitersAfterFork() noexcept;
void resetReadinessInChild() noexcept;
// The calling thread's bell descriptor, or -1 (kept across fork in the child).
int currentBell() noexcept;

} // namespace front
