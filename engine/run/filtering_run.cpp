// filtering_run - download, classification, replies, alerts and saving of one filtering run.
#include "engine/run/filtering_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/challenge/alert_mail.h"
#include "engine/challenge/alert_mailer.h"
#include "engine/challenge/passcode_image.h"
#include "engine/outward.h"
#include "engine/run/run_pop3.h"
#include "engine/run/sender_check.h"
#include "engine/session/message_store.h"
#include "engine/session/status_window.h"
#include "platform/files.h"
#include "platform/log.h"
#include "ruvadb/ruvadb.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/ruvutils.h"

using namespace ruvutils;
using namespace ruvadb;
using namespace ruvlogs;

namespace engine {

namespace {

// The per-message status texts of a long list go out about a hundred times, not once per
// message: the first and last message and every hundredth part of the list in between.
bool progressDue(int position, int total) {
    const int step = total / 100;
    return step <= 1 || position <= 1 || position >= total || position % step == 0;
}

constexpr int64_t kSecondsPerDay = 86400;

// Entries one read of the address database's walk takes: a run takes the whole list at once.
constexpr size_t kRunWalkBatch = 1024;

// Marker headers and subjects the run recognises.
constexpr std::string_view kSyncMarker = "X-RUV-Syncronization";
constexpr std::string_view kSyncSubject = "Mailvane Synchronization -";
constexpr std::string_view kAlertSubject = "Mailvane Alert";
constexpr std::string_view kAttachmentMark = "Content-Disposition: attachment";
// The head of a postmaster's message read for its delivery report.
constexpr size_t kMaxReportBytes = 256u << 10;

// Settings defaults, for a getter that does not succeed.
constexpr bool kDefaultAutoAuthorize = true;
constexpr bool kDefaultMvaEnable = true;
constexpr bool kDefaultRfaCombined = false;
constexpr bool kDefaultDsnReporting = true;
constexpr bool kDefaultShowActivity = true;
constexpr int kDefaultHoldDays = 0;
constexpr bool kDefaultDeleteMessage = true;
constexpr int kDefaultRfaAttempts = 3;
constexpr int kDefaultSyncKeep = 6;

using platform::shown;

// Whether needle stands in text without regard to ASCII case (as a cistring's find), without
// a copy of the text: the first byte is looked for in both cases, then the rest compared.
bool containsNoCase(std::string_view text, std::string_view needle) {
    if (needle.empty())
        return true;
    const char lower = lowerAscii(needle[0]);
    const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i)
        if ((text[i] == lower || text[i] == upper) &&
            equalsNoCase(text.substr(i, needle.size()), needle))
            return true;
    return false;
}

uint16_t portFromText(const cistring& text) {
    if (text.empty() || text.size() > 5)
        return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// Moves a file that does not parse out of the way, so that it is kept for a look and
// never written over: "<path>.damaged" (an older one is replaced).
bool moveAside(const std::string& path, const char* what) {
    const std::string aside = path + ".damaged";
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        logWrite("The damaged %s %s could not be moved aside: %s\n", what, shown(path).c_str(),
                 std::strerror(errno));
        return false;
    }
    logWrite("The %s %s does not parse; it was moved to %s and the run goes on without it\n", what,
             shown(path).c_str(), shown(aside).c_str());
    return true;
}

// A synchronisation mail: the marker header, or the subject of one (case-sensitive).
bool isSyncMail(const MessageRecord& record) {
    return record.headers.locate(toCi(kSyncMarker)) ||
           view(record.subject()).find(kSyncSubject) != std::string_view::npos;
}

// A notice to send once the server dialogue has ended.
struct Notice {
    int type = 0;
    MessageRecord record;
    int count = 0;
};

// The names of the account's downloads that a run ended during a RETR left behind in the
// data folder (which goes to folder): "<cache file>.part", no other account's, no folder.
std::vector<std::string> findStaleDownloads(const EmailAccount& account, std::string& folder) {
    std::vector<std::string> found;
    // Cache files are "<base>#<escaped UID>.mhtml"; the escaped base holds no "#", so the
    // prefix is this account's alone.
    const std::string prefix = accountFileBase(account.accountName) + "#";
    constexpr std::string_view kSuffix = ".mhtml.part";
    forEachAccountEntry(account.accountName, folder, [&](int folderFd, std::string_view name) {
        if (name.size() <= prefix.size() + kSuffix.size() ||
            name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - kSuffix.size()) != kSuffix)
            return;
        struct stat st {};
        if (::fstatat(folderFd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(st.st_mode))
            return;
        found.emplace_back(name);
    });
    return found;
}

// Removes the downloads findStaleDownloads found; how many it removed.
int removeDownloads(const std::string& folder, const std::vector<std::string>& names) {
    int removed = 0;
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        if (::unlink(path.c_str()) != 0) {
            logWrite("The unfinished download %s could not be removed: %s\n", shown(name).c_str(),
                     std::strerror(errno));
            continue;
        }
        logWrite("Removed the unfinished download %s of an earlier run\n", shown(name).c_str());
        ++removed;
    }
    return removed;
}

// A delivery-failure reply to send once the server dialogue has ended.
struct DsnrReply {
    AlertMail mail;
    MessageRecord record;
};

class FilteringRun {
public:
    FilteringRun(RunRecord& run, SocketHandle server, const FilteringRunOptions& options)
        : run_(run), server_(server), options_(options), services_(outward()),
          window_(services_->statusLines()), trace_(debugModeOn()),
          cacheNames_(run.account.accountName), preload_(std::move(run.preload)) {}

    FilteringRun(const FilteringRun&) = delete;
    FilteringRun& operator=(const FilteringRun&) = delete;

    int execute();
    // Hands the records over to be kept until the process ends (see processEndsAfter).
    void leaveRecordsToProcessEnd();

private:
    enum class PassResult { Done, Again, Abort };

    time_t now() const { return options_.clock ? options_.clock() : ::time(nullptr); }
    // Whether the status window shows the activity lines (the debug mode): the lines of
    // every message are only made then.
    bool windowOpen() const { return window_ && window_->isOpen(); }
    void status(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int abortRun(const char* why);
    void setRunDeadline(SocketDeadline when);
    PopDeadline closingDeadline();
    bool timeLeft(int done, int listed);
    void downloadStopped(const csstring& uid, const cistring& sender, int rc);

    void takePreload();
    bool readSettings();
    void refuseRun(const std::string& why);
    void prepare();
    void makePasscodeImage();
    PassResult runPass();
    bool loadQuarantine();
    void loadDeleteQueue();
    bool loadChallenges();
    void walk();
    std::vector<csstring> newMessagesFrom(UIDL_MAP::const_iterator it) const;
    void knownMessage(QuarantineSet::iterator known, int position, int listed);
    void newMessage(const csstring& uid, int position, int listed);
    void classify(MessageRecord& record, std::string_view text);
    bool approvedBeforeRun(const MessageRecord& record);
    bool approvedBeforeRun(const cistring& id);
    void beforeApproval(const MessageRecord& record);
    bool attemptsUsed(const RFARecord& entry) const;
    bool mayApprove(const MessageRecord& record, const RFARecord& entry) const;
    void replyCheck(MessageRecord& record, std::string_view text, bool counted);
    void wrongReply(const MessageRecord& record);
    void carryForward();
    PassResult syncPoints();
    bool authenticate();
    void purgeSyncMails();
    void endServerDialogue();
    void sendNotices();
    void settle();
    bool settleUnknown(MessageRecord& record);
    bool challengeStands(const RFARecord& entry) const;
    void challenged(const MessageRecord& record, const char* fileLine);
    void settlePending(const MessageRecord& record);
    void keepUsedAttempts();
    void settleApproved(MessageRecord& record);
    void sendCombinedMails();
    void removeFromApproved(const std::set<csstring>& uids);
    std::vector<MessageRecord*>& sameSender(const cistring& sender);
    void save();
    void saveQuarantineAndQueue(bool locked);
    void dropChallengesRemovedMeanwhile();
    void playNewQuarantineSound();
    void flushTotals();
    bool openAddressBook();

    void keep(const MessageRecord& record);
    void keep(QuarantineSet::Node&& record);
    bool deleteOnServer(const MessageRecord& record, const char* reason);
    void deleteOrKeep(MessageRecord& record, const char* reason);
    void removeCacheFile(const csstring& uid);
    int sendAlert(const MessageRecord& record, const AlertTemplate& pair, bool composeCombined,
                  bool sendCombined, int type, int count);

    RunRecord& run_;
    SocketHandle server_;
    FilteringRunOptions options_;
    const std::shared_ptr<Outward> services_; // held for the whole run
    StatusWindow* window_;
    // The Debug switch, read once for the run: the per-entry and per-message detail lines.
    const bool trace_;
    const CacheFileNames cacheNames_;
    CSentrelAdb adb_;
    AlertMailer mailer_;

    // Settings.
    bool autoAuthorize_ = kDefaultAutoAuthorize;
    bool mvaEnable_ = kDefaultMvaEnable;
    bool rfaCombined_ = kDefaultRfaCombined;
    bool dsnReporting_ = kDefaultDsnReporting;
    bool showActivity_ = kDefaultShowActivity;
    bool protectionOff_ = false;
    int holdDays_ = kDefaultHoldDays;
    bool deleteMessage_ = kDefaultDeleteMessage;
    int rfaAttempts_ = kDefaultRfaAttempts;
    uint16_t smtpPort_ = 0;
    std::string streetAddress_;

    // Files.
    std::string qdbPath_;
    std::string rfaPath_;
    std::string delPath_;

    // Working data.
    QuarantineSet oldQuarantine_;
    QuarantineFileImage qdbImage_; // what the last load read of the quarantine file
    QuarantineSet newQuarantine_;
    QuarantineSet syncMails_;
    std::map<csstring, SyncMailDecision> syncDecisions_; // of this pass's syncMails_
    QuarantineSet serverDeleted_; // DELE accepted: forgotten only once QUIT was answered "+OK"
    RFAMap challengeMap_;
    std::set<cistring> loadedChallenges_; // the senders the challenge file held at this pass's read
    RFAMap challengedNow_;
    RFAMap newChallengeMap_;
    RFAMap runCounts_; // attempt counts raised in this run (kept across passes)
    // The address database's effective IDs: as it stood before the walk, and as the
    // authentication reads it (each holds what the run asked for; see EffectiveIdLookup).
    EffectiveIdLookup preRunIds_;
    EffectiveIdLookup runIds_;
    // A lookup in the walk failed: the pass ends without a decision.
    bool lookupFailed_ = false;
    AddressSet runBlocked_; // senders past their attempts, blocked for this run
    std::set<csstring> consumedDeletes_;
    std::set<csstring> countedUids_; // messages whose wrong answer was counted in this run
    // The cache files found or fetched whole in this run: the preload's, or ownCaches_.
    CheckedCacheFiles ownCaches_;
    CheckedCacheFiles* caches_ = &ownCaches_;
    std::vector<Notice> notices_;
    std::vector<DsnrReply> dsnrs_;
    // The records of newQuarantine_ by sender, while the records are settled (the set
    // neither grows nor shrinks then, so the pointers stay valid).
    std::map<cistring, std::vector<MessageRecord*>> bySender_;
    bool bySenderMade_ = false; // made at the settling's first question (most runs ask none)
    // Import tags read while settling, by sender (a sender's entry goes when its tag is set).
    std::map<cistring, ADB_IMPORT_TAG> importTags_;
    std::string passcodeImageText_;
    int newPendingCount_ = 0;
    // Counts for the address database's totals, added in one write (flushTotals).
    long processedCount_ = 0;
    long blockedCount_ = 0;
    // The address database as preRunIds_ was read from it, while that reading stands.
    std::optional<std::pair<int64_t, int64_t>> preRunStamp_;
    bool checkpointInstalled_ = false;
    // The connection carries no more commands: closed, or out of step after a reply that
    // broke off (a deadline cut it, or the server stopped).
    bool connectionClosed_ = false;
    // The run's deadline (popRunDeadline) while the server dialogue goes on: it bounds the
    // commands outside a message's own deadline, and once it has passed the walk starts no
    // further message (runTimeUp_) and only the closing commands go out.
    std::optional<PopDeadline> runDeadline_;
    SocketDeadline runEnds_ = kNoSocketDeadline;
    bool runTimeUp_ = false;
    bool uidlComplete_ = false;
    bool progressShown_ = false;

    // The reads of the account's files begun for this run (see RunPreload); once taken over
    // (takePreload), preloaded_ says whether the quarantine and the unfinished downloads
    // come from it, and caches_ points into it when it read the checked list.
    std::shared_ptr<RunPreload> preload_;
    bool preloaded_ = false; // its quarantine read is not yet used by a pass
};

void FilteringRun::status(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (progressShown_)
        services_->progressStatus(text);
}

int FilteringRun::abortRun(const char* why) {
    logWrite("%s", why);
    const PopDeadline closing = closingDeadline();
    if (!connectionClosed_ && !run_.ended) {
        bool quit = true;
        if (!serverDeleted_.empty()) {
            // Undo the deletions asked for so far: nothing is deleted by a run that saves
            // nothing.
            std::string reply;
            if (executePOPCommand(server_, "RSET\r\n", reply, true) != kPopOk) {
                logWrite("RSET refused: the connection is closed without QUIT\n");
                quit = false;
            }
        }
        if (quit)
            (void)popQuit(run_, server_);
    }
    run_.ended = 1;
    if (adb_.isOpen())
        CloseAdb(adb_);
    if (progressShown_)
        services_->progressEnd();
    progressShown_ = false;
    logWrite("Ended processing early\n");
    return 0;
}

void FilteringRun::setRunDeadline(SocketDeadline when) {
    runDeadline_.reset();
    runEnds_ = when;
    runDeadline_.emplace(when);
}

// The run's deadline ends; the closing commands (RSET, QUIT) get one message's base time
// of their own, so that a run past its deadline still ends the dialogue where it can.
PopDeadline FilteringRun::closingDeadline() {
    runDeadline_.reset();
    return PopDeadline(std::chrono::steady_clock::now() + popTransferLimits().messageBase);
}

// False once the run's deadline has passed (said once, in both logs): the walk stops there,
// and the messages it did not reach wait on the server for the next run.
bool FilteringRun::timeLeft(int done, int listed) {
    if (runTimeUp_)
        return false;
    if (std::chrono::steady_clock::now() < runEnds_)
        return true;
    runTimeUp_ = true;
    const std::string account = shown(run_.account.accountName);
    logWrite("The time limit of the run of %s passed after %d of %d messages; the others stay "
             "on the server for the next run\n",
             account.c_str(), done, listed);
    writeUserLog("Run stopped -- Account: %s -- the server was too slow: %d of %d messages were "
                 "processed, the others stay on the server for the next run\n",
                 account.c_str(), done, listed);
    return false;
}

// A download that a bound stopped (too large, or too slow): said in both logs. The message
// stays on the server; nothing of it is kept.
void FilteringRun::downloadStopped(const csstring& uid, const cistring& sender, int rc) {
    const char* why = nullptr;
    if (rc == kPopTooLarge || (rc == kPopClosed && popRetrOverran()))
        why = "larger than the server announced";
    else if (rc == kPopClosed && popDeadlinePassed())
        why = "sent too slowly (time limit), the run ends here";
    if (!why)
        return;
    const std::string account = shown(run_.account.accountName);
    logWrite("Download stopped - UID [%s] Sender [%s] of %s: %s; the message stays on the "
             "server\n",
             shown(uid).c_str(), shown(sender).c_str(), account.c_str(), why);
    writeUserLog("Download stopped -- Account: %s Sender: %s -- %s; the message stays on the "
                 "server\n",
                 account.c_str(), shown(sender).c_str(), why);
}

bool FilteringRun::readSettings() {
    // A setting never written takes its default; one that cannot be read (the settings
    // file damaged, refused or unreadable) ends the run before anything is decided.
    std::string unread;
    auto read = [&unread](const char* name, ADB_ERROR e) {
        if (e != ADB_SUCCESS && e != ADB_NOT_FOUND)
            unread += unread.empty() ? name : std::string(", ") + name;
        return e == ADB_SUCCESS;
    };
    bool flag = false;
    autoAuthorize_ = read("AutoAuthorizeEnable", adb_.getAutoAuthorizeEnable(flag))
                         ? flag
                         : kDefaultAutoAuthorize;
    mvaEnable_ = read("MvaEnable", adb_.getMvaEnable(flag)) ? flag : kDefaultMvaEnable;
    rfaCombined_ = read("RFACombined", adb_.getRFACombined(flag)) ? flag : kDefaultRfaCombined;
    dsnReporting_ = read("DSNReporting", adb_.getDSNReporting(flag)) ? flag : kDefaultDsnReporting;
    showActivity_ = read("ShowActivity", adb_.getShowActivity(flag)) ? flag : kDefaultShowActivity;
    deleteMessage_ =
        read("DeleteMessage", adb_.getDeleteMessage(flag)) ? flag : kDefaultDeleteMessage;
    // Protection is off only when the setting says so: never written, it is on.
    ADB_CONTROL control = ADB_PROTECTION_ON;
    protectionOff_ = read("AuthenticationControl", adb_.GetAuthenticationControl(control)) &&
                     control == ADB_PROTECTION_OFF;
    int number = 0;
    holdDays_ = read("HoldTime", adb_.getHoldTime(number)) ? number : kDefaultHoldDays;
    rfaAttempts_ = read("RFAAttempts", adb_.getRFAAttempts(number)) ? number : kDefaultRfaAttempts;
    smtpPort_ = portFromText(run_.account.smtpPort);
    if (getStreetAddress(streetAddress_) != 1)
        streetAddress_.clear();
    if (unread.empty())
        return true;
    refuseRun("its settings cannot be read (" + unread + ")");
    return false;
}

// Ends nothing itself: reports that the run cannot decide safely and why, as an error
// event and a line of the user's log. The caller ends the run, which then releases,
// approves and deletes nothing; the mail program keeps what was approved before.
void FilteringRun::refuseRun(const std::string& why) {
    const std::string text = "The filtering run of account " + shown(run_.account.accountName) +
                             " ends: " + why + "; held mail stays held and nothing is approved";
    AppReportErrorEvent(kEventRunRefused, text.c_str());
    writeUserLog("%s\n", text.c_str());
}

void FilteringRun::makePasscodeImage() {
    passcodeImageText_.clear();
    ADB_METHOD method = ADB_METHOD_SECRET;
    if (adb_.GetAuthenticationMethod(method) != ADB_SUCCESS || method != ADB_METHOD_GRAPHIC)
        return;
    std::string passcode;
    if (adb_.GetPassword(passcode) != ADB_SUCCESS || passcode.empty())
        return;
    PasscodeImage image;
    image.setColor(0, 255, 255, 255);
    image.setColor(1, 0, 0, 255);
    const bool drawn = image.drawText(passcode);
    std::fill(passcode.begin(), passcode.end(), '\0');
    std::vector<uint8_t> gif;
    if (!drawn || !image.hasPixels() || image.width() == 0 || image.height() == 0 ||
        !image.encode(gif)) {
        AppReportErrorEvent(kEventAlertTemplate,
                            "Passcode picture could not be drawn - alerts go without it");
        return;
    }
    passcodeImageText_ =
        base64Encode(std::string_view(reinterpret_cast<const char*>(gif.data()), gif.size()));
}

void FilteringRun::prepare() {
    if (showActivity_) {
        services_->progressBegin("Mailvane Progress for " + toCs(run_.account.emailAddress));
        progressShown_ = true;
    }
    status("Loading Quarantine Database");
    mailer_.setAccount(run_.account);
    if (trace_) {
        window_->show();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        activityLog(window_, "Sentrel Activated.");
        activityLog(window_, "Fetching message list from server");
    }
    makePasscodeImage();
}

// --- One pass -----------------------------------------------------------------------------

bool FilteringRun::loadQuarantine() {
    LoadStatus st = preload_ ? preload_->quarantineStatus : LoadStatus::Missing;
    if (!std::exchange(preloaded_, false)) { // read afresh, unless the preload read it
        oldQuarantine_.reset();
        st = loadQuarantineSet(qdbPath_, oldQuarantine_, qdbImage_);
    }
    if (st == LoadStatus::Unreadable)
        return false;
    if (st == LoadStatus::Damaged) {
        if (!moveAside(qdbPath_, "quarantine file"))
            return false;
        oldQuarantine_.reset();
    }
    return true;
}

void FilteringRun::loadDeleteQueue() {
    QuarantineSet queue;
    {
        std::optional<platform::NamedMutex> lock = lockDeleteQueue(run_.account);
        const LoadStatus st = loadQuarantineSet(delPath_, queue);
        if (st == LoadStatus::Damaged) {
            queue.reset();
            if (lock)
                (void)moveAside(delPath_, "delete queue");
        } else if (st == LoadStatus::Unreadable) {
            logWrite("The delete queue %s cannot be read; it is left for the next run\n",
                     shown(delPath_).c_str());
            queue.reset();
        }
    }
    for (const MessageRecord& record : queue)
        consumedDeletes_.insert(record.UID());
    if (applyAppDeletions(queue, oldQuarantine_) && !saveQuarantineSet(qdbPath_, oldQuarantine_))
        logWrite("Failed writing the deletions of the mail program into %s\n",
                 shown(qdbPath_).c_str());
}

bool FilteringRun::loadChallenges() {
    challengeMap_.reset();
    newChallengeMap_.reset();
    loadedChallenges_.clear();
    const LoadStatus st = loadRFAMap(rfaPath_, challengeMap_);
    if (st == LoadStatus::Unreadable)
        return false;
    if (st == LoadStatus::Damaged) {
        if (!moveAside(rfaPath_, "challenge file"))
            return false;
        challengeMap_.reset();
    }
    for (const auto& [sender, entry] : challengeMap_)
        loadedChallenges_.insert(sender);
    // A repeated pass reads the file again: the attempts counted earlier in this run stay.
    for (const auto& [sender, counted] : runCounts_)
        if (RFARecord* entry = challengeMap_.locate(sender))
            entry->count = std::max(entry->count, counted.count);
    return true;
}

FilteringRun::PassResult FilteringRun::runPass() {
    preRunIds_.reset();
    runIds_.reset();
    lookupFailed_ = false;
    challengedNow_.reset();
    newQuarantine_.reset();
    syncMails_.reset();
    syncDecisions_.clear();
    if (!loadQuarantine())
        return PassResult::Abort;
    if (!protectionOff_) {
        if (!loadChallenges())
            return PassResult::Abort;
    } else {
        challengeMap_.reset();
        newChallengeMap_.reset();
    }
    preRunStamp_.reset();
    if (!protectionOff_) {
        // Read whole or not at all: a part of it would decide as if entries were missing.
        std::pair<int64_t, int64_t> stamp;
        const bool stamped = adb_.changeStamp(stamp) == ADB_SUCCESS;
        if (preRunIds_.start(adb_, trace_) != 1) {
            refuseRun("its address database cannot be read whole");
            return PassResult::Abort;
        }
        if (stamped)
            preRunStamp_ = stamp;
    }
    loadDeleteQueue(); // the first write of the run: every file was readable
    status("Processing %d messages", static_cast<int>(run_.hostList._size()));
    walk();
    if (lookupFailed_) {
        refuseRun("its address database cannot be read whole");
        return PassResult::Abort;
    }
    carryForward();
    if (protectionOff_ || syncMails_.empty())
        return PassResult::Done;
    return syncPoints();
}

void FilteringRun::walk() {
    const int listed = static_cast<int>(run_.uidlMap._size());
    int position = 0;
    PopPipeline pipeline(run_, server_);
    for (auto it = run_.uidlMap.begin(); it != run_.uidlMap.end(); ++it) {
        if (connectionClosed_ || !timeLeft(position, listed))
            break;
        ++position;
        const csstring& uid = it->first;
        // One search a message: a known one is taken from where it is found.
        const QuarantineSet::iterator known = oldQuarantine_.find(uid);
        const bool isKnown = known != oldQuarantine_.end();
        if (!isKnown) // a known message starts no run of new ones to send ahead
            pipeline.sendAhead(newMessagesFrom(it));
        if (serverDeleted_.locate(uid))
            continue; // deleted in an earlier pass of this run
        if (!isKnown && consumedDeletes_.count(uid)) {
            // Deleted by the mail program, though the quarantine does not know it (a
            // damaged quarantine file was moved aside): the user's decision stands.
            MessageRecord record(uid);
            record.firstSeen = now();
            record.disposition(MessageRecord::ToDelete);
            deleteOrKeep(record, "App Requested");
            continue;
        }
        if (isKnown)
            knownMessage(known, position, listed);
        else
            newMessage(uid, position, listed);
        services_->progressStep();
    }
}

// The UIDs of the messages from it on that the walk will download as new, in its order, as
// many as a pipeline sends ahead (none when it is not one of them).
std::vector<csstring> FilteringRun::newMessagesFrom(UIDL_MAP::const_iterator it) const {
    std::vector<csstring> out;
    for (; it != run_.uidlMap.end() && out.size() < PopPipeline::kWindow; ++it) {
        const csstring& uid = it->first;
        if (serverDeleted_.locate(uid) || oldQuarantine_.locate(uid) || consumedDeletes_.count(uid))
            break;
        out.push_back(uid);
    }
    return out;
}

void FilteringRun::knownMessage(QuarantineSet::iterator known, int position, int listed) {
    const csstring& uid = known->UID();
    if (progressDue(position, listed))
        status("Verifying message %d of %d", position, listed);
    if (windowOpen())
        activityLog(window_, "KNOWN MESSAGE %s", shown(uid).c_str());
    // The record is changed where it is held only once it goes to the new quarantine: a
    // record carried forward stays as it was read.
    MessageRecord& record = *known;
    if (record.disposition() == MessageRecord::ToDelete) {
        if (deleteOnServer(record, "App Requested")) {
            activityLog(window_, "Sender %s is pending DELETE - removing from server",
                        shown(record.sender()).c_str());
            oldQuarantine_.erase(known);
            return;
        }
    } else {
        if (record.disposition() == MessageRecord::SyncMail)
            syncMails_.add(record);
        const std::string path = cacheNames_.path(uid);
        if (caches_->check(uid, path) == 0) {
            activityLog(window_, " Cache File Invalid for %s", shown(uid).c_str());
            std::string firstBytes;
            const PopDeadline deadline(popMessageDeadline(run_, uid));
            const int rc = retrieveMessageToCache(run_, server_, uid, firstBytes);
            downloadStopped(uid, record.sender(), rc);
            if (rc == kPopClosed) {
                connectionClosed_ = true;
                return; // carried forward
            }
            if (rc != kPopOk) {
                logWrite("Failed returning cache file %s\n", shown(path).c_str());
                return; // carried forward
            }
            caches_->fetched(uid, path);
        }
        if (protectionOff_ && record.disposition() != MessageRecord::SyncMail)
            record.disposition(MessageRecord::Approved);
        if (view(record.messageFile) != path)
            record.messageFile = toCi(path);
    }
    keep(oldQuarantine_.take(known)); // the record itself goes over, uncopied
}

void FilteringRun::newMessage(const csstring& uid, int position, int listed) {
    if (progressDue(position, listed))
        status("Receiving message %d of %d", position, listed);
    MessageRecord record(uid);
    record.firstSeen = now();
    const int* number = run_.uidlMap.locate(uid);
    activityLog(window_, "NEW MESSAGE %s %d", shown(uid).c_str(), number ? *number : 0);

    // Its TOP and RETR end by the message's own deadline (also past the run's).
    const PopDeadline deadline(popMessageDeadline(run_, uid));
    const HeaderRetriever retriever = [this](const csstring& id, HeaderMap& headers) {
        return retrieveHeader(run_, server_, id, headers);
    };
    const int info =
        retrieveHeaderInfo(uid, retriever, record, run_.serverAddress.sin_addr.s_addr, trace_);
    if (info == kPopClosed) {
        logWrite("POP3 Socket Closed - UID [%s] Sender [%s]\n", shown(uid).c_str(),
                 shown(record.sender()).c_str());
        downloadStopped(uid, record.sender(), info);
        connectionClosed_ = true;
        return;
    }
    if (info != 1)
        logWrite("Invalid Header - UID [%s] Sender [%s]\n", shown(uid).c_str(),
                 shown(record.sender()).c_str());
    logWrite("New Message - UID [%s] Sender [%s]\n", shown(uid).c_str(),
             shown(record.sender()).c_str());

    std::string firstBytes;
    const int rc = retrieveMessageToCache(run_, server_, uid, firstBytes);
    downloadStopped(uid, record.sender(), rc);
    if (rc == kPopClosed) {
        connectionClosed_ = true;
        return;
    }
    if (rc != kPopOk) {
        // Not cached: it stays on the server, new again at the next run.
        logWrite("Failed downloading message [%s]; it is left for the next run\n",
                 shown(uid).c_str());
        return;
    }
    const std::string path = cacheNames_.path(uid);
    record.messageFile = toCi(path);
    caches_->fetched(uid, path);
    if (containsNoCase(firstBytes, kAttachmentMark))
        record.Attachments(1);
    if (protectionOff_ && !isSyncMail(record)) {
        record.disposition(MessageRecord::Approved);
        keep(record);
        return;
    }
    classify(record, firstBytes);
}

void FilteringRun::classify(MessageRecord& record, std::string_view text) {
    const std::string uid = shown(record.UID());
    const std::string_view subject = view(record.subject());
    const HeaderMap& headers = record.headers;

    // 1. Synchronisation mail: held; what becomes of it is the synchronisation's decision.
    if (isSyncMail(record)) {
        record.disposition(MessageRecord::SyncMail);
        activityLog(window_, " -MAILVANE SYNCPOINT MESSAGE %s", uid.c_str());
        syncMails_.add(record);
        keep(record);
        return;
    }

    // 2. MIME authentication reply: only from a sender that was challenged.
    bool counted = false;
    if (headers.locate(toCi(kMimeAuthMarker))) {
        activityLog(window_, " -MIME Authentication Reply in message %s", uid.c_str());
        if (const RFARecord* entry = challengeMap_.locate(record.sender())) {
            beforeApproval(record);
            if (mayApprove(record, *entry) && checkMimeAuthentication(adb_, record, text) == 1) {
                logWrite("MIME authentication accepted for %s\n", shown(record.sender()).c_str());
                keep(record);
                return;
            }
            wrongReply(record);
            counted = true;
        } else {
            activityLog(window_, "MIME Authentication from unknown Sender %s message %s",
                        shown(record.sender()).c_str(), uid.c_str());
        }
        record.disposition(MessageRecord::New);
    }

    // 3. Receipt that quotes the user's street address.
    if (streetAddress_.size() >= kMinStreetAddress &&
        findTextInMessage(streetAddress_, text, kReceiptLines) == 1) {
        activityLog(window_, " -Reciept Message, Found Street Address... approving message %s",
                    uid.c_str());
        record.disposition(MessageRecord::Approved);
        keep(record);
        return;
    }

    const bool bounce = isBounceSender(view(record.sender()));
    // 4. A bounce of one of the system's delivery-failure replies.
    if (bounce && containsNoCase(text, kDsnrMarker)) {
        activityLog(window_, " -DSNR Reply .... deleting message %s", uid.c_str());
        deleteOrKeep(record, "DSNR Reply");
        return;
    }

    // 5. Challenges: another user's, bounces of ours, replies to ours.
    if (headers.locate(toCi(kRfaMarker))) {
        activityLog(window_, " -Found RFA TOKEN in message %s", uid.c_str());
        activityLog(window_, " -Incomming RFA, message %s", uid.c_str());
        record.disposition(MessageRecord::New);
        keep(record);
        return;
    }
    if (bounce) {
        DsnOutcome dsn = processDsn(run_.account, challengeMap_, record, text);
        if (dsn.result == 1 || containsNoCase(text, kRfaMarker)) {
            activityLog(window_, " -Found RFA TOKEN in message %s", uid.c_str());
            activityLog(window_, " -Bounced RFA or DSNR message %s", uid.c_str());
            if (dsn.result == 1 && dsn.dsnr && dsnReporting_)
                dsnrs_.push_back({std::move(*dsn.dsnr), record});
            deleteOrKeep(record, "RFA");
            return;
        }
    } else if (subject.find(kAlertSubject) != std::string_view::npos ||
               containsNoCase(text, kRfaMarker)) {
        // A reply: the alert subject, or a subject of the sender's own over a quoted
        // challenge (the marker within the text kept of the message, its first 4,096 bytes).
        activityLog(window_, " -Found RFA TOKEN in message %s", uid.c_str());
        if (challengeMap_.locate(record.sender())) {
            replyCheck(record, text, counted);
            deleteOrKeep(record, "RFA");
            return;
        }
        activityLog(window_, "RFAR from unknown Sender %s message %s",
                    shown(record.sender()).c_str(), uid.c_str());
        // Nobody challenged its sender: it is neither held nor answered (a challenge to a
        // forged sender is backscatter). Mail of a sender the address database approves is
        // no reply and goes through the normal decision, so none of it is lost.
        if (!approvedBeforeRun(record)) {
            deleteOrKeep(record, "RFA");
            return;
        }
    }

    // 6. A postmaster's report about an approved address. Its status part may lie beyond
    // the bytes kept of the message: the report is read from the head of the cache file.
    if (isPostmasterAddress(view(record.sender()))) {
        const std::optional<std::string> head =
            readCacheFileHead(toCs(record.messageFile), kMaxReportBytes);
        const auto approved = [this](const cistring& id) { return approvedBeforeRun(id); };
        if (checkPostmasterDsn(approved, run_.account, record, head ? *head : text) == 1) {
            keep(record);
            return;
        }
    }

    // 7. An ordinary message: decided by the authentication phase.
    record.disposition(MessageRecord::New);
    keep(record);
}

// Whether the address database, as it stood before the walk, approves the record's sender.
bool FilteringRun::approvedBeforeRun(const MessageRecord& record) {
    MessageRecord probe = record;
    probe.disposition(MessageRecord::New);
    SenderCheckOptions check;
    check.now = now();
    check.trace = trace_;
    (void)authenticateSender(preRunIds_.question(), probe, 0, run_.account, run_.serverAddress,
                             check);
    if (preRunIds_.failed())
        lookupFailed_ = true;
    return probe.disposition() == MessageRecord::Approved;
}

// Whether an effective ID stood in the address database before the walk.
bool FilteringRun::approvedBeforeRun(const cistring& id) {
    const bool held = preRunIds_.ask(id);
    if (preRunIds_.failed())
        lookupFailed_ = true;
    return held;
}

// A reply may approve its sender in the address database: what the database held of him
// before the walk is asked first, so that the rest of the walk still sees it as it was.
void FilteringRun::beforeApproval(const MessageRecord& record) {
    if (preRunIds_.resolve(effectiveId(view(record.sender()), ADB_APPROVED_ADDRESS)) != 1)
        lookupFailed_ = true;
}

// Whether a sender used the allowed attempts: his entry counts 1 from the challenge and one
// more for every wrong reply; one attempt is allowed at least (with none allowed, his first
// wrong reply blocks him).
bool FilteringRun::attemptsUsed(const RFARecord& entry) const {
    return entry.count > std::max(rfaAttempts_, 1);
}

// Whether a reply of a challenged sender is checked at all: not once he used the allowed
// attempts, however many replies came in one run. Only the user approves him then.
bool FilteringRun::mayApprove(const MessageRecord& record, const RFARecord& entry) const {
    if (!attemptsUsed(entry))
        return true;
    logWrite("RFA reply of %s not checked: the allowed attempts are used\n",
             shown(record.sender()).c_str());
    return false;
}

void FilteringRun::replyCheck(MessageRecord& record, std::string_view text, bool counted) {
    activityLog(window_, "Processing RFAR from Sender %s", shown(record.sender()).c_str());
    const RFARecord* entry = challengeMap_.locate(record.sender());
    if (entry && mayApprove(record, *entry)) {
        beforeApproval(record);
        checkRfaReply(adb_, record, text);
    } else
        record.disposition(MessageRecord::Blocked);
    if (record.disposition() == MessageRecord::Approved) {
        logWrite("RFA accepted for %s\n", shown(record.sender()).c_str());
        activityLog(window_, "RFA Approved for %s", shown(record.sender()).c_str());
        return;
    }
    if (!counted)
        wrongReply(record);
}

// A wrong reply always counts, and so does every reply once the attempts are used; the
// notice it earns goes out after QUIT. The failure notice goes once: a reply past it is
// counted and blocks the sender's held mail in the run, unanswered.
void FilteringRun::wrongReply(const MessageRecord& record) {
    RFARecord* entry = challengeMap_.locate(record.sender());
    if (!entry || !countedUids_.insert(record.UID()).second)
        return; // a repeated pass sees the same message again: it counts once
    const bool usedBefore = attemptsUsed(*entry);
    const int n = entry->count < std::numeric_limits<int>::max() ? entry->count + 1 : entry->count;
    entry->count = n;
    runCounts_.remove(record.sender());
    runCounts_.add(record.sender(), *entry);
    const std::string sender = shown(record.sender());
    logWrite("RFA failed attempt number %d for %s\n", n, sender.c_str());
    const bool answer = mvaEnable_ && !isAutomaticMail(record);
    if (attemptsUsed(*entry)) {
        addEffectiveId(runBlocked_, record.sender(), ADB_BLOCKED_ADDRESS);
        if (usedBefore)
            return;
        logWrite("RFA exceeded allowed attempts for %s\n", sender.c_str());
        if (answer)
            notices_.push_back({kAlertFailure, record, n});
    } else if (answer) {
        notices_.push_back({kAlertRetry, record, n});
    }
}

// Records of the old quarantine that the walk did not reach stay when their message is
// still on the server (or when the UIDL may have left some out); what remains are
// messages gone from the server.
void FilteringRun::carryForward() {
    for (auto it = oldQuarantine_.begin(); it != oldQuarantine_.end();) {
        const csstring& uid = it->UID();
        if (serverDeleted_.locate(uid)) {
            it = oldQuarantine_.erase(it);
            continue;
        }
        if (run_.uidlMap.locate(uid) || !uidlComplete_) {
            if (!newQuarantine_.locate(uid))
                newQuarantine_.add(*it);
            it = oldQuarantine_.erase(it);
            continue;
        }
        ++it;
    }
}

FilteringRun::PassResult FilteringRun::syncPoints() {
    status("Processing Sync points");
    // Checked also with synchronisation off here, so that the account's own points can be
    // told from mail that only looks like them (the purge counts only the former).
    const bool install = services_->autoSyncEnabled(run_.account);
    if (install) {
        CloseAdb(adb_);
        preRunStamp_.reset();
    }
    bool installed = false;
    std::vector<csstring> notSync;
    for (const MessageRecord& record : syncMails_) {
        const std::string path = run_.getCacheFileName(record.UID());
        if (path.empty() || checkCacheFile(path) == 0) {
            logWrite("Cant get Body file name for sync point pickup on account %s\n",
                     shown(run_.account.accountName).c_str());
            continue;
        }
        const SyncMailDecision decision = services_->pickupSyncMail(run_.account, path, install);
        syncDecisions_[record.UID()] = decision;
        if (decision.verdict == SyncMailVerdict::Installed) {
            logWrite("Installed checkpoint for account [%s]\n",
                     shown(run_.account.accountName).c_str());
            installed = true;
        } else if (decision.verdict == SyncMailVerdict::NotAuthentic) {
            notSync.push_back(record.UID());
        }
    }
    // What only looks like a synchronisation mail is decided like any other mail: nobody
    // hides mail behind the subject, or gets it deleted as an old synchronisation point.
    for (const csstring& uid : notSync) {
        logWrite("No synchronisation point of the account in UID [%s]: decided as mail\n",
                 shown(uid).c_str());
        syncMails_.remove(uid);
        if (MessageRecord* held = newQuarantine_.locate(uid))
            held->disposition(MessageRecord::New);
    }
    if (install && !openAddressBook()) {
        logWrite("FAILED TO OPEN USER'S ADDRESS BOOK: %s\n",
                 shown(run_.account.accountName).c_str());
        return PassResult::Abort;
    }
    if (installed)
        checkpointInstalled_ = true;
    return installed ? PassResult::Again : PassResult::Done;
}

// --- Authentication -----------------------------------------------------------------------

bool FilteringRun::authenticate() {
    status("Generating Authentication Addresses");
    runIds_.reset();
    // The addresses read before the walk stand when nothing changed the database since
    // (no reply approved a sender here, no other program wrote to it).
    std::pair<int64_t, int64_t> stamp;
    if (preRunStamp_ && adb_.changeStamp(stamp) == ADB_SUCCESS && stamp == *preRunStamp_) {
        runIds_ = std::move(preRunIds_); // what was asked stands: not asked again in this run
    } else if (runIds_.start(adb_, trace_) != 1) {
        refuseRun("its address database cannot be read whole");
        return false;
    }
    for (const cistring& id : runBlocked_)
        runIds_.add(id);

    SenderCheckOptions check;
    check.now = now();
    check.trace = trace_;
    // Many messages come from few senders: what the IDs of a sender (or of a list address)
    // were found to be holds for the pass, as the answers do.
    IdStepMemo memo;
    check.memo = &memo;
    // Each sender's IDs are asked of the database as the decisions need them.
    const IdQuestion question = runIds_.question();
    const int total = static_cast<int>(newQuarantine_._size());
    int position = 0;
    std::vector<csstring> expired;
    for (MessageRecord& record : newQuarantine_) {
        if (progressDue(++position, total))
            status("Authenticating message %d of %d", position, total);
        const MessageRecord::Disposition before = record.disposition();
        if (before != MessageRecord::New && before != MessageRecord::Blocked &&
            before != MessageRecord::Pending)
            continue;
        if (authenticateSender(question, record, holdDays_, run_.account, run_.serverAddress,
                               check) == 0) {
            expired.push_back(record.UID());
            continue;
        }
        if (before != MessageRecord::New)
            continue;
        switch (record.disposition()) {
        case MessageRecord::Pending:
            ++newPendingCount_;
            [[fallthrough]];
        case MessageRecord::Blocked:
        case MessageRecord::Approved:
            ++processedCount_;
            break;
        default:
            break;
        }
    }
    if (runIds_.failed()) {
        refuseRun("its address database cannot be read whole");
        return false; // nothing decided here is kept or deleted
    }
    for (const csstring& uid : expired) {
        MessageRecord record = *newQuarantine_.locate(uid);
        ++blockedCount_;
        activityLog(window_, "Sender %s is Purged Delete", shown(record.sender()).c_str());
        if (deleteOnServer(record, "Blocked"))
            newQuarantine_.remove(uid);
    }
    return true;
}

void FilteringRun::purgeSyncMails() {
    if (syncMails_.empty())
        return;
    if (services_->autoSyncEnabled(run_.account)) {
        status("Purging old messages");
        if (services_->purgeAutoSync(run_.account) == 0)
            logWrite("Failed purging checkpoints for account [%s]\n",
                     shown(run_.account.accountName).c_str());
    }
    int keepCount = services_->autoSyncPurgeItems();
    if (keepCount < 0)
        keepCount = kDefaultSyncKeep;
    // Only the account's authentic points count, and the oldest by their own time stamp
    // go first (also with synchronisation off here, or they would pile up on the server).
    struct Point {
        std::string timeStamp;
        uint32_t count;
        csstring uid;
    };
    std::vector<Point> points;
    for (const MessageRecord& record : syncMails_) {
        const auto decided = syncDecisions_.find(record.UID());
        if (decided == syncDecisions_.end() ||
            (decided->second.verdict != SyncMailVerdict::Authentic &&
             decided->second.verdict != SyncMailVerdict::Installed))
            continue;
        const MessageRecord* held = newQuarantine_.locate(record.UID());
        if (!held || held->disposition() != MessageRecord::SyncMail ||
            serverDeleted_.locate(record.UID()))
            continue;
        points.push_back({decided->second.timeStamp, decided->second.count, record.UID()});
    }
    int remaining = static_cast<int>(points.size());
    if (remaining <= keepCount)
        return;
    logWrite("Purging Server Syncronization files from Host\n");
    std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
        return std::tie(a.timeStamp, a.count, a.uid) < std::tie(b.timeStamp, b.count, b.uid);
    });
    for (const Point& point : points) {
        if (remaining <= keepCount)
            break;
        MessageRecord record = *newQuarantine_.locate(point.uid);
        if (deleteOnServer(record, "Sync File")) {
            newQuarantine_.remove(point.uid);
            --remaining;
        }
    }
}

// --- End of the server dialogue -----------------------------------------------------------

void FilteringRun::endServerDialogue() {
    // Approvals earned by replies are committed before the replies go from the server.
    adb_.Synchronize();
    if (adb_.Persist() != ADB_SUCCESS)
        logWrite("The address database of %s could not be committed\n",
                 shown(run_.account.accountName).c_str());
    bool confirmed = false;
    const PopDeadline closing = closingDeadline();
    if (!connectionClosed_ && !run_.ended)
        confirmed = popQuit(run_, server_) == kPopOk;
    run_.ended = 1;
    if (confirmed || serverDeleted_.empty())
        return;
    // The server has not said that it carried the deletions out: the next run deletes
    // these messages again.
    logWrite("QUIT not confirmed: %d deletions are kept for the next run\n",
             static_cast<int>(serverDeleted_._size()));
    for (const MessageRecord& record : serverDeleted_) {
        MessageRecord kept = record;
        kept.disposition(MessageRecord::ToDelete);
        newQuarantine_.remove(kept.UID());
        newQuarantine_.add(kept);
    }
}

// --- Alerts -------------------------------------------------------------------------------

int FilteringRun::sendAlert(const MessageRecord& record, const AlertTemplate& pair,
                            bool composeCombined, bool sendCombined, int type, int count) {
    std::optional<AlertMail> mail =
        composeAlertMessage(adb_, mailer_.account(), record, passcodeImageText_, pair,
                            composeCombined, type, count, now());
    if (!mail) {
        logAlertSendFailure(mailer_.account(), record);
        return 0;
    }
    mailer_.reset();
    mailer_.setSubject(toCi(mail->subject));
    mailer_.setHeaders(toCi(mail->headers));
    mailer_.setBody(toCi(mail->body));
    if (mailer_.sendQueuedMail(smtpPort_, sendCombined, type) != 1) {
        logAlertSendFailure(mailer_.account(), record);
        return 0;
    }
    return 1;
}

void FilteringRun::sendNotices() {
    for (const Notice& notice : notices_) {
        RFARecipientSet* set = mailer_.recipients(notice.type);
        if (!set)
            continue;
        set->reset();
        if (addRfaRecipients(view(notice.record.sender()), *set, notice.record) != 1 ||
            set->empty())
            continue;
        const AlertTemplate& pair =
            notice.type == kAlertFailure ? failureTemplate() : retryTemplate();
        if (sendAlert(notice.record, pair, false, false, notice.type, notice.count) == 1) {
            if (RFARecord* entry = challengeMap_.locate(notice.record.sender()))
                entry->sent = now();
        }
        set->reset();
    }
    notices_.clear();
    RFARecipientSet* set = mailer_.recipients(kAlertDsnr);
    for (const DsnrReply& reply : dsnrs_) {
        set->reset();
        set->add(toCi(reply.mail.recipient), reply.record);
        mailer_.reset();
        mailer_.setSubject(toCi(reply.mail.subject));
        mailer_.setHeaders(toCi(reply.mail.headers));
        mailer_.setBody(toCi(reply.mail.body));
        if (mailer_.sendQueuedMail(smtpPort_, false, kAlertDsnr) != 1)
            logDsnrSendFailure(reply.mail.recipient, reply.record);
        set->reset();
    }
    dsnrs_.clear();
}

// --- Settling -----------------------------------------------------------------------------

// A challenge stands for the hold time from when it went out (for good without a hold
// time); a sender who used the allowed attempts is never challenged again. An entry without
// a time stands for no challenge (a sender held while alerts were off).
bool FilteringRun::challengeStands(const RFARecord& entry) const {
    if (attemptsUsed(entry))
        return true;
    if (entry.sent <= 0)
        return false;
    if (holdDays_ <= 0)
        return true;
    const int64_t since =
        static_cast<int64_t>(now()) - static_cast<int64_t>(holdDays_) * kSecondsPerDay;
    return static_cast<int64_t>(entry.sent) >= since;
}

void FilteringRun::challenged(const MessageRecord& record, const char* fileLine) {
    const cistring sender = record.sender();
    challengedNow_.add(sender, RFARecord(now(), 1));
    if (RFARecord* entry = challengeMap_.locate(sender)) {
        // Challenged again after the hold time: the new challenge stands from now; the
        // attempts counted so far stay.
        entry->sent = now();
        if (RFARecord* kept = newChallengeMap_.locate(sender))
            kept->sent = entry->sent;
    } else {
        challengeMap_.add(sender, RFARecord(now(), 1));
        activityLog(window_, fileLine, shown(sender).c_str(),
                    static_cast<int>(challengeMap_._size()));
    }
    for (MessageRecord* other : sameSender(sender))
        if (other->disposition() == MessageRecord::New) {
            other->disposition(MessageRecord::Pending);
            activityLog(window_, "Changing QDB status to Pending for %s",
                        shown(other->UID()).c_str());
        }
}

// Disposition 0: challenge the sender (or hold the message). True when it became pending.
bool FilteringRun::settleUnknown(MessageRecord& record) {
    const cistring sender = record.sender();
    if (challengedNow_.locate(sender)) {
        if (windowOpen())
            activityLog(window_, "RFA already sent to %s in this session.", shown(sender).c_str());
        return true;
    }
    // A sender whose challenge stands gets no other, whatever he sends in how many runs (a
    // challenge system answering ours would otherwise be answered at every run).
    if (const RFARecord* entry = challengeMap_.locate(sender); entry && challengeStands(*entry)) {
        if (windowOpen())
            activityLog(window_, "RFA to %s still stands; the message is held under it",
                        shown(sender).c_str());
        return true;
    }
    if (isAutomaticMail(record)) {
        activityLog(window_, "Automatic mail from %s is held without an alert",
                    shown(sender).c_str());
        return true;
    }
    auto failed = [&record]() {
        record.Resend(MessageRecord::NotSent);
        record.ResendCount(record.ResendCount() + 1);
        return false;
    };
    RFARecipientSet& set = *mailer_.recipients(kAlertChallenge);
    if (mvaEnable_ && rfaCombined_) {
        if (addRfaRecipients(view(sender), set, record) != 1)
            return failed();
        activityLog(window_, "Queueing RFA to %s\n", shown(sender).c_str());
        challenged(record, "Queued RFA recipient %s added to RFA file. (size:%d)");
        return true;
    }
    if (mvaEnable_) {
        if (addRfaRecipients(view(sender), set, record) != 1)
            return failed();
        if (sendAlert(record, singleChallengeTemplate(), false, false, kAlertChallenge, 1) != 1) {
            set.reset();
            return failed();
        }
        for (const auto& [address, queued] : set)
            for (MessageRecord* other : sameSender(address))
                if (view(other->sender()) == view(address))
                    other->Resend(queued.Resend());
        set.reset();
        activityLog(window_, "Sent RFA to %s\n", shown(sender).c_str());
        challenged(record, "RFA recipient %s added to RFA file. (size:%d)");
        return true;
    }
    for (MessageRecord* other : sameSender(sender))
        if (other->disposition() == MessageRecord::New) {
            other->disposition(MessageRecord::Pending);
            activityLog(window_, "Changing QDB status to Pending for %s",
                        shown(other->UID()).c_str());
        }
    return true;
}

void FilteringRun::settlePending(const MessageRecord& record) {
    const cistring& sender = record.sender();
    if (windowOpen())
        activityLog(window_, "Sender %s is PENDING, adding to current MVA list",
                    shown(sender).c_str());
    if (!isValidEmail(sender) || newChallengeMap_.locate(sender))
        return;
    if (const RFARecord* entry = challengeMap_.locate(sender))
        newChallengeMap_.add(sender, *entry);
    else if (!isAutomaticMail(record)) // never challenged: no reply of it may count
        newChallengeMap_.add(sender, RFARecord(0, 1));
}

// A sender who used the allowed attempts keeps his entry when none of his mail is held any
// more, so that no later reply of his is checked and no new challenge starts his attempts
// over; the entry goes once the address database approves him (the user's decision).
void FilteringRun::keepUsedAttempts() {
    for (const auto& [sender, entry] : challengeMap_) {
        if (!attemptsUsed(entry) || newChallengeMap_.locate(sender))
            continue;
        // A lookup that fails here reads as not approved: the entry is kept.
        if (runIds_.ask(effectiveId(view(sender), ADB_APPROVED_ADDRESS)) ||
            runIds_.ask(effectiveId(view(sender), ADB_APPROVED_DOMAIN))) {
            logWrite("%s is approved now: the used attempts are forgotten\n",
                     shown(sender).c_str());
            continue;
        }
        newChallengeMap_.add(sender, entry);
    }
}

void FilteringRun::settleApproved(MessageRecord& record) {
    const cistring& sender = record.sender();
    (void)MessageApprove(run_, record.UID());
    if (windowOpen())
        activityLog(window_, "Known Sender %s APPROVED", shown(sender).c_str());
    if (sender.empty())
        return;
    // Many messages come from few senders: each sender's tag is read once in the settling.
    auto known = importTags_.find(sender);
    if (known == importTags_.end()) {
        ADB_IMPORT_TAG read = ADB_TAG_MANUAL;
        if (adb_.GetImportTag(view(sender), read) != ADB_SUCCESS)
            read = ADB_TAG_MANUAL;
        known = importTags_.emplace(sender, read).first;
    }
    const ADB_IMPORT_TAG tag = known->second;
    if (windowOpen())
        activityLog(window_, "Import Tag %d for address %s", static_cast<int>(tag),
                    shown(sender).c_str());
    if (tag != ADB_TAG_ADDRESS_BOOK || sender == run_.account.emailAddress)
        return;
    if (autoAuthorize_) {
        activityLog(window_, "Detected Fresh Wab Import %s Sending Welcome Message",
                    shown(sender).c_str());
        RFARecipientSet& set = *mailer_.recipients(kAlertWelcome);
        const bool added = addRfaRecipients(view(sender), set, record) == 1;
        if (added && !rfaCombined_) {
            const int sent = sendAlert(record, welcomeTemplate(), false, false, kAlertWelcome, 1);
            set.reset();
            if (sent != 1)
                return; // the tag stays: the welcome is tried again at the next run
        }
    }
    adb_.SetImportTag(view(sender), ADB_TAG_MANUAL);
    importTags_.erase(sender); // read again should another message come from the sender
}

std::vector<MessageRecord*>& FilteringRun::sameSender(const cistring& sender) {
    static std::vector<MessageRecord*> none;
    if (!bySenderMade_) {
        // The settling adds and removes no record: made now, it is what it was at the start.
        for (MessageRecord& record : newQuarantine_)
            bySender_[record.sender()].push_back(&record);
        bySenderMade_ = true;
    }
    auto it = bySender_.find(sender);
    if (it == bySender_.end()) {
        none.clear();
        return none;
    }
    return it->second;
}

void FilteringRun::removeFromApproved(const std::set<csstring>& uids) {
    if (uids.empty())
        return;
    for (auto it = run_.approvedList.begin(); it != run_.approvedList.end();) {
        if (!uids.count(it->second.uid)) {
            ++it;
            continue;
        }
        if (run_.approvedTotal >= it->second.size)
            run_.approvedTotal -= it->second.size;
        it = run_.approvedList.erase(it);
        logWrite("Removed from Pending Proxy list\n");
    }
}

void FilteringRun::settle() {
    sendNotices();
    bySender_.clear();
    bySenderMade_ = false;
    const int total = static_cast<int>(newQuarantine_._size());
    int position = 0;
    std::string text;
    bool reform = true;
    for (MessageRecord& record : newQuarantine_) {
        ++position;
        if (reform) {
            char line[128];
            std::snprintf(line, sizeof line,
                          rfaCombined_ ? "Queuing Mailvane Alert for Message %d of %d"
                                       : "Sending Mailvane Alert for Message %d of %d",
                          position, total);
            text = line;
            reform = false;
        }
        if (progressDue(position, total))
            status("%s", text.c_str());
        services_->progressStep();
        const cistring& sender = record.sender();
        switch (record.disposition()) {
        case MessageRecord::New:
            if (!settleUnknown(record))
                break;
            reform = true;
            record.disposition(MessageRecord::Pending);
            ++processedCount_;
            ++newPendingCount_;
            settlePending(record);
            break;
        case MessageRecord::Pending:
            settlePending(record);
            break;
        case MessageRecord::Blocked:
            if (deleteMessage_) {
                // Deleted on the server by the next run (no DELE after QUIT).
                record.disposition(MessageRecord::ToDelete);
                removeCacheFile(record.UID());
                ++blockedCount_;
                logWrite("Delete Message - Blocked UID [%s] Sender [%s]\n",
                         shown(record.UID()).c_str(), shown(sender).c_str());
            }
            if (windowOpen())
                activityLog(window_, "Sender %s is BLOCKED", shown(sender).c_str());
            break;
        case MessageRecord::ToDelete:
            removeCacheFile(record.UID());
            if (windowOpen())
                activityLog(window_, "Sender %s is Pending Delete", shown(sender).c_str());
            logWrite("Delete Message - Blocked UID [%s] Sender [%s]\n", shown(record.UID()).c_str(),
                     shown(sender).c_str());
            break;
        case MessageRecord::SyncMail:
            if (windowOpen())
                activityLog(window_, "Sender %s is Mailvane SYNCPOINT", shown(sender).c_str());
            break;
        case MessageRecord::Approved:
            settleApproved(record);
            break;
        }
        services_->progressStep();
    }
    keepUsedAttempts();
    flushTotals();
    services_->refreshADB();
    if (rfaCombined_)
        sendCombinedMails();
    bySender_.clear();
    bySenderMade_ = false;
    status("Updating Quarantined Items");
    std::set<csstring> notServed;
    for (const MessageRecord& record : newQuarantine_)
        if (record.disposition() == MessageRecord::ToDelete ||
            record.disposition() == MessageRecord::SyncMail)
            notServed.insert(record.UID());
    removeFromApproved(notServed);
}

void FilteringRun::sendCombinedMails() {
    const std::string own = shown(run_.account.emailAddress);
    RFARecipientSet& challenges = *mailer_.recipients(kAlertChallenge);
    if (!challenges.empty()) {
        status("Sending Mailvane Alert Message...");
        const MessageRecord combined{csstring(kCombinedRfaUid)};
        if (sendAlert(combined, combinedChallengeTemplate(), true, true, kAlertChallenge, 1) != 1) {
            activityLog(window_, "Failed to send Combined RFA ...");
            writeUserLog("Failed to send Combined MVA -- MVA From: %s MVA To: %d recipeints\n",
                         own.c_str(), static_cast<int>(challenges._size()));
        }
        for (const auto& [address, queued] : challenges)
            for (MessageRecord* record : sameSender(address))
                record->Resend(queued.Resend());
        challenges.reset();
    }
    RFARecipientSet& welcomes = *mailer_.recipients(kAlertWelcome);
    if (!welcomes.empty()) {
        status("Sending Mailvane Welcome Message...");
        const MessageRecord combined{csstring(kCombinedWelcomeUid)};
        // One mail per recipient, each addressed to the account's own address.
        if (sendAlert(combined, welcomeTemplate(), true, false, kAlertWelcome, 1) != 1) {
            activityLog(window_, "Failed to send Combined Welcome ...");
            writeUserLog("Failed to send Combined Welcome -- MVA From: %s MVA To: %d recipeints\n",
                         own.c_str(), static_cast<int>(welcomes._size()));
        }
        welcomes.reset();
    }
}

// --- Saving -------------------------------------------------------------------------------

void FilteringRun::saveQuarantineAndQueue(bool locked) {
    logWrite("\nQDB Saving %d entries to file %s\n", static_cast<int>(newQuarantine_._size()),
             shown(qdbPath_).c_str());
    activityLog(window_, "QDB Saving %d entries to file %s\n",
                static_cast<int>(newQuarantine_._size()), shown(qdbPath_).c_str());
    // The mail program's sessions merge into the delete queue under the queue's lock (held
    // by the caller): entries they added during the run are applied before the queue goes.
    bool queueRead = false;
    std::set<csstring> lateDeletes;
    if (locked) {
        QuarantineSet queue;
        const LoadStatus st = loadQuarantineSet(delPath_, queue);
        queueRead = st == LoadStatus::Loaded || st == LoadStatus::Missing;
        for (const MessageRecord& entry : queue) {
            if (consumedDeletes_.count(entry.UID()))
                continue;
            MessageRecord* record = newQuarantine_.locate(entry.UID());
            if (!record || record->disposition() == MessageRecord::ToDelete)
                continue;
            record->disposition(MessageRecord::ToDelete);
            lateDeletes.insert(entry.UID());
            logWrite("Message [%s] deleted by the mail program during the run\n",
                     shown(entry.UID()).c_str());
        }
    }
    removeFromApproved(lateDeletes);
    if (newQuarantine_.empty())
        logWrite("Deleting current QDB file\n");
    if (!updateQuarantineSet(qdbPath_, newQuarantine_, qdbImage_)) {
        logWrite("Failed creating new QDB file\n");
        return; // the delete queue stays with the old quarantine file
    }
    if (locked && queueRead && !platform::removeFile(delPath_))
        logWrite("Failed deleting the delete queue %s\n", shown(delPath_).c_str());
}

void FilteringRun::playNewQuarantineSound() {
    if (newPendingCount_ == 0)
        return;
    bool on = false;
    std::string name;
    if (adb_.getQDBNewSoundEnable(on) != ADB_SUCCESS || !on ||
        adb_.getQDBNewSoundFile(name) != ADB_SUCCESS || name.empty())
        return;
    std::string path = name;
    if (name.find('/') == std::string::npos) {
        std::string folder;
        if (CSentrelAdb::getProgramLocation(folder) != ADB_SUCCESS)
            return;
        path = folder + "/" + name;
    }
    services_->playSound(path);
}

// The quarantine window's commit (under the delete queue's lock) drops the challenges of the
// senders the user blocked or deleted: an entry this pass read that the file no longer
// holds was dropped meanwhile, and stays dropped unless the run challenged the sender anew.
// Called under that lock; a file that cannot be read now changes nothing.
void FilteringRun::dropChallengesRemovedMeanwhile() {
    RFAMap onDisk;
    const LoadStatus st = loadRFAMap(rfaPath_, onDisk);
    if (st != LoadStatus::Loaded && st != LoadStatus::Missing)
        return;
    for (const cistring& sender : loadedChallenges_)
        if (!onDisk.locate(sender) && !challengedNow_.locate(sender) &&
            newChallengeMap_.remove(sender))
            logWrite("The challenge of %s was dropped during the run; it stays dropped\n",
                     shown(sender).c_str());
}

void FilteringRun::save() {
    if (!protectionOff_)
        status("Updating Quarantine Items");
    {
        // The quarantine window commits under the same lock and re-reads the files: the
        // run's read-merge-write of both files goes between two commits, never across one.
        std::optional<platform::NamedMutex> lock = lockDeleteQueue(run_.account);
        saveQuarantineAndQueue(lock.has_value());

        activityLog(window_, "MVA Saving %d entries to file %s\n",
                    static_cast<int>(newChallengeMap_._size()), shown(rfaPath_).c_str());
        if (lock)
            dropChallengesRemovedMeanwhile();
        if (newChallengeMap_.empty())
            logWrite("Deleting current RFA file\n");
        if (!updateRFAMap(rfaPath_, newChallengeMap_))
            logWrite("Failed creating new RFA file\n");
    }

    flushTotals();
    logWrite("Synchronizing Address Book\n");
    adb_.Synchronize();
    logWrite("Writing Address book\n");
    adb_.Persist();
    logWrite("Writing new Lists\n");
    CloseAdb(adb_);

    if (!protectionOff_ && services_->autoSyncEnabled(run_.account)) {
        status("Scheduling Synchronization points");
        if (!checkpointInstalled_ && services_->autoSyncSchedule(run_.account) == 0)
            logWrite("Failed scheduling checkpoint for account [%s]\n",
                     shown(run_.account.accountName).c_str());
    }

    status("Purging Removed Items");
    for (const MessageRecord& record : oldQuarantine_)
        removeCacheFile(record.UID());

    services_->refreshQDB(newPendingCount_ != 0);
    playNewQuarantineSound();
    if (!newQuarantine_.empty())
        window_->selectTab(1);
    status("Updating Approved Items");
    writeMsgsFile(run_.account, run_.approvedList, *caches_);
    (void)caches_->save(run_.account);
    if (progressShown_)
        services_->progressEnd();
    progressShown_ = false;
    logWrite("Ended processing\n");
}

// --- Helpers ------------------------------------------------------------------------------

void FilteringRun::flushTotals() {
    if (processedCount_ == 0 && blockedCount_ == 0)
        return;
    if (adb_.addToTotals(processedCount_, blockedCount_) != ADB_SUCCESS)
        logWrite("The totals of %s could not be counted (%ld processed, %ld blocked)\n",
                 shown(run_.account.accountName).c_str(), processedCount_, blockedCount_);
    processedCount_ = 0;
    blockedCount_ = 0;
}

bool FilteringRun::openAddressBook() {
    if (!loadAddressBook(adb_, view(run_.account.accountName)))
        return false;
    adb_.setWalkBatch(kRunWalkBatch);
    return true;
}

void FilteringRun::keep(const MessageRecord& record) {
    newQuarantine_.remove(record.UID());
    newQuarantine_.add(record);
}

void FilteringRun::keep(QuarantineSet::Node&& record) {
    newQuarantine_.put(std::move(record));
}

bool FilteringRun::deleteOnServer(const MessageRecord& record, const char* reason) {
    const std::string uid = shown(record.UID());
    const std::string sender = shown(record.sender());
    const bool late = popDeadlinePassed(); // nothing is sent: the connection stays in step
    if (connectionClosed_ || late || deleteMessage(run_, server_, record.UID()) != 1) {
        logWrite("Delete Message - Failed: %s UID [%s] Sender [%s]\n", reason, uid.c_str(),
                 sender.c_str());
        if (!late && popDeadlinePassed())
            connectionClosed_ = true; // the deadline cut its reply off: out of step
        return false;
    }
    logWrite("Delete Message - %s UID [%s] Sender [%s]\n", reason, uid.c_str(), sender.c_str());
    MessageRecord gone = record;
    gone.disposition(MessageRecord::ToDelete);
    serverDeleted_.remove(gone.UID());
    serverDeleted_.add(gone);
    removeCacheFile(record.UID());
    return true;
}

// Deletes a decided message on the server; when the server refuses, the record stays
// with disposition 4 so that the next run deletes it.
void FilteringRun::deleteOrKeep(MessageRecord& record, const char* reason) {
    if (deleteOnServer(record, reason))
        return;
    record.disposition(MessageRecord::ToDelete);
    keep(record);
}

void FilteringRun::removeCacheFile(const csstring& uid) {
    caches_->forget(uid);
    const std::string path = cacheNames_.path(uid);
    if (path.empty())
        return;
    if (!platform::removeFile(path))
        activityLog(window_, "Error, Could not delete %s", shown(path).c_str());
}

// --- The run ------------------------------------------------------------------------------

// Waits for the reads begun for the run and takes over what they found: the checked list
// and its stamps, the quarantine as read (into oldQuarantine_ and qdbImage_).
void FilteringRun::takePreload() {
    preload_->wait();
    if (preload_->accountName != run_.account.accountName) {
        preload_.reset(); // another account's files: read as without
        return;
    }
    if (preload_->cachesRead)
        caches_ = &preload_->caches;
    if (preload_->filesRead && preload_->qdbPath == qdbPath_) {
        oldQuarantine_ = std::move(preload_->quarantine);
        qdbImage_ = std::move(preload_->quarantineImage);
        preloaded_ = true;
    }
}

int FilteringRun::execute() {
    // The server time-out is read once for the run's commands.
    const PopTimeoutPin timeoutPin;
    // The listing must come within the run's base time; the rest of the dialogue by the
    // run's deadline, which grows with what was listed.
    const SocketDeadline started = std::chrono::steady_clock::now();
    setRunDeadline(started + popTransferLimits().runBase);
    logWrite("Attempting to initialize virtual message list\n");
    if (run_.ended) {
        logWrite("The server dialogue has ended already; nothing is processed\n");
        return 0;
    }
    run_.approvedUidls.reset();
    run_.approvedTotal = 0;
    qdbPath_ = accountDataFile(run_.account.accountName, ".QDB");
    rfaPath_ = accountDataFile(run_.account.accountName, ".RFA");
    delPath_ = run_.getDelFileName();
    if (!preload_)
        preload_ = std::make_shared<RunPreload>(run_.account);
    if (getMessageList(run_, server_) != 1 || getUIDL(run_, server_) != 1)
        return abortRun("The server's message list could not be read; nothing is changed\n");
    takePreload();
    setRunDeadline(popRunDeadline(run_, started));
    uidlComplete_ = run_.uidlMap._size() == run_.hostList._size();
    for (const auto& [number, entry] : run_.hostList)
        if (entry.uid.empty())
            uidlComplete_ = false;
    if (!uidlComplete_)
        logWrite("The server's UIDL does not name every listed message; no record is "
                 "dropped in this run\n");

    if (!openAddressBook()) {
        logWrite("FAILED TO OPEN USER'S ADDRESS BOOK: %s\n",
                 shown(run_.account.accountName).c_str());
        refuseRun("its address database cannot be opened");
        return abortRun("The run ends without processing\n");
    }
    if (!readSettings())
        return abortRun("The run ends without processing\n");
    if (qdbPath_.empty() || rfaPath_.empty() || delPath_.empty())
        return abortRun("The account's files cannot be named; the run ends\n");
    // Only one run of an account runs at a time: a download file found now is a leftover.
    if (preloaded_)
        (void)removeDownloads(preload_->staleFolder, preload_->staleDownloads);
    else
        (void)removeStaleDownloads(run_.account);
    if (caches_ == &ownCaches_)
        caches_->load(run_.account);
    prepare();

    for (;;) {
        const PassResult pass = runPass();
        if (pass == PassResult::Abort)
            return abortRun("A file of the account could not be read; nothing is changed\n");
        if (pass == PassResult::Done)
            break;
    }
    caches_->checked();
    if (!protectionOff_) {
        if (!authenticate())
            return abortRun("The address database could not be read; nothing is changed\n");
        purgeSyncMails();
    }
    endServerDialogue();
    if (protectionOff_) {
        for (MessageRecord& record : newQuarantine_) {
            if (record.disposition() == MessageRecord::ToDelete)
                removeCacheFile(record.UID());
            else if (record.disposition() == MessageRecord::Approved)
                (void)MessageApprove(run_, record.UID());
        }
    } else {
        settle();
    }
    save();
    return 1;
}

} // namespace

bool applyAppDeletions(const QuarantineSet& deleteQueue, QuarantineSet& quarantine) {
    bool changed = false;
    for (const MessageRecord& entry : deleteQueue) {
        MessageRecord* record = quarantine.locate(entry.UID());
        if (record && record->disposition() != MessageRecord::ToDelete) {
            record->disposition(MessageRecord::ToDelete);
            changed = true;
        }
    }
    return changed;
}

namespace {

// Runs work on one more thread beside this one, each doing one of two parts (both on this
// one when no thread is to be had).
template <class Work> void inTwoParts(Work work) {
    std::thread other;
    try {
        other = std::thread([&work] { work(1, 2); });
    } catch (const std::system_error&) {
    }
    work(0, other.joinable() ? 2 : 1);
    if (other.joinable())
        other.join();
}

} // namespace

RunPreload::RunPreload(const EmailAccount& account)
    : accountName(account.accountName), qdbPath(accountDataFile(account.accountName, ".QDB")),
      names_(account.accountName), account_(account) {
    // Without a thread to be had, the run reads what it would have read, where it needs it.
    try {
        stamper_ = std::thread([this] {
            LogBatch batch; // what it logs goes out in one write when it ends
            try {
                caches.load(account_);
                inTwoParts([this](size_t part, size_t parts) {
                    caches.stampRecorded(names_, part, parts);
                });
                cachesRead = true;
            } catch (const std::exception&) {
                // Not read: the run reads the list itself (and fails there as it would have).
            }
            std::lock_guard<std::mutex> g(stampedLock_);
            stamped_ = true;
            stampedSignal_.notify_all();
        });
    } catch (const std::system_error&) {
    }
    if (qdbPath.empty())
        return;
    const bool stamping = stamper_.joinable();
    try {
        loader_ = std::thread([this, stamping] {
            LogBatch batch;
            try {
                staleDownloads = findStaleDownloads(account_, staleFolder);
                quarantineStatus = loadQuarantineSet(qdbPath, quarantine, quarantineImage);
                filesRead = true;
            } catch (const std::exception&) {
                return; // not read: the run reads the files itself
            }
            if (!stamping || quarantineStatus != LoadStatus::Loaded)
                return;
            {
                std::unique_lock<std::mutex> g(stampedLock_);
                stampedSignal_.wait(g, [this] { return stamped_; });
            }
            try {
                // The walk checks the cache file of every record not to be deleted.
                std::vector<csstring> uids;
                uids.reserve(quarantine._size());
                for (const MessageRecord& record : quarantine)
                    if (record.disposition() != MessageRecord::ToDelete)
                        uids.push_back(record.UID());
                caches.planReadAhead(uids);
                inTwoParts(
                    [this](size_t part, size_t parts) { caches.readAhead(names_, part, parts); });
            } catch (const std::exception&) {
                caches.planReadAhead({}); // nothing read ahead: the walk reads every file
            }
        });
    } catch (const std::system_error&) {
    }
}

RunPreload::~RunPreload() {
    wait();
}

void RunPreload::wait() {
    if (stamper_.joinable())
        stamper_.join();
    if (loader_.joinable())
        loader_.join();
}

int removeStaleDownloads(const EmailAccount& account) {
    std::string folder;
    const std::vector<std::string> names = findStaleDownloads(account, folder);
    return removeDownloads(folder, names);
}

bool isBounceSender(std::string_view sender) {
    return sender.empty() || isPostmasterAddress(sender);
}

bool isAutomaticMail(const MessageRecord& record) {
    // The alert module's rules (Auto-Submitted, Precedence, List-Id, null sender, our
    // alert markers), plus what the run also never answers: postmaster senders and the
    // authentication and synchronisation markers.
    if (isAutomaticMail(record.headers, record) || isBounceSender(view(record.sender())))
        return true;
    for (std::string_view marker : {kMimeAuthMarker, kSyncMarker})
        if (record.headers.locate(toCi(marker)))
            return true;
    return false;
}

int processMailbox(RunRecord& run, SocketHandle server) {
    return processMailbox(run, server, FilteringRunOptions{});
}

void FilteringRun::leaveRecordsToProcessEnd() {
    struct Kept {
        std::vector<QuarantineSet> sets;
        std::vector<LIST_MAP> lists;
        std::vector<UIDL_MAP> uidls;
        std::vector<VUIDL_MAP> approvedUidls;
        std::vector<std::shared_ptr<RunPreload>> preloads; // with the checked list
    };
    static std::mutex lock;
    static auto* kept = new Kept; // never freed: the process ends
    if (preload_)
        preload_->wait(); // its threads are done before it is left
    std::lock_guard<std::mutex> g(lock);
    kept->sets.push_back(std::move(newQuarantine_));
    kept->sets.push_back(std::move(oldQuarantine_));
    // The server's message lists of the run's record, which nothing reads after the run.
    kept->lists.push_back(std::move(run_.hostList));
    kept->lists.push_back(std::move(run_.approvedList));
    kept->uidls.push_back(std::move(run_.uidlMap));
    kept->approvedUidls.push_back(std::move(run_.approvedUidls));
    kept->preloads.push_back(std::move(preload_));
}

int processMailbox(RunRecord& run, SocketHandle server, const FilteringRunOptions& options) {
    // The run's diagnostic lines go out a burst at a time (written before each wait).
    LogBatch batch;
    FilteringRun body(run, server, options);
    const int processed = body.execute();
    if (options.processEndsAfter)
        body.leaveRecordsToProcessEnd();
    return processed;
}

} // namespace engine
