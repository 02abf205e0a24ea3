// run_services - the logging default of a filtering run's calls into the other subsystems.
#include "engine/run/run_services.h"

#include <mutex>

#include "platform/log.h"
#include "platform/ui.h"
#include "ruvutils/log.h"

namespace engine {

namespace {

std::string shownName(const EmailAccount& account) {
    return platform::printable(view(account.accountName), 120);
}

struct Installed {
    std::mutex lock; // guards services
    std::unique_ptr<RunServices> services;
};

Installed& installed() {
    static Installed* i = new Installed(); // never destroyed: runs may end at process exit
    return *i;
}

RunServices& defaultServices() {
    static RunServices* d = new RunServices();
    return *d;
}

} // namespace

bool RunServices::autoSyncEnabled(const EmailAccount& account) {
    logWrite("Synchronisation is not built in: account %s is not synchronised and its "
             "synchronisation mail stays on the server\n",
             shownName(account).c_str());
    return false;
}

int RunServices::pickupAutoSync(const EmailAccount& account, const std::string& cacheFile) {
    logWrite("No synchronisation point is installed for account %s from %s\n",
             shownName(account).c_str(), platform::printable(cacheFile, 300).c_str());
    return 0;
}

int RunServices::purgeAutoSync(const EmailAccount& account) {
    logWrite("No synchronisation points are purged for account %s\n", shownName(account).c_str());
    return 1;
}

int RunServices::autoSyncPurgeItems() {
    return -1;
}

int RunServices::autoSyncSchedule(const EmailAccount& account) {
    logWrite("No synchronisation is scheduled for account %s\n", shownName(account).c_str());
    return 1;
}

void RunServices::progressBegin(const std::string& title) {
    logWrite("Progress: %s\n", platform::printable(title, 200).c_str());
}

void RunServices::progressStatus(const std::string& text) {
    logWrite("Progress status: %s\n", platform::printable(text, 200).c_str());
}

void RunServices::progressStep() {}

void RunServices::progressEnd() {
    logWrite("Progress ended\n");
}

void RunServices::refreshADB() {
    logWrite("Refresh notice: address database\n");
}

void RunServices::refreshQDB(bool newPending) {
    logWrite("Refresh notice: quarantine (%s)\n", newPending ? "new pending" : "no new pending");
}

void RunServices::playSound(const std::string& path) {
    platform::ui().playSound(path);
}

RunServices& runServices() {
    Installed& i = installed();
    std::lock_guard<std::mutex> g(i.lock);
    return i.services ? *i.services : defaultServices();
}

std::unique_ptr<RunServices> setRunServices(std::unique_ptr<RunServices> services) {
    Installed& i = installed();
    std::lock_guard<std::mutex> g(i.lock);
    std::swap(i.services, services);
    return services;
}

} // namespace engine
