// message_store - cache file names and checks, the message list, the delete queue.
#include "engine/session/message_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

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
bool listableUid(const csstring& uid) {
    if (uid.empty())
        return false;
    for (unsigned char c : uid)
        if (c <= 0x20 || c >= 0x7F)
            return false;
    return true;
}

} // namespace

uint64_t checkCacheFile(const std::string& path) {
    if (path.empty())
        return 0;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno != ENOENT)
            logWrite("Cache file %s cannot be read: %s\n", shown(path).c_str(),
                     std::strerror(errno));
        return 0;
    }
    struct stat st {};
    char head[3], tail[5];
    const bool whole = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 8 &&
                       ::pread(fd.get(), head, 3, 0) == 3 &&
                       ::pread(fd.get(), tail, 5, st.st_size - 5) == 5 &&
                       std::memcmp(head, "+OK", 3) == 0 && std::memcmp(tail, "\r\n.\r\n", 5) == 0;
    if (whole)
        return static_cast<uint64_t>(st.st_size);
    logWrite("Cache file %s is not a whole message; it is removed\n", shown(path).c_str());
    if (S_ISREG(st.st_mode) && !platform::removeFile(path))
        logWrite("Failed deleting local file [%s] [%d]\n", shown(path).c_str(), errno);
    return 0;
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

std::string SENTRELCONTEXT::getCacheFileName(const csstring& uid) const {
    return cacheFilePath(account.accountName, uid);
}

std::string SENTRELCONTEXT::getMsgsFileName() const {
    return identityFile(account, ".msgs");
}

std::string SENTRELCONTEXT::getUidlFileName() const {
    return identityFile(account, ".uidl");
}

std::string SENTRELCONTEXT::getDelFileName() const {
    return identityFile(account, ".del");
}

int SENTRELCONTEXT::writeMsgsFile() {
    return engine::writeMsgsFile(*this, std::set<csstring>());
}

int writeMsgsFile(SENTRELCONTEXT& run, const std::set<csstring>& whole) {
    const std::string path = run.getMsgsFileName();
    if (path.empty())
        return 0;
    const CacheFileNames names(run.account.accountName);
    std::string text;
    int running = 0;
    for (const auto& [number, entry] : run.approvedList) {
        if (!listableUid(entry.uid) ||
            (!whole.count(entry.uid) && checkCacheFile(names.path(entry.uid)) == 0)) {
            activityLog(outward()->statusLines(), " Cashe File Invalid for %s",
                        platform::printable(entry.uid, 100).c_str());
            continue;
        }
        char line[64];
        std::snprintf(line, sizeof line, "%d %llu ", ++running,
                      static_cast<unsigned long long>(entry.size));
        text += line;
        text += entry.uid;
        text += '\n';
    }
    // No approved message (or none whole) deletes the list.
    if (!platform::replaceOrDelete(path, text))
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

int SENTRELCONTEXT::recordClientDeletion() {
    const std::string path = getDelFileName();
    if (path.empty())
        return 0;
    std::optional<platform::NamedMutex> lock = lockDeleteQueue(account);
    if (!lock)
        return 0;
    QuarantineSet queue;
    const LoadStatus status = loadQuarantineSet(path, queue);
    if (status == LoadStatus::Damaged || status == LoadStatus::Unreadable) {
        logWrite("The delete queue %s could not be read (%s); it is not written over\n",
                 shown(path).c_str(), toString(status));
        return 0;
    }
    bool added = false;
    for (const MessageRecord& record : deletedSet)
        if (!queue.locate(record.UID()))
            added = queue.add(MessageRecord(record.UID())) || added;
    if (!added && status == LoadStatus::Loaded)
        return 1;
    if (!saveQuarantineSet(path, queue))
        return 0;
    return 1;
}

} // namespace engine
