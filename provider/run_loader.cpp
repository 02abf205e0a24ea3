// run_loader - a filtering run in the mail program's process, from libRuvRun.so.
//
// libRuvLSP.so holds what a mail session needs and nothing of the run (run_library.h). When
// "Program Type" asks for a run in this process, the launcher comes here: libRuvRun.so is
// loaded once, at the first such run, from the folder libRuvLSP.so itself was loaded from
// (dladdr), after the same checks the socket layer applies to a provider library (trust.h:
// no other user could have written it or a folder above it). It stays loaded (nodelete).
//
// Failing closed. A library that is missing, refused, unloadable or from another build
// starts no run: the session's proxy mutex is released, the mail stays on the server, the
// mail program is served nothing unfiltered, and the reason goes to the diagnostic log, the
// activity log and the system log. A later run tries the load again.
//
// Synchronisation the same way: a run's first call into it (whether the account
// synchronises, a held sync mail, the schedule, the user's own computers) loads
// libRuvSync.so from the same folder with the same checks and takes its door
// (sync/sync_door.h). A library that cannot be loaded leaves the run without
// synchronisation: sync mails stay held and on the server, nothing is scheduled, and no
// source counts as one of the user's computers. A later call tries again.
#include "provider/provider.h"

#include "engine/run/library/run_library.h"
#include "engine/run/run_launch.h"
#include "platform/log.h"
#include "platform/ui.h"
#include "platform/winsock/trust.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/log.h"
#include "sync/sync_door.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>
#include <string>

using namespace ruvutils;
using namespace ruvlogs;

namespace ruvlsp {
namespace {

std::mutex gLoadLock;
engine::RunLibraryEntry gEntry = nullptr;   // guarded by gLoadLock; set once, never cleared
std::shared_ptr<engine::Outward> gSyncDoor; // guarded by gLoadLock; set once, never cleared

// The folder this code was loaded from: libRuvLSP.so's (a test program's own, when the
// provider is linked into it).
std::string ownFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || !info.dli_fname)
        return std::string();
    char real[PATH_MAX];
    if (!::realpath(info.dli_fname, real))
        return std::string();
    std::string self(real);
    const size_t slash = self.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : self.substr(0, slash);
}

// The entry of a library beside this one, after the provider library's checks; null with
// why set. The library stays loaded. Called with gLoadLock held.
void* loadLibraryEntry(const char* what, const char* library, const char* entryName,
                       std::string& why) {
    const std::string folder = ownFolder();
    if (folder.empty()) {
        why = "the provider's own folder cannot be found";
        return nullptr;
    }
    const std::string path = folder + (folder == "/" ? "" : "/") + library;
    std::string canonical;
    if (!winsock::checkProviderLibrary(path, &canonical, &why))
        return nullptr;
    void* h = ::dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!h) {
        const char* err = ::dlerror();
        why = "cannot load " + canonical + ": " + (err ? err : "unknown error");
        return nullptr;
    }
    void* entry = ::dlsym(h, entryName);
    if (!entry) {
        why = canonical + " has no " + entryName;
        ::dlclose(h);
        return nullptr;
    }
    logWrite("%s library loaded: %s\n", what, platform::printable(canonical).c_str());
    return entry;
}

engine::RunLibraryEntry loadEntry(std::string& why) {
    std::lock_guard<std::mutex> g(gLoadLock);
    if (!gEntry)
        gEntry = reinterpret_cast<engine::RunLibraryEntry>(loadLibraryEntry(
            "Filtering run", engine::kRunLibraryName, engine::kRunLibraryEntry, why));
    return gEntry;
}

int hostMessageBox(const platform::MessageBoxRequest* request);

// The synchronisation library's door over this process's door; null when it cannot be had
// (logged each time it is tried).
std::shared_ptr<engine::Outward> syncDoor() {
    std::lock_guard<std::mutex> g(gLoadLock);
    if (gSyncDoor)
        return gSyncDoor;
    std::string why;
    try {
        auto entry = reinterpret_cast<ruvsync::SyncLibraryEntry>(loadLibraryEntry(
            "Synchronisation", ruvsync::kSyncLibraryName, ruvsync::kSyncLibraryEntry, why));
        if (entry) {
            const std::shared_ptr<engine::Outward> door = engine::outward();
            const ruvsync::SyncLibraryHost host{ruvsync::kSyncLibraryVersion,
                                                static_cast<uint32_t>(sizeof(engine::Outward)),
                                                &providerSocketIo(), &door, &hostMessageBox};
            std::shared_ptr<engine::Outward> made;
            if (entry(&host, &made) == 1 && made)
                gSyncDoor = std::move(made);
            else
                why = std::string(ruvsync::kSyncLibraryName) + " is from another build";
        }
    } catch (...) {
        why = "no memory to load the synchronisation";
    }
    if (!gSyncDoor) {
        const std::string text =
            "No synchronisation in this process (" + why + "); sync mails stay on the server";
        logWrite("%s\n", platform::printable(text).c_str());
    }
    return gSyncDoor;
}

void refuseRun(engine::SENTRELCONTEXT& session, const std::string& why) {
    session.releaseProxySession();
    const std::string text =
        "Filtering run not started (" + why + "); the mail stays on the server";
    logWrite("%s\n", platform::printable(text).c_str());
    writeUserLog("%s\n", platform::printable(text).c_str());
    AppReportErrorEvent(kEventRunRefused, platform::printable(text).c_str());
}

int hostMessageBox(const platform::MessageBoxRequest* request) {
    return static_cast<int>(platform::ui().messageBox(*request));
}

int startLoadedRunThread(engine::SENTRELCONTEXT& session) {
    std::string why;
    engine::RunLibraryEntry entry = nullptr;
    try {
        entry = loadEntry(why);
    } catch (...) {
        why = "no memory to load the run";
    }
    if (!entry) {
        refuseRun(session, why.empty() ? std::string("the run library cannot be loaded") : why);
        return 0;
    }
    // The run in the library's copy of the engine uses this process's door and message
    // boxes, so that what it shows goes where the sessions' own requests go.
    const std::shared_ptr<engine::Outward> door = engine::outward();
    const engine::RunLibraryHost host{engine::kRunLibraryVersion,
                                      static_cast<uint32_t>(sizeof(engine::SENTRELCONTEXT)),
                                      &providerSocketIo(), &door, &hostMessageBox};
    const int result = entry(&host, &session);
    if (result < 0) {
        refuseRun(session, std::string(engine::kRunLibraryName) + " is from another build");
        return 0;
    }
    return result;
}

// The provider's door: runs are launched with the thread of libRuvRun.so, synchronisation
// is libRuvSync.so's; everything else is the base door's.
class LoadingOutward : public engine::Outward {
public:
    int launchFilteringRun(engine::SENTRELCONTEXT& session) override {
        return engine::launchFilteringRunWith(session, startLoadedRunThread);
    }
    bool autoSyncEnabled(const ruvutils::EmailAccount& account) override {
        auto d = syncDoor();
        return d ? d->autoSyncEnabled(account) : Outward::autoSyncEnabled(account);
    }
    engine::SyncMailDecision pickupSyncMail(const ruvutils::EmailAccount& account,
                                            const std::string& cacheFile, bool install) override {
        auto d = syncDoor();
        return d ? d->pickupSyncMail(account, cacheFile, install)
                 : Outward::pickupSyncMail(account, cacheFile, install);
    }
    int purgeAutoSync(const ruvutils::EmailAccount& account) override {
        auto d = syncDoor();
        return d ? d->purgeAutoSync(account) : Outward::purgeAutoSync(account);
    }
    int autoSyncPurgeItems() override {
        auto d = syncDoor();
        return d ? d->autoSyncPurgeItems() : Outward::autoSyncPurgeItems();
    }
    int autoSyncSchedule(const ruvutils::EmailAccount& account) override {
        auto d = syncDoor();
        return d ? d->autoSyncSchedule(account) : Outward::autoSyncSchedule(account);
    }
    int identifySyncSystem(const char* account, uint32_t source, uint32_t server,
                           const char* sourceName) override {
        auto d = syncDoor();
        return d ? d->identifySyncSystem(account, source, server, sourceName)
                 : Outward::identifySyncSystem(account, source, server, sourceName);
    }
};

} // namespace

void installRunLauncher() {
    engine::installOutward(std::make_shared<LoadingOutward>());
}

} // namespace ruvlsp
