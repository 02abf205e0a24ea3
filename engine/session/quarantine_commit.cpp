// quarantine_commit - the quarantine window's decisions written under the delete queue's mutex.
#include "engine/session/quarantine_commit.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "engine/session/message_store.h"
#include "platform/log.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace engine {

namespace {

using platform::shown;

bool endsWithQdb(std::string_view name) {
    constexpr std::string_view kExt = ".QDB";
    return name.size() >= kExt.size() && name.substr(name.size() - kExt.size()) == kExt;
}

} // namespace

std::vector<std::string> quarantineFilesOf(const cistring& accountName) {
    std::vector<std::string> files;
    const std::string base = accountFileBase(accountName);
    const std::string own = base + ".QDB";
    const std::string prefix = base + "#";
    std::string folder;
    forEachAccountEntry(accountName, folder, [&](int, std::string_view name) {
        if (name == own || (name.size() > prefix.size() + 4 &&
                            name.substr(0, prefix.size()) == prefix && endsWithQdb(name)))
            files.push_back(folder + "/" + std::string(name));
    });
    std::sort(files.begin(), files.end());
    return files;
}

bool applies(MessageRecord::Disposition decided, MessageRecord::Disposition now) {
    if (now == MessageRecord::SyncMail || decided == now)
        return false;
    if (decided == MessageRecord::ToDelete)
        return true;
    return now == MessageRecord::New || now == MessageRecord::Pending ||
           now == MessageRecord::Blocked;
}

QuarantineCommit commitQuarantineDecisions(const EmailAccount& account,
                                           const std::vector<QuarantineDecision>& decisions,
                                           ruvadb::CSentrelAdb* counter, int timeoutMs) {
    QuarantineCommit result;
    if (decisions.empty()) {
        result.locked = true;
        return result;
    }
    std::optional<platform::NamedMutex> lock = lockDeleteQueue(account, timeoutMs);
    if (!lock)
        return result;
    result.locked = true;

    // Only the account's own files are written: a decision naming another file is dropped.
    const std::vector<std::string> own = quarantineFilesOf(account.accountName);
    std::map<std::string, std::vector<const QuarantineDecision*>> byFile;
    for (const QuarantineDecision& d : decisions)
        if (std::find(own.begin(), own.end(), d.file) != own.end())
            byFile[d.file].push_back(&d);
        else
            logWrite("A quarantine decision for %s names no file of the account; dropped\n",
                     shown(d.uid).c_str());

    for (const auto& [file, list] : byFile) {
        QuarantineSet set;
        const LoadStatus st = loadQuarantineSet(file, set);
        if (st == LoadStatus::Damaged || st == LoadStatus::Unreadable) {
            logWrite("The quarantine file %s could not be read (%s); the decisions on it are "
                     "not written\n",
                     shown(file).c_str(), toString(st));
            result.leftAlone.push_back(file);
            continue;
        }
        if (st != LoadStatus::Loaded)
            continue; // a run removed the file: nothing of it is left to decide
        int changed = 0;
        for (const QuarantineDecision* d : list) {
            MessageRecord* record = set.locate(d->uid);
            if (!record || !applies(d->disposition, record->disposition()))
                continue;
            record->disposition(d->disposition);
            ++changed;
        }
        if (changed == 0)
            continue;
        if (!updateQuarantineSet(file, set)) {
            logWrite("Failed writing the decisions into the quarantine file %s\n",
                     shown(file).c_str());
            continue;
        }
        result.recordsChanged += changed;
    }

    // The challenge file: blocked and deleted senders are no longer waited for.
    const std::string rfaPath = accountDataFile(account.accountName, ".RFA");
    RFAMap challenges;
    const LoadStatus rst = rfaPath.empty() ? LoadStatus::Missing : loadRFAMap(rfaPath, challenges);
    if (rst == LoadStatus::Damaged || rst == LoadStatus::Unreadable) {
        logWrite("The challenge file %s could not be read (%s); it is left as it is\n",
                 shown(rfaPath).c_str(), toString(rst));
        result.leftAlone.push_back(rfaPath);
    } else if (rst == LoadStatus::Loaded) {
        for (const QuarantineDecision& d : decisions)
            if ((d.disposition == MessageRecord::Blocked ||
                 d.disposition == MessageRecord::ToDelete) &&
                challenges.remove(d.sender))
                ++result.challengesDropped;
        if (result.challengesDropped > 0 && !saveRFAMap(rfaPath, challenges))
            logWrite("Failed writing the challenge file %s\n", shown(rfaPath).c_str());
    }

    // The delete queue: the next run deletes these on the server.
    QuarantineSet deletions;
    for (const QuarantineDecision& d : decisions)
        if (d.disposition == MessageRecord::ToDelete) {
            ++result.deleted;
            deletions.add(MessageRecord(d.uid));
        }
    if (!deletions.empty() && !mergeDeleteQueue(delFileName(account), deletions))
        logWrite("Failed recording %d deletions in the delete queue of %s\n",
                 static_cast<int>(deletions._size()), shown(account.accountName).c_str());
    if (counter && result.deleted > 0)
        counter->addToTotals(0, result.deleted);
    return result;
}

} // namespace engine
