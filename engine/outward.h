// outward - the one door through which the engine calls out of itself: the filtering run
// a session hands its account to, synchronisation, the account dialogs, the progress
// indicator, the refresh notices to the tray program, the Activity list's lines and the
// identity of the user's own computers; and the timings the engine and the provider wait.
//
// Whoever hosts the engine installs one Outward for the process, once, at start: the
// provider's start-up (filtering runs in threads or in RuvProc), RuvProc (its run's
// synchronisation and notices), tests (fakes). The dialogs library, the synchronisation
// library and the tray program's client subclass it and override what they provide.
// Until one is installed, the base class answers: it writes log lines, starts no run,
// answers Cancel to the dialogs, knows no computer of the user's and no synchronisation,
// and keeps the Activity list in this process's status window (statusWindow()).
//
// Every call may come from any thread (sessions on the mail program's threads, runs on
// their own); an implementation guards its own state. A caller holds the installed door
// (outward()) for as long as it calls it, so installing another never pulls it away
// from under a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ruvutils/account.h"

namespace engine {

class SENTRELCONTEXT;
class StatusWindow;

// What a held synchronisation mail is.
enum class SyncMailVerdict {
    Unknown,      // not told (no synchronisation here, or no keys yet): held, left on the server
    NotAuthentic, // no synchronisation point of the account: decided like any other mail
    Authentic,    // the account's own: left on the server, counted for the purge
    Installed,    // the account's own and new: installed in this run
};

struct SyncMailDecision {
    SyncMailVerdict verdict = SyncMailVerdict::Unknown;
    // For an authentic point: its time stamp (14 digits, orders the points) and count.
    std::string timeStamp;
    uint32_t count = 0;
};

class Outward {
public:
    virtual ~Outward() = default;

    // --- Filtering runs ---------------------------------------------------------------------
    // Starts the run that takes an account over from a session at its close
    // (SENTRELCONTEXT::startFilteringSession). Called with the session logged in through
    // the server and holding the proxy mutex; it must release that mutex
    // (releaseProxySession) before its run takes it. 1 when a run took control, else 0.
    // The base class starts none (logged); the provider's start-up installs one that calls
    // engine::launchFilteringRun (engine/run/run_launch.h).
    virtual int launchFilteringRun(SENTRELCONTEXT& session);

    // --- Synchronisation ----------------------------------------------------------------------
    // True when automatic synchronisation is on for the user and for this account. The
    // base class answers false (logged).
    virtual bool autoSyncEnabled(const ruvutils::EmailAccount& account);
    // What the synchronisation makes of a mail the run holds as a synchronisation mail
    // (cached in cacheFile): with install (synchronisation on here; the account's address
    // database closed) a new synchronisation point in it is installed, without it the mail
    // is only checked. The base class cannot tell (Unknown, logged): the mail stays held and
    // on the server.
    virtual SyncMailDecision pickupSyncMail(const ruvutils::EmailAccount& account,
                                            const std::string& cacheFile, bool install);
    // Removes the account's old synchronisation points: 0 on failure.
    virtual int purgeAutoSync(const ruvutils::EmailAccount& account);
    // How many of the account's authentic synchronisation mails stay on the server (the
    // oldest by time stamp go first, also with synchronisation off here); below 0 when
    // unknown.
    virtual int autoSyncPurgeItems();
    // Schedules a synchronisation of the account: 0 on failure.
    virtual int autoSyncSchedule(const ruvutils::EmailAccount& account);
    // Whether a source address belongs to one of the user's own computers: account name,
    // source address and server address (IPv4, network order), source system name (may be
    // null). 1 = one of the user's own computers. The base class knows none (0): every
    // own-address message that did not come from the POP3 server's address is held.
    virtual int identifySyncSystem(const char* account, uint32_t source, uint32_t server,
                                   const char* sourceName);

    // --- Account dialogs ------------------------------------------------------------------------
    // The account dialog for account (server names, ports, addresses). 1 when the user
    // pressed OK (account may have changed), 0 for Cancel. The engine never draws: the GUI
    // process's door asks the tray program; the base class answers Cancel at once, as the
    // dialogs do when no tray program answers, touching nothing.
    virtual int showEmailConfigDialog(ruvutils::EmailAccount& account);
    // The SMTP dialog for account (SMTP user name, password, authentication mode). 1 for
    // OK (account may have changed), 0 for Cancel (the base class).
    virtual int showSMTPConfigDialog(ruvutils::EmailAccount& account);

    // --- Progress indicator
    // -----------------------------------------------------------------------
    virtual void progressBegin(const std::string& title);
    virtual void progressStatus(const std::string& text);
    // One block of a download (a run's LIST, UIDL and RETR replies).
    virtual void progressStep();
    virtual void progressEnd();

    // --- Notices to the tray program
    // -------------------------------------------------------------- The counters and the address
    // database changed.
    virtual void refreshADB();
    // The quarantine changed; newPending: messages became pending in this run.
    virtual void refreshQDB(bool newPending);
    // Plays a sound file asynchronously (never through a shell). The base class hands it
    // to the process's UI services (platform::ui()).
    virtual void playSound(const std::string& path);

    // --- Status lines
    // ----------------------------------------------------------------------------- Where the
    // Activity list's lines go (activityLog); null: nowhere. The window must live as long as the
    // process. The base class: the process's status window (engine/session/status_window.h).
    virtual StatusWindow* statusLines();
};

// The door of this process (the base class until one is installed). Hold the pointer
// while calling it.
std::shared_ptr<Outward> outward();
// Installs the door for the process (null restores the base class); returns the one
// installed before.
std::shared_ptr<Outward> installOutward(std::shared_ptr<Outward> door);

// How long the engine and the provider wait. The defaults are the product's; tests
// shorten them.
struct Timings {
    // A session's close that hands nothing over.
    std::chrono::milliseconds refusedCloseDelay{3000};
    // The closing call's wait for a run to signal (engine/run/run_launch.h).
    std::chrono::milliseconds proxyWait{20000};
    // The pause before a failed POP3 read of a run is tried again.
    std::chrono::milliseconds popRetryDelay{3000};
    // One connect wait of the engine's own connections (net/engine_socket.h).
    std::chrono::milliseconds connectWait{10000};
    // The provider's proxy window: the spacing between notices.
    std::chrono::milliseconds proxySpacing{50};
    // How the provider's relay waits for a late-linked socket record: 1 signalled, 0 timed
    // out, -1 failed. Null: the real wait; tests count or fail it.
    int (*relayWait)(uint32_t milliseconds) = nullptr;
};

// The timings in force (for every thread).
Timings timings();
// Sets them for the process; returns the ones before.
Timings setTimings(const Timings& next);

} // namespace engine
