// upcalls_test - the upcall table: application handles and what providers may ask of the socket
// layer.
#include "platform/winsock/upcalls.h"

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

TEST(UpcallsTest, AsynchronousUpcallsAreRefusedForNow) {
    int err = 0;
    EXPECT_EQ(up().lpWPUCreateEvent(&err), nullptr);
    EXPECT_EQ(err, WSAEOPNOTSUPP);
    EXPECT_EQ(up().lpWPUSetEvent(nullptr, &err), 0);
    EXPECT_EQ(up().lpWPUQueueApc(nullptr, nullptr, 0, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEOPNOTSUPP);
    EXPECT_EQ(up().lpWPUPostMessage(nullptr, 0, 0, 0), 0);
    WSAOVERLAPPED o{};
    EXPECT_EQ(up().lpWPUCompleteOverlappedRequest(1, &o, 0, 0, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEOPNOTSUPP);
}

} // namespace
