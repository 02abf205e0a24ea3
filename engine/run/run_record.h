// run_record - RunRecord, what one filtering run works on: the account and the login it
// was handed, the account's two named mutexes and the proxy event, and the server's message
// lists of this run.
//
// A session hands its account over at its close (run_launch.h): the launcher builds a run
// record from the session (makeRunRecord) and the run owns it from then on; RuvProc builds
// its own from its argument vector and inherited descriptors. Nothing of the session's
// parsing state (command and reply buffers, read-ahead, the virtual server's lists) comes
// with it. Passwords are platform::SecretString, overwritten when dropped.
//
// The mutexes are the session's (session.h: "<account name>.pop3.thd" and ".pxy"), taken
// and released the same way (lockAccountMutex); a record that goes closes what it holds,
// which releases it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/event.h"
#include "platform/named_mutex.h"
#include "platform/secret.h"
#include "ruvutils/ruvutils.h"

namespace engine {

class PopPipeline;
class RunPreload;

class RunRecord {
public:
    // A record for a run against server (port in host order; 0: the address's own).
    RunRecord(int port, const sockaddr_in& server);
    RunRecord(const RunRecord&) = delete;
    RunRecord& operator=(const RunRecord&) = delete;

    // --- The account and the login ----------------------------------------------------------
    ruvutils::EmailAccount account;  // the account; its pop3Password is the run's password
    ruvutils::cistring userName;     // the POP3 user name the mail program logged in with
    platform::SecretString password; // the password it gave
    platform::SecretString authLine; // the AUTH line it sent (never replayed, see run_launch)
    int authSeen = 0;                // 1 when the mail program logged in with AUTH
    int port = 0;                    // the server's port, host order
    sockaddr_in serverAddress{};     // the server's IPv4 address
    int programType = 0;             // 1 in a run in the mail program's process, 0 in RuvProc

    // --- Mutexes and the proxy event ----------------------------------------------------------
    std::optional<platform::NamedMutex> threadMutex;
    std::optional<platform::NamedMutex> proxyMutex;
    int threadHeld = 0;
    int proxyHeld = 0;
    std::optional<platform::Event> proxyEvent; // signalled once the server accepted USER
    // 1 taken, 0 not (see lockAccountMutex).
    int lockThreadSession();
    int lockProxySession();
    // 1 when a held mutex was released.
    int releaseThreadSession();
    int releaseProxySession();

    // --- The server's messages in this run ------------------------------------------------------
    ruvutils::LIST_MAP hostList;       // LIST: number, size; the UID from UIDL
    ruvutils::UIDL_MAP uidlMap;        // UID to server number
    ruvutils::LIST_MAP approvedList;   // the messages approved in this run, by server number
    ruvutils::VUIDL_MAP approvedUidls; // their UIDs, in approval order
    uint64_t approvedTotal = 0;
    bool progress = false;           // the downloads step the door's progress indicator
    int ended = 0;                   // 1 once QUIT was sent: no DELE is sent any more
    PopPipeline* pipeline = nullptr; // commands sent ahead during the walk (run_pop3.h)
    // The account's files, read for the run while it logs in (filtering_run.h); may be null.
    std::shared_ptr<RunPreload> preload;

    // The account's file names (message_store.h); "" when none can be formed.
    std::string getCacheFileName(const ruvutils::csstring& uid) const;
    std::string getMsgsFileName() const;
    std::string getDelFileName() const;
};

// Empties the record's uidlMap, hostList and approvedUidls; approvedTotal = 0.
void resetMessageLists(RunRecord& run);

} // namespace engine
