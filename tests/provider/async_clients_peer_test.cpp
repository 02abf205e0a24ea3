// async_clients_peer_test - two Windows-style POP3 clients through the provider against
// Dovecot: one driven by window notices (WSPAsyncSelect and a message loop), one by overlapped
// receives and sends whose completions come from a completion port. For each, the first
// session is forwarded to the server and its close starts a filtering run (RuvProc); the next
// one is served from the cache; the proxy mode is on in both.
//
// The first cases run this program's own provider (linked in) over the base provider, with
// the socket layer's kernel objects: the program, the provider and the base provider share
// them. The others run the same clients as a Windows program does, through the socket
// harness on a catalogue where libRuvLSP.so is layered over the base provider: every call
// goes harness -> libRuvLSP.so -> base provider, and the harness's kernel objects (handed
// down in the upcall table) carry the completions and notices of all three.
#include "mail_env.h"
#include "overlapped_support.h"
#include "support/peers_environment.h"

#include "platform/winsock/harness.h"

#include <condition_variable>
#include <memory>
#include <set>

namespace {

using namespace lsptest;

const std::string kQuit = "+OK Mailvane POP3 User logged off.";
constexpr UINT kSocketMessage = WM_USER + 100;
constexpr UINT kKickMessage = WM_USER + 101;

std::string password(const std::string& user) {
    return "pw-" + user + "-Aq7!";
}

testsupport::Peers* gPeers = nullptr;

[[maybe_unused]] const auto* const kPeers = testsupport::sharePeers(gPeers, [] {
    testsupport::PeersOptions o;
    for (const char* u : {"w1", "o1", "hw1", "hp1", "he1"})
        o.popUsers.emplace_back(u, password(u));
    return o;
});

// The dialogue of one POP3 session: which reply is awaited, what to send next.
class Pop3Script {
public:
    Pop3Script(std::string user, std::string pass)
        : user_(std::move(user)), pass_(std::move(pass)) {}

    // Takes one whole reply off the front of inbox; false while it is incomplete.
    bool take(std::string& inbox, std::string& reply) const {
        const size_t eol = inbox.find("\r\n");
        if (eol == std::string::npos)
            return false;
        size_t end = eol + 2;
        if (multiLine() && inbox.rfind("+OK", 0) == 0) {
            const size_t term = inbox.find("\r\n.\r\n", eol);
            if (term == std::string::npos)
                return false;
            end = term + 5;
        }
        reply = inbox.substr(0, end);
        inbox.erase(0, end);
        return true;
    }

    // Handles a reply; the next command, or "" when the session is over.
    std::string next(const std::string& reply) {
        const std::string first = reply.substr(0, reply.find("\r\n"));
        replies_.push_back(first);
        if (reply.rfind("-ERR", 0) == 0 && step_ != Step::Quit) {
            step_ = Step::Quit;
            return "QUIT\r\n";
        }
        switch (step_) {
        case Step::Greeting:
            step_ = Step::User;
            return "USER " + user_ + "\r\n";
        case Step::User:
            step_ = Step::Pass;
            return "PASS " + pass_ + "\r\n";
        case Step::Pass:
            step_ = Step::Stat;
            return "STAT\r\n";
        case Step::Stat:
            count_ = std::atoi(first.c_str() + 4);
            step_ = Step::List;
            return "LIST\r\n";
        case Step::List:
            step_ = Step::Uidl;
            return "UIDL\r\n";
        case Step::Uidl:
        case Step::Retr:
            if (step_ == Step::Retr)
                messages_.push_back(unstuff(reply));
            if (retrieved_ < count_) {
                step_ = Step::Retr;
                return "RETR " + std::to_string(++retrieved_) + "\r\n";
            }
            step_ = Step::Quit;
            return "QUIT\r\n";
        case Step::Quit:
            done_ = true;
            return "";
        }
        return "";
    }

    bool done() const { return done_; }
    // The first line of each reply: greeting, USER, PASS, STAT, LIST, UIDL, RETR..., QUIT.
    const std::vector<std::string>& replies() const { return replies_; }
    const std::vector<std::string>& messages() const { return messages_; }
    int count() const { return count_; }

private:
    enum class Step { Greeting, User, Pass, Stat, List, Uidl, Retr, Quit };
    bool multiLine() const {
        return step_ == Step::List || step_ == Step::Uidl || step_ == Step::Retr;
    }
    static std::string unstuff(const std::string& reply) {
        std::string body = reply.substr(reply.find("\r\n") + 2);
        body.resize(body.size() - 3); // ".\r\n"
        std::string out;
        size_t pos = 0;
        while (pos < body.size()) {
            size_t eol = body.find("\r\n", pos);
            if (eol == std::string::npos)
                eol = body.size();
            std::string line = body.substr(pos, eol - pos);
            if (line.rfind("..", 0) == 0)
                line.erase(0, 1);
            out += line + "\r\n";
            pos = eol + 2;
        }
        return out;
    }

    std::string user_, pass_;
    Step step_ = Step::Greeting;
    int count_ = 0;
    int retrieved_ = 0;
    bool done_ = false;
    std::vector<std::string> replies_;
    std::vector<std::string> messages_;
};

struct Outcome {
    std::vector<std::string> replies;
    std::vector<std::string> messages;
    int count = -1;
    bool proxyOn = false;
    bool finished = false;
};

bool proxyOnOf(SOCKET s) {
    int err = 0;
    ruvlsp::SocketRef r(s, &err);
    if (!r)
        return false;
    std::lock_guard<std::mutex> g(r->lock);
    return r->proxyOn && r->isPop3;
}

// The window-notified client: its window and message loop on a thread of its own.
class WindowClient {
public:
    WindowClient(const Started& p, SOCKET s, const std::string& user)
        : p_(p), s_(s), script_(user, password(user)) {}

    Outcome run() {
        std::thread loop([this] { messageLoop(); });
        {
            std::unique_lock<std::mutex> g(lock_);
            changed_.wait(g, [this] { return window_ != nullptr || failed_; });
        }
        Outcome out;
        if (!failed_) {
            std::unique_lock<std::mutex> g(lock_);
            changed_.wait_for(g, std::chrono::seconds(60), [this] { return finished_; });
            out = outcome_;
        }
        if (window_)
            k().PostMessage(window_, WM_CLOSE, 0, 0);
        loop.join();
        return out;
    }

private:
    static LRESULT proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
        auto* self = static_cast<WindowClient*>(k().GetWindowUserData(w));
        if (msg == WM_DESTROY) {
            k().PostQuitMessage(0);
            return 0;
        }
        if (self && (msg == kSocketMessage || msg == kKickMessage)) {
            if (msg == kSocketMessage) {
                EXPECT_EQ(static_cast<SOCKET>(wp), self->s_) << "the program's own handle";
            }
            self->onNotice(WSAGETSELECTEVENT(lp));
            return 0;
        }
        return k().DefWindowProc(w, msg, wp, lp);
    }

    void messageLoop() {
        HWND w = k().CreateWindow("Pop3Window", "window-notified client", proc, this);
        int err = 0;
        ULONG on = 1;
        DWORD returned = 0;
        bool ok = w && p_.table.lpWSPIoctl(s_, WSA_FIONBIO, &on, sizeof on, nullptr, 0, &returned,
                                           nullptr, nullptr, winsock::currentThreadId(), &err) == 0;
        ok = ok && p_.table.lpWSPAsyncSelect(s_, w, kSocketMessage, FD_READ | FD_WRITE | FD_CLOSE,
                                             &err) == 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            window_ = w;
            failed_ = !ok;
        }
        changed_.notify_all();
        EXPECT_TRUE(ok) << err;
        if (!w)
            return;
        // The greeting may have come before the registration.
        k().PostMessage(w, kKickMessage, s_, WSAMAKESELECTREPLY(FD_READ, 0));
        MSG msg{};
        while (k().GetMessage(&msg) > 0)
            k().DispatchMessage(&msg);
    }

    void onNotice(WORD event) {
        if (finished_)
            return;
        if ((event & (FD_READ | FD_CLOSE)) != 0) {
            // One receive per notice, as a Windows program does; a close reads to the end.
            for (;;) {
                std::string got;
                long n = p_.recv(s_, got, 65536);
                if (n > 0)
                    inbox_ += got;
                if (n <= 0 || (event & FD_CLOSE) == 0)
                    break;
            }
        }
        std::string reply;
        while (script_.take(inbox_, reply)) {
            const std::string command = script_.next(reply);
            if (command.empty())
                break;
            EXPECT_EQ(p_.send(s_, command), static_cast<long>(command.size())) << command;
        }
        if (script_.done() || (event & FD_CLOSE) != 0)
            finish();
    }

    void finish() {
        std::lock_guard<std::mutex> g(lock_);
        outcome_.replies = script_.replies();
        outcome_.messages = script_.messages();
        outcome_.count = script_.count();
        outcome_.proxyOn = proxyOnOf(s_);
        outcome_.finished = script_.done();
        finished_ = true;
        changed_.notify_all();
    }

    const Started& p_;
    SOCKET s_;
    Pop3Script script_;
    std::string inbox_;
    std::mutex lock_;
    std::condition_variable changed_;
    HWND window_ = nullptr;
    bool failed_ = false;
    bool finished_ = false;
    Outcome outcome_;
};

// The overlapped client: every receive and send overlapped, completions from its port.
Outcome overlappedSession(const Started& p, SOCKET s, const std::string& user) {
    Outcome out;
    HANDLE port = k().CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    EXPECT_NE(port, nullptr);
    if (!port)
        return out;
    EXPECT_NE(k().CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 9, 0), nullptr);
    // Waits for the completion of ov; its byte count, or -1.
    auto completion = [&](WSAOVERLAPPED* ov) -> long {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPWSAOVERLAPPED got = nullptr;
        if (!k().GetQueuedCompletionStatus(port, &bytes, &key, &got, 20000) || got != ov) {
            ADD_FAILURE() << "no completion: " << k().GetLastError();
            return -1;
        }
        EXPECT_EQ(key, 9u);
        return static_cast<long>(bytes);
    };
    Pop3Script script(user, password(user));
    std::string inbox;
    std::vector<char> buffer(65536);
    while (!script.done()) {
        std::string reply;
        while (!script.take(inbox, reply)) {
            WSAOVERLAPPED ov{};
            WSABUF b{static_cast<ULONG>(buffer.size()), buffer.data()};
            DWORD got = 0, flags = 0;
            int err = 0;
            int r = p.table.lpWSPRecv(s, &b, 1, &got, &flags, &ov, nullptr,
                                      winsock::currentThreadId(), &err);
            if (r != 0 && err != WSA_IO_PENDING) {
                ADD_FAILURE() << "receive: " << err;
                k().CloseHandle(port);
                return out;
            }
            const long n = completion(&ov);
            if (n <= 0) {
                k().CloseHandle(port);
                return out;
            }
            inbox.append(buffer.data(), static_cast<size_t>(n));
        }
        const std::string command = script.next(reply);
        if (command.empty())
            break;
        WSAOVERLAPPED ov{};
        WSABUF b{static_cast<ULONG>(command.size()), const_cast<char*>(command.data())};
        DWORD sent = 0;
        int err = 0;
        int r =
            p.table.lpWSPSend(s, &b, 1, &sent, 0, &ov, nullptr, winsock::currentThreadId(), &err);
        EXPECT_TRUE(r == 0 || err == WSA_IO_PENDING) << err;
        EXPECT_EQ(completion(&ov), static_cast<long>(command.size())) << command;
    }
    out.replies = script.replies();
    out.messages = script.messages();
    out.count = script.count();
    out.proxyOn = proxyOnOf(s);
    out.finished = script.done();
    k().ForgetCompletionPort(s);
    k().CloseHandle(port);
    return out;
}

class AsyncClients : public ::testing::TestWithParam<bool> {
protected:
    // true: the window-notified client; false: the overlapped one.
    bool windowed() const { return GetParam(); }

    void SetUp() override {
        user_ = windowed() ? "w1" : "o1";
        account_ = "acct-" + user_;
        mail_ = std::make_unique<MailEnv>(gPeers->pop3Port(), 0);
        mail_->addAccount(account_, user_, user_ + "@example.test");
        started_.emplace();
        ASSERT_EQ(started_->result, 0);
        ASSERT_NE(ruvlsp::kernel(), nullptr);
    }
    void TearDown() override {
        started_.reset();
        mail_.reset();
    }

    Outcome session() {
        SOCKET s = started_->tcp();
        EXPECT_NE(s, INVALID_SOCKET);
        EXPECT_EQ(started_->connect(s, static_cast<uint16_t>(gPeers->pop3Port())), 0);
        Outcome out;
        if (windowed()) {
            WindowClient client(*started_, s, user_);
            out = client.run();
        } else {
            out = overlappedSession(*started_, s, user_);
        }
        EXPECT_EQ(started_->close(s), 0);
        return out;
    }

    static std::string replyAt(const Outcome& o, size_t i) {
        return i < o.replies.size() ? o.replies[i] : std::string("(none)");
    }

    std::unique_ptr<MailEnv> mail_;
    std::optional<Started> started_;
    std::string user_, account_;
};

TEST_P(AsyncClients, FirstSessionForwardedThenServedFromTheCache) {
    const std::vector<std::string> messages = {
        message("dots-" + user_, {"hello", ".leading dot", "..two dots", "."}),
        message("medium-" + user_, bigBody(70000)),
        message("large-" + user_, bigBody(600000)),
    };
    for (const std::string& m : messages)
        gPeers->addMessage(user_, m);

    // First: forwarded to Dovecot, nothing cached yet; the close starts the run.
    Outcome first = session();
    ASSERT_TRUE(first.finished) << ::testing::PrintToString(first.replies);
    EXPECT_EQ(replyAt(first, 1), "+OK"); // Dovecot's own USER reply
    EXPECT_EQ(replyAt(first, 2), "+OK Logged in.");
    EXPECT_EQ(first.count, 0);
    EXPECT_EQ(replyAt(first, 4), "+OK Mailvane virtual LIST follows");
    EXPECT_EQ(first.replies.back(), kQuit);
    EXPECT_TRUE(first.proxyOn);
    ASSERT_TRUE(MailEnv::waitIdle(account_)) << "the filtering run did not end";
    std::vector<int> r = retrievals(gPeers->dovecotLog(), user_);
    ASSERT_FALSE(r.empty()) << gPeers->dovecotLog();
    EXPECT_EQ(r.back(), static_cast<int>(messages.size())) << gPeers->dovecotLog();

    // Next: served from the cache; Dovecot sees a login but no retrieval.
    const size_t logFrom = gPeers->dovecotLog().size();
    Outcome next = session();
    ASSERT_TRUE(next.finished) << ::testing::PrintToString(next.replies);
    EXPECT_EQ(replyAt(next, 2), "+OK Logged in.");
    EXPECT_EQ(next.count, static_cast<int>(messages.size()));
    EXPECT_EQ(replyAt(next, 5), "+OK Mailvane virtual UIDL follows");
    EXPECT_EQ(std::set<std::string>(next.messages.begin(), next.messages.end()),
              std::set<std::string>(messages.begin(), messages.end()));
    EXPECT_EQ(next.replies.back(), kQuit);
    EXPECT_TRUE(next.proxyOn);
    ASSERT_TRUE(MailEnv::waitIdle(account_));
    const std::string later = gPeers->dovecotLog().substr(logFrom);
    r = retrievals(later, user_);
    EXPECT_FALSE(r.empty()) << later;
    for (int n : r)
        EXPECT_EQ(n, 0) << later;
}

INSTANTIATE_TEST_SUITE_P(Clients, AsyncClients, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WindowNotified")
                                               : std::string("OverlappedWithCompletionPort");
                         });

// --- The same clients through the harness and the real library -----------------------------

using winsock::SocketHarness;

constexpr UINT kStopMessage = WM_USER + 102;

enum class HarnessClient { WindowNotified, CompletionPort, EventCompletion };

// The notices a window-notified client saw once it had sent QUIT, and how the session went.
struct HarnessOutcome {
    Outcome session;
    std::vector<LPARAM> afterQuit;  // the lParam of each notice from QUIT to FD_CLOSE
    std::vector<LPARAM> afterClose; // and of those after FD_CLOSE
    bool connectNoticed = false;
    bool closeNoticed = false;
    bool timedOut = false;
};

// The window-notified client on the calling thread: its window through the kernel table,
// WSAAsyncSelect before the connect, and a GetMessage/DispatchMessage loop that drives the
// dialogue until FD_CLOSE. After QUIT it reads in small pieces, as a program with a small
// buffer does, so the end of the session is noticed while reply bytes are still pending.
class HarnessWindowClient {
public:
    HarnessWindowClient(SocketHarness& h, SOCKET s, const std::string& user)
        : h_(h), s_(s), script_(user, password(user)) {}

    HarnessOutcome run(uint16_t port) {
        const WSKERNELTABLE& kt = winsock::kernelTable();
        window_ = kt.CreateWindow("Pop3Window", "window-notified client", proc, this);
        if (!window_) {
            ADD_FAILURE() << "no window";
            return out_;
        }
        EXPECT_EQ(
            h_.asyncSelect(s_, window_, kSocketMessage, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE),
            0)
            << SocketHarness::lastError();
        sockaddr_in a = loopback(port);
        const int r = h_.connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        EXPECT_TRUE(r == 0 || SocketHarness::lastError() == WSAEWOULDBLOCK)
            << SocketHarness::lastError();
        // The guard ends the loop a while after FD_CLOSE (notices still on their way show up
        // first), or when the session hangs.
        std::thread guard([this, &kt] {
            std::unique_lock<std::mutex> g(guardLock_);
            if (!guardChanged_.wait_for(g, std::chrono::seconds(90),
                                        [this] { return over_ || closed_; }))
                timedOut_ = true;
            else if (!over_)
                guardChanged_.wait_for(g, std::chrono::milliseconds(400), [this] { return over_; });
            if (!over_)
                kt.PostMessage(window_, kStopMessage, 0, 0);
        });
        MSG msg{};
        while (kt.GetMessage(&msg) > 0)
            kt.DispatchMessage(&msg);
        {
            std::lock_guard<std::mutex> g(guardLock_);
            over_ = true;
        }
        guardChanged_.notify_all();
        guard.join();
        out_.timedOut = timedOut_;
        out_.session.replies = script_.replies();
        out_.session.messages = script_.messages();
        out_.session.count = script_.count();
        out_.session.finished = script_.done();
        return out_;
    }

private:
    static LRESULT proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
        const WSKERNELTABLE& kt = winsock::kernelTable();
        auto* self = static_cast<HarnessWindowClient*>(kt.GetWindowUserData(w));
        if (msg == WM_DESTROY) {
            kt.PostQuitMessage(0);
            return 0;
        }
        if (self && msg == kStopMessage) {
            kt.DestroyWindow(w);
            return 0;
        }
        if (self && msg == kSocketMessage) {
            EXPECT_EQ(static_cast<SOCKET>(wp), self->s_) << "the program's own handle";
            self->onNotice(lp);
            return 0;
        }
        return kt.DefWindowProc(w, msg, wp, lp);
    }

    void onNotice(LPARAM lp) {
        const WORD event = WSAGETSELECTEVENT(lp);
        if (out_.closeNoticed) {
            out_.afterClose.push_back(lp);
            return;
        }
        if (quitSent_)
            out_.afterQuit.push_back(lp);
        if ((event & FD_CONNECT) != 0) {
            out_.connectNoticed = true;
            EXPECT_EQ(WSAGETSELECTERROR(lp), 0) << "the connect failed";
        }
        std::vector<char> buffer(quitSent_ ? 16 : 65536);
        auto receive = [&]() -> int {
            const int n = h_.recv(s_, buffer.data(), static_cast<int>(buffer.size()), 0);
            if (n > 0)
                inbox_.append(buffer.data(), static_cast<size_t>(n));
            else if (n < 0 && SocketHarness::lastError() != WSAEWOULDBLOCK)
                ADD_FAILURE() << "receive: " << SocketHarness::lastError();
            return n;
        };
        // One receive per FD_READ, as a Windows program does; FD_CLOSE alone reads to the end.
        if ((event & FD_READ) != 0)
            receive();
        else if ((event & FD_CLOSE) != 0)
            while (receive() > 0) {
            }
        std::string reply;
        while (!script_.done() && script_.take(inbox_, reply)) {
            const std::string command = script_.next(reply);
            if (command.empty())
                break;
            if (command == "QUIT\r\n")
                quitSent_ = true;
            EXPECT_EQ(h_.send(s_, command.data(), static_cast<int>(command.size()), 0),
                      static_cast<int>(command.size()))
                << command << SocketHarness::lastError();
        }
        if ((event & (FD_READ | FD_CLOSE)) == FD_CLOSE) {
            out_.closeNoticed = true;
            {
                std::lock_guard<std::mutex> g(guardLock_);
                closed_ = true;
            }
            guardChanged_.notify_all();
        }
    }

    SocketHarness& h_;
    SOCKET s_;
    Pop3Script script_;
    std::string inbox_;
    HWND window_ = nullptr;
    bool quitSent_ = false;
    HarnessOutcome out_;
    std::mutex guardLock_;
    std::condition_variable guardChanged_;
    bool over_ = false;   // the loop has ended
    bool closed_ = false; // FD_CLOSE came
    bool timedOut_ = false;
};

// The overlapped client through the harness: every receive and send overlapped, completed
// through a completion port, or through the operation's event and WSAGetOverlappedResult.
Outcome harnessOverlappedSession(SocketHarness& h, SOCKET s, const std::string& user, bool port) {
    Outcome out;
    HANDLE cport = nullptr;
    WSAEVENT event = nullptr;
    if (port) {
        cport = SocketHarness::createIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0);
        EXPECT_NE(cport, nullptr);
        if (!cport)
            return out;
        EXPECT_EQ(SocketHarness::createIoCompletionPort(reinterpret_cast<HANDLE>(s), cport, 9),
                  cport);
    } else {
        event = SocketHarness::createEvent();
        EXPECT_NE(event, nullptr);
        if (!event)
            return out;
    }
    // Starts an operation and waits for its end: the byte count, or -1.
    auto complete = [&](WSAOVERLAPPED& ov, int started, const char* what) -> long {
        if (started != 0 && SocketHarness::lastError() != WSA_IO_PENDING) {
            ADD_FAILURE() << what << ": " << SocketHarness::lastError();
            return -1;
        }
        if (port) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            LPWSAOVERLAPPED got = nullptr;
            if (!SocketHarness::getQueuedCompletionStatus(cport, &bytes, &key, &got, 20000) ||
                got != &ov) {
                ADD_FAILURE() << what << ": no completion: " << SocketHarness::lastError();
                return -1;
            }
            EXPECT_EQ(key, 9u);
            return static_cast<long>(bytes);
        }
        if (SocketHarness::waitForMultipleEvents(1, &event, 0, 20000, 0) != WAIT_OBJECT_0) {
            ADD_FAILURE() << what << ": the event was not set";
            return -1;
        }
        DWORD bytes = 0, flags = 0;
        if (!h.getOverlappedResult(s, &ov, &bytes, 0, &flags)) {
            ADD_FAILURE() << what << ": " << SocketHarness::lastError();
            return -1;
        }
        return static_cast<long>(bytes);
    };
    auto fresh = [&](WSAOVERLAPPED& ov) {
        ov = WSAOVERLAPPED{};
        if (event) {
            SocketHarness::resetEvent(event);
            ov.hEvent = event;
        }
    };
    Pop3Script script(user, password(user));
    std::string inbox;
    std::vector<char> buffer(65536);
    bool broken = false;
    while (!script.done() && !broken) {
        std::string reply;
        while (!script.take(inbox, reply)) {
            WSAOVERLAPPED ov;
            fresh(ov);
            WSABUF b{static_cast<ULONG>(buffer.size()), buffer.data()};
            DWORD got = 0, flags = 0;
            const long n = complete(ov, h.wsaRecv(s, &b, 1, &got, &flags, &ov, nullptr), "receive");
            if (n <= 0) {
                broken = true;
                break;
            }
            inbox.append(buffer.data(), static_cast<size_t>(n));
        }
        if (broken)
            break;
        const std::string command = script.next(reply);
        if (command.empty())
            break;
        WSAOVERLAPPED ov;
        fresh(ov);
        WSABUF b{static_cast<ULONG>(command.size()), const_cast<char*>(command.data())};
        DWORD sent = 0;
        EXPECT_EQ(complete(ov, h.wsaSend(s, &b, 1, &sent, 0, &ov, nullptr), "send"),
                  static_cast<long>(command.size()))
            << command;
    }
    if (script.done()) {
        // QUIT was answered: the connection reads as closed.
        WSAOVERLAPPED ov;
        fresh(ov);
        WSABUF b{static_cast<ULONG>(buffer.size()), buffer.data()};
        DWORD got = 0, flags = 0;
        EXPECT_EQ(complete(ov, h.wsaRecv(s, &b, 1, &got, &flags, &ov, nullptr), "last receive"), 0);
    }
    out.replies = script.replies();
    out.messages = script.messages();
    out.count = script.count();
    out.finished = script.done();
    if (cport)
        SocketHarness::closeHandle(cport);
    if (event)
        SocketHarness::closeEvent(event);
    return out;
}

class HarnessClients : public ::testing::TestWithParam<HarnessClient> {
protected:
    void SetUp() override {
        switch (GetParam()) {
        case HarnessClient::WindowNotified:
            user_ = "hw1";
            break;
        case HarnessClient::CompletionPort:
            user_ = "hp1";
            break;
        case HarnessClient::EventCompletion:
            user_ = "he1";
            break;
        }
        account_ = "acct-" + user_;
        // The catalogue with libRuvLSP.so layered over the base provider.
        mail_ = std::make_unique<MailEnv>(gPeers->pop3Port(), 0);
        mail_->addAccount(account_, user_, user_ + "@example.test");
        harness_ = std::make_unique<SocketHarness>();
        std::string why;
        ASSERT_EQ(harness_->startup(&why), 0) << why;
    }
    void TearDown() override {
        if (harness_)
            harness_->cleanup();
        harness_.reset();
        mail_.reset();
    }

    HarnessOutcome session() {
        SocketHarness& h = *harness_;
        HarnessOutcome out;
        SOCKET s = h.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(s, INVALID_SOCKET) << SocketHarness::lastError();
        if (s == INVALID_SOCKET)
            return out;
        EXPECT_TRUE(winsock::isApplicationHandle(s)) << "a handle of the layer";
        // The socket is the chain's: libRuvLSP.so over the base provider.
        const WSAPROTOCOL_INFOW* info = h.protocolInfo(s);
        EXPECT_TRUE(info && info->ProviderId == winsock::kLayerChainGuid &&
                    info->ProtocolChain.ChainLen == 2);
        if (GetParam() == HarnessClient::WindowNotified) {
            HarnessWindowClient client(h, s, user_);
            out = client.run(static_cast<uint16_t>(gPeers->pop3Port()));
        } else {
            sockaddr_in a = loopback(static_cast<uint16_t>(gPeers->pop3Port()));
            EXPECT_EQ(h.connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
                << SocketHarness::lastError();
            out.session =
                harnessOverlappedSession(h, s, user_, GetParam() == HarnessClient::CompletionPort);
        }
        EXPECT_EQ(h.closeSocket(s), 0) << SocketHarness::lastError();
        return out;
    }

    // The notices once QUIT was sent: what was posted before it may still arrive (FD_READ,
    // FD_WRITE), then, with the local reply read 16 bytes at a time, FD_READ|FD_CLOSE while
    // reply bytes are pending and one FD_CLOSE when everything was read; nothing after it.
    void expectEndNotices(const HarnessOutcome& o) const {
        if (GetParam() != HarnessClient::WindowNotified)
            return;
        EXPECT_TRUE(o.connectNoticed);
        EXPECT_TRUE(o.closeNoticed);
        EXPECT_FALSE(o.timedOut);
        auto events = [](const std::vector<LPARAM>& notices) {
            std::vector<WORD> out;
            for (LPARAM lp : notices) {
                out.push_back(WSAGETSELECTEVENT(lp));
                EXPECT_EQ(WSAGETSELECTERROR(lp), 0);
            }
            return out;
        };
        const std::vector<WORD> all = events(o.afterQuit);
        const auto end =
            std::find_if(all.begin(), all.end(), [](WORD e) { return (e & FD_CLOSE) != 0; });
        for (auto it = all.begin(); it != end; ++it)
            EXPECT_TRUE(*it == FD_READ || *it == FD_WRITE) << ::testing::PrintToString(all);
        // 36 bytes of "+OK Mailvane POP3 User logged off.\r\n": 16, 16, then the last 4.
        const std::vector<WORD> expected = {FD_READ | FD_CLOSE, FD_READ | FD_CLOSE, FD_CLOSE};
        EXPECT_EQ(std::vector<WORD>(end, all.end()), expected) << ::testing::PrintToString(all);
        EXPECT_EQ(events(o.afterClose), std::vector<WORD>{}) << "notices after FD_CLOSE";
    }

    static std::string replyAt(const Outcome& o, size_t i) {
        return i < o.replies.size() ? o.replies[i] : std::string("(none)");
    }

    std::unique_ptr<MailEnv> mail_;
    std::unique_ptr<SocketHarness> harness_;
    std::string user_, account_;
};

TEST_P(HarnessClients, FirstSessionForwardedThenServedFromTheCache) {
    const std::vector<std::string> messages = {
        message("dots-" + user_, {"hello", ".leading dot", "..two dots", "."}),
        message("medium-" + user_, bigBody(70000)),
        message("large-" + user_, bigBody(600000)),
    };
    for (const std::string& m : messages)
        gPeers->addMessage(user_, m);

    // First: forwarded to Dovecot, nothing cached yet; the close starts the run (RuvProc).
    HarnessOutcome first = session();
    ASSERT_TRUE(first.session.finished) << ::testing::PrintToString(first.session.replies);
    EXPECT_EQ(replyAt(first.session, 1), "+OK"); // Dovecot's own USER reply
    EXPECT_EQ(replyAt(first.session, 2), "+OK Logged in.");
    EXPECT_EQ(first.session.count, 0);
    EXPECT_EQ(replyAt(first.session, 4), "+OK Mailvane virtual LIST follows");
    EXPECT_EQ(first.session.replies.back(), kQuit);
    expectEndNotices(first);
    ASSERT_TRUE(MailEnv::waitIdle(account_)) << "the filtering run did not end";
    std::vector<int> r = retrievals(gPeers->dovecotLog(), user_);
    ASSERT_FALSE(r.empty()) << gPeers->dovecotLog();
    EXPECT_EQ(r.back(), static_cast<int>(messages.size())) << gPeers->dovecotLog();

    // Next: served from the cache; Dovecot sees a login but no retrieval.
    const size_t logFrom = gPeers->dovecotLog().size();
    HarnessOutcome next = session();
    ASSERT_TRUE(next.session.finished) << ::testing::PrintToString(next.session.replies);
    EXPECT_EQ(replyAt(next.session, 2), "+OK Logged in.");
    EXPECT_EQ(next.session.count, static_cast<int>(messages.size()));
    EXPECT_EQ(replyAt(next.session, 5), "+OK Mailvane virtual UIDL follows");
    EXPECT_EQ(std::set<std::string>(next.session.messages.begin(), next.session.messages.end()),
              std::set<std::string>(messages.begin(), messages.end()));
    EXPECT_EQ(next.session.replies.back(), kQuit);
    expectEndNotices(next);
    ASSERT_TRUE(MailEnv::waitIdle(account_));
    const std::string later = gPeers->dovecotLog().substr(logFrom);
    r = retrievals(later, user_);
    EXPECT_FALSE(r.empty()) << later;
    for (int n : r)
        EXPECT_EQ(n, 0) << later;
    EXPECT_EQ(harness_->openSockets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Harness, HarnessClients,
                         ::testing::Values(HarnessClient::WindowNotified,
                                           HarnessClient::CompletionPort,
                                           HarnessClient::EventCompletion),
                         [](const ::testing::TestParamInfo<HarnessClient>& info) {
                             switch (info.param) {
                             case HarnessClient::WindowNotified:
                                 return std::string("WindowNotified");
                             case HarnessClient::CompletionPort:
                                 return std::string("OverlappedWithCompletionPort");
                             case HarnessClient::EventCompletion:
                                 return std::string("OverlappedWithEvents");
                             }
                             return std::string("Unknown");
                         });

} // namespace
