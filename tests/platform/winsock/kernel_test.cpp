// kernel_test - events, waits, APCs, completion ports and hidden windows of the socket layer.
#include "platform/winsock/kernel.h"

#include "platform/winsock/socket_support.h"
#include "platform/winsock/upcalls.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using wstest::k;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(KernelTest, TheUpcallTableCarriesTheKernel) {
    EXPECT_EQ(winsock::upcallTable().lpKernel, &k());
    EXPECT_EQ(k().cbSize, sizeof(WSKERNELTABLE));
    const auto* entries = reinterpret_cast<void* const*>(&k().GetLastError);
    size_t count = (sizeof(WSKERNELTABLE) - offsetof(WSKERNELTABLE, GetLastError)) / sizeof(void*);
    for (size_t i = 0; i < count; ++i)
        EXPECT_NE(entries[i], nullptr) << i;
}

TEST(KernelTest, ManualAndAutoResetEvents) {
    HANDLE manual = k().CreateEvent(1, 0);
    HANDLE automatic = k().CreateEvent(0, 1);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    // The low bit stays free for an overlapped record's "no port" mark.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(manual) & 1, 0u);

    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &manual, 0, 0, 0), WAIT_TIMEOUT);
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &automatic, 0, 0, 0), WAIT_OBJECT_0);
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &automatic, 0, 0, 0), WAIT_TIMEOUT)
        << "an auto-reset event is taken by the wait that sees it";

    ASSERT_TRUE(k().SetEvent(manual));
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &manual, 0, 0, 0), WAIT_OBJECT_0);
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &manual, 0, 0, 0), WAIT_OBJECT_0)
        << "a manual-reset event stays signalled";
    ASSERT_TRUE(k().ResetEvent(manual));
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &manual, 0, 0, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(k().CloseHandle(manual));
    EXPECT_TRUE(k().CloseHandle(automatic));
}

TEST(KernelTest, WaitForAnyOrAllAcrossThreads) {
    HANDLE e[3] = {k().CreateEvent(1, 0), k().CreateEvent(0, 0), k().CreateEvent(1, 0)};
    // Timed from before the setter starts: it may sleep out its 30 ms before this thread runs on.
    auto start = Clock::now();
    auto setter = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(30ms);
        k().SetEvent(e[2]);
    });
    EXPECT_EQ(k().WaitForMultipleObjectsEx(3, e, 0, 5000, 0), WAIT_OBJECT_0 + 2);
    EXPECT_GE(msSince(start), 20);
    setter.get();

    // Lowest index first when several are signalled.
    k().SetEvent(e[1]);
    EXPECT_EQ(k().WaitForMultipleObjectsEx(3, e, 0, 0, 0), WAIT_OBJECT_0 + 1);

    // Wait for all: only when every one is signalled at once.
    EXPECT_EQ(k().WaitForMultipleObjectsEx(3, e, 1, 20, 0), WAIT_TIMEOUT);
    auto both = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(20ms);
        k().SetEvent(e[0]);
        std::this_thread::sleep_for(20ms);
        k().SetEvent(e[1]);
    });
    EXPECT_EQ(k().WaitForMultipleObjectsEx(3, e, 1, 5000, 0), WAIT_OBJECT_0);
    both.get();
    // The auto-reset one was consumed by the wait for all.
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &e[1], 0, 0, 0), WAIT_TIMEOUT);
    for (HANDLE h : e)
        k().CloseHandle(h);
}

TEST(KernelTest, TimeoutsAreKept) {
    HANDLE e = k().CreateEvent(1, 0);
    auto start = Clock::now();
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &e, 0, 60, 0), WAIT_TIMEOUT);
    auto took = msSince(start);
    EXPECT_GE(took, 55);
    EXPECT_LT(took, 2000);
    start = Clock::now();
    EXPECT_EQ(k().SleepEx(40, 0), 0u);
    EXPECT_GE(msSince(start), 35);
    k().CloseHandle(e);
}

TEST(KernelTest, StaleAndForeignHandlesAreRefused) {
    HANDLE e = k().CreateEvent(1, 0);
    ASSERT_TRUE(k().CloseHandle(e));
    // The slot is used again; the old handle stays dead.
    HANDLE again = k().CreateEvent(1, 0);
    EXPECT_NE(again, e);
    struct Case {
        const char* what;
        HANDLE handle;
    };
    HANDLE port = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    const Case cases[] = {
        {"closed", e},
        {"null", nullptr},
        {"garbage", reinterpret_cast<HANDLE>(uintptr_t{0x12345670})},
        {"invalid value", INVALID_HANDLE_VALUE},
        {"a port is not an event", port},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(k().SetEvent(c.handle));
        EXPECT_EQ(k().GetLastError(), static_cast<DWORD>(WSA_INVALID_HANDLE));
        EXPECT_FALSE(k().ResetEvent(c.handle));
        HANDLE h = c.handle;
        EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &h, 0, 0, 0), WAIT_FAILED);
        EXPECT_EQ(k().GetLastError(), static_cast<DWORD>(WSA_INVALID_HANDLE));
    }
    EXPECT_FALSE(k().CloseHandle(e)) << "closed twice";
    EXPECT_EQ(k().WaitForMultipleObjectsEx(0, &again, 0, 0, 0), WAIT_FAILED);
    EXPECT_EQ(k().GetLastError(), ERROR_INVALID_PARAMETER);
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, again);
    EXPECT_EQ(k().WaitForMultipleObjectsEx(static_cast<DWORD>(many.size()), many.data(), 0, 0, 0),
              WAIT_FAILED);
    k().CloseHandle(again);
    k().CloseHandle(port);
}

std::vector<ULONG_PTR>* gApcLog = nullptr;
std::atomic<std::thread::id> gApcThread;

void logApc(ULONG_PTR value) {
    gApcThread = std::this_thread::get_id();
    gApcLog->push_back(value);
}

TEST(KernelTest, ApcsRunOnlyInAlertableWaitsOfTheirThread) {
    std::vector<ULONG_PTR> log;
    gApcLog = &log;
    WSATHREADID self{};
    ASSERT_TRUE(k().OpenCurrentThread(&self));
    // Queued from another thread, in order.
    std::thread([&] {
        EXPECT_TRUE(k().QueueUserAPC(logApc, &self, 1));
        EXPECT_TRUE(k().QueueUserAPC(logApc, &self, 2));
    }).join();

    HANDLE e = k().CreateEvent(1, 0);
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &e, 0, 0, 0), WAIT_TIMEOUT)
        << "a wait that is not alertable runs nothing";
    EXPECT_EQ(k().SleepEx(0, 0), 0u);
    EXPECT_TRUE(log.empty());

    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &e, 0, 1000, 1), WAIT_IO_COMPLETION);
    EXPECT_EQ(log, (std::vector<ULONG_PTR>{1, 2}));
    EXPECT_EQ(gApcThread.load(), std::this_thread::get_id());

    // An APC arriving during an alertable sleep ends it.
    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(30ms);
        k().QueueUserAPC(logApc, &self, 3);
    });
    auto start = Clock::now();
    EXPECT_EQ(k().SleepEx(INFINITE, 1), WAIT_IO_COMPLETION);
    EXPECT_LT(msSince(start), 5000);
    later.get();
    EXPECT_EQ(log.back(), 3u);

    // Another thread's alertable wait never runs this thread's APCs.
    k().QueueUserAPC(logApc, &self, 4);
    std::thread([] { EXPECT_EQ(k().SleepEx(20, 1), 0u); }).join();
    EXPECT_EQ(log.size(), 3u);
    EXPECT_EQ(k().SleepEx(0, 1), WAIT_IO_COMPLETION);
    EXPECT_EQ(log.size(), 4u);
    k().CloseHandle(e);
    gApcLog = nullptr;
}

TEST(KernelTest, AThreadThatEndedTakesNoApc) {
    WSATHREADID gone{};
    std::thread([&] { ASSERT_TRUE(k().OpenCurrentThread(&gone)); }).join();
    EXPECT_FALSE(k().QueueUserAPC(logApc, &gone, 1));
    EXPECT_EQ(k().GetLastError(), static_cast<DWORD>(WSA_INVALID_HANDLE));
    EXPECT_FALSE(k().QueueUserAPC(logApc, nullptr, 1));
    // currentThreadId() is the kernel's record of the thread.
    WSATHREADID self{};
    ASSERT_TRUE(k().OpenCurrentThread(&self));
    EXPECT_EQ(winsock::currentThreadId()->ThreadHandle, self.ThreadHandle);
    EXPECT_TRUE(k().CloseThread(&self));
}

TEST(KernelTest, CompletionPortsDeliverInOrderWithKeys) {
    HANDLE port = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    const SOCKET a = 0x1000, b = 0x2000;
    EXPECT_EQ(k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(a), port, 11, 0), port);
    EXPECT_EQ(k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(b), port, 22, 0), port);
    HANDLE found = nullptr;
    ULONG_PTR key = 0;
    ASSERT_TRUE(k().FindCompletionPort(a, &found, &key));
    EXPECT_EQ(found, port);
    EXPECT_EQ(key, 11u);

    // A second association fails, with the same port or another.
    HANDLE other = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    EXPECT_EQ(k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(a), port, 12, 0), nullptr);
    EXPECT_EQ(k().GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(a), other, 12, 0), nullptr);
    EXPECT_EQ(k().GetLastError(), ERROR_INVALID_PARAMETER);

    WSAOVERLAPPED ov[3] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(k().PostQueuedCompletionStatus(port, 100 + i, i == 1 ? 22 : 11, &ov[i]));
    for (int i = 0; i < 3; ++i) {
        DWORD bytes = 0;
        LPWSAOVERLAPPED got = nullptr;
        ASSERT_TRUE(k().GetQueuedCompletionStatus(port, &bytes, &key, &got, 1000));
        EXPECT_EQ(bytes, 100u + i);
        EXPECT_EQ(key, i == 1 ? 22u : 11u);
        EXPECT_EQ(got, &ov[i]);
    }
    // A failed operation's packet: FALSE with its code, the packet still given.
    ov[0].Internal = WSA_OPERATION_ABORTED;
    k().PostQueuedCompletionStatus(port, 0, 11, &ov[0]);
    DWORD bytes = 1;
    LPWSAOVERLAPPED got = nullptr;
    EXPECT_FALSE(k().GetQueuedCompletionStatus(port, &bytes, &key, &got, 1000));
    EXPECT_EQ(k().GetLastError(), static_cast<DWORD>(WSA_OPERATION_ABORTED));
    EXPECT_EQ(got, &ov[0]);

    auto start = Clock::now();
    EXPECT_FALSE(k().GetQueuedCompletionStatus(port, &bytes, &key, &got, 30));
    EXPECT_EQ(k().GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(got, nullptr);
    EXPECT_GE(msSince(start), 25);

    // A waiter on another thread gets what is posted later.
    auto waiter = std::async(std::launch::async, [&] {
        DWORD n = 0;
        ULONG_PTR kk = 0;
        LPWSAOVERLAPPED o = nullptr;
        return k().GetQueuedCompletionStatus(port, &n, &kk, &o, 5000) && n == 7 && kk == 77;
    });
    std::this_thread::sleep_for(20ms);
    k().PostQueuedCompletionStatus(port, 7, 77, nullptr);
    EXPECT_TRUE(waiter.get());

    k().ForgetCompletionPort(a);
    EXPECT_FALSE(k().FindCompletionPort(a, &found, &key));
    EXPECT_EQ(k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(a), other, 5, 0), other)
        << "forgotten, it may be associated again";
    // Closing a port ends its associations.
    ASSERT_TRUE(k().CloseHandle(port));
    EXPECT_FALSE(k().FindCompletionPort(b, &found, &key));
    EXPECT_FALSE(k().PostQueuedCompletionStatus(port, 0, 0, nullptr));
    EXPECT_EQ(k().GetLastError(), static_cast<DWORD>(WSA_INVALID_HANDLE));
    k().ForgetCompletionPort(a);
    k().CloseHandle(other);
}

TEST(KernelTest, ClosingAnApplicationHandleForgetsItsPort) {
    // A layered provider's socket: the association goes with the handle, or
    // the port would keep one entry for every socket the program ever closed.
    const WSPUPCALLTABLE& up = winsock::upcallTable();
    HANDLE port = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    int err = 0;
    SOCKET s = up.lpWPUCreateSocketHandle(1006, 0x5, &err);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 9, 0), port);
    ASSERT_TRUE(k().FindCompletionPort(s, nullptr, nullptr));
    ASSERT_EQ(up.lpWPUCloseSocketHandle(s, &err), 0);
    EXPECT_FALSE(k().FindCompletionPort(s, nullptr, nullptr));
    k().CloseHandle(port);
}

TEST(KernelTest, ClosingAPortWakesItsWaiter) {
    HANDLE port = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    auto waiter = std::async(std::launch::async, [&] {
        DWORD n = 0;
        ULONG_PTR key = 0;
        LPWSAOVERLAPPED o = nullptr;
        return k().GetQueuedCompletionStatus(port, &n, &key, &o, INFINITE);
    });
    std::this_thread::sleep_for(30ms);
    k().CloseHandle(port);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
}

// --- Windows ---

struct Seen {
    std::vector<UINT> messages;
    std::vector<WPARAM> params;
    bool destroyed = false;
};

LRESULT recordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* seen = static_cast<Seen*>(k().GetWindowUserData(hwnd));
    if (msg == WM_DESTROY) {
        seen->destroyed = true;
        k().PostQuitMessage(3);
        return 0;
    }
    if (msg >= WM_USER) {
        seen->messages.push_back(msg);
        seen->params.push_back(wParam);
        return static_cast<LRESULT>(wParam) * 2;
    }
    return k().DefWindowProc(hwnd, msg, wParam, lParam);
}

TEST(KernelTest, WindowsTakeMessagesFromOtherThreads) {
    Seen seen;
    HWND w = k().CreateWindow("RuvTest", "test window", recordingProc, &seen);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(k().IsWindow(w));
    EXPECT_EQ(k().GetWindowUserData(w), &seen);

    std::thread([&] {
        for (WPARAM i = 1; i <= 3; ++i)
            EXPECT_TRUE(k().PostMessage(w, WM_USER + 1, i, 0));
        // Only the owner may destroy it.
        EXPECT_FALSE(k().DestroyWindow(w));
        EXPECT_EQ(k().GetLastError(), ERROR_ACCESS_DENIED);
        // It asks the owner instead.
        EXPECT_TRUE(k().PostMessage(w, WM_CLOSE, 0, 0));
    }).join();
    EXPECT_TRUE(k().IsWindow(w));

    MSG msg{};
    int r;
    std::vector<LRESULT> results;
    while ((r = k().GetMessage(&msg)) > 0)
        results.push_back(k().DispatchMessage(&msg));
    EXPECT_EQ(r, 0) << "WM_QUIT from the WM_DESTROY handler";
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_EQ(seen.params, (std::vector<WPARAM>{1, 2, 3}));
    EXPECT_EQ(results[0], 2);
    EXPECT_TRUE(seen.destroyed);
    EXPECT_FALSE(k().IsWindow(w));

    // A window that is gone takes nothing more.
    EXPECT_FALSE(k().PostMessage(w, WM_USER + 1, 9, 0));
    EXPECT_EQ(k().GetLastError(), static_cast<DWORD>(WSA_INVALID_HANDLE));
    EXPECT_FALSE(k().DestroyWindow(w));
    EXPECT_EQ(k().GetLastError(), static_cast<DWORD>(WSA_INVALID_HANDLE));
    EXPECT_EQ(k().GetWindowUserData(w), nullptr);
}

TEST(KernelTest, DestroyingAWindowDropsItsQueuedMessages) {
    Seen first, second;
    HWND a = k().CreateWindow("RuvTest", "a", recordingProc, &first);
    HWND b = k().CreateWindow("RuvTest", "b", recordingProc, &second);
    k().PostMessage(a, WM_USER + 5, 1, 0);
    k().PostMessage(b, WM_USER + 5, 2, 0);
    EXPECT_TRUE(k().DestroyWindow(a));
    EXPECT_TRUE(first.destroyed);
    MSG msg{};
    ASSERT_EQ(k().GetMessage(&msg), 1);
    EXPECT_EQ(msg.hwnd, b) << "the queue is the thread's, shared by its windows";
    k().DispatchMessage(&msg);
    EXPECT_EQ(second.params, (std::vector<WPARAM>{2}));
    EXPECT_TRUE(first.params.empty());
    EXPECT_TRUE(k().DestroyWindow(b));
    // Both WM_DESTROY handlers asked to quit.
    ASSERT_EQ(k().GetMessage(&msg), 0);
}

TEST(KernelTest, GetMessageRunsApcsWhileWaiting) {
    std::vector<ULONG_PTR> log;
    gApcLog = &log;
    std::promise<WSATHREADID> id;
    std::promise<HWND> made;
    std::atomic<int> got{-2};
    std::thread loop([&] {
        Seen seen;
        HWND w = k().CreateWindow("RuvTest", "loop", recordingProc, &seen);
        WSATHREADID self{};
        k().OpenCurrentThread(&self);
        id.set_value(self);
        made.set_value(w);
        MSG msg{};
        while (k().GetMessage(&msg) > 0)
            k().DispatchMessage(&msg);
        got = static_cast<int>(log.size());
    });
    WSATHREADID t = id.get_future().get();
    HWND w = made.get_future().get();
    EXPECT_TRUE(k().QueueUserAPC(logApc, &t, 42));
    // The APC ran inside the loop's GetMessage; now end it.
    for (int i = 0; i < 200 && gApcThread != loop.get_id(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(gApcThread.load(), loop.get_id());
    EXPECT_TRUE(k().PostMessage(w, WM_CLOSE, 0, 0));
    loop.join();
    EXPECT_EQ(got.load(), 1);
    // The thread is gone, and its window with it.
    EXPECT_FALSE(k().IsWindow(w));
    gApcLog = nullptr;
}

TEST(KernelTest, WindowsOfAThreadThatEndedAreGone) {
    HWND w = nullptr;
    Seen seen;
    std::thread([&] { w = k().CreateWindow("RuvTest", "short", recordingProc, &seen); }).join();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(k().IsWindow(w));
    EXPECT_FALSE(k().PostMessage(w, WM_USER, 0, 0));
    EXPECT_FALSE(seen.destroyed) << "no procedure runs at a thread's end";
    EXPECT_EQ(k().CreateWindow("RuvTest", "no procedure", nullptr, nullptr), nullptr);
    EXPECT_EQ(k().GetMessage(nullptr), -1);
}

} // namespace
