// run_launch - starting a filtering run when a mail program closes its POP3 connection:
// in a thread of the mail program's process or in the engine program RuvProc.
//
// The choice (ruvutils::settings::kProgramType: HKLM product key, value "Program Type"):
//   product key missing          thread
//   value missing or empty       RuvProc
//   value 0                      RuvProc
//   any other value              thread
//
// The hand-over. The closing session holds the account's proxy mutex; the launcher
// creates the proxy event (named: account name + "VeltraneMailvaneProxy", manual reset),
// releases the session's proxy mutex and starts the run, then waits up to 20,000 ms for
// the event. The run takes the thread mutex, then the proxy mutex, connects, reads the
// greeting and sends USER; once USER was accepted it releases the thread mutex and signals
// the event, so that the mail program's next session logs in locally (proxy mutex busy,
// thread mutex free). It sends PASS, processes the mailbox, sends QUIT, closes and
// releases the proxy mutex at its very end. The closing call returns 1 when the event
// came ("Sentrel Proxy has control"), else 0 after the full wait.
//
// RuvProc. The launcher takes the two mutexes for the run by name (thread, then proxy) and
// hands them to RuvProc as inherited descriptors, so RuvProc holds the proxy mutex from its
// first instruction and nothing can slip in between; the launcher's own descriptors are
// closed at once, so RuvProc's end (even by SIGKILL) frees both. RuvProc is started
// detached (its own session), below normal priority, with the argument vector
//     RuvProc <user name> <server IPv4 address> <port> <account name>
// and the descriptors
//     3 proxy event, 4 5 thread mutex, 6 7 proxy mutex, 8 the secret pipe
// The password and the captured AUTH line travel only through the secret pipe (see
// encodeRunSecrets), never on the command line or in the environment, which is the
// caller's without LD_PRELOAD. Its standard streams are /dev/null. The program is
// "<program folder>/RuvProc".
//
// A process that ends while run threads it started are working waits for them (at most
// five minutes) before anything of it is torn down: in the thread that started them, when
// that thread ends or calls exit, and otherwise at exit.
//
// AUTH NTLM sessions start no run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/outward.h"
#include "engine/run/run_record.h"
#include "engine/session/session.h"
#include "net/engine_socket.h"

namespace engine {

// How long the closing call waits for the run to signal the proxy event (unless the
// timings say otherwise, see engine/outward.h).
inline constexpr int kProxyWaitMs = static_cast<int>(Timings{}.proxyWait.count());
// The engine program's file name in the program folder.
inline constexpr const char* kRunProgramName = "RuvProc";

// Descriptors RuvProc inherits, in this order from 3.
inline constexpr int kRunEventFd = 3;
inline constexpr int kRunThreadMutexFds = 4; // and 5
inline constexpr int kRunProxyMutexFds = 6;  // and 7
inline constexpr int kRunSecretFd = 8;

enum class RunLauncherKind { Thread, Process };

// Reads "Program Type" (see the table above); programType, when given, receives the
// value read (0 when missing or unreadable, 1 when the key is missing).
RunLauncherKind chooseRunLauncher(int* programType = nullptr);

// The launcher startFilteringSession calls (session.h): AUTH NTLM: no run, 0; otherwise
// the choice above, then startSessionThread or startSessionProcess.
int launchFilteringRun(SENTRELCONTEXT& session);
// The door of a process that hosts sessions (engine/outward.h): its sessions' accounts go
// to launchFilteringRun (a thread of this process or RuvProc); everything else is the base class's. A program that links the
// run (RuvProc, tests) installs it once at start; the layered provider installs a door of
// its own that loads the run on first need (provider/run_loader.cpp).
class RunLaunchingOutward : public Outward {
public:
    int launchFilteringRun(SENTRELCONTEXT& session) override;
};

// The same launcher with another thread launcher in startSessionThread's place. The run
// itself (startSessionThread and what it draws: the POP3 client, the filtering run, the
// challenge mails, TLS, the passcode picture) is in run_thread.cpp, which nothing of the
// launcher refers to: the layered provider links only the launcher and loads the run on
// first need (engine/run/library/run_library.h).
using ThreadLauncher = int (*)(SENTRELCONTEXT& session);
int launchFilteringRunWith(SENTRELCONTEXT& session, ThreadLauncher startThread);

// The two launchers: 1 when the run signalled the event within the wait, else 0. Either
// releases the session's proxy mutex.
int startSessionThread(SENTRELCONTEXT& session);
int startSessionProcess(SENTRELCONTEXT& session);

// A run's record made from the session that hands its account over (the session's port and
// server address, user name, password, AUTH line and flag, account; programType 1; empty
// message lists, no mutex); null when no memory is left. The caller owns it (delete).
RunRecord* makeRunRecord(const SENTRELCONTEXT& session);

// The thread procedure of a run: takes the thread mutex, then the proxy mutex (on failure
// signals the event, releases what it took and ends), then runMailSession. Owns and frees
// the record.
void sessionThreadMain(RunRecord* run);

// The run from its connection on, for a record that holds both mutexes (threadMutex and
// proxyMutex owned) and the proxy event: connect, greeting, USER (then the thread mutex
// is released and the event signalled), PASS, the mailbox, QUIT, close; the proxy mutex
// is released at the end, and every mutex on every failure. 0 when the mailbox was
// processed, else 1.
int runMailSession(RunRecord& run);

// The run body: processes the mailbox on the logged-in connection (1 processed, 0 ended
// early). processMailbox (engine/filtering_run.h) unless one is installed here (tests);
// null restores it. Returns the one installed before.
using MailboxProcessor = std::function<int(RunRecord& run, SocketHandle server)>;
MailboxProcessor setMailboxProcessor(MailboxProcessor processor);

// Waits until every run thread started in this process has ended; false when some still
// run after timeout.
bool waitForRunThreads(std::chrono::milliseconds timeout);

// What RuvProc reads from its secret pipe: the password and the AUTH line, each as its
// decimal length, a blank and its bytes. decodeRunSecrets refuses anything else (and
// lengths past the session's limits).
std::string encodeRunSecrets(std::string_view password, std::string_view authLine);
[[nodiscard]] bool decodeRunSecrets(std::string_view data, platform::SecretString& password,
                                    platform::SecretString& authLine);

// RuvProc's work, from its argument vector and inherited descriptors (above). Before it
// reads its secret pipe it keeps its memory private (platform::keepMemoryPrivate: no core
// file, not dumpable, so nobody attaches to it). The exit code: 0 when the mailbox was processed, 1
// when the run ended early, 2 for bad arguments or descriptors.
int ruvProcMain(int argc, char** argv);

} // namespace engine
