// extension_functions_test - AcceptEx, ConnectEx, DisconnectEx, TransmitFile, TransmitPackets,
// WSARecvMsg and GetAcceptExSockaddrs of the base provider, overlapped and not.
#include "platform/winsock/base_provider.h"
#include "platform/winsock/kernel.h"
#include "platform/winsock/socket_support.h"
#include "platform/winsock/upcalls.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using wstest::k;
using wstest::loopback;
using wstest::sa;

using namespace std::chrono_literals;

// A file with known content, without a name.
class MemoryFile {
public:
    explicit MemoryFile(const std::string& content) {
        fd_ = ::memfd_create("transmit", MFD_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::write(fd_, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::lseek(fd_, 0, SEEK_SET);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fd_; }
    HANDLE handle() const { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_)); }

private:
    int fd_ = -1;
};

class ExtensionFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSPDATA data{};
        ASSERT_EQ(
            winsock::baseWSPStartup(MAKEWORD(2, 2), &data, nullptr, winsock::upcallTable(), &t_),
            0);
        open_ = winsock::baseOpenSocketCount();
        SOCKET s = socket();
        acceptEx_ = reinterpret_cast<LPFN_ACCEPTEX>(function(s, WSAID_ACCEPTEX));
        sockaddrs_ =
            reinterpret_cast<LPFN_GETACCEPTEXSOCKADDRS>(function(s, WSAID_GETACCEPTEXSOCKADDRS));
        connectEx_ = reinterpret_cast<LPFN_CONNECTEX>(function(s, WSAID_CONNECTEX));
        disconnectEx_ = reinterpret_cast<LPFN_DISCONNECTEX>(function(s, WSAID_DISCONNECTEX));
        transmitFile_ = reinterpret_cast<LPFN_TRANSMITFILE>(function(s, WSAID_TRANSMITFILE));
        transmitPackets_ =
            reinterpret_cast<LPFN_TRANSMITPACKETS>(function(s, WSAID_TRANSMITPACKETS));
        recvMsg_ = reinterpret_cast<LPFN_WSARECVMSG>(function(s, WSAID_WSARECVMSG));
        close(s);
        event_ = k().CreateEvent(1, 0);
    }
    void TearDown() override {
        k().CloseHandle(event_);
        int err = 0;
        EXPECT_EQ(t_.lpWSPCleanup(&err), 0);
        EXPECT_EQ(winsock::baseOpenSocketCount(), open_) << "a socket was left open";
    }

    void* function(SOCKET s, GUID id) {
        void* fn = nullptr;
        DWORD returned = 0;
        int err = 0;
        EXPECT_EQ(t_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn,
                                sizeof fn, &returned, nullptr, nullptr, nullptr, &err),
                  0)
            << err;
        EXPECT_EQ(returned, sizeof fn);
        EXPECT_NE(fn, nullptr);
        return fn;
    }

    SOCKET socket(int type = SOCK_STREAM) {
        int err = 0;
        SOCKET s = t_.lpWSPSocket(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP,
                                  nullptr, 0, WSA_FLAG_OVERLAPPED, &err);
        EXPECT_NE(s, INVALID_SOCKET) << err;
        return s;
    }

    SOCKET bound(int type, uint16_t& port) {
        SOCKET s = socket(type);
        int err = 0;
        sockaddr_in a = loopback(0);
        EXPECT_EQ(t_.lpWSPBind(s, sa(a), sizeof a, &err), 0) << err;
        int len = sizeof a;
        t_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&a), &len, &err);
        port = ntohs(a.sin_port);
        return s;
    }

    SOCKET listener(uint16_t& port) {
        SOCKET l = bound(SOCK_STREAM, port);
        int err = 0;
        EXPECT_EQ(t_.lpWSPListen(l, 8, &err), 0);
        return l;
    }

    std::pair<SOCKET, SOCKET> connectedPair() {
        uint16_t port = 0;
        SOCKET l = listener(port);
        SOCKET c = socket();
        int err = 0;
        sockaddr_in a = loopback(port);
        EXPECT_EQ(t_.lpWSPConnect(c, sa(a), sizeof a, nullptr, nullptr, nullptr, nullptr, &err), 0);
        SOCKET s = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
        close(l);
        return {c, s};
    }

    void close(SOCKET s) {
        int err = 0;
        EXPECT_EQ(t_.lpWSPCloseSocket(s, &err), 0) << err;
    }

    int send(SOCKET s, const std::string& data) {
        WSABUF b{static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
        DWORD sent = 0;
        int err = 0;
        return t_.lpWSPSend(s, &b, 1, &sent, 0, nullptr, nullptr, nullptr, &err) == 0
                   ? static_cast<int>(sent)
                   : -err;
    }

    // Reads until the end of the stream.
    std::string readAll(SOCKET s) {
        std::string out;
        char buf[4096];
        for (;;) {
            WSABUF b{sizeof buf, buf};
            DWORD got = 0, flags = 0;
            int err = 0;
            if (t_.lpWSPRecv(s, &b, 1, &got, &flags, nullptr, nullptr, nullptr, &err) != 0 ||
                got == 0)
                return out;
            out.append(buf, got);
        }
    }

    std::string readExactly(SOCKET s, size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            WSABUF b{static_cast<ULONG>(std::min(sizeof buf, n - out.size())), buf};
            DWORD got = 0, flags = 0;
            int err = 0;
            if (t_.lpWSPRecv(s, &b, 1, &got, &flags, nullptr, nullptr, nullptr, &err) != 0 ||
                got == 0)
                break;
            out.append(buf, got);
        }
        return out;
    }

    // Waits for an overlapped operation; its error and bytes.
    std::pair<int, DWORD> wait(SOCKET s, WSAOVERLAPPED& ov) {
        DWORD bytes = 0, flags = 0;
        int err = 0;
        BOOL ok = t_.lpWSPGetOverlappedResult(s, &ov, &bytes, 1, &flags, &err);
        return {ok ? 0 : err, bytes};
    }

    WSPPROC_TABLE t_{};
    size_t open_ = 0;
    HANDLE event_ = nullptr;
    LPFN_ACCEPTEX acceptEx_ = nullptr;
    LPFN_GETACCEPTEXSOCKADDRS sockaddrs_ = nullptr;
    LPFN_CONNECTEX connectEx_ = nullptr;
    LPFN_DISCONNECTEX disconnectEx_ = nullptr;
    LPFN_TRANSMITFILE transmitFile_ = nullptr;
    LPFN_TRANSMITPACKETS transmitPackets_ = nullptr;
    LPFN_WSARECVMSG recvMsg_ = nullptr;
};

constexpr DWORD kAddr = sizeof(sockaddr_in) + 16;

TEST_F(ExtensionFunctionsTest, AcceptExOverlappedWithFirstDataAndTheAddresses) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    SOCKET a = socket();
    char out[16 + 2 * kAddr + 8];
    // An odd data length: the addresses are still readable in place.
    const DWORD dataLength = 13;
    WSAOVERLAPPED ov{};
    ov.hEvent = event_;
    DWORD received = 99;
    ASSERT_FALSE(acceptEx_(l, a, out, dataLength, kAddr, kAddr, &received, &ov));
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);

    SOCKET c = socket();
    int err = 0;
    sockaddr_in to = loopback(port);
    ASSERT_EQ(t_.lpWSPConnect(c, sa(to), sizeof to, nullptr, nullptr, nullptr, nullptr, &err), 0);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(k().WaitForMultipleObjectsEx(1, &ov.hEvent, 0, 0, 0), WAIT_TIMEOUT)
        << "it waits for the first data";
    send(c, "hi there");
    auto [error, bytes] = wait(l, ov);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(std::string(out, bytes), "hi there");

    sockaddr* local = nullptr;
    sockaddr* remote = nullptr;
    int localLen = 0, remoteLen = 0;
    sockaddrs_(out, dataLength, kAddr, kAddr, &local, &localLen, &remote, &remoteLen);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(localLen, static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(local)->sin_port), port);
    sockaddr_in client{};
    int clientLen = sizeof client;
    t_.lpWSPGetSockName(c, reinterpret_cast<sockaddr*>(&client), &clientLen, &err);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(remote)->sin_port, client.sin_port);

    // The accepting socket is the connection now.
    EXPECT_EQ(t_.lpWSPSetSockOpt(a, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                                 reinterpret_cast<const char*>(&l), sizeof l, &err),
              0);
    EXPECT_EQ(send(a, "back"), 4);
    EXPECT_EQ(readExactly(c, 4), "back");
    for (SOCKET s : {a, c, l})
        close(s);
}

TEST_F(ExtensionFunctionsTest, AcceptExWithoutARecordBlocksUntilAConnection) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    SOCKET a = socket();
    SOCKET c = socket();
    std::thread connector([&, c = c] {
        std::this_thread::sleep_for(30ms);
        int err = 0;
        sockaddr_in to = loopback(port);
        t_.lpWSPConnect(c, sa(to), sizeof to, nullptr, nullptr, nullptr, nullptr, &err);
    });
    char out[2 * kAddr];
    DWORD received = 99;
    ASSERT_TRUE(acceptEx_(l, a, out, 0, kAddr, kAddr, &received, nullptr)) << WSAGetLastError();
    EXPECT_EQ(received, 0u);
    connector.join();
    EXPECT_EQ(send(c, "ok"), 2);
    EXPECT_EQ(readExactly(a, 2), "ok");
    for (SOCKET s : {a, c, l})
        close(s);
}

TEST_F(ExtensionFunctionsTest, AcceptExRefusals) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    SOCKET a = socket();
    SOCKET idle = socket();
    char out[2 * kAddr];
    DWORD received = 0;
    WSAOVERLAPPED ov{};
    struct Case {
        const char* what;
        SOCKET listen;
        SOCKET accept;
        DWORD addressLength;
        int want;
    };
    const Case cases[] = {
        {"address blocks too small", l, a, sizeof(sockaddr_in), WSAEFAULT},
        {"not listening", idle, a, kAddr, WSAEINVAL},
        {"the same socket twice", l, l, kAddr, WSAEINVAL},
        {"not a socket", l, 0x12345670, kAddr, WSAENOTSOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(acceptEx_(c.listen, c.accept, out, 0, c.addressLength, c.addressLength,
                               &received, &ov));
        EXPECT_EQ(WSAGetLastError(), c.want);
    }
    // A pending AcceptEx ends aborted when the listener closes.
    ov.hEvent = event_;
    ASSERT_FALSE(acceptEx_(l, a, out, 0, kAddr, kAddr, &received, &ov));
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    close(l);
    EXPECT_EQ(wait(l, ov).first, WSA_OPERATION_ABORTED);
    close(a);
    close(idle);
}

TEST_F(ExtensionFunctionsTest, ConnectExSendsItsDataAfterTheConnect) {
    uint16_t port = 0;
    SOCKET l = listener(port);
    sockaddr_in to = loopback(port);
    SOCKET c = socket();
    // Unbound: refused, as Winsock does.
    DWORD sent = 0;
    WSAOVERLAPPED ov{};
    ov.hEvent = event_;
    std::string hello = "hello over connect";
    EXPECT_FALSE(connectEx_(c, sa(to), sizeof to, hello.data(), static_cast<DWORD>(hello.size()),
                            &sent, &ov));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    close(c);

    uint16_t localPort = 0;
    c = bound(SOCK_STREAM, localPort);
    BOOL ok = connectEx_(c, sa(to), sizeof to, hello.data(), static_cast<DWORD>(hello.size()),
                         &sent, &ov);
    ASSERT_TRUE(ok || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
    auto [error, bytes] = wait(c, ov);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(bytes, hello.size());
    int err = 0;
    SOCKET s = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(readExactly(s, hello.size()), hello);
    EXPECT_EQ(t_.lpWSPSetSockOpt(c, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0, &err), 0);
    // Connected already.
    EXPECT_FALSE(connectEx_(c, sa(to), sizeof to, nullptr, 0, &sent, &ov));
    EXPECT_EQ(WSAGetLastError(), WSAEISCONN);
    close(s);
    close(c);

    // Without a record, and without data.
    SOCKET d = bound(SOCK_STREAM, localPort);
    ASSERT_TRUE(connectEx_(d, sa(to), sizeof to, nullptr, 0, &sent, nullptr)) << WSAGetLastError();
    EXPECT_EQ(sent, 0u);
    s = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
    EXPECT_EQ(send(d, "z"), 1);
    EXPECT_EQ(readExactly(s, 1), "z");
    close(s);
    close(d);

    // Refused: reported at once or as the operation's result.
    close(l);
    SOCKET e = bound(SOCK_STREAM, localPort);
    WSAOVERLAPPED refused{};
    ok = connectEx_(e, sa(to), sizeof to, nullptr, 0, &sent, &refused);
    ASSERT_FALSE(ok);
    int code = WSAGetLastError();
    if (code == WSA_IO_PENDING)
        code = wait(e, refused).first;
    EXPECT_EQ(code, WSAECONNREFUSED);
    close(e);
}

TEST_F(ExtensionFunctionsTest, DisconnectExEndsTheStreamAndMayReuseTheSocket) {
    auto [c, s] = connectedPair();
    WSAOVERLAPPED ov{};
    ov.hEvent = event_;
    ASSERT_TRUE(disconnectEx_(c, &ov, 0, 0)) << WSAGetLastError();
    EXPECT_EQ(wait(c, ov).first, 0);
    EXPECT_EQ(readAll(s), "") << "the peer sees the end";
    EXPECT_FALSE(disconnectEx_(c, nullptr, 0, 1));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL) << "reserved must be 0";
    close(s);

    // Reused: the same handle connects again.
    ASSERT_TRUE(disconnectEx_(c, nullptr, TF_REUSE_SOCKET, 0)) << WSAGetLastError();
    uint16_t port = 0;
    SOCKET l = listener(port);
    sockaddr_in to = loopback(port);
    sockaddr_in any = loopback(0);
    int err = 0;
    ASSERT_EQ(t_.lpWSPBind(c, sa(any), sizeof any, &err), 0) << err;
    DWORD sent = 0;
    ASSERT_TRUE(connectEx_(c, sa(to), sizeof to, const_cast<char*>("again"), 5, &sent, nullptr))
        << WSAGetLastError();
    SOCKET s2 = t_.lpWSPAccept(l, nullptr, nullptr, nullptr, 0, &err);
    EXPECT_EQ(readExactly(s2, 5), "again");
    for (SOCKET x : {c, s2, l})
        close(x);
}

TEST_F(ExtensionFunctionsTest, TransmitFileWithHeadAndTail) {
    std::string content;
    for (int i = 0; i < 300000; ++i)
        content.push_back(static_cast<char>('A' + i % 23));
    MemoryFile file(content);
    std::string head = "HEAD:", tail = ":TAIL";
    TRANSMIT_FILE_BUFFERS buffers{head.data(), static_cast<DWORD>(head.size()), tail.data(),
                                  static_cast<DWORD>(tail.size())};
    struct Case {
        const char* what;
        bool overlapped;
        DWORD offset; // overlapped only; else the file's position
        DWORD bytes;  // 0: to the end
        DWORD perSend;
    };
    const Case cases[] = {
        {"overlapped, whole file", true, 0, 0, 0},
        {"overlapped, from an offset, a count, small sends", true, 1000, 5000, 512},
        {"blocking, whole file", false, 0, 0, 0},
        {"blocking, a count", false, 0, 777, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [a, b] = connectedPair();
        ::lseek(file.fd(), 0, SEEK_SET);
        WSAOVERLAPPED ov{};
        ov.hEvent = event_;
        ov.Offset = c.offset;
        std::string want =
            head + content.substr(c.offset, c.bytes == 0 ? std::string::npos : c.bytes) + tail;
        std::string got;
        std::thread reader([&, b = b] { got = readAll(b); });
        BOOL ok = transmitFile_(a, file.handle(), c.bytes, c.perSend, c.overlapped ? &ov : nullptr,
                                &buffers, TF_DISCONNECT);
        if (c.overlapped) {
            ASSERT_TRUE(ok || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
            auto [error, bytes] = wait(a, ov);
            EXPECT_EQ(error, 0);
            EXPECT_EQ(bytes, want.size());
        } else {
            EXPECT_TRUE(ok) << WSAGetLastError();
        }
        reader.join();
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        close(a);
        close(b);
    }
    // Only the buffers, no file.
    auto [a, b] = connectedPair();
    ASSERT_TRUE(transmitFile_(a, nullptr, 0, 0, nullptr, &buffers, TF_DISCONNECT));
    EXPECT_EQ(readAll(b), head + tail);
    EXPECT_FALSE(
        transmitFile_(a, reinterpret_cast<HANDLE>(intptr_t{987654}), 0, 0, nullptr, nullptr, 0));
    EXPECT_EQ(WSAGetLastError(), WSA_INVALID_HANDLE) << "not an open file";
    close(a);
    close(b);
}

TEST_F(ExtensionFunctionsTest, TransmitPacketsOfMemoryAndFiles) {
    MemoryFile file("0123456789abcdefghij");
    std::string m1 = "<mem1>", m2 = "<mem2>";
    TRANSMIT_PACKETS_ELEMENT elements[4] = {};
    elements[0] = {TP_ELEMENT_MEMORY, static_cast<ULONG>(m1.size()), 0, nullptr, m1.data()};
    elements[1] = {TP_ELEMENT_FILE, 5, 10, file.handle(), nullptr};
    elements[2] = {TP_ELEMENT_MEMORY | TP_ELEMENT_EOP, static_cast<ULONG>(m2.size()), 0, nullptr,
                   m2.data()};
    elements[3] = {TP_ELEMENT_FILE, 0, 15, file.handle(), nullptr}; // 0: to the end
    const std::string want = "<mem1>abcde<mem2>fghij";
    for (bool overlapped : {true, false}) {
        SCOPED_TRACE(overlapped ? "overlapped" : "blocking");
        auto [a, b] = connectedPair();
        WSAOVERLAPPED ov{};
        ov.hEvent = event_;
        BOOL ok = transmitPackets_(a, elements, 4, 3, overlapped ? &ov : nullptr, TF_DISCONNECT);
        if (overlapped) {
            ASSERT_TRUE(ok || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
            auto [error, bytes] = wait(a, ov);
            EXPECT_EQ(error, 0);
            EXPECT_EQ(bytes, want.size());
        } else {
            ASSERT_TRUE(ok) << WSAGetLastError();
        }
        EXPECT_EQ(readAll(b), want);
        close(a);
        close(b);
    }
    auto [a, b] = connectedPair();
    TRANSMIT_PACKETS_ELEMENT bad = {TP_ELEMENT_MEMORY | TP_ELEMENT_FILE, 1, 0, file.handle(),
                                    m1.data()};
    EXPECT_FALSE(transmitPackets_(a, &bad, 1, 0, nullptr, 0));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL) << "memory or file, not both";
    EXPECT_FALSE(transmitPackets_(a, nullptr, 2, 0, nullptr, 0));
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    close(a);
    close(b);
}

TEST_F(ExtensionFunctionsTest, RecvMsgGivesTheSenderAndControlData) {
    uint16_t port = 0;
    SOCKET r = bound(SOCK_DGRAM, port);
    int on = 1, err = 0;
    ASSERT_EQ(t_.lpWSPSetSockOpt(r, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on),
                                 sizeof on, &err),
              0);
    uint16_t senderPort = 0;
    SOCKET w = bound(SOCK_DGRAM, senderPort);
    sockaddr_in to = loopback(port);

    for (bool overlapped : {true, false}) {
        SCOPED_TRACE(overlapped ? "overlapped" : "blocking");
        char data[32];
        WSABUF b{sizeof data, data};
        alignas(8) char control[128];
        sockaddr_in from{};
        WSAMSG msg{
            reinterpret_cast<sockaddr*>(&from), sizeof from, &b, 1, {sizeof control, control}, 0};
        WSAOVERLAPPED ov{};
        ov.hEvent = event_;
        k().ResetEvent(event_);
        DWORD got = 0;
        if (overlapped) {
            ASSERT_EQ(recvMsg_(r, &msg, &got, &ov, nullptr), SOCKET_ERROR);
            ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        }
        WSABUF out{5, const_cast<char*>("dgram")};
        DWORD sent = 0;
        ASSERT_EQ(t_.lpWSPSendTo(w, &out, 1, &sent, 0, sa(to), sizeof to, nullptr, nullptr, nullptr,
                                 &err),
                  0);
        if (overlapped) {
            auto [error, bytes] = wait(r, ov);
            EXPECT_EQ(error, 0);
            got = bytes;
        } else {
            ASSERT_EQ(recvMsg_(r, &msg, &got, nullptr, nullptr), 0) << WSAGetLastError();
        }
        EXPECT_EQ(got, 5u);
        EXPECT_EQ(std::string(data, got), "dgram");
        EXPECT_EQ(msg.namelen, static_cast<INT>(sizeof from));
        EXPECT_EQ(ntohs(from.sin_port), senderPort);
        EXPECT_GT(msg.Control.len, 0u) << "the packet information";
        EXPECT_EQ(msg.dwFlags & MSG_TRUNC, 0u);
    }
    EXPECT_EQ(recvMsg_(r, nullptr, nullptr, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    close(w);
    close(r);
}

} // namespace
