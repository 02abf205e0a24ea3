// sync_door - the engine's door to synchronisation, and libRuvSync.so's entry that hands it
// to a host loading the library at run time.
#include "sync/sync_door.h"

#include "platform/log.h"
#include "ruvutils/log.h"
#include "sync/ruvsync.h"
#include "sync/sync_pickup.h"
#include "sync/sync_point.h"
#include "sync/sync_schedule.h"

using namespace ruvutils;

namespace ruvsync {

SyncOutward::SyncOutward(std::shared_ptr<engine::Outward> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<engine::Outward>()) {}

bool SyncOutward::autoSyncEnabled(const EmailAccount& account) {
    int global = 0, on = 0;
    return GetAutoSyncEnabled(&global) == 1 && global == 1 &&
           GetAutoSyncAccountEnabled(account.accountName.c_str(), &on) == 1 && on == 1;
}

engine::SyncMailDecision SyncOutward::pickupSyncMail(const EmailAccount& account,
                                                     const std::string& cacheFile, bool install) {
    dwNyrSyncError = 0;
    const SyncMailPickup got =
        ruvsync::pickupSyncMail(account.accountName.c_str(), cacheFile.c_str(), install);
    engine::SyncMailDecision out;
    switch (got.verdict) {
    case SyncMailVerdict::Unknown:
        out.verdict = engine::SyncMailVerdict::Unknown;
        return out;
    case SyncMailVerdict::NotAuthentic:
        out.verdict = engine::SyncMailVerdict::NotAuthentic;
        return out;
    case SyncMailVerdict::Authentic:
        out.verdict = engine::SyncMailVerdict::Authentic;
        break;
    case SyncMailVerdict::Installed:
        out.verdict = engine::SyncMailVerdict::Installed;
        break;
    }
    SyncPointName name;
    if (parseSyncPointName(got.name, name)) {
        out.timeStamp = name.stamp;
        out.count = name.count;
    }
    return out;
}

int SyncOutward::purgeAutoSync(const EmailAccount& account) {
    return PurgeAutoSync(account.accountName.c_str());
}

int SyncOutward::autoSyncPurgeItems() {
    unsigned long items = 0;
    if (GetAutoSyncPurgeItems(&items) != 1 || items > 0x7fffffffUL)
        return -1;
    return static_cast<int>(items);
}

int SyncOutward::autoSyncSchedule(const EmailAccount& account) {
    EmailAccount copy = account;
    char name[260] = {};
    return ::AutoSyncSchedule(account.accountName.c_str(), name, sizeof name, copy);
}

int SyncOutward::identifySyncSystem(const char* account, uint32_t source, uint32_t server,
                                    const char* sourceName) {
    return ::IsAutoSyncSystemIdentified(account, source, server, sourceName);
}

int SyncOutward::launchFilteringRun(engine::SENTRELCONTEXT& session) {
    return inner_->launchFilteringRun(session);
}
int SyncOutward::showEmailConfigDialog(EmailAccount& account) {
    return inner_->showEmailConfigDialog(account);
}
int SyncOutward::showSMTPConfigDialog(EmailAccount& account) {
    return inner_->showSMTPConfigDialog(account);
}
void SyncOutward::progressBegin(const std::string& title) {
    inner_->progressBegin(title);
}
void SyncOutward::progressStatus(const std::string& text) {
    inner_->progressStatus(text);
}
void SyncOutward::progressStep() {
    inner_->progressStep();
}
void SyncOutward::progressEnd() {
    inner_->progressEnd();
}
void SyncOutward::refreshADB() {
    inner_->refreshADB();
}
void SyncOutward::refreshQDB(bool newPending) {
    inner_->refreshQDB(newPending);
}
void SyncOutward::playSound(const std::string& path) {
    inner_->playSound(path);
}
engine::StatusWindow* SyncOutward::statusLines() {
    return inner_->statusLines();
}

void installSyncDoor() {
    (void)engine::installOutward(std::make_shared<SyncOutward>(engine::outward()));
}

} // namespace ruvsync

extern "C" RUVSYNC_API int RuvSyncOpenDoor(const ruvsync::SyncLibraryHost* host,
                                           std::shared_ptr<engine::Outward>* out) noexcept {
    if (!host || !out || host->version != ruvsync::kSyncLibraryVersion ||
        host->outwardSize != sizeof(engine::Outward) || !host->door || !*host->door)
        return 0;
    try {
        engine::setEngineSocketIo(host->socketIo);
        if (host->messageBox)
            platform::setUi(std::make_unique<platform::ForwardingMessageBoxUi>(host->messageBox));
        auto door = std::make_shared<ruvsync::SyncOutward>(*host->door);
        // The library's own calls out (the SMTP dialog of its sender) go the same way.
        (void)engine::installOutward(door);
        *out = std::move(door);
        return 1;
    } catch (...) {
        logWrite("The synchronisation library could not start in this process\n");
        return 0;
    }
}
