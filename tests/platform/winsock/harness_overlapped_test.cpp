// harness_overlapped_test - a Windows-style client's asynchronous calls through the harness:
// overlapped I/O, completion ports, APCs, notices and extension functions.
#include "platform/winsock/harness.h"

#include "platform/winsock/front_support.h"
#include "platform/winsock/socket_support.h"
#include "platform/winsock/upcalls.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using wstest::sa;

using namespace std::chrono_literals;
using winsock::SocketHarness;
using wstest::LoopbackServer;

class HarnessOverlappedTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("RUV_CATALOG_DIR", catalogue_.dir().c_str(), 1); }
    void TearDown() override { ::unsetenv("RUV_CATALOG_DIR"); }

    SOCKET connected(SocketHarness& h, int port) {
        SOCKET s = h.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, WSA_FLAG_OVERLAPPED);
        EXPECT_NE(s, INVALID_SOCKET) << SocketHarness::lastError();
        sockaddr_in a = wstest::loopbackAddress(port);
        EXPECT_EQ(h.connect(s, sa(a), sizeof a), 0) << SocketHarness::lastError();
        return s;
    }

    // Sends and receives one message overlapped, completed through the event.
    void echoWithEvent(SocketHarness& h, SOCKET s) {
        WSAEVENT e = SocketHarness::createEvent();
        ASSERT_NE(e, nullptr);
        WSAOVERLAPPED rov{};
        rov.hEvent = e;
        char buf[32] = {};
        WSABUF rb{sizeof buf, buf};
        DWORD got = 0, flags = 0;
        ASSERT_EQ(h.wsaRecv(s, &rb, 1, &got, &flags, &rov, nullptr), SOCKET_ERROR);
        ASSERT_EQ(SocketHarness::lastError(), WSA_IO_PENDING);

        std::string text = "overlapped hello";
        WSABUF sb{static_cast<ULONG>(text.size()), text.data()};
        WSAOVERLAPPED sov{};
        DWORD sent = 0;
        int r = h.wsaSend(s, &sb, 1, &sent, 0, &sov, nullptr);
        ASSERT_TRUE(r == 0 || SocketHarness::lastError() == WSA_IO_PENDING);
        DWORD bytes = 0;
        ASSERT_TRUE(h.getOverlappedResult(s, &sov, &bytes, 1, &flags));
        EXPECT_EQ(bytes, text.size());

        ASSERT_EQ(SocketHarness::waitForMultipleEvents(1, &e, 0, 5000, 0), WAIT_OBJECT_0);
        ASSERT_TRUE(h.getOverlappedResult(s, &rov, &bytes, 0, &flags));
        EXPECT_GT(bytes, 0u);
        EXPECT_EQ(std::string(buf, bytes), text.substr(0, bytes));
        EXPECT_TRUE(SocketHarness::closeEvent(e));
        EXPECT_FALSE(SocketHarness::closeEvent(e));
        EXPECT_EQ(SocketHarness::lastError(), WSA_INVALID_HANDLE);
    }

    testsupport::TempEnv env_;
    wstest::TestCatalogue catalogue_{env_};
    LoopbackServer echo_{LoopbackServer::Kind::Echo};
};

TEST_F(HarnessOverlappedTest, OverlappedEchoOnTheBaseProvider) {
    SocketHarness h;
    ASSERT_EQ(h.startup(), 0);
    SOCKET s = connected(h, echo_.port());
    echoWithEvent(h, s);
    EXPECT_EQ(h.closeSocket(s), 0);
    EXPECT_EQ(h.cleanup(), 0);
}

TEST_F(HarnessOverlappedTest, OverlappedEchoThroughALayer) {
    catalogue_.layered();
    SocketHarness h;
    ASSERT_EQ(h.startup(), 0);
    SOCKET s = connected(h, echo_.port());
    EXPECT_TRUE(winsock::isApplicationHandle(s));
    echoWithEvent(h, s);
    EXPECT_EQ(h.closeSocket(s), 0);
    EXPECT_EQ(h.cleanup(), 0);
}

DWORD gRoutineBytes = 0;
int gRoutineCalls = 0;
void onReceived(DWORD error, DWORD bytes, LPWSAOVERLAPPED, DWORD) {
    if (error == 0)
        gRoutineBytes += bytes;
    ++gRoutineCalls;
}

TEST_F(HarnessOverlappedTest, CompletionRoutinesAndPorts) {
    SocketHarness h;
    ASSERT_EQ(h.startup(), 0);
    SOCKET s = connected(h, echo_.port());

    // A completion routine runs in this thread's alertable sleep.
    gRoutineBytes = 0;
    gRoutineCalls = 0;
    char buf[8];
    WSABUF rb{sizeof buf, buf};
    WSAOVERLAPPED ov{};
    DWORD got = 0, flags = 0;
    ASSERT_EQ(h.wsaRecv(s, &rb, 1, &got, &flags, &ov, onReceived), SOCKET_ERROR);
    ASSERT_EQ(SocketHarness::lastError(), WSA_IO_PENDING);
    ASSERT_EQ(h.send(s, "ping", 4, 0), 4);
    DWORD r = 0;
    for (int i = 0; i < 100 && gRoutineCalls == 0; ++i)
        r = SocketHarness::sleepEx(100, 1);
    EXPECT_EQ(r, WAIT_IO_COMPLETION);
    EXPECT_EQ(gRoutineCalls, 1);
    EXPECT_GT(gRoutineBytes, 0u);
    // Whatever the first receive left is read now.
    std::string rest(4 - gRoutineBytes, '\0');
    if (!rest.empty()) {
        EXPECT_EQ(h.recv(s, rest.data(), static_cast<int>(rest.size()), MSG_WAITALL),
                  static_cast<int>(rest.size()));
    }

    // A completion port with the socket's key.
    HANDLE port = SocketHarness::createIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0);
    ASSERT_EQ(SocketHarness::createIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 42), port);
    EXPECT_EQ(SocketHarness::createIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 43),
              nullptr);
    EXPECT_EQ(SocketHarness::lastError(), static_cast<int>(ERROR_INVALID_PARAMETER));
    WSAOVERLAPPED pov{};
    ASSERT_EQ(h.wsaRecv(s, &rb, 1, &got, &flags, &pov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(h.send(s, "pong", 4, 0), 4);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPWSAOVERLAPPED done = nullptr;
    ASSERT_TRUE(SocketHarness::getQueuedCompletionStatus(port, &bytes, &key, &done, 5000));
    EXPECT_EQ(key, 42u);
    EXPECT_EQ(done, &pov);
    EXPECT_TRUE(SocketHarness::postQueuedCompletionStatus(port, 1, 2, nullptr));
    ASSERT_TRUE(SocketHarness::getQueuedCompletionStatus(port, &bytes, &key, &done, 5000));
    EXPECT_EQ(key, 2u);
    EXPECT_EQ(h.closeSocket(s), 0);
    EXPECT_TRUE(SocketHarness::closeHandle(port));
    EXPECT_EQ(h.cleanup(), 0);
}

LRESULT noticeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_USER + 1) {
        auto* seen =
            static_cast<std::vector<LPARAM>*>(winsock::kernelTable().GetWindowUserData(hwnd));
        seen->push_back(lParam);
        winsock::kernelTable().PostQuitMessage(0);
        return 0;
    }
    return winsock::kernelTable().DefWindowProc(hwnd, msg, wParam, lParam);
}

TEST_F(HarnessOverlappedTest, NoticesAndExtensionFunctions) {
    SocketHarness h;
    ASSERT_EQ(h.startup(), 0);
    SOCKET s = connected(h, echo_.port());
    const WSKERNELTABLE& k = winsock::kernelTable();
    std::vector<LPARAM> seen;
    HWND w = k.CreateWindow("RuvHarness", "notices", noticeProc, &seen);
    ASSERT_EQ(h.asyncSelect(s, w, WM_USER + 1, FD_READ), 0) << SocketHarness::lastError();
    ASSERT_EQ(h.send(s, "n", 1, 0), 1);
    MSG msg{};
    while (k.GetMessage(&msg) > 0)
        k.DispatchMessage(&msg);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(WSAGETSELECTEVENT(seen[0]), FD_READ);
    ASSERT_EQ(h.asyncSelect(s, w, 0, 0), 0);
    k.DestroyWindow(w);

    WSAEVENT e = SocketHarness::createEvent();
    ASSERT_EQ(h.eventSelect(s, e, FD_READ), 0);
    char c;
    h.recv(s, &c, 1, 0);
    ASSERT_EQ(h.send(s, "m", 1, 0), 1);
    EXPECT_EQ(SocketHarness::waitForMultipleEvents(1, &e, 0, 5000, 0), WAIT_OBJECT_0);
    WSANETWORKEVENTS ev{};
    ASSERT_EQ(h.enumNetworkEvents(s, e, &ev), 0);
    EXPECT_EQ(ev.lNetworkEvents, FD_READ);
    EXPECT_EQ(SocketHarness::waitForMultipleEvents(1, &e, 0, 0, 0), WAIT_TIMEOUT)
        << "enumerating resets the event";
    SocketHarness::closeEvent(e);
    EXPECT_EQ(h.closeSocket(s), 0);

    // ConnectEx fetched from the top provider.
    SOCKET d = h.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, WSA_FLAG_OVERLAPPED);
    auto connectEx = reinterpret_cast<LPFN_CONNECTEX>(h.extensionFunction(d, WSAID_CONNECTEX));
    ASSERT_NE(connectEx, nullptr) << SocketHarness::lastError();
    sockaddr_in any = wstest::loopbackAddress(0);
    ASSERT_EQ(h.bind(d, sa(any), sizeof any), 0);
    sockaddr_in to = wstest::loopbackAddress(echo_.port());
    DWORD sent = 0;
    ASSERT_TRUE(connectEx(d, sa(to), sizeof to, const_cast<char*>("ex"), 2, &sent, nullptr));
    EXPECT_EQ(sent, 2u);
    char back[2];
    EXPECT_EQ(h.recv(d, back, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(back, 2), "ex");
    EXPECT_EQ(h.extensionFunction(d, GUID{9, 9, 9, {9}}), nullptr);
    EXPECT_EQ(SocketHarness::lastError(), WSAEINVAL);
    EXPECT_EQ(h.closeSocket(d), 0);
    EXPECT_EQ(h.cleanup(), 0);
}

} // namespace
