// upcalls_test - the upcall table: application handles and what providers may ask of the socket
// layer.
#include "platform/winsock/upcalls.h"

#include "platform/winsock/kernel.h"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace {

const WSPUPCALLTABLE& up() {
    return winsock::upcallTable();
}

TEST(UpcallsTest, EveryEntryIsSet) {
    const auto* entries = reinterpret_cast<void* const*>(&up());
    for (size_t i = 0; i < sizeof(WSPUPCALLTABLE) / sizeof(void*); ++i)
        EXPECT_NE(entries[i], nullptr) << i;
}

TEST(UpcallsTest, HandlesCarryTheirContextUntilClosed) {
    size_t open = winsock::openApplicationHandles();
    int err = -1;
    SOCKET a = up().lpWPUCreateSocketHandle(1006, 0xA, &err);
    ASSERT_NE(a, INVALID_SOCKET);
    EXPECT_EQ(err, 0);
    SOCKET b = up().lpWPUCreateSocketHandle(1006, 0xB, &err);
    ASSERT_NE(b, INVALID_SOCKET);
    EXPECT_NE(a, b);
    EXPECT_TRUE(winsock::isApplicationHandle(a));
    // Never a small number a program could take for a descriptor.
    EXPECT_GT(a, static_cast<SOCKET>(INT32_MAX));
    EXPECT_EQ(winsock::openApplicationHandles(), open + 2);

    DWORD_PTR context = 0;
    ASSERT_EQ(up().lpWPUQuerySocketHandleContext(a, &context, &err), 0);
    EXPECT_EQ(context, 0xAu);
    ASSERT_EQ(up().lpWPUQuerySocketHandleContext(b, &context, &err), 0);
    EXPECT_EQ(context, 0xBu);

    ASSERT_EQ(up().lpWPUCloseSocketHandle(a, &err), 0);
    EXPECT_EQ(up().lpWPUQuerySocketHandleContext(a, &context, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOTSOCK);
    EXPECT_EQ(up().lpWPUCloseSocketHandle(a, &err), SOCKET_ERROR) << "closed twice";
    EXPECT_EQ(err, WSAENOTSOCK);

    // The slot comes back with a new generation: the old handle stays dead.
    SOCKET c = up().lpWPUCreateSocketHandle(1006, 0xC, &err);
    ASSERT_NE(c, INVALID_SOCKET);
    EXPECT_NE(c, a);
    EXPECT_EQ(up().lpWPUQuerySocketHandleContext(a, &context, &err), SOCKET_ERROR);
    ASSERT_EQ(up().lpWPUQuerySocketHandleContext(c, &context, &err), 0);
    EXPECT_EQ(context, 0xCu);
    up().lpWPUCloseSocketHandle(b, &err);
    up().lpWPUCloseSocketHandle(c, &err);
    EXPECT_EQ(winsock::openApplicationHandles(), open);
}

TEST(UpcallsTest, ForeignValuesAreNotHandles) {
    int err = 0;
    DWORD_PTR context = 0;
    // Descriptors, a base provider's handle form, garbage, INVALID_SOCKET.
    for (SOCKET s :
         std::initializer_list<SOCKET>{0, 3, (SOCKET{1} << 32) | (SOCKET{1} << 2), ~SOCKET{0},
                                       ~SOCKET{1}, (SOCKET{5} << 32) | 0x3FFFFFFEu}) {
        EXPECT_EQ(up().lpWPUQuerySocketHandleContext(s, &context, &err), SOCKET_ERROR) << s;
        EXPECT_EQ(err, WSAENOTSOCK);
        EXPECT_EQ(up().lpWPUCloseSocketHandle(s, &err), SOCKET_ERROR) << s;
    }
    EXPECT_EQ(up().lpWPUQuerySocketHandleContext(3, nullptr, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);
}

TEST(UpcallsTest, ConcurrentCreateQueryClose) {
    // Lookups racing closes never see another socket's context.
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            int err = 0;
            for (int i = 0; i < 2000; ++i) {
                DWORD_PTR mine = (static_cast<DWORD_PTR>(t) << 32) | static_cast<DWORD_PTR>(i);
                SOCKET s = up().lpWPUCreateSocketHandle(1, mine, &err);
                DWORD_PTR got = 0;
                if (up().lpWPUQuerySocketHandleContext(s, &got, &err) != 0 || got != mine)
                    wrong = true;
                up().lpWPUCloseSocketHandle(s, &err);
                if (up().lpWPUQuerySocketHandleContext(s, &got, &err) == 0)
                    wrong = true;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_FALSE(wrong);
}

TEST(UpcallsTest, SelectSetsAndIfsHandles) {
    WSFDSET set{};
    wsFdSet(10, &set);
    wsFdSet(20, &set);
    EXPECT_EQ(up().lpWPUFDIsSet(20, &set), 1);
    EXPECT_EQ(up().lpWPUFDIsSet(30, &set), 0);
    int err = 0;
    EXPECT_EQ(up().lpWPUModifyIFSHandle(1001, 0x1234, &err), SOCKET{0x1234});
    EXPECT_EQ(up().lpWPUModifyIFSHandle(1001, INVALID_SOCKET, &err), INVALID_SOCKET);
    EXPECT_EQ(err, WSAEINVAL);
}

TEST(UpcallsTest, ThreadRecordsAndNoBlockingHook) {
    int err = -1;
    WSATHREADID a{}, b{};
    ASSERT_EQ(up().lpWPUOpenCurrentThread(&a, &err), 0);
    EXPECT_EQ(a.ThreadHandle, winsock::currentThreadId()->ThreadHandle);
    std::thread([&b] {
        int e = 0;
        up().lpWPUOpenCurrentThread(&b, &e);
    }).join();
    EXPECT_NE(a.ThreadHandle, b.ThreadHandle);
    EXPECT_EQ(up().lpWPUCloseThread(&a, &err), 0);

    LPBLOCKINGCALLBACK callback = reinterpret_cast<LPBLOCKINGCALLBACK>(1);
    DWORD_PTR context = 1;
    ASSERT_EQ(up().lpWPUQueryBlockingCallback(1001, &callback, &context, &err), 0);
    EXPECT_EQ(callback, nullptr);
    EXPECT_EQ(context, 0u);
}

std::vector<DWORD_PTR>* gApcs = nullptr;
void recordApc(DWORD_PTR v) {
    gApcs->push_back(v);
}

TEST(UpcallsTest, EventsApcsAndMessagesAreTheKernels) {
    const WSKERNELTABLE& k = *up().lpKernel;
    int err = -1;
    WSAEVENT e = up().lpWPUCreateEvent(&err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(k.WaitForMultipleObjectsEx(1, &e, 0, 0, 0), WAIT_TIMEOUT) << "not signalled";
    EXPECT_TRUE(up().lpWPUSetEvent(e, &err));
    EXPECT_EQ(k.WaitForMultipleObjectsEx(1, &e, 0, 0, 0), WAIT_OBJECT_0);
    EXPECT_EQ(k.WaitForMultipleObjectsEx(1, &e, 0, 0, 0), WAIT_OBJECT_0) << "manual reset";
    EXPECT_TRUE(up().lpWPUResetEvent(e, &err));
    EXPECT_EQ(k.WaitForMultipleObjectsEx(1, &e, 0, 0, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(up().lpWPUCloseEvent(e, &err));
    EXPECT_FALSE(up().lpWPUSetEvent(e, &err));
    EXPECT_EQ(err, WSA_INVALID_HANDLE);
    EXPECT_FALSE(up().lpWPUCloseEvent(e, &err));
    EXPECT_EQ(err, WSA_INVALID_HANDLE);

    std::vector<DWORD_PTR> apcs;
    gApcs = &apcs;
    WSATHREADID self{};
    ASSERT_EQ(up().lpWPUOpenCurrentThread(&self, &err), 0);
    ASSERT_EQ(up().lpWPUQueueApc(&self, recordApc, 7, &err), 0);
    EXPECT_TRUE(apcs.empty());
    EXPECT_EQ(k.SleepEx(0, 1), WAIT_IO_COMPLETION);
    EXPECT_EQ(apcs, (std::vector<DWORD_PTR>{7}));
    EXPECT_EQ(up().lpWPUQueueApc(nullptr, recordApc, 7, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);
    gApcs = nullptr;

    EXPECT_FALSE(up().lpWPUPostMessage(reinterpret_cast<HWND>(uintptr_t{0x7770}), WM_USER, 0, 0))
        << "no such window";
}

TEST(UpcallsTest, CompletingARequestGoesToThePortOrTheEvent) {
    const WSKERNELTABLE& k = *up().lpKernel;
    int err = -1;
    const SOCKET s = 0xABC0;
    WSAOVERLAPPED ov{};
    ov.Internal = WSS_OPERATION_IN_PROGRESS;
    ov.hEvent = k.CreateEvent(1, 0);
    // Not associated: the event.
    ASSERT_EQ(up().lpWPUCompleteOverlappedRequest(s, &ov, 0, 12, &err), 0);
    EXPECT_EQ(ov.Internal, 0u);
    EXPECT_EQ(ov.InternalHigh, 12u);
    EXPECT_EQ(k.WaitForMultipleObjectsEx(1, &ov.hEvent, 0, 0, 0), WAIT_OBJECT_0);
    k.ResetEvent(ov.hEvent);

    // Associated: the port, with the error in the record.
    HANDLE port = k.CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), nullptr, 33, 0);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(up().lpWPUCompleteOverlappedRequest(s, &ov, WSAECONNRESET, 0, &err), 0);
    EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(WSAECONNRESET));
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPWSAOVERLAPPED got = nullptr;
    EXPECT_FALSE(k.GetQueuedCompletionStatus(port, &bytes, &key, &got, 1000));
    EXPECT_EQ(k.GetLastError(), static_cast<DWORD>(WSAECONNRESET));
    EXPECT_EQ(got, &ov);
    EXPECT_EQ(key, 33u);
    EXPECT_EQ(k.WaitForMultipleObjectsEx(1, &ov.hEvent, 0, 0, 0), WAIT_TIMEOUT);

    // The low bit of the event keeps it off the port; the event is signalled.
    HANDLE event = ov.hEvent;
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    ASSERT_EQ(up().lpWPUCompleteOverlappedRequest(s, &ov, 0, 5, &err), 0);
    EXPECT_EQ(k.WaitForMultipleObjectsEx(1, &event, 0, 0, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(k.GetQueuedCompletionStatus(port, &bytes, &key, &got, 0));
    EXPECT_EQ(got, nullptr);

    EXPECT_EQ(up().lpWPUCompleteOverlappedRequest(s, nullptr, 0, 0, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);
    k.ForgetCompletionPort(s);
    k.CloseHandle(port);
    k.CloseHandle(event);
}

} // namespace
