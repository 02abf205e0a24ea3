// request_server - the tray program's side of the dialog host's request socket.
#include "dialogs/client/request_server.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>
#include <utility>
#include <vector>

#include "dialogs/client/wire.h"
#include "platform/log.h"
#include "platform/secret.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace ruvgui::client {

// --- RequestContext --------------------------------------------------------------------------

struct RequestContext::State {
    std::mutex lock; // guards everything below
    bool abandoned = false;
    std::vector<std::function<void()>> onAbandoned;
};

RequestContext::RequestContext() : state_(std::make_shared<State>()) {}

bool RequestContext::abandoned() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->abandoned;
}

void RequestContext::onAbandoned(std::function<void()> fn) const {
    {
        std::lock_guard<std::mutex> g(state_->lock);
        if (!state_->abandoned) {
            state_->onAbandoned.push_back(std::move(fn));
            return;
        }
    }
    if (fn)
        fn();
}

void RequestContext::abandon() const {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard<std::mutex> g(state_->lock);
        if (state_->abandoned)
            return;
        state_->abandoned = true;
        calls.swap(state_->onAbandoned);
    }
    for (auto& fn : calls)
        if (fn)
            fn();
}

// --- RequestServer ---------------------------------------------------------------------------

namespace {

using platform::RequestConnection;

void dropped(const char* why, uint32_t kind, size_t bytes) {
    platform::reportError("Dialog host: request of kind " + std::to_string(kind) + " (" +
                          std::to_string(bytes) + " bytes) dropped: " + why);
}

void answer(const RequestConnection& c, const std::string& payload) {
    c.send(static_cast<uint32_t>(RequestKind::Answer), payload);
}

std::string code(int32_t value) {
    WireWriter w;
    w.i32(value);
    return w.bytes();
}

} // namespace

struct RequestServer::Impl {
    struct Connection {
        std::shared_ptr<RequestConnection> link;
        uint64_t progress = 0;                // the indicator it drives, 0 none
        std::optional<RequestContext> asking; // its dialog request, once made
    };

    RequestHandler& handler;
    Dispatch dispatch;
    Options options;
    platform::RequestListener listener;
    platform::UniqueFd stopRead, stopWrite;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::vector<Connection> connections; // the server's thread only
    uint64_t nextProgress = 1;
    std::thread thread;

    Impl(RequestHandler& h, Dispatch d, Options o, platform::RequestListener l)
        : handler(h), dispatch(std::move(d)), options(std::move(o)), listener(std::move(l)) {}

    // Notices posted and not yet run: past kMaxQueuedNotices, further notices are dropped
    // (a handler's thread that lags, or a peer that floods it, never grows the queue
    // without bound). Begins, ends and dialogs are always posted.
    static constexpr int kMaxQueuedNotices = 512;
    std::shared_ptr<std::atomic<int>> queued = std::make_shared<std::atomic<int>>(0);
    uint64_t droppedNotices = 0; // since the last report; the server's thread only

    // Runs task on the handler's thread, unless the server has stopped by then.
    void post(std::function<void()> task) {
        if (!dispatch) {
            task();
            return;
        }
        dispatch([alive = alive, task = std::move(task)] {
            if (alive->load())
                task();
        });
    }
    // A notice (progress text or step, status line): dropped when too many wait.
    void notice(std::function<void()> task) {
        if (!dispatch) {
            task();
            return;
        }
        if (queued->load() >= kMaxQueuedNotices) {
            if (droppedNotices++ == 0)
                logWrite("Dialog host: the window thread lags; notices are dropped\n");
            return;
        }
        if (droppedNotices > 0) {
            logWrite("Dialog host: %llu notices were dropped\n",
                     static_cast<unsigned long long>(droppedNotices));
            droppedNotices = 0;
        }
        queued->fetch_add(1);
        dispatch([alive = alive, queued = queued, task = std::move(task)] {
            queued->fetch_sub(1);
            if (alive->load())
                task();
        });
    }

    void run();
    void accept();
    // False when the connection has gone.
    bool readFrom(Connection& c);
    void handle(Connection& c, platform::RequestMessage& m);
    void ended(Connection& c);
    void accountDialog(Connection& c, RequestKind kind, const std::string& payload);
};

void RequestServer::Impl::run() {
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({stopRead.get(), POLLIN, 0});
        fds.push_back({listener.fd(), POLLIN, 0});
        for (const Connection& c : connections)
            fds.push_back({c.link->fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            logWrite("Dialog host: the request socket cannot be watched (errno %d)\n", errno);
            break;
        }
        if (fds[0].revents)
            break;
        // Connections first (their indexes match fds from 2 on), then new ones.
        for (size_t i = connections.size(); i-- > 0;) {
            if (!fds[i + 2].revents)
                continue;
            if (!readFrom(connections[i])) {
                ended(connections[i]);
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (fds[1].revents)
            accept();
    }
    for (Connection& c : connections)
        ended(c);
    connections.clear();
}

void RequestServer::Impl::accept() {
    while (auto c = listener.accept()) {
        if (connections.size() >= options.maxConnections) {
            platform::reportError("Dialog host: connection refused: " +
                                  std::to_string(connections.size()) + " are open already");
            continue;
        }
        Connection added;
        added.link = std::make_shared<RequestConnection>(std::move(*c));
        connections.push_back(std::move(added));
    }
}

bool RequestServer::Impl::readFrom(Connection& c) {
    // A bounded number at a time, so that one busy peer does not starve the others.
    for (int i = 0; i < 64; ++i) {
        platform::RequestMessage m;
        switch (c.link->receive(m, 0)) {
        case RequestConnection::ReceiveStatus::Message:
            handle(c, m);
            platform::wipeString(m.payload);
            break;
        case RequestConnection::ReceiveStatus::TimedOut:
            return true;
        case RequestConnection::ReceiveStatus::Closed:
            return false;
        }
    }
    return true;
}

void RequestServer::Impl::ended(Connection& c) {
    if (c.asking)
        c.asking->abandon();
    if (c.progress) {
        const uint64_t id = c.progress;
        c.progress = 0;
        post([this, id] { handler.progressEnd(id); });
    }
}

void RequestServer::Impl::accountDialog(Connection& c, RequestKind kind,
                                        const std::string& payload) {
    std::string why;
    std::optional<EmailAccount> account = decodeAccount(payload, why);
    if (!account) {
        platform::reportError("Dialog host: the account of a request does not decode (" +
                              platform::printable(why) + "): answered Cancel");
        answer(*c.link, code(0));
        return;
    }
    RequestContext context;
    c.asking = context;
    post([this, kind, link = c.link, context, edited = std::move(*account)]() mutable {
        int result = 0;
        try {
            result = kind == RequestKind::EmailConfig ? handler.emailConfigDialog(edited, context)
                                                      : handler.smtpConfigDialog(edited, context);
        } catch (...) {
            logWrite("Dialog host: the account dialog failed: answered Cancel\n");
            result = 0;
        }
        if (context.abandoned())
            return;
        std::string reply = code(result == 1 ? 1 : 0);
        if (result == 1) {
            std::string bytes;
            if (encodeAccount(edited, bytes)) {
                reply += bytes;
            } else {
                logWrite("Dialog host: the edited account is too large: answered Cancel\n");
                reply = code(0);
            }
            platform::wipeString(bytes);
        }
        answer(*link, reply);
        platform::wipeString(reply);
    });
}

void RequestServer::Impl::handle(Connection& c, platform::RequestMessage& m) {
    const auto kind = static_cast<RequestKind>(m.kind);
    WireReader r(m.payload);
    switch (kind) {
    case RequestKind::EmailConfig:
    case RequestKind::SmtpConfig:
    case RequestKind::SmtpError:
    case RequestKind::MessageBox: {
        if (c.asking) {
            dropped("a request is open on the connection already", m.kind, m.payload.size());
            return;
        }
        if (kind == RequestKind::EmailConfig || kind == RequestKind::SmtpConfig) {
            accountDialog(c, kind, m.payload);
            return;
        }
        if (kind == RequestKind::SmtpError) {
            std::string detail = r.text(kMaxBoxText);
            if (!r.atEnd()) {
                dropped("its fields do not decode; answered Cancel", m.kind, m.payload.size());
                c.asking = RequestContext();
                answer(*c.link, code(2));
                return;
            }
            RequestContext context;
            c.asking = context;
            post([this, link = c.link, context, detail = std::move(detail)] {
                int result = 2;
                try {
                    result = handler.smtpErrorDialog(detail, context) == 1 ? 1 : 2;
                } catch (...) {
                    result = 2;
                }
                if (!context.abandoned())
                    answer(*link, code(result));
            });
            return;
        }
        platform::MessageBoxRequest box;
        box.text = r.text(kMaxBoxText);
        box.caption = r.text(kMaxCaption);
        const uint8_t buttons = r.u8();
        const uint8_t icon = r.u8();
        const uint8_t systemModal = r.u8();
        c.asking = RequestContext();
        if (!r.atEnd() || buttons > static_cast<uint8_t>(platform::Buttons::RetryCancel) ||
            icon > static_cast<uint8_t>(platform::Icon::Question) || systemModal > 1) {
            dropped("its fields do not decode; answered Cancel", m.kind, m.payload.size());
            answer(*c.link, code(static_cast<int32_t>(platform::Answer::Cancel)));
            return;
        }
        box.buttons = static_cast<platform::Buttons>(buttons);
        box.icon = static_cast<platform::Icon>(icon);
        box.systemModal = systemModal == 1;
        post([this, link = c.link, context = *c.asking, box = std::move(box)] {
            platform::Answer result = platform::headlessAnswer(box.buttons);
            try {
                result = handler.messageBox(box, context);
            } catch (...) {
            }
            if (!context.abandoned())
                answer(*link, code(static_cast<int32_t>(result)));
        });
        return;
    }
    case RequestKind::ProgressBegin: {
        const uint8_t dialogMode = r.u8();
        const uint8_t balloons = r.u8();
        if (!r.atEnd() || dialogMode > 1 || balloons > 1) {
            dropped("its fields do not decode", m.kind, m.payload.size());
            return;
        }
        if (c.progress) {
            dropped("an indicator is open on the connection already", m.kind, m.payload.size());
            return;
        }
        const uint64_t id = nextProgress++;
        c.progress = id;
        post([this, id, start = ProgressStart{dialogMode == 1, balloons == 1}] {
            handler.progressBegin(id, start);
        });
        return;
    }
    case RequestKind::ProgressTitle:
    case RequestKind::ProgressStatus:
    case RequestKind::ProgressMax:
    case RequestKind::ProgressStep:
    case RequestKind::ProgressEnd: {
        if (!c.progress) {
            dropped("no indicator was begun on the connection", m.kind, m.payload.size());
            return;
        }
        const uint64_t id = c.progress;
        std::string text;
        int32_t max = 0;
        if (kind == RequestKind::ProgressTitle || kind == RequestKind::ProgressStatus)
            text = r.text(kMaxProgressText);
        else if (kind == RequestKind::ProgressMax)
            max = r.i32();
        if (!r.atEnd()) {
            dropped("its fields do not decode", m.kind, m.payload.size());
            return;
        }
        switch (kind) {
        case RequestKind::ProgressTitle:
            notice([this, id, text = std::move(text)] { handler.progressTitle(id, text); });
            break;
        case RequestKind::ProgressStatus:
            notice([this, id, text = std::move(text)] { handler.progressStatus(id, text); });
            break;
        case RequestKind::ProgressMax:
            notice([this, id, max] { handler.progressMax(id, max); });
            break;
        case RequestKind::ProgressStep:
            notice([this, id] { handler.progressStep(id); });
            break;
        default:
            c.progress = 0;
            post([this, id] { handler.progressEnd(id); });
            break;
        }
        return;
    }
    case RequestKind::StatusOpen:
    case RequestKind::StatusLine:
    case RequestKind::StatusTab: {
        std::string line;
        uint8_t tab = 0;
        if (kind == RequestKind::StatusLine)
            line = r.text(kMaxStatusLine);
        else if (kind == RequestKind::StatusTab)
            tab = r.u8();
        if (!r.atEnd() || tab > 1) {
            dropped("its fields do not decode", m.kind, m.payload.size());
            return;
        }
        if (kind == RequestKind::StatusOpen)
            post([this] { handler.statusOpen(); });
        else if (kind == RequestKind::StatusLine)
            notice([this, line = std::move(line)] { handler.statusLine(line); });
        else
            notice([this, tab] { handler.statusTab(tab); });
        return;
    }
    default:
        dropped("unknown kind", m.kind, m.payload.size());
        return;
    }
}

RequestServer::RequestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<RequestServer> RequestServer::start(RequestHandler& handler, Dispatch dispatch,
                                                    Options options,
                                                    platform::RequestListener::Error* error) {
    auto listener = platform::RequestListener::listen(options.name, error, options.expectedUid);
    if (!listener)
        return nullptr;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        if (error)
            *error = platform::RequestListener::Error::SystemError;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(handler, std::move(dispatch), std::move(options),
                                       std::move(*listener));
    impl->stopRead.reset(pipe[0]);
    impl->stopWrite.reset(pipe[1]);
    Impl* self = impl.get();
    impl->thread = std::thread([self] { self->run(); });
    return std::unique_ptr<RequestServer>(new RequestServer(std::move(impl)));
}

RequestServer::~RequestServer() {
    impl_->alive->store(false);
    const char stop = 's';
    (void)!::write(impl_->stopWrite.get(), &stop, 1);
    if (impl_->thread.joinable())
        impl_->thread.join();
}

} // namespace ruvgui::client
