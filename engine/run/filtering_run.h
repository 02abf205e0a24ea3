// filtering_run - the body of a filtering run: lists the server's messages, downloads the
// new ones into the cache, decides every message against the account's address database,
// holds and challenges unknown senders, checks their replies, deletes on the server what
// was decided, ends the server dialogue, sends the challenges and notices, and saves the
// quarantine, the challenge file and the message list of the mail program's next session.
//
// Order of one run (processMailbox, on a connection whose login the server accepted):
//   1. LIST and UIDL. Either failing ends the run with QUIT: no file is touched.
//   2. The address database is opened and the settings read. A setting never written
//      takes its default (protection on); a database or setting that cannot be read
//      ends the run with an error event and a line in the user's log.
//   3. A pass: the quarantine file, the delete queue and the challenge file are read; the
//      queue's messages are marked to be deleted; every listed message is visited in UID
//      order: known ones are checked (cache file) or deleted, new ones are fetched (TOP,
//      then RETR into the cache) and sorted out: synchronisation mail, MIME
//      authentication reply, receipt, bounce of one of the system's own mails, reply to a
//      challenge, report about an approved address, or an ordinary message. A pass is
//      repeated after a synchronisation point was installed; messages deleted in an
//      earlier pass are skipped.
//   4. Authentication: every undecided, pending or blocked message against the address
//      database; held messages past the hold time are deleted on the server.
//   5. The address database is committed, then QUIT. Only when QUIT is answered "+OK"
//      (the server has carried the deletions out) are the deleted messages forgotten;
//      otherwise their records stay with disposition 4 and the next run deletes them.
//   6. After QUIT (never a DELE): retry and failure notices, delivery-failure replies,
//      challenges (single or combined), welcome notices; every record is settled.
//   7. The quarantine file is written (atomically; deleted when empty) and the delete
//      queue removed afterwards, under the queue's lock, with entries that a mail
//      program's session added meanwhile applied first; the challenge file is written
//      the same way; cache files of messages that a complete UIDL no longer lists are
//      removed; the tray program is told; the message list is written.
//
// What is deleted on the server without the user seeing it: messages the user deleted
// (delete queue), processed replies of challenged senders, replies whose sender nobody
// challenged (unless the address database approves him), bounces of the system's own
// challenges and delivery-failure replies, and held messages past the hold time. A reply
// is known by the alert subject or by the challenge marker anywhere in the message's first
// 4,096 bytes (a quoted challenge); the other markers count in a bounce's text and in the
// header block of other mail. A bounce is mail from a postmaster or mailer daemon
// (isBounceSender) whose delivery report names a challenged sender or that returns a copy
// of one of the system's alerts; every other message goes through the normal decision. A
// postmaster's message is approved ahead of that decision only when it is a real delivery
// report about an approved address (checkPostmasterDsn: null return path, multipart/report
// of delivery status naming it). Automatic mail (isAutomaticMail) is never answered with a
// challenge or notice. Synchronisation mail (by its header or subject) is held and handed to
// the synchronisation (the door's pickupSyncMail; installed only where synchronisation is
// on), whose verdict decides: one that is not the account's own point is decided like any
// other mail; the account's points stay on the server, where the newest "Purge" of them are
// kept and older ones deleted by their time stamp; one nothing can be told of stays held.
//
// A challenge stands for the hold time from when it went out (for good without a hold
// time): a sender whose challenge stands is not challenged again, however many runs his new
// mail comes in; it is held under the standing challenge. Every reply of a challenged
// sender counts: the challenge counts 1, each wrong reply one more, and once the allowed
// attempts are used no later reply is checked, in this run or a later one (only the first
// earns the failure notice). That sender's entry stays in the challenge file, also without
// held mail, and he is never challenged again, until the address database approves him.
//
// With protection off every message is downloaded and approved (held ones are released),
// nothing is challenged and the challenge file goes; the user's deletions still apply.
//
// Bounds (PopTransferLimits, net/pop3_client.h): the listing must come within the run's base
// time; each message's TOP and RETR have a deadline of their own, and the run one that
// grows with the listed messages and sizes. A message larger than LIST announced (beyond
// the margin) is not kept and stays on the server; the walk goes on where the connection
// stayed in step. A message past its deadline ends the pass: the connection is out of step,
// so no QUIT, and what was decided is kept (its deletions wait for the next run). Past the
// run's deadline the walk starts no further message, no DELE is sent any more, and the
// dialogue ends with QUIT. Each case is said in the diagnostic and the user's log; what was
// not reached is new again at the next run.
//
// A damaged quarantine, challenge file or delete queue is moved aside to
// "<name>.damaged" (logged) and read as empty; an unreadable quarantine or challenge file
// ends the run before anything was changed. So does an address database or a setting
// that cannot be read (whole): failing to read never reads as "protection off" or
// "approved"; held mail stays held and the mail program is served what was approved
// before.
#pragma once

#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/run/run_record.h"
#include "engine/session/message_store.h"
#include "net/engine_socket.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/records.h"

namespace engine {

// The records that stand for the combined mails.
inline constexpr std::string_view kCombinedRfaUid = "NYR_COMBINED_RFA";
inline constexpr std::string_view kCombinedWelcomeUid = "NYR_COMBINED_WELCOME";
// A street address shorter than this never approves a message as a receipt.
inline constexpr size_t kMinStreetAddress = 7;
// Lines of a message searched for the street address.
inline constexpr int kReceiptLines = 80;

struct FilteringRunOptions {
    // The present time (hold time, challenge file, first-seen times); null: the clock.
    std::function<time_t()> clock;
    // The process ends when the run returns (RuvProc): the run's records, the server's
    // message lists of its RunRecord (left empty) and the checked list of its cache files are
    // left to the process's end instead of being freed one by one. Never in a mail
    // program's process.
    bool processEndsAfter = false;
};

// What a run reads of the account's own files before it decides anything: the checked list
// of its cache files and the stamps of the files that list names (CheckedCacheFiles), the
// downloads an earlier run left unfinished, the quarantine file, and then the cache files of
// the quarantine's records that the checked list does not hold as they stand (not settled
// when the last run stamped them, or changed since). Made, it reads them on threads of its
// own (two for the stamps, one for the rest, two for the files read ahead), so that a caller
// may make it before it connects and logs in (RunRecord::preload): the run then waits for
// the longest of those reads and its server, not for their sum. It only reads (the run
// removes the unfinished downloads and the broken cache files, and moves a damaged
// quarantine file aside, once the server listed its messages); until its wait() returned,
// none of what it fills may be touched. A run that is given none makes its own as it sends
// LIST; one made for another account is not used.
class RunPreload {
public:
    explicit RunPreload(const ruvutils::EmailAccount& account);
    ~RunPreload(); // waits for its threads
    RunPreload(const RunPreload&) = delete;
    RunPreload& operator=(const RunPreload&) = delete;

    // Waits until every read is done (at once the second time).
    void wait();

    const ruvutils::cistring accountName;
    const std::string qdbPath; // the quarantine file read ("" when none can be named)
    // Filled by the reads; each flag says whether its part was read (false: no thread could
    // be had for it, and the run reads it itself).
    bool cachesRead = false; // caches: the checked list loaded and stamped
    CheckedCacheFiles caches;
    bool filesRead = false; // the unfinished downloads and the quarantine file
    std::string staleFolder;
    std::vector<std::string> staleDownloads; // names in staleFolder
    ruvutils::LoadStatus quarantineStatus = ruvutils::LoadStatus::Missing;
    ruvutils::QuarantineSet quarantine;
    ruvutils::QuarantineFileImage quarantineImage;

private:
    const ruvutils::CacheFileNames names_;
    const ruvutils::EmailAccount account_;
    // The stamps are taken (or will not be): the files of the quarantine's records that the
    // checked list does not hold as they stand are read ahead then.
    std::mutex stampedLock_;
    std::condition_variable stampedSignal_;
    bool stamped_ = false;
    std::thread stamper_;
    std::thread loader_;
};

// Processes the mailbox on server, a connection whose USER and PASS the server accepted,
// with run, the run's record (account, server address, empty message lists, and the reads
// begun for it, if any: run.preload, taken over by the run).
// Always ends the server dialogue itself: QUIT, or on an early end after deletions RSET
// and QUIT (nothing is then deleted); run.ended is 1 afterwards. The caller only closes
// the connection. 1 when the mailbox was processed and the files saved; 0 when the run
// ended early (failed LIST or UIDL, an address database or setting that cannot be read,
// an unreadable quarantine or challenge file): nothing is then deleted on the server and
// the run writes none of the account's files (a damaged file may have been moved aside).
int processMailbox(RunRecord& run, SocketHandle server);
int processMailbox(RunRecord& run, SocketHandle server, const FilteringRunOptions& options);

// Marks with disposition 4 every record of quarantine whose UID stands in deleteQueue;
// true when any record changed.
bool applyAppDeletions(const ruvutils::QuarantineSet& deleteQueue,
                       ruvutils::QuarantineSet& quarantine);

// True for mail that a program sent on its own, which must never be answered: an
// Auto-Submitted header other than "no", Precedence bulk, junk or list, a List-Id, a null
// sender (no sender address, or Return-Path "<>"), a postmaster or mailer-daemon sender,
// or one of the system's own marker headers.
bool isAutomaticMail(const ruvutils::MessageRecord& record);

// Removes the account's downloads that a run ended during a RETR left behind: the files
// "<cache file>.part" of the account's cache files (no other account's file, nothing else).
// A run does it before it downloads anything. Returns how many it removed.
int removeStaleDownloads(const ruvutils::EmailAccount& account);

// True for a sender that bounces come from: empty, or a postmaster or mailer daemon
// (isPostmasterAddress: the local part is exactly "postmaster" or "mailer-daemon",
// without regard to case; "postmaster-spam@" is nobody's bounce).
bool isBounceSender(std::string_view sender);

} // namespace engine
