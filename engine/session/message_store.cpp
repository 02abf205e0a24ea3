// message_store - cache file names and checks, the message list, the delete queue.
#include "engine/session/message_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/outward.h"
#include "engine/session/status_window.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "ruvadb/ruvadb.h"

using namespace ruvutils;
using namespace ruvadb;

namespace engine {

namespace {

using platform::shown;

std::string identityFile(const EmailAccount& account, std::string_view extension) {
    std::string identity;
    getCurrentIdentity(identity);
    return accountIdentityFile(account.accountName, identity, extension);
}

// A UID fit for a line of the message list: printable, no blank.
// listableUid of a text.
static bool listableText(std::string_view uid) {
    if (uid.empty())
        return false;
    for (unsigned char c : uid)
        if (c <= 0x20 || c >= 0x7F)
            return false;
    return true;
}

bool listableUid(const csstring& uid) {
    return listableText(uid);
}

} // namespace

// Whether the open cache file fd holds a whole message: a regular file from the server's
// "+OK" to the end of its reply; st: what fstat found of it.
static bool cacheFileWhole(int fd, struct stat& st) {
    char head[3], tail[5];
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 8 &&
           ::pread(fd, head, 3, 0) == 3 && ::pread(fd, tail, 5, st.st_size - 5) == 5 &&
           std::memcmp(head, "+OK", 3) == 0 && std::memcmp(tail, "\r\n.\r\n", 5) == 0;
}

// The check of checkCacheFile; st: what fstat found of the file.
static uint64_t checkCacheFile(const std::string& path, struct stat& st) {
    st = {};
    if (path.empty())
        return 0;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno != ENOENT)
            logWrite("Cache file %s cannot be read: %s\n", shown(path).c_str(),
                     std::strerror(errno));
        return 0;
    }
    if (cacheFileWhole(fd.get(), st))
        return static_cast<uint64_t>(st.st_size);
    logWrite("Cache file %s is not a whole message; it is removed\n", shown(path).c_str());
    if (S_ISREG(st.st_mode) && !platform::removeFile(path))
        logWrite("Failed deleting local file [%s] [%d]\n", shown(path).c_str(), errno);
    return 0;
}

uint64_t checkCacheFile(const std::string& path) {
    struct stat st {};
    return checkCacheFile(path, st);
}

namespace {

constexpr std::string_view kCheckedListHeader = "RuvCacheCheck 1\n";
// Times in the list are seconds since 1970 that fit nanoseconds in 63 bits.
constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000 - 1;

CacheFileStamp stampOf(const struct stat& st) {
    CacheFileStamp stamp;
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    return stamp;
}

std::string checkedListName(const EmailAccount& account) {
    return identityFile(account, ".checked.msgs");
}

// The next decimal number of a line and the blank after it; false when there is none.
template <class T> bool takeNumber(std::string_view& line, T& value) {
    size_t i = 0;
    uint64_t n = 0;
    while (i < line.size() && i < 19 && line[i] >= '0' && line[i] <= '9')
        n = n * 10 + static_cast<uint64_t>(line[i++] - '0');
    if (i == 0 || i >= line.size() || line[i] != ' ' ||
        n > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return false;
    value = static_cast<T>(n);
    line.remove_prefix(i + 1);
    return true;
}

// One line of the checked list (without its end); false when it does not parse.
bool parseCheckedLine(std::string_view line, std::string_view& uid, CacheFileStamp& stamp) {
    uint64_t size = 0, inode = 0;
    int64_t ms = 0, mns = 0, cs = 0, cns = 0;
    if (!takeNumber(line, size) || !takeNumber(line, ms) || !takeNumber(line, mns) ||
        !takeNumber(line, cs) || !takeNumber(line, cns) || !takeNumber(line, inode) ||
        mns > 999999999 || cns > 999999999 || ms > kMaxSeconds || cs > kMaxSeconds)
        return false;
    uid = line;
    if (!listableText(uid))
        return false;
    stamp.size = size;
    stamp.mtimeNs = ms * 1000000000 + mns;
    stamp.ctimeNs = cs * 1000000000 + cns;
    stamp.inode = inode;
    return true;
}

// Writes a number and a blank at p (room for 21 bytes); gives the end.
char* putNumber(char* p, uint64_t n) {
    p = std::to_chars(p, p + 20, n).ptr;
    *p++ = ' ';
    return p;
}

// Whether path holds exactly data already (a missing file holds "").
bool holdsAlready(const std::string& path, std::string_view data) {
    if (data.empty())
        return !platform::fileExists(path);
    const std::optional<std::string> now = platform::readFile(path, data.size());
    return now && *now == data;
}

} // namespace

void CheckedCacheFiles::load(const EmailAccount& account) {
    checked();
    nextRecorded_ = 0;
    recordedCount_ = 0;
    foundAsRecorded_ = 0;
    altered_ = false;
    found_.clear();
    const std::string path = checkedListName(account);
    if (path.empty())
        return;
    std::optional<std::string> text = platform::readFile(path);
    if (!text)
        return; // missing (or unreadable): every file is checked
    recordedText_ = std::move(*text);
    std::string_view rest = recordedText_;
    if (rest.substr(0, kCheckedListHeader.size()) != kCheckedListHeader) {
        logWrite("The checked list %s is not one of ours; every cache file is checked\n",
                 shown(path).c_str());
        checked();
        return;
    }
    rest.remove_prefix(kCheckedListHeader.size());
    bool ascending = true;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        Recorded entry;
        if (end == std::string_view::npos ||
            !parseCheckedLine(rest.substr(0, end), entry.uid, entry.stamp)) {
            logWrite("The checked list %s does not parse; every cache file is checked\n",
                     shown(path).c_str());
            checked();
            return;
        }
        if (!recorded_.empty() && !(recorded_.back().uid < entry.uid))
            ascending = false;
        recorded_.push_back(entry);
        rest.remove_prefix(end + 1);
    }
    if (!ascending) {
        // Not as this system writes it: ordered, and of a UID listed twice the last line holds.
        std::stable_sort(recorded_.begin(), recorded_.end(),
                         [](const Recorded& a, const Recorded& b) { return a.uid < b.uid; });
        std::vector<Recorded> once;
        for (const Recorded& entry : recorded_) {
            if (!once.empty() && once.back().uid == entry.uid)
                once.back() = entry;
            else
                once.push_back(entry);
        }
        recorded_.swap(once);
        altered_ = true; // the list as it stands is not what a save writes
    }
    recordedCount_ = recorded_.size();
}

namespace {

// The indexes [first, last) of part's share of count items split into parts threads' shares
// (the first count % parts shares one item larger).
std::pair<size_t, size_t> shareOf(size_t count, size_t part, size_t parts) {
    const size_t first = count / parts * part + std::min(part, count % parts);
    return {first, first + count / parts + (part < count % parts ? 1 : 0)};
}

} // namespace

void CheckedCacheFiles::stampRecorded(const CacheFileNames& names, size_t part, size_t parts) {
    if (parts == 0 || part >= parts)
        return;
    const auto [first, last] = shareOf(recorded_.size(), part, parts);
    // The files lie in one folder: asked for by name within it, the kernel looks up one
    // name, not the whole path, for each.
    platform::UniqueFd folder;
    std::string folderPath;
    for (size_t i = first; i < last; ++i) {
        Recorded& entry = recorded_[i];
        entry.seenAt = 0;
        const std::string path = names.path(csstring(entry.uid));
        const size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos || slash == 0)
            continue;
        const std::string_view dir = std::string_view(path).substr(0, slash);
        if (!folder || dir != folderPath) {
            folderPath.assign(dir);
            folder.reset(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!folder)
                return; // check() asks for each file
        }
        struct stat st {};
        if (::fstatat(folder.get(), path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && stampOf(st) == entry.stamp)
            entry.seenAt = std::hash<std::string_view>()(path);
    }
}

void CheckedCacheFiles::planReadAhead(const std::vector<csstring>& uids) {
    readAhead_.clear();
    nextReadAhead_ = 0;
    size_t r = 0; // both ascending: one walk through the list
    for (const csstring& uid : uids) {
        const std::string_view key = uid;
        while (r < recorded_.size() && recorded_[r].uid < key)
            ++r;
        if (r < recorded_.size() && recorded_[r].uid == key && recorded_[r].seenAt != 0)
            continue; // found as recorded
        readAhead_.push_back(ReadAhead{uid, 0, {}});
    }
}

void CheckedCacheFiles::readAhead(const CacheFileNames& names, size_t part, size_t parts) {
    if (parts == 0 || part >= parts)
        return;
    const auto [first, last] = shareOf(readAhead_.size(), part, parts);
    for (size_t i = first; i < last; ++i) {
        ReadAhead& entry = readAhead_[i];
        const std::string path = names.path(entry.uid);
        if (path.empty())
            continue;
        // checkCacheFile's test, without its log lines and without removing anything.
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat st {};
        if (fd && cacheFileWhole(fd.get(), st)) {
            entry.stamp = stampOf(st);
            entry.wholeAt = std::hash<std::string_view>()(path);
        }
    }
}

const CheckedCacheFiles::ReadAhead* CheckedCacheFiles::readAheadOf(const csstring& uid) {
    if (readAhead_.empty())
        return nullptr;
    if (nextReadAhead_ < readAhead_.size() && readAhead_[nextReadAhead_].uid == uid)
        return &readAhead_[nextReadAhead_++];
    auto it = std::lower_bound(readAhead_.begin(), readAhead_.end(), uid,
                               [](const ReadAhead& e, const csstring& k) { return e.uid < k; });
    if (it == readAhead_.end() || it->uid != uid)
        return nullptr;
    nextReadAhead_ = static_cast<size_t>(it - readAhead_.begin()) + 1;
    return &*it;
}

const CheckedCacheFiles::Recorded* CheckedCacheFiles::recorded(const csstring& uid) {
    const std::string_view key = uid;
    // A run asks in the list's order: the entry after the last one found comes first.
    if (nextRecorded_ < recorded_.size() && recorded_[nextRecorded_].uid == key)
        return &recorded_[nextRecorded_++];
    auto it = std::lower_bound(recorded_.begin(), recorded_.end(), key,
                               [](const Recorded& e, std::string_view k) { return e.uid < k; });
    if (it == recorded_.end() || it->uid != key)
        return nullptr;
    nextRecorded_ = static_cast<size_t>(it - recorded_.begin()) + 1;
    return &*it;
}

int64_t CheckedCacheFiles::settledBefore() const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - settleNs_;
}

uint64_t CheckedCacheFiles::check(const csstring& uid, const std::string& path) {
    if (path.empty())
        return 0;
    struct stat st {};
    // One search of found_ (none when the UIDs come in order, as a run walks them): where
    // uid is, or where it goes.
    auto at =
        found_.empty() || found_.rbegin()->first < uid ? found_.end() : found_.lower_bound(uid);
    const bool again = at != found_.end() && at->first == uid; // a pass repeated in this run
    const CacheFileStamp* last = again ? &at->second.stamp : nullptr;
    bool listed = again && at->second.listed;
    bool fromList = false;
    bool seen = false; // stampRecorded found the file at path as recorded
    if (!last)
        if (const Recorded* entry = recorded(uid)) {
            last = &entry->stamp;
            listed = true;
            fromList = true;
            seen = entry->seenAt != 0 && entry->seenAt == std::hash<std::string_view>()(path);
        }
    auto enter = [&](const Found& found) {
        if (again)
            at->second = found;
        else
            found_.emplace_hint(at, uid, found);
    };
    if (seen ||
        (last && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && stampOf(st) == *last)) {
        const Found found{*last, listed};
        enter(found);
        if (fromList)
            ++foundAsRecorded_; // as the list holds it (found again in a pass: no change)
        return found.stamp.size;
    }
    altered_ = true;
    if (!again)
        if (const ReadAhead* ahead = readAheadOf(uid);
            ahead && ahead->wholeAt != 0 && ahead->wholeAt == std::hash<std::string_view>()(path)) {
            if (listableUid(uid))
                enter(Found{ahead->stamp, ahead->stamp.ctimeNs <= settledBefore()});
            return ahead->stamp.size;
        }
    const uint64_t size = checkCacheFile(path, st);
    if (size == 0) {
        if (again)
            found_.erase(at);
        return 0;
    }
    if (listableUid(uid)) {
        const CacheFileStamp stamp = stampOf(st);
        enter(Found{stamp, stamp.ctimeNs <= settledBefore()});
    }
    return size;
}

void CheckedCacheFiles::fetched(const csstring& uid, const std::string& path) {
    altered_ = true;
    struct stat st {};
    if (!listableUid(uid) || path.empty() || ::lstat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        found_.erase(uid);
        return;
    }
    const CacheFileStamp stamp = stampOf(st);
    found_[uid] = Found{stamp, stamp.ctimeNs <= settledBefore()};
}

bool CheckedCacheFiles::save(const EmailAccount& account) const {
    // Every file found as the last run's list recorded it, and nothing else: the list holds
    // what would be written (only runs of the account write it, one at a time).
    if (!altered_ && recordedCount_ > 0 && foundAsRecorded_ == recordedCount_ &&
        found_.size() == recordedCount_)
        return true;
    const std::string path = checkedListName(account);
    if (path.empty())
        return false;
    std::string text;
    for (const auto& [uid, found] : found_) {
        const CacheFileStamp& stamp = found.stamp;
        // Times before 1970 are not kept: such a file is checked again.
        if (!found.listed || stamp.mtimeNs < 0 || stamp.ctimeNs < 0)
            continue;
        if (text.empty()) {
            text.reserve(kCheckedListHeader.size() + found_.size() * 80);
            text += kCheckedListHeader;
        }
        // The six numbers of a line are made in one buffer and go in with one append.
        char numbers[6 * 21];
        char* p = numbers;
        p = putNumber(p, stamp.size);
        p = putNumber(p, static_cast<uint64_t>(stamp.mtimeNs / 1000000000));
        p = putNumber(p, static_cast<uint64_t>(stamp.mtimeNs % 1000000000));
        p = putNumber(p, static_cast<uint64_t>(stamp.ctimeNs / 1000000000));
        p = putNumber(p, static_cast<uint64_t>(stamp.ctimeNs % 1000000000));
        p = putNumber(p, stamp.inode);
        text.append(numbers, static_cast<size_t>(p - numbers));
        text += uid;
        text += '\n';
    }
    if (holdsAlready(path, text))
        return true;
    if (platform::replaceOrDelete(path, text))
        return true;
    logWrite("Could not write the checked list %s\n", shown(path).c_str());
    return false;
}

std::optional<std::string> readCacheFileHead(const std::string& path, size_t maxBytes) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        logWrite("Cache file %s cannot be read: %s\n", shown(path).c_str(),
                 fd ? "not a regular file" : std::strerror(errno));
        return std::nullopt;
    }
    std::string head(std::min(maxBytes, static_cast<size_t>(st.st_size)), '\0');
    size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            logWrite("Cache file %s cannot be read: %s\n", shown(path).c_str(),
                     std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0)
            break; // the file shrank meanwhile: what stands
        got += static_cast<size_t>(n);
    }
    head.resize(got);
    return head;
}

std::optional<platform::NamedMutex> lockDeleteQueue(const EmailAccount& account, int timeoutMs) {
    if (account.accountName.empty())
        return std::nullopt;
    std::optional<platform::NamedMutex> m =
        platform::NamedMutex::create(toCs(account.accountName) + ".del");
    if (!m || m->wait(timeoutMs) != platform::NamedMutex::WaitResult::Acquired) {
        logWrite("The delete queue of %s is busy\n",
                 platform::printable(view(account.accountName)).c_str());
        return std::nullopt;
    }
    return m;
}

std::string cacheFileName(const EmailAccount& account, const csstring& uid) {
    return cacheFilePath(account.accountName, uid);
}

std::string msgsFileName(const EmailAccount& account) {
    return identityFile(account, ".msgs");
}

std::string delFileName(const EmailAccount& account) {
    return identityFile(account, ".del");
}

std::string SENTRELCONTEXT::getCacheFileName(const csstring& uid) const {
    return cacheFileName(account, uid);
}

std::string SENTRELCONTEXT::getMsgsFileName() const {
    return msgsFileName(account);
}

std::string SENTRELCONTEXT::getUidlFileName() const {
    return identityFile(account, ".uidl");
}

std::string SENTRELCONTEXT::getDelFileName() const {
    return delFileName(account);
}

int SENTRELCONTEXT::writeMsgsFile() {
    return engine::writeMsgsFile(account, approvedList, CheckedCacheFiles());
}

int writeMsgsFile(const EmailAccount& account, const LIST_MAP& approvedList,
                  const CheckedCacheFiles& whole) {
    const std::string path = msgsFileName(account);
    if (path.empty())
        return 0;
    const CacheFileNames names(account.accountName);
    std::string text;
    int running = 0;
    for (const auto& [number, entry] : approvedList) {
        if (!listableUid(entry.uid) ||
            (!whole.found(entry.uid) && checkCacheFile(names.path(entry.uid)) == 0)) {
            activityLog(outward()->statusLines(), " Cashe File Invalid for %s",
                        platform::printable(entry.uid, 100).c_str());
            continue;
        }
        char line[2 * 21]; // "<running> <size> "
        char* p = std::to_chars(line, line + 20, ++running).ptr;
        *p++ = ' ';
        p = putNumber(p, entry.size);
        text.append(line, static_cast<size_t>(p - line));
        text += entry.uid;
        text += '\n';
    }
    // No approved message (or none whole) deletes the list.
    if (!holdsAlready(path, text) && !platform::replaceOrDelete(path, text))
        logWrite("Could not write the message list %s\n", shown(path).c_str());
    return 1;
}

int SENTRELCONTEXT::loadVirtualMessageList() {
    virtualList.reset();
    virtualTotal = 0;
    const std::string path = accountDataFile(account.accountName, ".QDB");
    QuarantineSet quarantine;
    if (path.empty() || loadQuarantineSet(path, quarantine) != LoadStatus::Loaded)
        return 0;
    int running = 0;
    for (const MessageRecord& record : quarantine) {
        if (record.disposition() != MessageRecord::Approved)
            continue;
        if (deletedSet.locate(record.UID()))
            continue; // deleted by the mail program already; the next run removes it
        const uint64_t size = checkCacheFile(getCacheFileName(record.UID()));
        if (size == 0) {
            activityLog(outward()->statusLines(), " Cashe File Missing for %s",
                        platform::printable(record.UID(), 100).c_str());
            continue;
        }
        HostMsgRecord entry;
        entry.number = ++running;
        entry.size = size;
        entry.uid = record.UID();
        virtualList.add(entry);
        virtualTotal += size;
    }
    return 1;
}

int SENTRELCONTEXT::loadDeletedList() {
    deletedSet.reset();
    const std::string path = getDelFileName();
    if (path.empty())
        return 0;
    const LoadStatus status = loadQuarantineSet(path, deletedSet);
    if (status == LoadStatus::Loaded)
        return 1;
    deletedSet.reset();
    if (status == LoadStatus::Damaged || status == LoadStatus::Unreadable)
        logWrite("The delete queue %s could not be read (%s); it is left as it is\n",
                 shown(path).c_str(), toString(status));
    return 0;
}

bool mergeDeleteQueue(const std::string& path, const QuarantineSet& deletions) {
    if (path.empty())
        return false;
    QuarantineSet queue;
    const LoadStatus status = loadQuarantineSet(path, queue);
    if (status == LoadStatus::Damaged || status == LoadStatus::Unreadable) {
        logWrite("The delete queue %s could not be read (%s); it is not written over\n",
                 shown(path).c_str(), toString(status));
        return false;
    }
    bool added = false;
    for (const MessageRecord& record : deletions)
        if (!queue.locate(record.UID()))
            added = queue.add(MessageRecord(record.UID())) || added;
    if (!added && status == LoadStatus::Loaded)
        return true;
    return saveQuarantineSet(path, queue);
}

int SENTRELCONTEXT::recordClientDeletion() {
    const std::string path = getDelFileName();
    if (path.empty())
        return 0;
    std::optional<platform::NamedMutex> lock = lockDeleteQueue(account);
    if (!lock)
        return 0;
    return mergeDeleteQueue(path, deletedSet) ? 1 : 0;
}

} // namespace engine
