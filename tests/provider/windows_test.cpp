// windows_test - the relay window (the next provider's notices reach the program's window with
// the program's handle, also when the record is linked late), the proxy window (made-up
// notices 50 ms apart), one window per kind whoever asks, and their end at cleanup.
#include "overlapped_support.h"

#include "engine/outward.h"
#include "engine/session/session.h"

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;
using lsptest::eventually;
using lsptest::k;
using lsptest::Started;

constexpr UINT kAppMessage = WM_USER + 300;

// The relay's wait and the proxy window's spacing, in the timings (null: the real wait).
void setRelayWait(int (*wait)(uint32_t milliseconds)) {
    engine::Timings t = engine::timings();
    t.relayWait = wait;
    engine::setTimings(t);
}
void setProxySpacing(DWORD milliseconds) {
    engine::Timings t = engine::timings();
    t.proxySpacing = std::chrono::milliseconds(milliseconds);
    engine::setTimings(t);
}

// A window of the program's own, on a thread with its message loop, that keeps what it gets.
class AppWindow {
public:
    struct Got {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };

    AppWindow() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> g(lock_);
        made_.wait(g, [this] { return ready_; });
    }
    ~AppWindow() {
        if (window_)
            k().PostMessage(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    HWND get() const { return window_; }
    std::vector<Got> messages() {
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }

private:
    static LRESULT proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
        auto* self = static_cast<AppWindow*>(k().GetWindowUserData(w));
        if (msg == WM_DESTROY) {
            k().PostQuitMessage(0);
            return 0;
        }
        if (msg >= WM_USER && self) {
            std::lock_guard<std::mutex> g(self->lock_);
            self->got_.push_back({msg, wp, lp});
            return 0;
        }
        return k().DefWindowProc(w, msg, wp, lp);
    }
    void run() {
        HWND w = k().CreateWindow("AppWindow", "test program", proc, this);
        {
            std::lock_guard<std::mutex> g(lock_);
            window_ = w;
            ready_ = true;
        }
        made_.notify_all();
        MSG msg{};
        while (w && k().GetMessage(&msg) > 0)
            k().DispatchMessage(&msg);
    }

    std::mutex lock_;
    std::condition_variable made_;
    bool ready_ = false;
    HWND window_ = nullptr;
    std::vector<Got> got_;
    std::thread thread_;
};

// Every message the provider posts through the socket layer, with the time of the call: when
// the provider posted it, before the receiving program's loop adds delays of its own.
struct Posted {
    HWND window;
    UINT message;
    LPARAM lParam;
    Clock::time_point at;
};
std::mutex gPostedLock;
std::vector<Posted> gPosted;

BOOL recordedPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    {
        std::lock_guard<std::mutex> g(gPostedLock);
        gPosted.push_back({window, message, lParam, Clock::now()});
    }
    return winsock::upcallTable().lpWPUPostMessage(window, message, wParam, lParam);
}

// The socket layer's upcall table with the posts recorded.
const WSPUPCALLTABLE& recordingUpcalls() {
    static const WSPUPCALLTABLE table = [] {
        WSPUPCALLTABLE t = winsock::upcallTable();
        t.lpWPUPostMessage = recordedPostMessage;
        return t;
    }();
    return table;
}

std::vector<Posted> postedTo(HWND window, UINT message) {
    std::lock_guard<std::mutex> g(gPostedLock);
    std::vector<Posted> out;
    for (const Posted& p : gPosted)
        if (p.window == window && p.message == message)
            out.push_back(p);
    return out;
}

// The injected relay wait: counts, and links the pending record at the given try.
std::atomic<int> gWaits{0};
std::atomic<int> gLinkAt{0};
ruvlsp::SOCK_INFO* gLate = nullptr;

int countingWait(DWORD milliseconds) {
    EXPECT_EQ(milliseconds, 500u);
    const int n = ++gWaits;
    if (gLate && n == gLinkAt.load()) {
        ruvlsp::InsertSocketInfo(gLate->provider, gLate);
        return 1;
    }
    return 0;
}

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        catalogue_.installOurs();
        {
            std::lock_guard<std::mutex> g(gPostedLock);
            gPosted.clear();
        }
        started_.emplace(recordingUpcalls());
        ASSERT_EQ(started_->result, 0);
        fakelower::install();
        gWaits = 0;
        gLinkAt = 0;
        gLate = nullptr;
    }
    void TearDown() override {
        setRelayWait(nullptr);
        started_.reset();
    }

    const WSPPROC_TABLE& t() { return started_->table; }

    // Registers s for notices to app's window.
    void asyncSelect(SOCKET s, const AppWindow& app, LONG events) {
        int err = 0;
        ASSERT_EQ(t().lpWSPAsyncSelect(s, app.get(), kAppMessage, events, &err), 0) << err;
    }

    // Messages of app with kAppMessage.
    static std::vector<AppWindow::Got> notices(AppWindow& app) {
        std::vector<AppWindow::Got> out;
        for (const auto& m : app.messages())
            if (m.message == kAppMessage)
                out.push_back(m);
        return out;
    }

    testsupport::TempEnv env_;
    lsptest::Catalogue catalogue_{env_};
    std::optional<Started> started_;
};

TEST_F(WindowsTest, GetWorkerWindowFromTwoThreadsMakesOneWindow) {
    std::barrier start(2);
    HWND got[2] = {};
    std::thread a([&] {
        start.arrive_and_wait();
        got[0] = ruvlsp::GetWorkerWindow();
    });
    std::thread b([&] {
        start.arrive_and_wait();
        got[1] = ruvlsp::GetWorkerWindow();
    });
    a.join();
    b.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_TRUE(k().IsWindow(got[0]));
    EXPECT_EQ(ruvlsp::GetWorkerWindow(), got[0]);
    HWND proxy = ruvlsp::ProxyGetWorkerWindow();
    ASSERT_NE(proxy, nullptr);
    EXPECT_NE(proxy, got[0]);
    EXPECT_EQ(ruvlsp::ProxyGetWorkerWindow(), proxy);
}

TEST_F(WindowsTest, RelayPostsTheNoticeWithTheProgramsHandle) {
    AppWindow app;
    SOCKET s = started_->tcp();
    asyncSelect(s, app, FD_READ | FD_CLOSE);
    HWND relay = ruvlsp::GetWorkerWindow();
    {
        std::lock_guard<std::mutex> g(fakelower::state().lock);
        EXPECT_EQ(fakelower::state().notifyWindow, relay);
        EXPECT_EQ(fakelower::state().notifyMessage, ruvlsp::WM_ASYNC_RELAY);
        EXPECT_EQ(fakelower::state().notifyEvents, FD_READ | FD_CLOSE);
    }
    // As the next provider notifies: its own socket, the event word.
    ASSERT_TRUE(k().PostMessage(relay, ruvlsp::WM_ASYNC_RELAY, lsptest::lowerOf(s),
                                WSAMAKESELECTREPLY(FD_READ, 0)));
    ASSERT_TRUE(eventually([&] { return notices(app).size() == 1; }));
    auto n = notices(app).front();
    EXPECT_EQ(n.wParam, s);
    EXPECT_EQ(n.lParam, WSAMAKESELECTREPLY(FD_READ, 0));
    EXPECT_EQ(started_->close(s), 0);
}

TEST_F(WindowsTest, RelayDeliversANoticeForARecordLinkedLate) {
    AppWindow app;
    ruvlsp::PROVIDER* p = ruvlsp::providers().front();
    constexpr SOCKET kLower = 0x7770;
    ruvlsp::SOCK_INFO* late = ruvlsp::NewSocketContext(p, kLower, nullptr, false);
    ASSERT_NE(late, nullptr);
    late->window = app.get();
    late->message = kAppMessage;
    late->appSocket = 0xABC0;
    gLate = late;
    gLinkAt = 3;
    setRelayWait(countingWait);
    ASSERT_TRUE(k().PostMessage(ruvlsp::GetWorkerWindow(), ruvlsp::WM_ASYNC_RELAY, kLower,
                                WSAMAKESELECTREPLY(FD_ACCEPT, 0)));
    ASSERT_TRUE(eventually([&] { return notices(app).size() == 1; }));
    EXPECT_EQ(gWaits.load(), 3);
    EXPECT_EQ(notices(app).front().wParam, 0xABC0u);
    EXPECT_EQ(notices(app).front().lParam, WSAMAKESELECTREPLY(FD_ACCEPT, 0));
    {
        std::lock_guard<std::mutex> g(ruvlsp::globalLock());
        ruvlsp::RemoveSocketInfo(p, late);
    }
    ruvlsp::DeleteSocketContext(late);
    gLate = nullptr;
}

TEST_F(WindowsTest, RelayDropsANoticeForARecordNeverLinked) {
    AppWindow app;
    setRelayWait(countingWait);
    ASSERT_TRUE(k().PostMessage(ruvlsp::GetWorkerWindow(), ruvlsp::WM_ASYNC_RELAY, 0x7990,
                                WSAMAKESELECTREPLY(FD_READ, 0)));
    ASSERT_TRUE(eventually([&] { return gWaits.load() >= 8; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(gWaits.load(), 8);
    EXPECT_TRUE(notices(app).empty());
    // The relay goes on with the next notice.
    SOCKET s = started_->tcp();
    asyncSelect(s, app, FD_READ);
    ASSERT_TRUE(k().PostMessage(ruvlsp::GetWorkerWindow(), ruvlsp::WM_ASYNC_RELAY,
                                lsptest::lowerOf(s), WSAMAKESELECTREPLY(FD_READ, 0)));
    EXPECT_TRUE(eventually([&] { return notices(app).size() == 1; }));
    EXPECT_EQ(started_->close(s), 0);
}

TEST_F(WindowsTest, ProxyNoticesArriveAtLeast50msApart) {
    AppWindow app;
    SOCKET s = started_->tcp();
    asyncSelect(s, app, FD_READ | FD_CLOSE);
    {
        int err = 0;
        ruvlsp::SocketRef r(s, &err);
        ASSERT_TRUE(r);
        std::lock_guard<std::mutex> g(r->lock);
        ruvlsp::postProxyNotice(*r.get(), FD_READ, true, "test");
        ruvlsp::postProxyNotice(*r.get(), FD_READ | FD_CLOSE, true, "test");
        // Not asked for: never posted when the mask is consulted.
        ruvlsp::postProxyNotice(*r.get(), FD_WRITE, true, "test");
    }
    EXPECT_EQ(postedTo(ruvlsp::ProxyGetWorkerWindow(), ruvlsp::WM_PROXY_NOTICE).size(), 2u);
    ASSERT_TRUE(eventually([&] { return notices(app).size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto got = notices(app);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].wParam, s);
    EXPECT_EQ(got[0].lParam, WSAMAKESELECTREPLY(FD_READ, 0));
    EXPECT_EQ(got[1].lParam, WSAMAKESELECTREPLY(FD_READ | FD_CLOSE, 0));
    // The proxy window waits 50 ms before each post. Timed where it posts: when the program's
    // own loop gets round to a message is the program's (and its machine's) business.
    auto posted = postedTo(app.get(), kAppMessage);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].lParam, WSAMAKESELECTREPLY(FD_READ, 0));
    EXPECT_GE(posted[1].at - posted[0].at, std::chrono::milliseconds(50));
    EXPECT_EQ(started_->close(s), 0);
}

TEST_F(WindowsTest, ServedReceiveAfterQuitReportsCloseAndClosesTheServerSide) {
    SOCKET s = started_->tcp();
    const SOCKET lower = lsptest::lowerOf(s);
    int err = 0;
    ruvlsp::SocketRef r(s, &err);
    ASSERT_TRUE(r);
    std::lock_guard<std::mutex> g(r->lock);
    sockaddr_in peer = lsptest::loopback(110);
    r->session = new engine::SENTRELCONTEXT(s, engine::kSessionPop3, 110, peer);
    struct Case {
        int ended;
        int64_t pending;
        LONG want;
        bool lowerClosed;
    };
    const Case cases[] = {
        {0, 12, FD_READ, false},
        {0, 0, FD_WRITE, false},
        {1, 12, FD_READ | FD_CLOSE, false},
        {1, 0, FD_CLOSE, true},
        // A receive after the end posts nothing more and closes nothing more.
        {1, 0, 0, true},
    };
    for (const Case& c : cases) {
        r->session->ended = c.ended;
        r->dataPending = c.pending;
        EXPECT_EQ(ruvlsp::proxyRecvEvent(*r.get()), c.want) << c.ended << " " << c.pending;
        EXPECT_EQ(r->lowerSocket == INVALID_SOCKET, c.lowerClosed);
    }
    std::lock_guard<std::mutex> f(fakelower::state().lock);
    EXPECT_EQ(std::count(fakelower::state().closed.begin(), fakelower::state().closed.end(), lower),
              1);
}

TEST_F(WindowsTest, ProxyWindowAskedForWhileTheOldOneEndsStaysUsable) {
    // The old proxy thread is held on a notice while the teardown waits for it; a notice of
    // another thread meanwhile makes a fresh window.
    setProxySpacing(400);
    AppWindow app;
    SOCKET s = started_->tcp();
    asyncSelect(s, app, FD_READ);
    {
        int err = 0;
        ruvlsp::SocketRef r(s, &err);
        ASSERT_TRUE(r);
        std::lock_guard<std::mutex> g(r->lock);
        ruvlsp::postProxyNotice(*r.get(), FD_READ, true, "test");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread ending([] { ruvlsp::DestroyProxyWindow(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setProxySpacing(50);
    HWND fresh = ruvlsp::ProxyGetWorkerWindow();
    ASSERT_NE(fresh, nullptr);
    ending.join();
    EXPECT_TRUE(k().IsWindow(fresh));

    // The fresh window is still the one handed out, at once.
    std::atomic<HWND> again{nullptr};
    std::atomic<bool> answered{false};
    std::thread asking([&] {
        again = ruvlsp::ProxyGetWorkerWindow();
        answered = true;
    });
    if (!eventually([&] { return answered.load(); }, 3000)) {
        ADD_FAILURE() << "the proxy window is never handed out again (its state was lost)";
        std::_Exit(1); // the asking thread holds the global lock for good
    }
    asking.join();
    EXPECT_EQ(again.load(), fresh);
    EXPECT_EQ(ruvlsp::DestroyProxyWindow(), 0);
    EXPECT_FALSE(k().IsWindow(fresh));
    EXPECT_EQ(started_->close(s), 0);
}

TEST_F(WindowsTest, CleanupEndsBothWindowThreads) {
    HWND relay = ruvlsp::GetWorkerWindow();
    HWND proxy = ruvlsp::ProxyGetWorkerWindow();
    ASSERT_TRUE(k().IsWindow(relay));
    ASSERT_TRUE(k().IsWindow(proxy));
    EXPECT_EQ(started_->cleanup(), 0);
    EXPECT_FALSE(k().IsWindow(relay));
    EXPECT_FALSE(k().IsWindow(proxy));
    // A fresh start makes them again on first use.
    started_.reset();
    started_.emplace();
    ASSERT_EQ(started_->result, 0);
    HWND again = ruvlsp::GetWorkerWindow();
    EXPECT_NE(again, nullptr);
    EXPECT_TRUE(k().IsWindow(again));
}

} // namespace
