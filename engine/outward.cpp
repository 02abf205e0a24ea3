// outward - the door's base class (log lines, no run, Cancel) and the installed door and
// timings of the process.
#include "engine/outward.h"

#include <mutex>
#include <utility>

#include "engine/session/status_window.h"
#include "net/engine_socket.h"
#include "platform/log.h"
#include "platform/ui.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace engine {

namespace {

std::string shownName(const EmailAccount& account) {
    return platform::printable(view(account.accountName), 120);
}

struct Installed {
    std::mutex lock; // guards everything below
    std::shared_ptr<Outward> door;
    Timings timings;
};

Installed& installed() {
    static Installed* i = new Installed(); // never destroyed: runs may end at process exit
    return *i;
}

std::shared_ptr<Outward> baseDoor() {
    static std::shared_ptr<Outward>* d = new std::shared_ptr<Outward>(new Outward());
    return *d;
}

} // namespace

int Outward::launchFilteringRun(SENTRELCONTEXT&) {
    logWrite("No filtering run can be started in this process\n");
    return 0;
}

bool Outward::autoSyncEnabled(const EmailAccount& account) {
    logWrite("Synchronisation is not built in: account %s is not synchronised and its "
             "synchronisation mail stays on the server\n",
             shownName(account).c_str());
    return false;
}

SyncMailDecision Outward::pickupSyncMail(const EmailAccount& account, const std::string& cacheFile,
                                         bool) {
    logWrite("Synchronisation is not built in: the synchronisation mail %s of account %s is "
             "held and stays on the server\n",
             platform::printable(cacheFile, 300).c_str(), shownName(account).c_str());
    return SyncMailDecision{};
}

int Outward::purgeAutoSync(const EmailAccount& account) {
    logWrite("No synchronisation points are purged for account %s\n", shownName(account).c_str());
    return 1;
}

int Outward::autoSyncPurgeItems() {
    return -1;
}

int Outward::autoSyncSchedule(const EmailAccount& account) {
    logWrite("No synchronisation is scheduled for account %s\n", shownName(account).c_str());
    return 1;
}

int Outward::identifySyncSystem(const char*, uint32_t, uint32_t, const char*) {
    return 0;
}

int Outward::showEmailConfigDialog(EmailAccount&) {
    return 0;
}

int Outward::showSMTPConfigDialog(EmailAccount&) {
    return 0;
}

void Outward::progressBegin(const std::string& title) {
    logWrite("Progress: %s\n", platform::printable(title, 200).c_str());
}

void Outward::progressStatus(const std::string& text) {
    logWrite("Progress status: %s\n", platform::printable(text, 200).c_str());
}

void Outward::progressStep() {}

void Outward::progressEnd() {
    logWrite("Progress ended\n");
}

void Outward::refreshADB() {
    logWrite("Refresh notice: address database\n");
}

void Outward::refreshQDB(bool newPending) {
    logWrite("Refresh notice: quarantine (%s)\n", newPending ? "new pending" : "no new pending");
}

void Outward::playSound(const std::string& path) {
    platform::ui().playSound(path);
}

StatusWindow* Outward::statusLines() {
    return &statusWindow();
}

std::shared_ptr<Outward> outward() {
    Installed& i = installed();
    std::lock_guard<std::mutex> g(i.lock);
    return i.door ? i.door : baseDoor();
}

std::shared_ptr<Outward> installOutward(std::shared_ptr<Outward> door) {
    Installed& i = installed();
    std::lock_guard<std::mutex> g(i.lock);
    std::swap(i.door, door);
    return door ? door : baseDoor();
}

Timings timings() {
    Installed& i = installed();
    std::lock_guard<std::mutex> g(i.lock);
    return i.timings;
}

Timings setTimings(const Timings& next) {
    Installed& i = installed();
    std::lock_guard<std::mutex> g(i.lock);
    Timings before = std::exchange(i.timings, next);
    // The connections of net/ keep their own copy: net/ sits below the engine.
    setConnectWait(next.connectWait);
    return before;
}

} // namespace engine
