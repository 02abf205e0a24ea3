// sync_install - CheckAutoSync, InstallAutoSync: replace and merge of received sync points.
#include "sync/sync_install.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <strings.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "ruvadb/ruvadb.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "sync/changed_files.h"
#include "sync/settings_store.h"
#include "sync/sync_point.h"

using namespace ruvutils;
using namespace ruvadb;
using namespace ruvlogs;

namespace {

using ruvsync::LoadedPoint;

enum class Verdict { New, NotNew, Refused };

// Whether a loaded sync point is this installation's own; false with clash set when it
// carries this computer's name but another installation's tag.
bool isOwn(const LoadedPoint& point, bool& clash) {
    clash = false;
    std::string mine = ruvsync::syncComputerName();
    if (strcasecmp(mine.c_str(), point.header.computerName) != 0)
        return false;
    ruvsync::InstallationTag tag;
    if (ruvsync::installationTag(tag, false) && tag == point.tag())
        return true;
    clash = true;
    std::string text = std::string("Mailvane sync point comes from another computer that is "
                                   "also named ") +
                       point.header.computerName +
                       ": give one of the two computers another name (hostnamectl, or "
                       "RUV_COMPUTER_NAME) - [%s]";
    ruvsync::syncEvent(text.c_str(), point.path);
    return false;
}

// CheckAutoSync's decision on a loaded point.
Verdict decide(const char* account, const char* file, const LoadedPoint& point, bool& own) {
    own = false;
    if (point.account != toCi(account)) {
        ruvsync::syncEvent("Mailvane sync point belongs to another account - [%s]", point.path);
        return Verdict::Refused;
    }
    bool clash = false;
    own = isOwn(point, clash);
    if (clash)
        return Verdict::Refused;
    const char* computer = point.header.computerName;
    char last[1024];
    if (GetAutoSyncLastCheckPoint(account, computer, last, sizeof last) &&
        std::strcmp(last, file) == 0)
        return Verdict::NotNew;
    if (!own) {
        unsigned long stored = 0;
        if (!GetAutoSyncLastSystemCheckPointCount(account, computer, &stored))
            return Verdict::New;
        return point.header.count > stored ? Verdict::New : Verdict::NotNew;
    }
    return point.header.count > GetAutoSyncCount(account) ? Verdict::New : Verdict::NotNew;
}

// The included file of a kind, or null.
std::optional<std::string_view> included(const LoadedPoint& point, int kind) {
    std::string name = point.name.base + ruvsync::dataFileExtension(kind);
    for (size_t i = 0; i < point.records.size(); ++i)
        if (name == point.records[i].fileName)
            return point.data(i);
    return std::nullopt;
}

// Everything of a sync point checked and ready to go in, before any local file changes.
struct Incoming {
    bool hasQdb = false, hasRfa = false, hasAdb = false;
    QuarantineSet qdb;
    RFAMap rfa;
    std::string adbCopy; // the extracted address database in the AutoSync folder
    CSentrelAdb adb;     // opened on it as a received copy

    ~Incoming() {
        adb.Close();
        if (!adbCopy.empty())
            ::unlink(adbCopy.c_str());
    }
};

bool prepare(const LoadedPoint& point, const char* account, Incoming& in, const char* kind) {
    std::string what = std::string("Mailvane sync point ") + kind;
    std::string why;
    if (auto bytes = included(point, kAutoSyncQuarantineFile)) {
        in.hasQdb = true;
        if (!decodeQuarantineSet(*bytes, in.qdb, why)) {
            logWrite("RuvSync: the quarantine file of [%s] is refused: %s\n", point.path.c_str(),
                     why.c_str());
            ruvsync::syncEvent((what + " install failed opening QDB file [%s]").c_str(),
                               point.path);
            return false;
        }
        // Paths never come from the other computer: the cached copy's name is rebuilt.
        for (MessageRecord& r : in.qdb)
            r.messageFile = toCi(cacheFilePath(toCi(account), r.UID()));
    }
    if (auto bytes = included(point, kAutoSyncChallengeFile)) {
        in.hasRfa = true;
        if (!decodeRFAMap(*bytes, in.rfa, why)) {
            logWrite("RuvSync: the challenge file of [%s] is refused: %s\n", point.path.c_str(),
                     why.c_str());
            ruvsync::syncEvent((what + " install failed opening RFA file [%s]").c_str(),
                               point.path);
            return false;
        }
    }
    if (auto bytes = included(point, kAutoSyncAddressDatabase)) {
        in.hasAdb = true;
        std::string folder = ruvsync::autoSyncFolder();
        if (folder.empty())
            return false;
        in.adbCopy = platform::joinPath(folder, point.name.base + ".adb");
        if (!platform::writeFileAtomic(in.adbCopy, *bytes, 0600) ||
            in.adb.Initialize(in.adbCopy, false) != ADB_SUCCESS) {
            ruvsync::syncEvent((what + " install failed initializing ADB file [%s]").c_str(),
                               in.adbCopy);
            return false;
        }
    }
    return true;
}

// The header's identity for the out-arguments.
void identity(const LoadedPoint& point, uint32_t& id, uint32_t& mask) {
    if (point.header.version >= 2 && point.header.systemId != 0) {
        id = point.header.systemId;
        mask = point.header.systemMask;
    }
}

bool loadLocal(const std::string& path, QuarantineSet& set, const LoadedPoint& point,
               bool& present) {
    LoadStatus s = loadQuarantineSet(path, set);
    present = s == LoadStatus::Loaded;
    if (s == LoadStatus::Loaded || s == LoadStatus::Missing)
        return true;
    ruvsync::syncEvent("Mailvane sync point merge install failed opening QDB file [%s]", path);
    (void)point;
    return false;
}

bool loadLocal(const std::string& path, RFAMap& map, const LoadedPoint&, bool& present) {
    LoadStatus s = loadRFAMap(path, map);
    present = s == LoadStatus::Loaded;
    if (s == LoadStatus::Loaded || s == LoadStatus::Missing)
        return true;
    ruvsync::syncEvent("Mailvane sync point merge install failed opening RFA file [%s]", path);
    return false;
}

bool replaceInstall(const char* account, const LoadedPoint& point, uint32_t& id, uint32_t& mask) {
    Incoming in;
    if (!prepare(point, account, in, "replace"))
        return false;
    cistring name = toCi(account);
    CSentrelAdb local;
    std::string adbPath = adbPathFor(view(name));
    if (in.hasAdb && local.Initialize(adbPath, true) != ADB_SUCCESS) {
        ruvsync::syncEvent("Mailvane sync point replace install failed initializing ADB file [%s]",
                           adbPath);
        return false;
    }
    std::string qdbPath = accountDataFile(name, ".QDB");
    std::string rfaPath = accountDataFile(name, ".RFA");
    if (in.hasQdb && !saveQuarantineSet(qdbPath, in.qdb)) {
        ruvsync::syncEvent("Mailvane sync point replace install failed coping - [%s]", qdbPath);
        return false;
    }
    if (in.hasRfa && !saveRFAMap(rfaPath, in.rfa)) {
        ruvsync::syncEvent("Mailvane sync point replace install failed coping - [%s]", rfaPath);
        return false;
    }
    if (in.hasAdb && local.replaceFrom(in.adbCopy) != ADB_SUCCESS) {
        ruvsync::syncEvent("Mailvane sync point replace install failed coping - [%s]", adbPath);
        return false;
    }
    identity(point, id, mask);
    AppReportDebugEvent(
        ("Mailvane checkpoint replaced current database - [" + point.path + "]").c_str());
    return true;
}

bool mergeInstall(const char* account, const LoadedPoint& point, uint32_t& id, uint32_t& mask) {
    Incoming in;
    if (!prepare(point, account, in, "merge"))
        return false;
    cistring name = toCi(account);
    std::string qdbPath = accountDataFile(name, ".QDB");
    std::string rfaPath = accountDataFile(name, ".RFA");
    std::string adbPath = adbPathFor(view(name));
    if (qdbPath.empty() || rfaPath.empty() || adbPath.empty())
        return false;

    // Everything read and merged in memory first.
    QuarantineSet qdb;
    bool qdbPresent = false;
    if (in.hasQdb) {
        if (!loadLocal(qdbPath, qdb, point, qdbPresent))
            return false;
        if (!qdbPresent) {
            qdb = in.qdb;
        } else {
            for (const MessageRecord& incoming : in.qdb) {
                if (MessageRecord* mine = qdb.locate(incoming.UID())) {
                    if (mine->disposition() != incoming.disposition() &&
                        mine->disposition() != MessageRecord::ToDelete)
                        mine->disposition(incoming.disposition());
                } else if (incoming.disposition() == MessageRecord::Pending) {
                    qdb.add(incoming);
                }
            }
        }
    }
    RFAMap rfa;
    bool rfaPresent = false;
    if (in.hasRfa) {
        if (!loadLocal(rfaPath, rfa, point, rfaPresent))
            return false;
        if (!rfaPresent)
            rfa = in.rfa;
        else
            for (const auto& [sender, record] : in.rfa)
                if (!rfa.locate(sender))
                    rfa.add(sender, record);
    }
    CSentrelAdb local;
    std::vector<CSentrelAdb::Entry> entries;
    if (in.hasAdb) {
        if (local.Initialize(adbPath, true) != ADB_SUCCESS ||
            setAdbIdentToCurrent(local) != ADB_SUCCESS) {
            ruvsync::syncEvent(
                "Mailvane sync point merge install failed initializing ADB file [%s]", adbPath);
            return false;
        }
        in.adb.setWalkBatch(kAdbMaxWalkBatch);
        char text[1024];
        for (;;) {
            size_t length = sizeof text;
            ADB_AUTHORIZATION_CLASS cls{};
            ADB_IMPORT_TAG tag{};
            ADB_ERROR e = in.adb.GetNextAddress(text, length, cls, &tag, nullptr);
            if (e == ADB_NO_MORE_ENTRIES)
                break;
            if (e != ADB_SUCCESS) {
                ruvsync::syncEvent(
                    "Mailvane sync point merge install failed database merge on ADB file [%s]",
                    adbPath);
                return false;
            }
            entries.push_back({std::string(text, length), cls, tag});
        }
    }

    // Then each local file written whole, and only when its content changes: a point that
    // brings nothing new leaves the files (and their times) as they are.
    if (in.hasQdb && !updateQuarantineSet(qdbPath, qdb)) {
        ruvsync::syncEvent("Mailvane sync point merge install failed writing QDB file [%s]",
                           point.path);
        return false;
    }
    if (in.hasRfa && !updateRFAMap(rfaPath, rfa)) {
        ruvsync::syncEvent("Mailvane sync point merge install failed writing RFA file [%s]",
                           rfaPath);
        return false;
    }
    if (in.hasAdb) {
        // Present entries keep their local class and tag: an address approved here stays so.
        if (local.InsertAddresses(entries) != ADB_SUCCESS) {
            ruvsync::syncEvent(
                "Mailvane sync point merge install failed database merge on ADB file [%s]",
                adbPath);
            return false;
        }
        local.Synchronize();
        local.Persist();
        CloseAdb(local);
    }
    identity(point, id, mask);
    AppReportDebugEvent(
        ("Mailvane checkpoint was merged with current database - [" + point.path + "]").c_str());
    return true;
}

} // namespace

void SetAutoSyncLastCheckPointInfo(const char* account, const char* computer, const char* file,
                                   int status, unsigned long count, uint32_t systemId,
                                   uint32_t systemMask) {
    (void)(SetAutoSyncLastCheckPoint(account, computer, file) &&
           SetAutoSyncLastSystemID(account, computer, systemId) &&
           SetAutoSyncLastSystemMask(account, computer, systemMask) &&
           SetAutoSyncLastCheckPointSystem(account, computer) &&
           SetAutoSyncLastCheckPointStatus(account, status) &&
           SetAutoSyncLastCheckPointCount(account, count) &&
           SetAutoSyncLastCheckPointTime(account,
                                         static_cast<unsigned long>(ruvsync::syncClock())));
}

int CheckAutoSync(const char* account, const char* file) {
    dwNyrSyncError = 0;
    if (!account || !*account || !file)
        return 0;
    LoadedPoint point;
    if (!ruvsync::loadSyncPoint(file, point))
        return 0;
    bool own = false;
    return decide(account, file, point, own) == Verdict::New ? 1 : 0;
}

int InstallAutoSync(const char* account, const char* file, int force) {
    dwNyrSyncError = 0;
    if (!account || !*account || !file)
        return 0;
    // One read serves the decision and the install: what is decided on is what goes in.
    LoadedPoint point;
    if (!ruvsync::loadSyncPoint(file, point))
        return 0;
    bool own = false;
    Verdict verdict = decide(account, file, point, own);
    if (verdict == Verdict::Refused || (force == 0 && verdict != Verdict::New))
        return 0;

    const _AutoSyncHeader& h = point.header;
    unsigned long ownCount = GetAutoSyncCount(account);
    bool replace = force == 1 || (own && h.count > ownCount);
    uint32_t id = 0, mask = 0;
    bool ok =
        replace ? replaceInstall(account, point, id, mask) : mergeInstall(account, point, id, mask);
    if (!ok) {
        SetAutoSyncLastCheckPointInfo(account, h.computerName, file,
                                      replace ? kAutoSyncReplaceFailed : kAutoSyncMergeFailed,
                                      h.count, 0, 0);
        return 0;
    }

    if (!own) {
        unsigned long stored = 0;
        if (!GetAutoSyncLastSystemCheckPointCount(account, h.computerName, &stored) ||
            stored < h.count)
            SetAutoSyncLastSystemCheckPointCount(account, h.computerName, h.count);
    } else if (h.count > ownCount) {
        SetAutoSyncCount(account, h.count);
        SetAutoSyncLastSystemCheckPointCount(account, h.computerName, h.count);
    }
    SetAutoSyncLastCheckPointInfo(account, h.computerName, file, kAutoSyncInstalled, h.count, id,
                                  mask);

    // Passcodes and counter: a passcode is taken only when the store accepts it.
    CSentrelAdb store;
    if (h.passcode[0] && store.SetPassword(h.passcode) != ADB_SUCCESS)
        logWrite("RuvSync: the passcode of [%s] is not one the store takes; kept ours\n",
                 point.path.c_str());
    if (h.receiptPasscode[0] && store.SetADBReceiptPassword(h.receiptPasscode) != ADB_SUCCESS)
        logWrite("RuvSync: the receipt passcode of [%s] is not one the store takes; kept ours\n",
                 point.path.c_str());
    long blocked = 0;
    if (store.getTotalBlocked(blocked) != ADB_SUCCESS)
        blocked = 0;
    if (h.blockedTotal != 0 && static_cast<long>(h.blockedTotal) > blocked)
        store.setTotalBlocked(static_cast<long>(h.blockedTotal));

    if (::unlink(point.path.c_str()) != 0)
        dwNyrSyncError = static_cast<uint32_t>(errno);
    return 1;
}
