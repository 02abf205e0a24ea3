// changed_files - counts an account's data files that hold data.
#include "sync/changed_files.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/datapaths.h"
#include "sync/ruvsync.h"
#include "sync/sync_crypto.h"

using namespace ruvutils;

namespace ruvsync {
const char* dataFileExtension(int kind) {
    switch (kind) {
    case kAutoSyncAddressDatabase:
        return ".adb";
    case kAutoSyncChallengeFile:
        return ".RFA";
    case kAutoSyncQuarantineFile:
        return ".QDB";
    default:
        return nullptr;
    }
}

namespace {

// The data file of a kind when it holds data: its path; "" when it holds none (then it plays
// no part, as a sync point leaves it out). False when it cannot be told.
bool usedFile(const std::string& base, int kind, std::string& path) {
    path.clear();
    const std::string name = base + dataFileExtension(kind);
    dwNyrSyncError = 0;
    if (IsAutoSyncDataFileUsed(name.c_str())) {
        path = platform::joinPath(platform::dataDir(), name);
        return true;
    }
    return dwNyrSyncError == 0 || dwNyrSyncError == ENOENT;
}

bool addAddresses(PiecesDigest& hash, const std::string& path) {
    ruvadb::CSentrelAdb db;
    if (db.Initialize(path, true) != ruvadb::ADB_SUCCESS)
        return false;
    db.setWalkBatch(ruvadb::kAdbMaxWalkBatch);
    db.Rewind();
    char text[1024];
    for (;;) {
        size_t length = sizeof text;
        ruvadb::ADB_AUTHORIZATION_CLASS cls{};
        ruvadb::ADB_IMPORT_TAG tag{};
        const ruvadb::ADB_ERROR e = db.GetNextAddress(text, length, cls, &tag, nullptr);
        if (e == ruvadb::ADB_NO_MORE_ENTRIES)
            return true;
        if (e != ruvadb::ADB_SUCCESS)
            return false;
        hash.add(std::string_view(text, length));
        hash.add(std::to_string(static_cast<int>(cls)) + "/" +
                 std::to_string(static_cast<int>(tag)));
    }
}

// The held mail of the quarantine file (path "" when it holds none): a file that holds only
// sync mails counts as none.
bool addQuarantine(PiecesDigest& hash, const std::string& path) {
    std::string bytes, why;
    ruvutils::QuarantineSet set;
    if (!path.empty() && (ruvutils::readDataFile(path, ruvutils::kMaxDataFileBytes, bytes, why) !=
                              ruvutils::LoadStatus::Loaded ||
                          !ruvutils::decodeQuarantineSet(bytes, set, why)))
        return false;
    std::vector<ruvutils::csstring> syncMails;
    for (const ruvutils::MessageRecord& r : set)
        if (r.disposition() == ruvutils::MessageRecord::SyncMail)
            syncMails.push_back(r.UID());
    for (const ruvutils::csstring& uid : syncMails)
        set.remove(uid);
    if (set.empty()) {
        hash.add("no quarantine file");
        return true;
    }
    hash.add("quarantine file");
    std::ostringstream held;
    held << set;
    hash.add(held.str());
    return true;
}

} // namespace

bool accountContentDigest(const char* account, std::string& digest) {
    digest.clear();
    if (!account || !*account)
        return false;
    const std::string base = accountFileBase(toCi(account));
    if (base.empty() || platform::dataDir().empty())
        return false;
    PiecesDigest hash;
    std::string path;
    // Each part under a label of its own, so that a part that is missing differs from an
    // empty one.
    if (!usedFile(base, kAutoSyncAddressDatabase, path))
        return false;
    hash.add(path.empty() ? "no address database" : "address database");
    if (!path.empty() && !addAddresses(hash, path))
        return false;
    if (!usedFile(base, kAutoSyncChallengeFile, path))
        return false;
    hash.add(path.empty() ? "no challenge file" : "challenge file");
    if (!path.empty()) {
        std::string bytes, why;
        if (ruvutils::readDataFile(path, ruvutils::kMaxDataFileBytes, bytes, why) !=
            ruvutils::LoadStatus::Loaded)
            return false;
        hash.add(bytes);
    }
    if (!usedFile(base, kAutoSyncQuarantineFile, path) || !addQuarantine(hash, path))
        return false;
    ruvadb::CSentrelAdb store;
    std::string passcode, receipt;
    const ruvadb::ADB_ERROR p = store.GetPassword(passcode);
    const ruvadb::ADB_ERROR r = store.GetADBReceiptPassword(receipt);
    if ((p != ruvadb::ADB_SUCCESS && p != ruvadb::ADB_NOT_FOUND) ||
        (r != ruvadb::ADB_SUCCESS && r != ruvadb::ADB_NOT_FOUND))
        return false;
    hash.add(passcode);
    hash.add(receipt);
    digest = hash.digest();
    return true;
}

} // namespace ruvsync

int IsAutoSyncDataFileUsed(const char* name) {
    if (!name || !*name || std::string_view(name).find('/') != std::string_view::npos)
        return 0;
    std::string dir = platform::dataDir();
    if (dir.empty())
        return 0;
    std::string path = platform::joinPath(dir, name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        dwNyrSyncError = static_cast<uint32_t>(errno);
        return 0;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        dwNyrSyncError = static_cast<uint32_t>(errno ? errno : EINVAL);
        ::close(fd);
        return 0;
    }
    int used = 0;
    char block[4096];
    for (;;) {
        ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            dwNyrSyncError = static_cast<uint32_t>(errno);
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got && !used; ++i)
            used = block[i] != ' ' ? 1 : 0;
        if (used)
            break;
    }
    ::close(fd);
    return used;
}

int CountAutoSyncChangedFiles(const char* account, int kind, int, int, time_t time) {
    const char* extension = ruvsync::dataFileExtension(kind);
    if (!account || !extension)
        return 0;
    std::string base = accountFileBase(toCi(account));
    if (base.empty())
        return 0;
    std::string name = base + extension;
    if (!IsAutoSyncDataFileUsed(name.c_str()))
        return 0;
    if (time != 0) {
        struct stat st;
        std::string path = platform::joinPath(platform::dataDir(), name);
        if (::stat(path.c_str(), &st) != 0 || st.st_mtime <= time)
            return 0;
    }
    return 1;
}
