// client_door - the engine's door (engine/outward.h) and the UI services (platform/ui.h)
// of a process that does not draw: a mail program's (libRuvLSP.so) or RuvProc. What they
// would show goes to the tray program through this library: the account and SMTP dialogs
// and message boxes (gui_client.h), the progress indicator (sentrel_progress.h), the
// refresh notices, and the status window's lines. What it does not provide (filtering
// runs, synchronisation, sounds) goes on to the door it was given.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/outward.h"
#include "platform/ui.h"

namespace engine {
class StatusWindow;
}

namespace ruvgui::client {

class SentrelProgress;

class ClientOutward : public engine::Outward {
public:
    // inner: the door for everything else (never null: the base class when none).
    explicit ClientOutward(std::shared_ptr<engine::Outward> inner);
    ~ClientOutward() override;

    int launchFilteringRun(engine::SENTRELCONTEXT& session) override;
    bool autoSyncEnabled(const ruvutils::EmailAccount& account) override;
    engine::SyncMailDecision pickupSyncMail(const ruvutils::EmailAccount& account,
                                            const std::string& cacheFile, bool install) override;
    int purgeAutoSync(const ruvutils::EmailAccount& account) override;
    int autoSyncPurgeItems() override;
    int autoSyncSchedule(const ruvutils::EmailAccount& account) override;
    int identifySyncSystem(const char* account, uint32_t source, uint32_t server,
                           const char* sourceName) override;
    void playSound(const std::string& path) override;

    int showEmailConfigDialog(ruvutils::EmailAccount& account) override;
    int showSMTPConfigDialog(ruvutils::EmailAccount& account) override;
    // One indicator per calling thread (a run's), in the tray form.
    void progressBegin(const std::string& title) override;
    void progressStatus(const std::string& text) override;
    void progressStep() override;
    void progressEnd() override;
    void refreshADB() override;
    void refreshQDB(bool newPending) override;
    // A status window of this process whose lines also go to the tray program.
    engine::StatusWindow* statusLines() override;

    const std::shared_ptr<engine::Outward>& inner() const { return inner_; }

private:
    SentrelProgress* progressOfThisThread();

    std::shared_ptr<engine::Outward> inner_;
    std::mutex lock_; // guards progress_
    std::map<std::thread::id, std::unique_ptr<SentrelProgress>> progress_;
};

// Message boxes go to the tray program (answered No/Cancel without one); the rest is
// HeadlessUi's.
class ClientUi : public platform::HeadlessUi {
public:
    platform::Answer messageBox(const platform::MessageBoxRequest& request) override;
};

// Installs ClientOutward over the door installed now, and ClientUi, for the process.
void installGuiClient();

// The status window whose lines go to the tray program (lives as long as the process).
engine::StatusWindow& forwardingStatusWindow();

} // namespace ruvgui::client
