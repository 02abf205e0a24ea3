// passthrough_test - the entry points that hand calls down: what each adds, and that every one
// refuses a handle that is not a socket of the layer.
#include "platform/registry.h"
#include "platform/winsock/front_support.h"
#include "provider_support.h"
#include "ruvutils/settings_catalog.h"

#include <functional>
#include <optional>

namespace {

using lsptest::Started;

class PassThroughTest : public ::testing::Test {
protected:
    void SetUp() override {
        catalogue_.installOurs();
        started_.emplace();
        ASSERT_EQ(started_->result, 0);
    }
    const WSPPROC_TABLE& t() const { return started_->table; }

    testsupport::TempEnv env_;
    lsptest::Catalogue catalogue_{env_};
    std::optional<Started> started_;
};

TEST_F(PassThroughTest, SocketCreationMatchesTheNextProviders) {
    struct Case {
        int af, type, protocol;
        int want; // 0: a socket
    };
    const Case cases[] = {
        {AF_INET, SOCK_STREAM, IPPROTO_TCP, 0},
        {AF_INET, SOCK_STREAM, 0, 0},
        {FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, 0}, // from the record
        {AF_INET6, SOCK_STREAM, IPPROTO_TCP, WSAEAFNOSUPPORT},           // IPv6 is never layered
        {AF_INET, SOCK_DGRAM, IPPROTO_UDP, WSAESOCKTNOSUPPORT},
        {AF_INET, SOCK_STREAM, IPPROTO_UDP, WSAEPROTONOSUPPORT},
        {0, SOCK_STREAM, 99, WSAEPROTONOSUPPORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.af) + "/" + std::to_string(c.type) + "/" +
                     std::to_string(c.protocol));
        int err = 0;
        // The layer's own record (as the socket front passes it) for FROM_PROTOCOL_INFO.
        WSAPROTOCOL_INFOW own = ruvlsp::providers().front()->LayerProvider;
        SOCKET s = t().lpWSPSocket(c.af, c.type, c.protocol,
                                   c.af == FROM_PROTOCOL_INFO ? &own : nullptr, 0, 0, &err);
        if (c.want == 0) {
            ASSERT_NE(s, INVALID_SOCKET) << err;
            EXPECT_EQ(started_->close(s), 0);
        } else {
            EXPECT_EQ(s, INVALID_SOCKET);
            EXPECT_EQ(err, c.want);
        }
    }
}

TEST_F(PassThroughTest, AcceptedSocketsGetHandlesOfTheLayer) {
    SOCKET listener = started_->tcp();
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in a = lsptest::loopback(0);
    int err = 0;
    ASSERT_EQ(t().lpWSPBind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a, &err), 0);
    ASSERT_EQ(t().lpWSPListen(listener, 4, &err), 0);
    int len = sizeof a;
    ASSERT_EQ(t().lpWSPGetSockName(listener, reinterpret_cast<sockaddr*>(&a), &len, &err), 0);

    SOCKET client = started_->tcp();
    ASSERT_EQ(started_->connect(client, ntohs(a.sin_port)), 0);
    sockaddr_in peer{};
    len = sizeof peer;
    SOCKET accepted =
        t().lpWSPAccept(listener, reinterpret_cast<sockaddr*>(&peer), &len, nullptr, 0, &err);
    ASSERT_NE(accepted, INVALID_SOCKET) << err;
    EXPECT_TRUE(winsock::isApplicationHandle(accepted));
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    // The listening socket's handle is translated for SO_UPDATE_ACCEPT_CONTEXT.
    EXPECT_EQ(t().lpWSPSetSockOpt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                                  reinterpret_cast<const char*>(&listener), sizeof listener, &err),
              0);
    SOCKET foreign = 777;
    EXPECT_EQ(t().lpWSPSetSockOpt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                                  reinterpret_cast<const char*>(&foreign), sizeof foreign, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOTSOCK);

    EXPECT_EQ(started_->send(client, "hello"), 5);
    std::string got;
    EXPECT_EQ(started_->recv(accepted, got), 5);
    EXPECT_EQ(got, "hello");
    sockaddr_in name{};
    len = sizeof name;
    EXPECT_EQ(t().lpWSPGetPeerName(client, reinterpret_cast<sockaddr*>(&name), &len, &err), 0);
    EXPECT_EQ(name.sin_port, a.sin_port);
    EXPECT_EQ(t().lpWSPShutdown(accepted, SD_SEND, &err), 0);
    EXPECT_EQ(started_->recv(client, got), 0); // the peer's end of data
    for (SOCKET s : {accepted, client, listener})
        EXPECT_EQ(started_->close(s), 0);
}

TEST_F(PassThroughTest, IoctlsAndTheirTranslations) {
    wstest::LoopbackServer silent(wstest::LoopbackServer::Kind::Silent);
    SOCKET s = started_->tcp();
    ASSERT_EQ(started_->connect(s, static_cast<uint16_t>(silent.port())), 0);
    int err = 0;
    DWORD returned = 0;
    ULONG on = 1;
    ASSERT_EQ(t().lpWSPIoctl(s, WSA_FIONBIO, &on, sizeof on, nullptr, 0, &returned, nullptr,
                             nullptr, winsock::currentThreadId(), &err),
              0);
    std::string got;
    EXPECT_EQ(started_->recv(s, got), -WSAEWOULDBLOCK);

    SOCKET pnp = INVALID_SOCKET;
    ASSERT_EQ(t().lpWSPIoctl(s, SIO_QUERY_PNP_HANDLE, nullptr, 0, &pnp, sizeof pnp, &returned,
                             nullptr, nullptr, nullptr, &err),
              0);
    {
        ruvlsp::SocketRef r(s, &err);
        EXPECT_EQ(pnp, r->lowerSocket);
    }

    // The six extension functions the layer wraps are loaded from below and handed out as
    // the layer's own wrappers; GetAcceptExSockaddrs is the base provider's own function.
    struct Case {
        const char* what;
        GUID id;
        void* wrapper; // null: the base provider's function comes back unchanged
    };
    const Case cases[] = {
        {"AcceptEx", WSAID_ACCEPTEX, reinterpret_cast<void*>(&ruvlsp::ExtAcceptEx)},
        {"ConnectEx", WSAID_CONNECTEX, reinterpret_cast<void*>(&ruvlsp::ExtConnectEx)},
        {"DisconnectEx", WSAID_DISCONNECTEX, reinterpret_cast<void*>(&ruvlsp::ExtDisconnectEx)},
        {"TransmitFile", WSAID_TRANSMITFILE, reinterpret_cast<void*>(&ruvlsp::ExtTransmitFile)},
        {"TransmitPackets", WSAID_TRANSMITPACKETS,
         reinterpret_cast<void*>(&ruvlsp::ExtTransmitPackets)},
        {"WSARecvMsg", WSAID_WSARECVMSG, reinterpret_cast<void*>(&ruvlsp::ExtWSARecvMsg)},
        {"GetAcceptExSockaddrs goes down", WSAID_GETACCEPTEXSOCKADDRS, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GUID id = c.id;
        void* fn = nullptr;
        err = 0;
        ASSERT_EQ(t().lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn,
                                 sizeof fn, &returned, nullptr, nullptr, nullptr, &err),
                  0)
            << err;
        EXPECT_EQ(returned, sizeof(void*));
        ASSERT_NE(fn, nullptr);
        if (c.wrapper)
            EXPECT_EQ(fn, c.wrapper);
        else
            EXPECT_NE(fn, reinterpret_cast<void*>(&ruvlsp::ExtAcceptEx));
    }
    GUID unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    void* fn = nullptr;
    EXPECT_EQ(t().lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &unknown, sizeof unknown, &fn,
                             sizeof fn, &returned, nullptr, nullptr, nullptr, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(started_->close(s), 0);
}

// The socket front's question whether a connection's sends and receives may go straight to
// the provider below: yes (with that provider's table and its handle) for a connection to a
// port no list names, no for one that got a mail session, and no when the handle given is
// not the one the call was made with (a layer above passed the question down).
TEST_F(PassThroughTest, ThePassThroughRouteIsGivenOnlyForConnectionsLeftAlone) {
    wstest::LoopbackServer silent(wstest::LoopbackServer::Kind::Silent);
    const uint16_t port = static_cast<uint16_t>(silent.port());
    struct Case {
        const char* what;
        bool mailPort; // the port listed as an SMTP port: the connect gives a session
        bool sameHandle;
        int want; // 0: the route is given
    };
    const Case cases[] = {
        {"other port", false, true, 0},
        {"mail port", true, true, WSAEINVAL},
        {"asked through a layer above", false, false, WSAEINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::RegKey smtp;
        ASSERT_EQ(smtp.create(platform::Hive::CurrentUser, ruvutils::settings::kSmtpPortsKey),
                  platform::kRegSuccess);
        ASSERT_EQ(smtp.setDword(std::to_string(port), c.mailPort ? 1 : 0), platform::kRegSuccess);
        SOCKET s = started_->tcp();
        ASSERT_EQ(started_->connect(s, port), 0);
        SOCKET in = c.sameHandle ? s : s + 4;
        WSAPASSTHROUGHROUTE route{};
        DWORD returned = 0;
        int err = 0;
        const int r = t().lpWSPIoctl(s, SIO_PASS_THROUGH_ROUTE, &in, sizeof in, &route,
                                     sizeof route, &returned, nullptr, nullptr, nullptr, &err);
        if (c.want == 0) {
            ASSERT_EQ(r, 0) << err;
            EXPECT_EQ(returned, sizeof route);
            ruvlsp::SocketRef ref(s, &err);
            ASSERT_TRUE(ref);
            EXPECT_EQ(route.table, &ref->provider->NextProcTable);
            EXPECT_EQ(route.socket, ref->lowerSocket.load());
        } else {
            EXPECT_EQ(r, SOCKET_ERROR);
            EXPECT_EQ(err, c.want);
            EXPECT_EQ(route.table, nullptr);
        }
        EXPECT_EQ(started_->close(s), 0);
    }
}

TEST_F(PassThroughTest, WindowNoticesAreChecked) {
    SOCKET s = started_->tcp();
    int err = 0;
    // Before any lookup: events beyond the ten FD_* bits, and a window that does not exist.
    EXPECT_EQ(t().lpWSPAsyncSelect(s, nullptr, 1025, 0x400, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    EXPECT_EQ(t().lpWSPAsyncSelect(s, nullptr, 1025, FD_READ | FD_CLOSE, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    WNDPROC proc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) noexcept {
        return winsock::kernelTable().DefWindowProc(w, m, wp, lp);
    };
    HWND window = winsock::kernelTable().CreateWindow("test", "test", proc, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(t().lpWSPAsyncSelect(4242, window, 1025, FD_READ, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOTSOCK);
    winsock::kernelTable().DestroyWindow(window);
    EXPECT_EQ(started_->close(s), 0);
}

TEST_F(PassThroughTest, EveryEntryPointRefusesAHandleThatIsNotOneOfTheLayer) {
    const SOCKET bad = 0x1234; // never an application handle
    char buf[64] = {};
    WSABUF b{sizeof buf, buf};
    DWORD n = 0, flags = 0;
    int len = sizeof buf;
    sockaddr_in a = lsptest::loopback(1);
    const auto* sa = reinterpret_cast<const sockaddr*>(&a);
    WSAPROTOCOL_INFOW info{};
    const std::vector<std::pair<const char*, std::function<int(int*)>>> calls = {
        {"Bind", [&](int* e) { return t().lpWSPBind(bad, sa, sizeof a, e); }},
        {"Listen", [&](int* e) { return t().lpWSPListen(bad, 1, e); }},
        {"Connect",
         [&](int* e) {
             return t().lpWSPConnect(bad, sa, sizeof a, nullptr, nullptr, nullptr, nullptr, e);
         }},
        {"Send",
         [&](int* e) { return t().lpWSPSend(bad, &b, 1, &n, 0, nullptr, nullptr, nullptr, e); }},
        {"Recv",
         [&](int* e) {
             return t().lpWSPRecv(bad, &b, 1, &n, &flags, nullptr, nullptr, nullptr, e);
         }},
        {"SendTo",
         [&](int* e) {
             return t().lpWSPSendTo(bad, &b, 1, &n, 0, sa, sizeof a, nullptr, nullptr, nullptr, e);
         }},
        {"RecvFrom",
         [&](int* e) {
             return t().lpWSPRecvFrom(bad, &b, 1, &n, &flags, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, e);
         }},
        {"GetSockOpt",
         [&](int* e) { return t().lpWSPGetSockOpt(bad, SOL_SOCKET, SO_TYPE, buf, &len, e); }},
        {"SetSockOpt",
         [&](int* e) { return t().lpWSPSetSockOpt(bad, SOL_SOCKET, SO_KEEPALIVE, buf, 4, e); }},
        {"GetPeerName",
         [&](int* e) {
             return t().lpWSPGetPeerName(bad, reinterpret_cast<sockaddr*>(buf), &len, e);
         }},
        {"GetSockName",
         [&](int* e) {
             return t().lpWSPGetSockName(bad, reinterpret_cast<sockaddr*>(buf), &len, e);
         }},
        {"Ioctl",
         [&](int* e) {
             return t().lpWSPIoctl(bad, WSA_FIONREAD, nullptr, 0, buf, 4, &n, nullptr, nullptr,
                                   nullptr, e);
         }},
        {"Shutdown", [&](int* e) { return t().lpWSPShutdown(bad, SD_BOTH, e); }},
        {"CloseSocket", [&](int* e) { return t().lpWSPCloseSocket(bad, e); }},
        {"EventSelect", [&](int* e) { return t().lpWSPEventSelect(bad, nullptr, FD_READ, e); }},
        {"EnumNetworkEvents",
         [&](int* e) { return t().lpWSPEnumNetworkEvents(bad, nullptr, nullptr, e); }},
        {"DuplicateSocket", [&](int* e) { return t().lpWSPDuplicateSocket(bad, 1, &info, e); }},
        {"RecvDisconnect", [&](int* e) { return t().lpWSPRecvDisconnect(bad, nullptr, e); }},
        {"SendDisconnect", [&](int* e) { return t().lpWSPSendDisconnect(bad, nullptr, e); }},
        {"Accept",
         [&](int* e) {
             return t().lpWSPAccept(bad, nullptr, nullptr, nullptr, 0, e) == INVALID_SOCKET
                        ? SOCKET_ERROR
                        : 0;
         }},
        {"JoinLeaf",
         [&](int* e) {
             return t().lpWSPJoinLeaf(bad, sa, sizeof a, nullptr, nullptr, nullptr, nullptr, 0,
                                      e) == INVALID_SOCKET
                        ? SOCKET_ERROR
                        : 0;
         }},
        {"GetQOSByName",
         [&](int* e) {
             return t().lpWSPGetQOSByName(bad, nullptr, nullptr, e) ? 0 : SOCKET_ERROR;
         }},
    };
    // (WSPGetOverlappedResult answers from the caller's structure alone: overlapped_test.)
    for (const auto& [name, call] : calls) {
        int err = 0;
        EXPECT_EQ(call(&err), SOCKET_ERROR) << name;
        EXPECT_EQ(err, WSAENOTSOCK) << name;
    }
}

TEST_F(PassThroughTest, AddressTextGoesToTheProviderOfTheProtocol) {
    WSAPROTOCOL_INFOW info{};
    int err = 0;
    ASSERT_NE(ruvlsp::providers().size(), 0u);
    info = ruvlsp::providers().front()->NextProvider;
    sockaddr_in a = lsptest::loopback(110);
    WCHAR text[64] = {};
    DWORD length = 64;
    // The base provider may not convert; what counts is that the call reached it.
    int r = t().lpWSPAddressToString(reinterpret_cast<sockaddr*>(&a), sizeof a, &info, text,
                                     &length, &err);
    EXPECT_TRUE(r == 0 || err != WSAEINVAL) << err;
    info.iSocketType = SOCK_DGRAM; // no chain over UDP here
    EXPECT_EQ(t().lpWSPAddressToString(reinterpret_cast<sockaddr*>(&a), sizeof a, &info, text,
                                       &length, &err),
              SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
    EXPECT_EQ(t().lpWSPCancelBlockingCall(&err), 0); // no call of this thread is below
}

} // namespace
