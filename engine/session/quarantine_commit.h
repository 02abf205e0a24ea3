// quarantine_commit - the user's decisions on held messages (the quarantine window's allow,
// block and delete) written into the account's files, alongside the filtering runs that
// rewrite the same files.
//
// An account's quarantine files are "<base>.QDB" and "<base>#<anything>.QDB" in the data
// folder (accountFileBase; the escaped base holds no "#", so another account whose name
// merely begins with this one's never matches).
//
// The commit holds the account's delete-queue mutex (lockDeleteQueue), which a run also holds
// while it saves its quarantine and consumes the queue, and works on the files as they stand
// then, never on the window's old copies:
//
//   file            what the commit does
//   each quarantine re-read; every decided unique id still held gets the decided disposition
//                   (see applies() below); every other record, and every record a run added,
//                   stays byte for byte; left alone when nothing changed, missing, damaged or
//                   unreadable (never written over)
//   challenge file  re-read; the senders decided blocked or deleted lose their entries; the
//                   file is deleted with its last entry; left alone when damaged or unreadable
//   delete queue    the unique ids decided deleted merged in (mergeDeleteQueue)
//   settings        TotalBlocked grows by one per decision to delete
//
// A run that was mid-way when the commit came still meets the decisions at its next pass:
// the address database holds the allow and block rules (written as the user acts), the
// delete queue the deletions.
#pragma once

#include <string>
#include <vector>

#include "ruvutils/account.h"
#include "ruvutils/records.h"

namespace ruvadb {
class CSentrelAdb;
}

namespace engine {

// The quarantine files of the account, in name order ("" account name: none).
std::vector<std::string> quarantineFilesOf(const ruvutils::cistring& accountName);

// One decision: the record of uid in the quarantine file file (a path quarantineFilesOf
// gave) is to have disposition (Blocked, Approved or ToDelete); sender is the record's
// stored sender.
struct QuarantineDecision {
    std::string file;
    ruvutils::csstring uid;
    ruvutils::cistring sender;
    ruvutils::MessageRecord::Disposition disposition = ruvutils::MessageRecord::New;
};

// Whether a decision is applied to the record as the file holds it now: a deletion to any
// record but a synchronisation mail; an allow or block only while the record is still
// undecided (new, pending or blocked), so that a run's later decision (approved on a right
// reply, deleted by the mail program) is not undone from an older view.
bool applies(ruvutils::MessageRecord::Disposition decided,
             ruvutils::MessageRecord::Disposition now);

struct QuarantineCommit {
    bool locked = false;    // false: the delete queue's mutex was not had; nothing written
    int deleted = 0;        // decisions to delete (counted into TotalBlocked)
    int recordsChanged = 0; // records given a new disposition in the files
    int challengesDropped = 0;
    std::vector<std::string> leftAlone; // files not written because they were damaged or
                                        // unreadable
};

// Writes the decisions (see the table above); counter, when given, counts the deletions
// (addToTotals). Nothing is written without the mutex (waited for timeoutMs).
QuarantineCommit commitQuarantineDecisions(const ruvutils::EmailAccount& account,
                                           const std::vector<QuarantineDecision>& decisions,
                                           ruvadb::CSentrelAdb* counter, int timeoutMs = 5000);

} // namespace engine
