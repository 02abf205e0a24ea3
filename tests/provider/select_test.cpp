// select_test - the provider's select, driven through the socket layer's harness with
// libRuvLSP.so over a recording next provider: how the sets are translated for the next
// provider within the 1024-handle limit, the proxy-ready marks of proxied POP3 sockets, and
// the time-out the next provider is given.
#include "provider_support.h"

#include "tests/provider/fakes/recording_provider.h"

#include "engine/run/run_launch.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "platform/winsock/harness.h"
#include "ruvutils/log.h"
#include "ruvutils/ruvutils.h"
#include "ruvutils/settings_catalog.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

using namespace ruvutils;

namespace {

using winsock::SocketHarness;

constexpr GUID kRecordingLayer = {0x0fa4e201, 4, 4, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr GUID kRecordingChain = {0x0fa4e202, 4, 4, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr const char* kAccount = "Select Mail";
constexpr const char* kPassword = "pw-Sel3ct!";
constexpr uint16_t kPlainPort = 2000; // no mail port: no session
const std::string kLocalUser = "+OK Mailvane POP3 User requires password.\r\n";
const std::string kQuit = "+OK Mailvane POP3 User logged off.\r\n";

std::string recordingPath() {
    const std::string built = wstest::builtLibrary("libruv_recording_provider.so");
    char resolved[PATH_MAX];
    return ::realpath(built.c_str(), resolved) ? std::string(resolved) : built;
}

using Sockets = std::initializer_list<SOCKET>;

std::unique_ptr<WSFDSET> setOf(const std::vector<SOCKET>& sockets) {
    auto set = std::make_unique<WSFDSET>();
    wsFdZero(set.get());
    for (SOCKET s : sockets)
        set->fd_array[set->fd_count++] = s;
    return set;
}

std::set<SOCKET> contents(const WSFDSET& set) {
    return std::set<SOCKET>(set.fd_array, set.fd_array + std::min(set.fd_count, WS_FD_SETSIZE));
}

class SelectTest : public ::testing::Test {
protected:
    void SetUp() override {
        catalogue_.install(kRecordingLayer, kRecordingChain, "Recording", recordingPath());
        catalogue_.installOurs();
        EmailAccount a;
        a.accountName = toCi(kAccount);
        a.pop3Account = toCi("alice");
        a.pop3Server = toCi("127.0.0.1");
        a.emailAddress = toCi("alice@example.test");
        a.smtpServer = toCi("127.0.0.1");
        a.application = "Other";
        a.pop3Password = kPassword;
        EmailAccountSet set;
        set.add(a);
        ASSERT_EQ(saveAccountSet(set), 1);
        ASSERT_EQ(h_.startup(), 0);
    }

    // A socket of the layer connected to port; its lower handle is remembered.
    SOCKET open(uint16_t port) {
        const uint32_t index = state() ? state()->created : 0;
        SOCKET s = h_.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(s, INVALID_SOCKET) << SocketHarness::lastError();
        if (s == INVALID_SOCKET)
            return s;
        lower_[s] = recordingHandle(index);
        sockaddr_in a = lsptest::loopback(port);
        EXPECT_EQ(h_.connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return s;
    }

    // A POP3 socket in the proxy mode on the local path (a filtering run holds the account):
    // USER was answered by the session, and the answer waits to be read.
    SOCKET proxied() {
        if (!run_) {
            run_ = platform::NamedMutex::create(std::string(kAccount) + ".pop3.pxy");
            EXPECT_TRUE(run_);
            if (run_) {
                EXPECT_EQ(run_->wait(0), platform::NamedMutex::WaitResult::Acquired);
            }
        }
        SOCKET s = open(110);
        EXPECT_EQ(h_.send(s, "USER alice\r\n", 12, 0), 12);
        return s;
    }

    std::string recvAll(SOCKET s) {
        char buf[4096];
        const int n = h_.recv(s, buf, sizeof buf, 0);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }

    // The recording provider's state (its library is loaded by the first socket).
    RecordingState* state() {
        if (!state_) {
            void* lib = ::dlopen(recordingPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
            if (!lib)
                return nullptr;
            auto fn = reinterpret_cast<RecordingStateFn>(::dlsym(lib, "recordingState"));
            reset_ = reinterpret_cast<RecordingResetFn>(::dlsym(lib, "recordingReset"));
            ::dlclose(lib); // the socket layer keeps it loaded
            state_ = fn ? fn() : nullptr;
            if (reset_)
                reset_();
        }
        return state_;
    }
    RecordingSelect& lowerSelect() {
        RecordingState* st = state();
        EXPECT_NE(st, nullptr);
        static RecordingSelect none;
        return st ? st->select : none;
    }

    // The lower handles of application sockets.
    std::set<SOCKET> lowerOf(const std::vector<SOCKET>& sockets) {
        std::set<SOCKET> out;
        for (SOCKET s : sockets)
            out.insert(lower_.at(s));
        return out;
    }
    std::set<SOCKET> lowerGiven(int k) {
        const RecordingSelect& rec = lowerSelect();
        return std::set<SOCKET>(rec.handles[k],
                                rec.handles[k] + std::min(rec.counts[k], WS_FD_SETSIZE));
    }

    testsupport::TempEnv env_;
    lsptest::Catalogue catalogue_{env_};
    SocketHarness h_;
    std::optional<platform::NamedMutex> run_;
    std::map<SOCKET, SOCKET> lower_;
    RecordingState* state_ = nullptr;
    RecordingResetFn reset_ = nullptr;
};

// Which time-out the next provider gets: the caller's, unless a socket of the sets is ready
// by the provider's own mark; then 61 microseconds, so that it never waits for the network.
TEST_F(SelectTest, TheNextProviderWaitsOnlyWhenNoProxiedSocketIsReady) {
    const SOCKET plain = open(kPlainPort);
    const SOCKET pop = open(110); // a POP3 session that never logged in: not proxied
    const SOCKET p = proxied();
    ASSERT_NE(state(), nullptr);

    struct Case {
        const char* what;
        std::vector<SOCKET> read, write, except;
        bool callerWaits; // false: no time-out given
        bool cut;         // the next provider gets 0 s 61 us
        std::vector<SOCKET> readyRead, readyWrite, readyExcept;
    };
    // Stage 1: p holds the reply to USER.
    const std::vector<Case> pending = {
        {"plain socket", {plain}, {}, {}, true, false, {}, {}, {}},
        {"plain socket, no time-out", {plain}, {}, {}, false, false, {}, {}, {}},
        {"POP3 socket outside the proxy mode", {pop}, {}, {}, true, false, {}, {}, {}},
        {"reply pending", {plain, p}, {}, {}, true, true, {p}, {}, {}},
        {"reply pending, no time-out", {p}, {}, {}, false, true, {p}, {}, {}},
        {"a reply is no exception", {}, {}, {p}, true, false, {}, {}, {}},
        {"proxied socket is writable", {plain}, {p}, {}, false, true, {}, {p}, {}},
    };
    // Stage 2: the reply was read; nothing is pending.
    const std::vector<Case> drained = {
        {"nothing pending", {p, plain}, {}, {}, true, false, {}, {}, {}},
        {"nothing pending, writable", {p}, {p}, {p}, true, true, {}, {p}, {}},
    };
    // Stage 3: QUIT was answered and read: the connection reads as closed.
    const std::vector<Case> ended = {
        {"ended", {p}, {}, {}, false, true, {p}, {}, {}},
        {"ended is an exception", {plain}, {}, {p}, true, true, {}, {}, {p}},
    };
    auto run = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            reset_();
            auto r = setOf(c.read), w = setOf(c.write), e = setOf(c.except);
            timeval wait{7, 250};
            const int result = h_.select(
                0, c.read.empty() ? nullptr : r.get(), c.write.empty() ? nullptr : w.get(),
                c.except.empty() ? nullptr : e.get(), c.callerWaits ? &wait : nullptr);
            const RecordingSelect& rec = lowerSelect();
            ASSERT_EQ(rec.calls, 1);
            if (c.cut) {
                ASSERT_TRUE(rec.hadTimeout);
                EXPECT_EQ(rec.timeout.tv_sec, 0);
                EXPECT_EQ(rec.timeout.tv_usec, 61);
            } else if (c.callerWaits) {
                ASSERT_TRUE(rec.hadTimeout);
                EXPECT_EQ(rec.timeout.tv_sec, 7);
                EXPECT_EQ(rec.timeout.tv_usec, 250);
            } else {
                EXPECT_FALSE(rec.hadTimeout); // waits for as long as the caller does
            }
            // Only the sets the caller gave go down, translated.
            EXPECT_EQ(rec.given[0], !c.read.empty());
            EXPECT_EQ(rec.given[1], !c.write.empty());
            EXPECT_EQ(rec.given[2], !c.except.empty());
            EXPECT_EQ(lowerGiven(0), lowerOf(c.read));
            EXPECT_EQ(lowerGiven(1), lowerOf(c.write));
            EXPECT_EQ(lowerGiven(2), lowerOf(c.except));
            // The next provider reports nothing: only the marks remain.
            EXPECT_EQ(result, static_cast<int>(c.readyRead.size() + c.readyWrite.size() +
                                               c.readyExcept.size()));
            auto asSet = [](const std::vector<SOCKET>& v) {
                return std::set<SOCKET>(v.begin(), v.end());
            };
            EXPECT_EQ(contents(*r), c.read.empty() ? std::set<SOCKET>{} : asSet(c.readyRead));
            EXPECT_EQ(contents(*w), c.write.empty() ? std::set<SOCKET>{} : asSet(c.readyWrite));
            EXPECT_EQ(contents(*e), c.except.empty() ? std::set<SOCKET>{} : asSet(c.readyExcept));
        }
    };
    run(pending);
    EXPECT_EQ(recvAll(p), kLocalUser);
    run(drained);
    ASSERT_EQ(h_.send(p, "QUIT\r\n", 6, 0), 6);
    EXPECT_EQ(recvAll(p), kQuit);
    run(ended);
    EXPECT_EQ(state()->bytesSent, 0u); // the dialogue never reached the server
}

// The next provider's readiness and the provider's own marks together: each ready socket is
// reported once; a socket the next provider reports ready is reported whatever its marks.
TEST_F(SelectTest, LowerReadinessAndMarksAreReportedOnce) {
    const SOCKET plain = open(kPlainPort);
    const SOCKET p = proxied();
    ASSERT_NE(state(), nullptr);
    reset_();
    lowerSelect().readyAll[0] = true;
    lowerSelect().readyAll[1] = true;
    auto r = setOf({p, plain, p});
    auto w = setOf({plain, p});
    auto e = setOf({p, plain});
    timeval wait{5, 0};
    EXPECT_EQ(h_.select(0, r.get(), w.get(), e.get(), &wait), 4);
    EXPECT_EQ(lowerSelect().counts[0], 2u); // p once, though named twice
    EXPECT_EQ(r->fd_count, 2u);
    EXPECT_EQ(contents(*r), (std::set<SOCKET>{p, plain}));
    EXPECT_EQ(contents(*w), (std::set<SOCKET>{p, plain}));
    EXPECT_EQ(e->fd_count, 0u);
}

// A failing next provider: without a mark its error is the result; with one, the sockets the
// provider reports ready by its marks are the result, and the sets hold only them.
TEST_F(SelectTest, AFailingNextProviderLeavesOnlyTheMarkedSockets) {
    const SOCKET plain = open(kPlainPort);
    const SOCKET other = open(kPlainPort);
    const SOCKET p = proxied();
    ASSERT_NE(state(), nullptr);
    reset_();
    lowerSelect().fail = WSAENETDOWN;
    timeval wait{5, 0};

    auto r = setOf({plain, other});
    EXPECT_EQ(h_.select(0, r.get(), nullptr, nullptr, &wait), SOCKET_ERROR);
    EXPECT_EQ(SocketHarness::lastError(), WSAENETDOWN);

    r = setOf({plain, p, other});
    auto w = setOf({other, p});
    auto e = setOf({p, plain});
    EXPECT_EQ(h_.select(0, r.get(), w.get(), e.get(), &wait), 2);
    EXPECT_EQ(contents(*r), std::set<SOCKET>{p});
    EXPECT_EQ(contents(*w), std::set<SOCKET>{p});
    EXPECT_EQ(e->fd_count, 0u);
    EXPECT_EQ(lowerSelect().timeout.tv_usec, 61);
}

// The lines of every served call and every select of a proxied socket are written in the
// debug mode only (the HKLM "Debug" value as the session found it when it was made).
TEST_F(SelectTest, ProxyTracesOnlyInTheDebugMode) {
    const std::vector<std::string> traced = {
        "On Proxy select - read return",
        "On Proxy select - write",
        "WSPSelect: Proxy Socket Has Read option set: ",
        "WSPSelect: Proxy Socket Has Write option set: ",
        "WSPRecv results: Recv Proxy " + std::to_string(kLocalUser.size()) + " bytes [0] flags",
        "WSPSend results: Send Proxy 6 bytes",
    };
    platform::RegKey product;
    ASSERT_EQ(product.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
              platform::kRegSuccess);
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "Debug 1" : "Debug 0");
        ASSERT_EQ(product.setDword(ruvutils::settings::kDebug.value, on ? 1 : 0),
                  platform::kRegSuccess);
        const size_t start = testsupport::slurp(diagnosticLogPath()).size();
        const SOCKET p = proxied();
        auto r = setOf({p}), w = setOf({p});
        timeval wait{5, 0};
        EXPECT_EQ(h_.select(0, r.get(), w.get(), nullptr, &wait), 2);
        EXPECT_EQ(recvAll(p), kLocalUser);
        EXPECT_EQ(h_.send(p, "QUIT\r\n", 6, 0), 6);
        EXPECT_EQ(recvAll(p), kQuit);
        EXPECT_EQ(h_.closeSocket(p), 0);
        const std::string log = testsupport::slurp(diagnosticLogPath()).substr(start);
        for (const std::string& line : traced)
            EXPECT_EQ(log.find(line) != std::string::npos, on) << line;
        // Changes of state are written always.
        EXPECT_NE(log.find("WSPSend - Proxy is turned on"), std::string::npos);
    }
}

// Full sets of 1024 handles: the translated sets hold every lower handle once and never more
// than 1024; the caller's sets come back within their size; a set of more than 1024 fails
// before anything reaches the next provider.
TEST_F(SelectTest, FullSetsStayWithinTheLimit) {
    std::vector<SOCKET> all;
    for (UINT i = 0; i + 1 < WS_FD_SETSIZE; ++i) {
        SOCKET s = h_.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(s, INVALID_SOCKET) << i << ": " << SocketHarness::lastError();
        lower_[s] = recordingHandle(state()->created - 1);
        all.push_back(s);
    }
    const SOCKET p = proxied();
    all.push_back(p);
    ASSERT_EQ(all.size(), WS_FD_SETSIZE);
    timeval wait{9, 0};

    // Every socket in every set, and every one ready below.
    reset_();
    for (bool& k : lowerSelect().readyAll)
        k = true;
    auto r = setOf(all), w = setOf(all), e = setOf(all);
    EXPECT_EQ(h_.select(0, r.get(), w.get(), e.get(), &wait), 3 * static_cast<int>(WS_FD_SETSIZE));
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(lowerSelect().counts[k], WS_FD_SETSIZE);
        EXPECT_EQ(lowerGiven(k), lowerOf(all));
    }
    for (const WSFDSET* set : {r.get(), w.get(), e.get()}) {
        EXPECT_EQ(set->fd_count, WS_FD_SETSIZE);
        EXPECT_EQ(contents(*set), std::set<SOCKET>(all.begin(), all.end()));
    }

    // Nothing ready below: the one proxied socket is, by its marks, at once.
    reset_();
    r = setOf(all);
    w = setOf(all);
    EXPECT_EQ(h_.select(0, r.get(), w.get(), nullptr, &wait), 2);
    EXPECT_EQ(lowerSelect().timeout.tv_usec, 61);
    EXPECT_EQ(contents(*r), std::set<SOCKET>{p});
    EXPECT_EQ(contents(*w), std::set<SOCKET>{p});

    // 1024 entries naming 512 sockets twice each, and one handle no provider knows: each
    // lower handle goes down once.
    std::vector<SOCKET> twice;
    for (UINT i = 0; i < WS_FD_SETSIZE / 2 - 1; ++i) {
        twice.push_back(all[i]);
        twice.push_back(all[i]);
    }
    const SOCKET unknown{0x4444};
    twice.push_back(unknown);
    twice.push_back(all[0]);
    ASSERT_EQ(twice.size(), WS_FD_SETSIZE);
    reset_();
    lowerSelect().readyAll[0] = true;
    r = setOf(twice);
    EXPECT_EQ(h_.select(0, r.get(), nullptr, nullptr, &wait), static_cast<int>(WS_FD_SETSIZE / 2));
    EXPECT_EQ(lowerSelect().counts[0], WS_FD_SETSIZE / 2);
    std::set<SOCKET> expected = lowerOf(std::vector<SOCKET>(all.begin(), all.begin() + 511));
    expected.insert(unknown);
    EXPECT_EQ(lowerGiven(0), expected);
    EXPECT_EQ(r->fd_count, WS_FD_SETSIZE / 2);

    // One more than a set holds, in each set in turn: WSAENOBUFS, traced, nothing goes down.
    const char* names[3] = {"read", "write", "except"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(names[k]);
        reset_();
        auto sets = std::make_unique<WSFDSET[]>(3);
        WSFDSET* given[3] = {nullptr, nullptr, nullptr};
        for (int j = 0; j < 3; ++j) {
            sets[j] = *setOf({all[0]});
            given[j] = &sets[j];
        }
        sets[k] = *setOf(all);
        sets[k].fd_count = WS_FD_SETSIZE + 1;
        EXPECT_EQ(h_.select(0, given[0], given[1], given[2], &wait), SOCKET_ERROR);
        EXPECT_EQ(SocketHarness::lastError(), WSAENOBUFS);
        EXPECT_EQ(lowerSelect().calls, 0);
        const std::string trace =
            std::string("WSPSelect: ") + names[k] +
            " file descriptors table too large: " + std::to_string(WSAENOBUFS);
        EXPECT_NE(testsupport::slurp(diagnosticLogPath()).find(trace), std::string::npos);
    }
}

} // namespace
