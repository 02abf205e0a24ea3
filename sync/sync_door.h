// sync_door - the engine's door (engine/outward.h) to synchronisation: whether an account
// synchronises, the verdict on each synchronisation mail a filtering run holds (installed,
// the account's own but not new, or not the account's at all), the purge of old points, the
// schedule at the end of a run, and whether a source address is one of the user's own
// computers. Everything else goes on to the door it was given.
//
// RuvProc installs it before its run; a mail program's process gets it from libRuvSync.so,
// loaded when its first run asks (provider/sync_loader.cpp, kSyncLibraryEntry).
#pragma once

#include <memory>
#include <string>

#include "engine/outward.h"
#include "net/engine_socket.h"
#include "platform/ui.h"
#include "sync/ruvsync.h"

namespace ruvsync {

class SyncOutward : public engine::Outward {
public:
    // inner: the door for everything else (never null: the base class when none).
    explicit SyncOutward(std::shared_ptr<engine::Outward> inner);

    bool autoSyncEnabled(const ruvutils::EmailAccount& account) override;
    engine::SyncMailDecision pickupSyncMail(const ruvutils::EmailAccount& account,
                                            const std::string& cacheFile, bool install) override;
    int purgeAutoSync(const ruvutils::EmailAccount& account) override;
    int autoSyncPurgeItems() override;
    int autoSyncSchedule(const ruvutils::EmailAccount& account) override;
    int identifySyncSystem(const char* account, uint32_t source, uint32_t server,
                           const char* sourceName) override;

    int launchFilteringRun(engine::SENTRELCONTEXT& session) override;
    int showEmailConfigDialog(ruvutils::EmailAccount& account) override;
    int showSMTPConfigDialog(ruvutils::EmailAccount& account) override;
    void progressBegin(const std::string& title) override;
    void progressStatus(const std::string& text) override;
    void progressStep() override;
    void progressEnd() override;
    void refreshADB() override;
    void refreshQDB(bool newPending) override;
    void playSound(const std::string& path) override;
    engine::StatusWindow* statusLines() override;

private:
    std::shared_ptr<engine::Outward> inner_;
};

// Installs SyncOutward over the door installed now, for the process.
void installSyncDoor();

// libRuvSync.so's entry for a host that loads it at run time (a mail program's process):
// the host's transport for the sync mail's connection (the provider's internal sockets, which
// no mail session watches), its door and message boxes are installed in the library's copy,
// and the library's sync door over the host's door is handed back. Same sources, same build:
// the objects are used as they are, which version and the door's size confirm first.
inline constexpr uint32_t kSyncLibraryVersion = 1;
inline constexpr const char* kSyncLibraryName = "libRuvSync.so";
inline constexpr const char* kSyncLibraryEntry = "RuvSyncOpenDoor";

struct SyncLibraryHost {
    uint32_t version;     // kSyncLibraryVersion
    uint32_t outwardSize; // sizeof(engine::Outward)
    const engine::EngineSocketIo* socketIo;
    const std::shared_ptr<engine::Outward>* door; // the host's door (never null)
    int (*messageBox)(const platform::MessageBoxRequest* request);
};

// 1 and *out set to the library's door; 0 when the host does not match or nothing could be
// made (*out untouched).
using SyncLibraryEntry = int (*)(const SyncLibraryHost* host,
                                 std::shared_ptr<engine::Outward>* out);

} // namespace ruvsync

// The entry itself (a SyncLibraryEntry).
extern "C" RUVSYNC_API int RuvSyncOpenDoor(const ruvsync::SyncLibraryHost* host,
                                           std::shared_ptr<engine::Outward>* out) noexcept;
