// run_services - what a filtering run asks of the synchronisation library and the
// dialogs library (sync schedule and pick-up, progress indicator, refresh notices to
// the tray program, the new-quarantine sound), behind one interface that tests replace.
//
// The default implementation only writes log lines, except playSound, which hands
// the file to the process's UI services (platform::ui(), no shell). Until the
// synchronisation library provides its own implementation, autoSyncEnabled answers
// false: synchronisation mails are recognised and held, but never installed, purged
// or deleted on the server.
#pragma once

#include <memory>
#include <string>

#include "ruvutils/account.h"
#include "ruvutils/cistring.h"

namespace engine {

class RunServices {
public:
    virtual ~RunServices() = default;

    // --- Synchronisation ------------------------------------------------------------------
    // True when automatic synchronisation is on for the user and for this account.
    virtual bool autoSyncEnabled(const EmailAccount& account);
    // Installs the synchronisation point held in a cached message: 1 installed, else 0.
    // Called with the account's address database closed.
    virtual int pickupAutoSync(const EmailAccount& account, const std::string& cacheFile);
    // Removes the account's old synchronisation points: 0 on failure.
    virtual int purgeAutoSync(const EmailAccount& account);
    // How many synchronisation mails stay on the server; below 0 when unknown.
    virtual int autoSyncPurgeItems();
    // Schedules a synchronisation of the account: 0 on failure.
    virtual int autoSyncSchedule(const EmailAccount& account);

    // --- Progress indicator ----------------------------------------------------------------
    virtual void progressBegin(const std::string& title);
    virtual void progressStatus(const std::string& text);
    virtual void progressStep();
    virtual void progressEnd();

    // --- Notices to the tray program -------------------------------------------------------
    // The counters and the address database changed.
    virtual void refreshADB();
    // The quarantine changed; newPending: messages became pending in this run.
    virtual void refreshQDB(bool newPending);

    // Plays a sound file asynchronously (never through a shell).
    virtual void playSound(const std::string& path);
};

// The services of this process (the logging default until one is installed).
RunServices& runServices();
// Installs services for the process (null restores the default); returns the old ones.
std::unique_ptr<RunServices> setRunServices(std::unique_ptr<RunServices> services);

} // namespace engine
