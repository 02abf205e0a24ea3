// message_store - the local message store a mail session serves: cache files, the message
// list, the delete queue.
//
// Files in the data folder (names from ruvutils/datapaths.h, never from outside text):
//
//   file           name                                   content
//   cache file     cacheFilePath(account name, UID)       the server's whole RETR reply:
//                                                          its "+OK" status line, the
//                                                          message, the line "."
//   message list   accountIdentityFile(.., ".msgs")       one line "%d %llu %s\n" per
//                                                          approved message of the last
//                                                          run: running number from 1,
//                                                          size the server listed, UID
//   checked list   accountIdentityFile(.., ".checked.msgs") the cache files the last run
//                                                          found whole (CheckedCacheFiles)
//   unique-id list accountIdentityFile(.., ".uidl")       name only
//   delete queue   accountIdentityFile(.., ".del")        QuarantineSet (datafiles.h),
//                                                          records of the UID alone
//   quarantine     accountDataFile(.., ".QDB")            QuarantineSet; its approved
//                                                          records make the virtual list
//
// A cache file is whole when it begins with "+OK" and ends with CR LF "." CR LF. The
// cache file names escape the UID whole (platform::fileNameFor: bytes outside
// [A-Za-z0-9._-] become %XX, a too-long name ends in a hash of the whole UID), so two
// UIDs never share a file and no UID reaches outside the data folder.
//
// The message list and the delete queue are replaced atomically. A delete queue that
// does not parse is never written over: the deletions that could not be recorded keep
// their cache files, so nothing is lost either way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/session/session.h"
#include "platform/named_mutex.h"

namespace engine {

// The first maxBytes bytes of a cache file (all of it when it is shorter): the server's
// status line, then the message. nullopt (logged) when it is no regular file or cannot be
// read.
std::optional<std::string> readCacheFileHead(const std::string& path, size_t maxBytes);

// Serialises the merges of the account's delete queue (sessions and runs): the named
// mutex "<account name>.del", waited for up to timeoutMs. nullopt: not had.
[[nodiscard]] std::optional<platform::NamedMutex>
lockDeleteQueue(const ruvutils::EmailAccount& account, int timeoutMs = 5000);

// Adds the unique ids of deletions that the delete queue at path does not hold yet (compared
// with regard to case) as records of the unique id alone; a missing queue is created. The
// caller holds lockDeleteQueue. false (logged) when the queue is damaged or unreadable (it is
// then not written over) or cannot be written.
[[nodiscard]] bool mergeDeleteQueue(const std::string& path,
                                    const ruvutils::QuarantineSet& deletions);

// The names of the account's cache file of a UID, message list and delete queue (the
// session's getCacheFileName, getMsgsFileName, getDelFileName); "" when none can be formed.
std::string cacheFileName(const ruvutils::EmailAccount& account, const ruvutils::csstring& uid);
std::string msgsFileName(const ruvutils::EmailAccount& account);
std::string delFileName(const ruvutils::EmailAccount& account);

// What a run found of a whole cache file: its size, modification and change times (ns) and
// inode.
struct CacheFileStamp {
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    uint64_t inode = 0;
    bool operator==(const CacheFileStamp&) const = default;
};

// The cache files a filtering run found whole, with their stamps, kept from one run to the
// next in the account's checked list, so that a run reads only the cache files that are new
// or changed since the last run checked them (checkCacheFile opens and reads each file).
//
// The checked list is a text file beside the message list, replaced atomically, read by
// nothing else (the message list keeps its layout): the line "RuvCacheCheck 1", then one
// line per file, "<size> <mtime s> <mtime ns> <ctime s> <ctime ns> <inode> <UID>\n", for
// UIDs of printable characters without blanks (others are always checked). A list that does
// not parse whole counts as empty: every file is then checked.
//
// A file is taken as whole without reading it only while it stands exactly as recorded: a
// regular file (not followed through a link) of the same size, modification and change
// times and inode. What a crash can leave is caught by that: a download ends in a ".part"
// file (removed by the next run) and comes in by rename, so a file fetched again has another
// inode and change time; the list itself is replaced whole, so a crash leaves the list of
// the run before, whose stamps a file written since no longer has; and a system crash that
// loses a file's unwritten data gives it back shorter (the size on disk grows only with
// data written), so its size differs. Anything that touches a file (write, truncation,
// chmod, rename, a time set back by hand) changes its change time; as file times are kept
// in coarse steps, a file is listed only when its change time lies settleNs or more before
// the moment its stamp was taken (a change made in the same step would not show), so a file
// written just before is read once more by the next run.
class CheckedCacheFiles {
public:
    static constexpr int64_t kSettleNs = 2000000000;
    explicit CheckedCacheFiles(int64_t settleNs = kSettleNs) : settleNs_(settleNs) {}

    // Reads the run's checked list of the last run.
    void load(const ruvutils::EmailAccount& account);
    // Asks now for the file of every UID that list holds (its path from names), so that
    // check() of such a UID with that path takes what was found here instead of asking
    // again. A run does it while the server is still listing its messages: until its walk
    // it writes no cache file, and only one run of an account runs at a time, so a file
    // stands then as it stands when the walk comes to it. A file not as recorded here is
    // asked for (and read) again by check(), as without this.
    // part and parts: the entries asked for by this call, the part-th of parts equal parts
    // (calls for different parts may run at the same time on different threads).
    void stampRecorded(const ruvutils::CacheFileNames& names, size_t part = 0, size_t parts = 1);
    // The same for the files a run will check that the list does not hold as they stand (new
    // since, changed, or not settled when the last run stamped them): planReadAhead takes
    // the UIDs the run will check (ascending, each once) and keeps those that stampRecorded
    // (every part done) did not find as recorded; readAhead reads their files (part and parts
    // as above), and check() of such a UID with that path takes a file found whole here, as
    // it would have found it, instead of reading it again. Only reads: a file not found
    // whole here is read again by check(), which removes it.
    void planReadAhead(const std::vector<ruvutils::csstring>& uids);
    void readAhead(const ruvutils::CacheFileNames& names, size_t part = 0, size_t parts = 1);
    // checkCacheFile(path), skipped when the file stands as the last run recorded it under
    // uid: the size (0: not whole, removed). A whole file is counted as found in this run.
    uint64_t check(const ruvutils::csstring& uid, const std::string& path);
    // A file fetched whole in this run (its stamp is taken now; it is listed once settled).
    void fetched(const ruvutils::csstring& uid, const std::string& path);
    // The file is gone (or no longer counts as found in this run).
    void forget(const ruvutils::csstring& uid) {
        if (found_.erase(uid) != 0)
            altered_ = true;
    }
    bool found(const ruvutils::csstring& uid) const { return found_.count(uid) != 0; }
    // The last run's list is not needed once every file was checked: its memory goes.
    void checked() {
        std::vector<Recorded>().swap(recorded_);
        std::string().swap(recordedText_);
        std::vector<ReadAhead>().swap(readAhead_);
    }
    // Writes the checked list of this run: the files found or fetched whole and not
    // forgotten (the file is left as it is when that is what it holds). false when it could
    // not be written (the next run then checks more files; nothing else depends on it).
    bool save(const ruvutils::EmailAccount& account) const;

private:
    struct Found {
        CacheFileStamp stamp;
        bool listed = false; // settled when its stamp was taken: written to the list
    };
    // Now less the settling time, in ns since 1970.
    int64_t settledBefore() const;

    int64_t settleNs_;
    // The last run's list: its lines' UIDs (within recordedText_) in ascending order, each once.
    struct Recorded {
        std::string_view uid;
        CacheFileStamp stamp;
        // stampRecorded found the file as recorded, at the path of this hash (0: not asked,
        // or not found so).
        size_t seenAt = 0;
    };
    const Recorded* recorded(const ruvutils::csstring& uid);

    // What readAhead found of a file: whole, with its stamp, at the path of this hash (0: not
    // read, or not whole).
    struct ReadAhead {
        ruvutils::csstring uid;
        size_t wholeAt = 0;
        CacheFileStamp stamp;
    };
    const ReadAhead* readAheadOf(const ruvutils::csstring& uid);

    std::string recordedText_;
    std::vector<Recorded> recorded_;
    std::vector<ReadAhead> readAhead_; // ascending by UID
    size_t nextReadAhead_ = 0;
    size_t nextRecorded_ = 0;    // where the next UID of an ordered walk is looked for first
    size_t recordedCount_ = 0;   // entries of the last run's list
    size_t foundAsRecorded_ = 0; // files found in this run as that list recorded them
    bool altered_ = false;       // found_ holds anything else (or less) than those
    std::map<ruvutils::csstring, Found> found_;
};

// SENTRELCONTEXT::writeMsgsFile for a filtering run (the account's message list of its
// approvedList), which has found the cache files of some UIDs whole already (checked or
// downloaded whole in this run, not removed since): those are not checked again; every other
// entry's cache file is. The list is left as it is when it holds the same already.
int writeMsgsFile(const ruvutils::EmailAccount& account, const ruvutils::LIST_MAP& approvedList,
                  const CheckedCacheFiles& whole);

} // namespace engine
