// client_door - the door and UI services of a process that asks the tray program to draw.
#include "dialogs/client/client_door.h"

#include <optional>
#include <utility>

#include "dialogs/client/gui_client.h"
#include "dialogs/client/sentrel_progress.h"
#include "dialogs/client/wire.h"
#include "engine/session/status_window.h"
#include "platform/request_socket.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace ruvgui::client {
namespace {

// The status window's one connection to the tray program, made when an opening, a line or
// a tab needs it and none is open. Never waits; lines the host cannot take at once are dropped.
class StatusLink {
public:
    void forward(engine::StatusWindow::Event event, std::string_view line, int tab) {
        RequestKind kind = RequestKind::StatusOpen;
        WireWriter w;
        switch (event) {
        case engine::StatusWindow::Event::Opened:
            break;
        case engine::StatusWindow::Event::Line:
            kind = RequestKind::StatusLine;
            w.text(cutUtf8(line, kMaxStatusLine));
            break;
        case engine::StatusWindow::Event::Tab:
            kind = RequestKind::StatusTab;
            w.u8(tab == 1 ? 1 : 0);
            break;
        }
        std::lock_guard<std::mutex> g(lock_);
        // A tray program that went away since the last line may have been started again:
        // one new connection is tried before the line is dropped.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!connection_) {
                connection_ = platform::RequestConnection::connect(kDialogHostName);
                if (!connection_)
                    return;
            }
            if (connection_->send(static_cast<uint32_t>(kind), w.bytes()) !=
                platform::RequestConnection::SendResult::Closed)
                return;
            connection_.reset();
        }
    }

private:
    std::mutex lock_; // guards connection_
    std::optional<platform::RequestConnection> connection_;
};

} // namespace

engine::StatusWindow& forwardingStatusWindow() {
    static engine::StatusWindow* window = [] {
        auto* w = new engine::StatusWindow; // lives as long as the process: runs may end late
        auto* link = new StatusLink;
        w->setForward([link](engine::StatusWindow::Event e, std::string_view line, int tab) {
            link->forward(e, line, tab);
        });
        return w;
    }();
    return *window;
}

ClientOutward::ClientOutward(std::shared_ptr<engine::Outward> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<engine::Outward>()) {}

ClientOutward::~ClientOutward() = default;

int ClientOutward::launchFilteringRun(engine::SENTRELCONTEXT& session) {
    return inner_->launchFilteringRun(session);
}
bool ClientOutward::autoSyncEnabled(const EmailAccount& account) {
    return inner_->autoSyncEnabled(account);
}
engine::SyncMailDecision ClientOutward::pickupSyncMail(const EmailAccount& account,
                                                       const std::string& cacheFile, bool install) {
    return inner_->pickupSyncMail(account, cacheFile, install);
}
int ClientOutward::purgeAutoSync(const EmailAccount& account) {
    return inner_->purgeAutoSync(account);
}
int ClientOutward::autoSyncPurgeItems() {
    return inner_->autoSyncPurgeItems();
}
int ClientOutward::autoSyncSchedule(const EmailAccount& account) {
    return inner_->autoSyncSchedule(account);
}
int ClientOutward::identifySyncSystem(const char* account, uint32_t source, uint32_t server,
                                      const char* sourceName) {
    return inner_->identifySyncSystem(account, source, server, sourceName);
}
void ClientOutward::playSound(const std::string& path) {
    inner_->playSound(path);
}

int ClientOutward::showEmailConfigDialog(EmailAccount& account) {
    return ruvgui::client::showEmailConfigDialog(account);
}

int ClientOutward::showSMTPConfigDialog(EmailAccount& account) {
    return ruvgui::client::showSMTPConfigDialog(account);
}

SentrelProgress* ClientOutward::progressOfThisThread() {
    std::lock_guard<std::mutex> g(lock_);
    auto it = progress_.find(std::this_thread::get_id());
    return it == progress_.end() ? nullptr : it->second.get();
}

void ClientOutward::progressBegin(const std::string& title) {
    auto indicator = std::make_unique<SentrelProgress>(false); // a run always shows the tray form
    indicator->setTitle(title.c_str());
    {
        std::lock_guard<std::mutex> g(lock_);
        std::swap(progress_[std::this_thread::get_id()], indicator);
    }
    // A begin without an end replaces the thread's indicator (removed here, unlocked).
}

void ClientOutward::progressStatus(const std::string& text) {
    if (SentrelProgress* p = progressOfThisThread())
        p->statusMessage("%s", text.c_str());
}

void ClientOutward::progressStep() {
    if (SentrelProgress* p = progressOfThisThread())
        p->increment();
}

void ClientOutward::progressEnd() {
    std::unique_ptr<SentrelProgress> ended;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = progress_.find(std::this_thread::get_id());
        if (it == progress_.end())
            return;
        ended = std::move(it->second);
        progress_.erase(it);
    }
}

void ClientOutward::refreshADB() {
    ruvgui::client::refreshADB();
}

void ClientOutward::refreshQDB(bool newPending) {
    ruvgui::client::refreshQDB(newPending);
}

engine::StatusWindow* ClientOutward::statusLines() {
    return &forwardingStatusWindow();
}

platform::Answer ClientUi::messageBox(const platform::MessageBoxRequest& request) {
    return ruvgui::client::messageBox(request);
}

void installGuiClient() {
    engine::installOutward(std::make_shared<ClientOutward>(engine::outward()));
    platform::setUi(std::make_unique<ClientUi>());
}

} // namespace ruvgui::client
