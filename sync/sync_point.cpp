// sync_point - writing, reading, extracting and housekeeping of sync point files.
#include "sync/sync_point.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "ruvadb/ruvadb.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/account.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "ruvutils/net.h"
#include "sync/changed_files.h"
#include "sync/settings_store.h"
#include "sync/sync_identity.h"

using namespace ruvutils;
using namespace ruvadb;
using namespace ruvlogs;

namespace {

std::atomic<AutoSyncSystemIdentification> identificationHook{nullptr};

constexpr uint32_t kFileAttributeArchive = 0x20;
constexpr uint64_t kFileTimeEpoch = 116444736000000000ull; // 1601 to 1970 in 100 ns
constexpr const char* kStages[] = {"asd", "esd", "csd"};

void put32(std::string& image, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        image[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t get32(std::string_view image, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(image[at + i])) << (8 * i);
    return v;
}
void putText(std::string& image, size_t at, std::string_view text) {
    std::memcpy(image.data() + at, text.data(), std::min(text.size(), ruvsync::kTextField - 1));
}
// A NUL-terminated field: false when it has no NUL.
bool getText(std::string_view image, size_t at, char (&out)[ruvsync::kTextField]) {
    std::string_view field = image.substr(at, ruvsync::kTextField);
    size_t nul = field.find('\0');
    if (nul == std::string_view::npos)
        return false;
    std::memset(out, 0, sizeof out);
    std::memcpy(out, field.data(), nul);
    return true;
}

AutoSyncFileTime fileTime(const struct timespec& t) {
    uint64_t v = kFileTimeEpoch + static_cast<uint64_t>(t.tv_sec) * 10000000ull +
                 static_cast<uint64_t>(t.tv_nsec) / 100;
    return {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}
void putFileTime(std::string& image, size_t at, AutoSyncFileTime t) {
    put32(image, at, t.low);
    put32(image, at + 4, t.high);
}
AutoSyncFileTime getFileTime(std::string_view image, size_t at) {
    return {get32(image, at), get32(image, at + 4)};
}

bool isDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A path argument: with a "/" as given, else a name in the AutoSync folder. The file's name
// must be a sync point name. false (event) otherwise.
bool resolve(const char* file, std::string& path, ruvsync::SyncPointName& name) {
    if (!file || !*file)
        return false;
    std::string_view arg(file);
    size_t slash = arg.rfind('/');
    std::string_view leaf = slash == std::string_view::npos ? arg : arg.substr(slash + 1);
    if (!ruvsync::parseSyncPointName(leaf, name)) {
        ruvsync::syncEvent("Mailvane sync point name refused - [%s]", std::string(arg));
        return false;
    }
    if (slash != std::string_view::npos) {
        path.assign(arg);
        return true;
    }
    std::string folder = ruvsync::autoSyncFolder();
    if (folder.empty())
        return false;
    path = platform::joinPath(folder, std::string(leaf));
    return true;
}

// The account of the account list whose base begins a sync point name.
bool accountForBase(const std::string& base, EmailAccount& found) {
    EmailAccountSet set;
    if (!loadAccountSet(set))
        return false;
    for (const EmailAccount& a : set)
        if (!a.accountName.empty() && accountFileBase(a.accountName) == base) {
            found = a;
            return true;
        }
    return false;
}

// Writes data to path through a temporary file in the same folder (0600); on failure
// nothing is left at path.
bool writeWhole(const std::string& path, std::string_view data) {
    if (platform::writeFileAtomic(path, data, 0600))
        return true;
    dwNyrSyncError = static_cast<uint32_t>(errno);
    return false;
}

// gzip of data written to path (through a temporary file, 0600).
bool writeGzip(const std::string& path, std::string_view data) {
    std::string temp = path + ".part" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        dwNyrSyncError = static_cast<uint32_t>(errno);
        return false;
    }
    gzFile gz = gzdopen(fd, "wb");
    if (!gz) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    bool ok = true;
    for (size_t at = 0; ok && at < data.size(); at += 1u << 20) {
        unsigned chunk = static_cast<unsigned>(std::min<size_t>(1u << 20, data.size() - at));
        ok = gzwrite(gz, data.data() + at, chunk) == static_cast<int>(chunk);
    }
    ok = gzclose(gz) == Z_OK && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        dwNyrSyncError = static_cast<uint32_t>(errno ? errno : EIO);
        ::unlink(temp.c_str());
    }
    return ok;
}

// Expands a gzip file, at most limit bytes. false for a file that is not gzip, is not whole,
// or expands past the limit.
bool readGzip(const std::string& path, size_t limit, std::string& out, std::string& why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        dwNyrSyncError = static_cast<uint32_t>(errno);
        why = std::strerror(errno);
        return false;
    }
    gzFile gz = gzdopen(fd, "rb");
    if (!gz) {
        ::close(fd);
        why = "cannot be opened";
        return false;
    }
    std::string data;
    char block[65536];
    bool ok = true;
    for (;;) {
        int got = gzread(gz, block, sizeof block);
        if (got < 0) {
            int code = 0;
            why = gzerror(gz, &code);
            ok = false;
            break;
        }
        if (got == 0)
            break;
        if (data.empty() && gzdirect(gz)) {
            why = "not gzip";
            ok = false;
            break;
        }
        if (data.size() + static_cast<size_t>(got) > limit) {
            why = "expands past the limit";
            ok = false;
            break;
        }
        data.append(block, static_cast<size_t>(got));
    }
    int closed = gzclose_r(gz);
    if (ok && closed != Z_OK) {
        why = "not whole";
        ok = false;
    }
    if (ok && data.empty()) {
        why = "empty";
        ok = false;
    }
    if (ok)
        out = std::move(data);
    return ok;
}

// The plain image of a sync point file by its bytes: its stage decides the steps.
bool unstage(const std::string& path, const ruvsync::SyncPointName& name,
             const ruvsync::SyncKeys& keys, std::string& plain) {
    size_t cipherLimit =
        ruvsync::maxPlainBytes() + ruvsync::kCipherHeaderBytes + ruvsync::kCipherTagBytes;
    std::string bytes;
    std::string why;
    if (name.stage == "csd") {
        if (!readGzip(path, cipherLimit, bytes, why)) {
            logWrite("RuvSync: [%s] is not a whole gzip file of a sync point: %s\n", path.c_str(),
                     why.c_str());
            ruvsync::syncEvent("Cannot uncompress Mailvane sync point - [%s]", path);
            return false;
        }
    } else {
        LoadStatus s = ruvutils::readDataFile(path, cipherLimit, bytes, why);
        if (s != LoadStatus::Loaded) {
            dwNyrSyncError = static_cast<uint32_t>(s == LoadStatus::Missing ? ENOENT : EIO);
            ruvsync::syncEvent("Mailvane sync point failed opening - [%s]", path);
            return false;
        }
    }
    if (ruvsync::isCipherImage(bytes)) {
        if (name.stage == "asd" || !ruvsync::openCipher(keys, bytes, plain)) {
            // Its tag failed: another password made it, or it was changed on the way.
            ruvsync::syncEvent("Cannot decrypt Mailvane sync point: it is not authentic (is the "
                               "POP3 password the same on both computers?) - [%s]",
                               path);
            return false;
        }
        return true;
    }
    if (name.stage == "esd") {
        ruvsync::syncEvent("Cannot decrypt Mailvane sync point - [%s]", path);
        return false;
    }
    if (bytes.size() > ruvsync::maxPlainBytes()) {
        ruvsync::syncEvent("Mailvane sync point format incorrect - [%s]", path);
        return false;
    }
    plain = std::move(bytes);
    return true;
}

// The MAC of a plain image (its MAC field taken as zero), without a copy of the image.
ruvsync::Mac imageMac(const ruvsync::SyncKeys& keys, std::string_view image) {
    const char zero[ruvsync::kMacBytes] = {};
    std::string_view end = image.substr(ruvsync::kMacOffset + ruvsync::kMacBytes);
    return ruvsync::syncMac(
        keys, {image.substr(0, ruvsync::kMacOffset), std::string_view(zero, sizeof zero), end});
}

bool copyOut(const std::string& text, char* buffer, unsigned short size) {
    if (!buffer || size == 0)
        return false;
    size_t n = std::min<size_t>(text.size(), size - 1u);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return true;
}

} // namespace

void* AutoSyncAlloc(size_t size) {
    return size < 1 ? nullptr : std::calloc(1, size);
}
void AutoSyncFree(void* memory) {
    std::free(memory);
}

void setAutoSyncSystemIdentificationHook(AutoSyncSystemIdentification hook) {
    identificationHook.store(hook);
}

namespace ruvsync {

size_t maxPlainBytes() {
    return kHeaderBytes + 3 * kRecordBytes + kAdbReceivedMaxBytes + 2 * ruvutils::kMaxDataFileBytes;
}

size_t dataFileLimit(std::string_view extension) {
    return extension == ".adb" ? static_cast<size_t>(kAdbReceivedMaxBytes)
                               : ruvutils::kMaxDataFileBytes;
}

void syncEvent(const char* format, const std::string& what) {
    std::string text(format);
    size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, what);
    AppReportErrorEvent(kEventSyncFailure, text.c_str());
}

std::string SyncPointName::stem() const {
    return base + "." + stamp + "." + std::to_string(count) + "." + computer;
}

bool validComputerName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == ' ' || name.back() == ' ')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7E || c == '/' || c == '\\')
            return false;
    return true;
}

std::string syncComputerName() {
    std::string name = platform::computerName();
    return validComputerName(name) ? name : std::string("MyComputer");
}

bool parseSyncPointName(std::string_view name, SyncPointName& out) {
    if (name.empty() || name.size() > 255 || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos)
        return false;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    std::string_view stage = name.substr(dot + 1);
    if (std::none_of(std::begin(kStages), std::end(kStages),
                     [&](const char* s) { return stage == s; }))
        return false;
    std::string_view rest = name.substr(0, dot);
    // <base>.<14 digits>.<count>.<computer>: the stamp is the first field of 14 digits
    // followed by a count field, searched from the left after a non-empty base.
    for (size_t at = rest.find('.'); at != std::string_view::npos; at = rest.find('.', at + 1)) {
        std::string_view base = rest.substr(0, at);
        std::string_view after = rest.substr(at + 1);
        if (base.empty() || after.size() < 15 || !isDigits(after.substr(0, 14)) || after[14] != '.')
            continue;
        std::string_view tail = after.substr(15);
        size_t countEnd = tail.find('.');
        if (countEnd == std::string_view::npos)
            return false;
        std::string_view count = tail.substr(0, countEnd);
        std::string_view computer = tail.substr(countEnd + 1);
        if (!isDigits(count) || count.size() > 10 || !validComputerName(computer))
            return false;
        unsigned long long n = std::strtoull(std::string(count).c_str(), nullptr, 10);
        if (n > 0xFFFFFFFFull)
            return false;
        out.base.assign(base);
        out.stamp.assign(after.substr(0, 14));
        out.count = static_cast<uint32_t>(n);
        out.computer.assign(computer);
        out.stage.assign(stage);
        return true;
    }
    return false;
}

std::string autoSyncFolder() {
    std::string data = platform::dataDir();
    if (data.empty())
        return std::string();
    std::string folder = platform::joinPath(data, "AutoSync");
    if (!platform::makeDirs(folder))
        return std::string();
    ::chmod(folder.c_str(), 0700);
    return folder;
}

InstallationTag LoadedPoint::tag() const {
    InstallationTag t;
    std::memcpy(t.data(), header.reserved, t.size());
    return t;
}

bool loadSyncPoint(const char* file, LoadedPoint& point) {
    std::string path;
    SyncPointName name;
    if (!resolve(file, path, name))
        return false;
    EmailAccount account;
    if (!accountForBase(name.base, account)) {
        syncEvent("Mailvane sync point is for no account of this computer - [%s]", path);
        return false;
    }
    SyncKeys keys;
    if (!syncKeysFor(account, keys)) {
        syncEvent("Mailvane sync point not read: the account has no POP3 password yet - [%s]",
                  path);
        return false;
    }
    std::string image;
    if (!unstage(path, name, keys, image))
        return false;

    // The version first (its field decides how the account key is read), then the MAC, then
    // everything else.
    if (image.size() < 4) {
        syncEvent("Mailvane sync point version incorrect - [%s]", path);
        return false;
    }
    uint32_t version = get32(image, 0);
    if (version < 1 || version > kSyncPointVersion) {
        syncEvent("Mailvane sync point version incorrect - [%s]", path);
        return false;
    }
    if (image.size() < kHeaderBytes) {
        syncEvent("Mailvane sync point format incorrect - [%s]", path);
        return false;
    }
    Mac stored;
    std::memcpy(stored.data(), image.data() + kMacOffset, stored.size());
    if (!macEquals(stored, imageMac(keys, image))) {
        logWrite("RuvSync: [%s] fails its MAC: it was not made with this account's POP3 "
                 "password (it differs between the computers?) or it was changed on the way\n",
                 path.c_str());
        syncEvent("Mailvane sync point is not authentic (is the POP3 password the same on "
                  "both computers?) - [%s]",
                  path);
        return false;
    }

    _AutoSyncHeader& h = point.header;
    h = _AutoSyncHeader{};
    h.version = version;
    h.count = get32(image, 4);
    h.recordCount = get32(image, 8);
    h.timeStamp = get32(image, 12);
    if (!getText(image, 16, h.fileName) || !getText(image, 276, h.accountKey) ||
        !getText(image, 536, h.computerName) || !getText(image, 796, h.passcode) ||
        !getText(image, 1056, h.receiptPasscode) || !validComputerName(h.computerName)) {
        syncEvent("Mailvane sync point format incorrect - [%s]", path);
        return false;
    }
    h.systemId = get32(image, 1316);
    h.systemMask = get32(image, 1320);
    h.blockedTotal = get32(image, 1324);
    std::memcpy(h.reserved, image.data() + kTagOffset, sizeof h.reserved);

    // The header must name the account the file name names.
    bool sameAccount =
        version == kSyncPointVersion
            ? accountFileBase(toCi(h.accountKey)) == name.base
            : toCs(account.pop3Server) + toCs(account.pop3Account) == std::string(h.accountKey);
    if (!sameAccount || h.count != name.count || name.computer != h.computerName) {
        syncEvent("Mailvane sync point header does not match its name - [%s]", path);
        return false;
    }

    // The include table and the data area.
    uint64_t n = h.recordCount;
    if (n > 3 || kHeaderBytes + n * kRecordBytes > image.size()) {
        syncEvent("Mailvane sync point include file format incorrect - [%s]", path);
        return false;
    }
    std::vector<AutoSyncIncludeRecord> records(n);
    std::vector<size_t> offsets(n);
    size_t at = kHeaderBytes + n * kRecordBytes;
    bool seen[3] = {false, false, false};
    for (size_t i = 0; i < n; ++i) {
        size_t r = kHeaderBytes + i * kRecordBytes;
        AutoSyncIncludeRecord& rec = records[i];
        rec = AutoSyncIncludeRecord{};
        bool ok = getText(image, r, rec.fileName);
        rec.size = get32(image, r + 260);
        rec.attributes = get32(image, r + 264);
        rec.creation = getFileTime(image, r + 268);
        rec.lastWrite = getFileTime(image, r + 276);
        rec.lastAccess = getFileTime(image, r + 284);
        rec.compress = get32(image, r + 300);
        rec.encrypt = get32(image, r + 304);
        int kind = 0;
        for (int k = 1; ok && k <= 3; ++k)
            if (std::string(rec.fileName) == name.base + dataFileExtension(k))
                kind = k;
        if (!ok || kind == 0 || seen[kind - 1]) {
            syncEvent("Mailvane sync point include file name refused - [%s]", path);
            return false;
        }
        seen[kind - 1] = true;
        if (rec.size > dataFileLimit(dataFileExtension(kind)) || rec.size > image.size() - at) {
            syncEvent("Mailvane sync point include file format incorrect - [%s]", path);
            return false;
        }
        offsets[i] = at;
        at += rec.size;
    }
    point.records = std::move(records);
    point.offsets = std::move(offsets);
    point.image = std::move(image);
    point.name = std::move(name);
    point.path = std::move(path);
    point.account = account.accountName;
    return true;
}

} // namespace ruvsync

using ruvsync::kHeaderBytes;
using ruvsync::kRecordBytes;

int GetAutoSyncLocation(char* buffer, unsigned short size) {
    std::string folder = ruvsync::autoSyncFolder();
    if (folder.empty())
        return 0;
    return copyOut(folder, buffer, size) ? 1 : 0;
}

int CreateAutoSync(const char* account, char* nameBuffer, unsigned short size, int reuse,
                   EmailAccount& email) {
    if (!account || !*account)
        return 0;
    // 1. Something to send: an address database with data at least.
    if (CountAutoSyncChangedFiles(account, kAutoSyncAddressDatabase, 0, 0, 0) == 0)
        return 0;
    std::string base = accountFileBase(toCi(account));
    std::string folder = ruvsync::autoSyncFolder();
    std::string dataFolder = platform::dataDir();
    if (base.empty() || folder.empty() || dataFolder.empty() ||
        std::strlen(account) >= ruvsync::kTextField)
        return 0;
    ruvsync::SyncKeys keys;
    ruvsync::InstallationTag tag;
    if (!ruvsync::syncKeysFor(email, keys) || !ruvsync::installationTag(tag))
        return 0;

    // 2.-4. Count and time stamp.
    unsigned long stored = GetAutoSyncCount(account);
    unsigned long count = stored;
    unsigned long stamp = 0;
    if (reuse == 0 || stored == 0) {
        count = stored + 1;
        if (!SetAutoSyncCheckpointDate(account))
            return 0;
    } else if (!AutoSyncGetCheckpointDate(account, &stamp) && !SetAutoSyncCheckpointDate(account)) {
        return 0;
    }
    count &= 0xFFFFFFFFul;
    if (!AutoSyncGetCheckpointDate(account, &stamp))
        return 0;
    std::string computer = ruvsync::syncComputerName();
    time_t when = static_cast<time_t>(static_cast<uint32_t>(stamp));
    struct tm local;
    if (!localtime_r(&when, &local)) {
        dwNyrSyncError = static_cast<uint32_t>(errno);
        return 0;
    }
    char stampText[32];
    std::snprintf(stampText, sizeof stampText, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d",
                  (local.tm_year % 100) + 2000, local.tm_mon, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    std::string stem = base + "." + stampText + "." + std::to_string(count) + "." + computer;
    ruvsync::SyncPointName check;
    if (!ruvsync::parseSyncPointName(stem + ".asd", check) || check.base != base)
        return 0;

    // 5. Passcodes and counter from a fresh store.
    std::string passcode, receipt;
    long blocked = 0;
    {
        CSentrelAdb adb;
        if (adb.GetPassword(passcode) != ADB_SUCCESS)
            passcode.clear();
        if (adb.GetADBReceiptPassword(receipt) != ADB_SUCCESS)
            receipt.clear();
        if (adb.getTotalBlocked(blocked) != ADB_SUCCESS || blocked < 0)
            blocked = 0;
    }

    // 6. This computer's identity towards the account's POP3 server (a replaced source when
    // one is set).
    uint32_t systemId = 0, systemMask = 0;
    {
        std::vector<uint32_t> servers = lookupHostIP(email.pop3Server);
        uint32_t server = servers.empty() ? 0 : servers.front();
        uint32_t address = 0, mask = 0;
        AutoSyncSystemIdentification identify = identificationHook.load();
        int found = identify ? identify(&address, &mask, server)
                             : ruvsync::GetAutoSyncSystemIdentification(address, mask, server);
        if (found == 1) {
            systemId = address;
            systemMask = mask;
        }
    }

    // 7. The account's data files, exactly: the address database as a consistent snapshot.
    std::vector<std::pair<std::string, std::string>> files; // name, bytes
    std::vector<struct stat> stats;
    for (int kind = 1; kind <= 3; ++kind) {
        std::string name = base + ruvsync::dataFileExtension(kind);
        std::string path = platform::joinPath(dataFolder, name);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            dwNyrSyncError = static_cast<uint32_t>(errno);
            return 0;
        }
        std::string bytes, why;
        if (kind == kAutoSyncAddressDatabase) {
            std::string snapshot = platform::joinPath(folder, stem + ".adb.snapshot");
            CSentrelAdb adb;
            ADB_ERROR e = adb.Initialize(path, true);
            if (e == ADB_SUCCESS)
                e = adb.snapshotTo(snapshot);
            adb.Close();
            LoadStatus s = e == ADB_SUCCESS
                               ? ruvutils::readDataFile(snapshot, kAdbReceivedMaxBytes, bytes, why)
                               : LoadStatus::Unreadable;
            ::unlink(snapshot.c_str());
            if (s != LoadStatus::Loaded) {
                logWrite("RuvSync: no snapshot of [%s] for a sync point\n", path.c_str());
                return 0;
            }
        } else if (ruvutils::readDataFile(path, ruvutils::kMaxDataFileBytes, bytes, why) !=
                   LoadStatus::Loaded) {
            logWrite("RuvSync: [%s] cannot be read for a sync point: %s\n", path.c_str(),
                     why.c_str());
            dwNyrSyncError = EIO;
            return 0;
        } else {
            // A damaged file would make the other computers refuse the whole sync point: it
            // stays here, untouched, and out of the sync point.
            QuarantineSet qdb;
            RFAMap rfa;
            bool whole = kind == kAutoSyncQuarantineFile ? decodeQuarantineSet(bytes, qdb, why)
                                                         : decodeRFAMap(bytes, rfa, why);
            if (!whole) {
                logWrite("RuvSync: [%s] is damaged (%s); left out of the sync point\n",
                         path.c_str(), why.c_str());
                continue;
            }
        }
        files.emplace_back(name, std::move(bytes));
        stats.push_back(st);
    }

    // 8. The plain file.
    std::string image(kHeaderBytes + files.size() * kRecordBytes, '\0');
    put32(image, 0, ruvsync::kSyncPointVersion);
    put32(image, 4, static_cast<uint32_t>(count));
    put32(image, 8, static_cast<uint32_t>(files.size()));
    put32(image, 12, static_cast<uint32_t>(stamp));
    putText(image, 16, stem + ".asd");
    putText(image, 276, account);
    putText(image, 536, computer);
    putText(image, 796, passcode);
    putText(image, 1056, receipt);
    put32(image, 1316, systemId);
    put32(image, 1320, systemMask);
    put32(image, 1324, static_cast<uint32_t>(std::min<long>(blocked, 0xFFFFFFFFl)));
    std::memcpy(image.data() + ruvsync::kTagOffset, tag.data(), tag.size());
    for (size_t i = 0; i < files.size(); ++i) {
        size_t r = kHeaderBytes + i * kRecordBytes;
        putText(image, r, files[i].first);
        put32(image, r + 260, static_cast<uint32_t>(files[i].second.size()));
        put32(image, r + 264, kFileAttributeArchive);
        putFileTime(image, r + 268, fileTime(stats[i].st_ctim));
        putFileTime(image, r + 276, fileTime(stats[i].st_mtim));
        putFileTime(image, r + 284, fileTime(stats[i].st_atim));
    }
    for (const auto& f : files)
        image += f.second;
    ruvsync::Mac mac = imageMac(keys, image);
    std::memcpy(image.data() + ruvsync::kMacOffset, mac.data(), mac.size());

    std::string plainPath = platform::joinPath(folder, stem + ".asd");
    if (!writeWhole(plainPath, image))
        return 0;

    // 9.-10. The stages.
    // The cipher stage unless the user turned it off: a setting that cannot be read keeps it.
    int encrypt = 1, compress = 0;
    if (!AutoSyncGetEncryption(&encrypt))
        encrypt = 1;
    if (!AutoSyncGetCompression(&compress))
        compress = 0;
    std::string esdPath = platform::joinPath(folder, stem + ".esd");
    std::string staged = image;
    if (encrypt) {
        if (!ruvsync::sealCipher(keys, image, staged) || !writeWhole(esdPath, staged)) {
            ::unlink(plainPath.c_str());
            return 0;
        }
    }
    if (compress) {
        if (!writeGzip(platform::joinPath(folder, stem + ".csd"), staged)) {
            ::unlink(plainPath.c_str());
            return 0;
        }
        ::unlink(plainPath.c_str());
        if (encrypt)
            ::unlink(esdPath.c_str());
    }

    // 11.-12. The account's progress.
    std::string plainName = stem + ".asd";
    if (!SetAutoSyncCheckPoint(account, plainName.c_str()) ||
        !SetAutoSyncCheckPointStatus(account, 0) ||
        ((reuse == 0 || count == 1) && IncrementAutoSyncCount(account) == 0)) {
        ::unlink(plainPath.c_str());
        return 0;
    }

    // 13. The name of the last stage.
    std::string result = stem + (compress ? ".csd" : encrypt ? ".esd" : ".asd");
    copyOut(result, nameBuffer, size);
    return 1;
}

int ReadAutoSyncHeader(const char* file, _AutoSyncHeader* header) {
    if (!header)
        return 0;
    ruvsync::LoadedPoint point;
    if (!ruvsync::loadSyncPoint(file, point))
        return 0;
    *header = point.header;
    header->includeTable = nullptr;
    if (!point.records.empty()) {
        auto* table = static_cast<AutoSyncIncludeRecord*>(
            AutoSyncAlloc(point.records.size() * sizeof(AutoSyncIncludeRecord)));
        if (!table) {
            ruvsync::syncEvent("Mailvane sync point memory failure - [%s]", file);
            return 0;
        }
        std::memcpy(table, point.records.data(),
                    point.records.size() * sizeof(AutoSyncIncludeRecord));
        header->includeTable = table;
    }
    return 1;
}

namespace {

// Deletes the extracted copies of a sync point of that name (the account's three files in
// the AutoSync folder) and the plain form an extraction made beside a staged file.
void removeExtracted(const ruvsync::SyncPointName& name) {
    std::string folder = ruvsync::autoSyncFolder();
    if (folder.empty())
        return;
    for (int kind = 1; kind <= 3; ++kind)
        ::unlink(platform::joinPath(folder, name.base + ruvsync::dataFileExtension(kind)).c_str());
    if (name.stage != "asd")
        ::unlink(platform::joinPath(folder, name.stem() + ".asd").c_str());
}

} // namespace

int ExtractAutoSync(const char* file) {
    dwNyrSyncError = 0;
    ruvsync::LoadedPoint point;
    if (!ruvsync::loadSyncPoint(file, point))
        return 0;
    std::string folder = ruvsync::autoSyncFolder();
    if (folder.empty())
        return 0;
    for (size_t i = 0; i < point.records.size(); ++i) {
        std::string out = platform::joinPath(folder, point.records[i].fileName);
        if (!writeWhole(out, point.data(i))) {
            ruvsync::syncEvent("Mailvane sync point failed extracting - [%s]", out);
            removeExtracted(point.name);
            return 0;
        }
    }
    if (point.name.stage != "asd") {
        std::string plain = platform::joinPath(folder, point.name.stem() + ".asd");
        if (!writeWhole(plain, point.image)) {
            ruvsync::syncEvent("Mailvane sync point failed extracting - [%s]", plain);
            removeExtracted(point.name);
            return 0;
        }
    }
    return 1;
}

int RemoveExtractedAutoSync(const char* file) {
    dwNyrSyncError = 0;
    std::string path;
    ruvsync::SyncPointName name;
    if (!resolve(file, path, name))
        return 0;
    removeExtracted(name);
    return 1;
}

int DeleteAutoSync(const char* file) {
    dwNyrSyncError = 0;
    std::string path;
    ruvsync::SyncPointName name;
    if (!resolve(file, path, name)) {
        dwNyrSyncError = EINVAL;
        return 0;
    }
    if (::unlink(path.c_str()) != 0) {
        dwNyrSyncError = static_cast<uint32_t>(errno);
        return 0;
    }
    return 1;
}

int PurgeAutoSync(const char* account) {
    dwNyrSyncError = 0;
    if (!account || !*account)
        return 0;
    std::string folder = ruvsync::autoSyncFolder();
    if (folder.empty())
        return 0;
    unsigned long keep = 6;
    if (!GetAutoSyncPurgeItems(&keep))
        keep = 6;
    std::string base = accountFileBase(toCi(account));
    for (const char* stage : {"csd", "asd"}) {
        std::vector<std::string> names;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) {
            dwNyrSyncError = static_cast<uint32_t>(errno);
            return 0;
        }
        while (struct dirent* entry = ::readdir(dir)) {
            ruvsync::SyncPointName name;
            if (ruvsync::parseSyncPointName(entry->d_name, name) && name.base == base &&
                name.stage == stage)
                names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
        if (names.size() <= keep)
            continue;
        std::sort(names.begin(), names.end());
        for (size_t i = 0; i < names.size() - keep; ++i)
            ::unlink(platform::joinPath(folder, names[i]).c_str());
    }
    return 1;
}

// --- The stages as files -------------------------------------------------------------------

namespace {

bool resolvePlain(const char* arg, std::string& path) {
    if (!arg || !*arg)
        return false;
    if (std::strchr(arg, '/')) {
        path = arg;
        return true;
    }
    std::string folder = ruvsync::autoSyncFolder();
    if (folder.empty())
        return false;
    path = platform::joinPath(folder, arg);
    return true;
}

// The keys of the account a sync point file name belongs to.
bool keysForFile(const char* file, ruvsync::SyncKeys& keys) {
    if (!file)
        return false;
    std::string_view arg(file);
    size_t slash = arg.rfind('/');
    ruvsync::SyncPointName name;
    EmailAccount account;
    return ruvsync::parseSyncPointName(
               slash == std::string_view::npos ? arg : arg.substr(slash + 1), name) &&
           accountForBase(name.base, account) && ruvsync::syncKeysFor(account, keys);
}

} // namespace

int AutoSyncCompress(const char* in, const char* out) {
    std::string inPath, outPath, bytes, why;
    if (!resolvePlain(in, inPath) || !resolvePlain(out, outPath))
        return 0;
    if (ruvutils::readDataFile(inPath,
                               ruvsync::maxPlainBytes() + ruvsync::kCipherHeaderBytes +
                                   ruvsync::kCipherTagBytes,
                               bytes, why) != LoadStatus::Loaded)
        return 0;
    return writeGzip(outPath, bytes) ? 1 : 0;
}

int AutoSyncUnCompress(const char* in, const char* out) {
    std::string inPath, outPath, bytes, why;
    if (!resolvePlain(in, inPath) || !resolvePlain(out, outPath))
        return 0;
    if (!readGzip(inPath,
                  ruvsync::maxPlainBytes() + ruvsync::kCipherHeaderBytes + ruvsync::kCipherTagBytes,
                  bytes, why)) {
        logWrite("RuvSync: [%s] not expanded: %s\n", inPath.c_str(), why.c_str());
        return 0;
    }
    return writeWhole(outPath, bytes) ? 1 : 0;
}

int AutoSyncEncrypt(const char* in, const char* out) {
    std::string inPath, outPath, bytes, why, sealed;
    ruvsync::SyncKeys keys;
    if (!resolvePlain(in, inPath) || !resolvePlain(out, outPath) || !keysForFile(in, keys))
        return 0;
    if (ruvutils::readDataFile(inPath, ruvsync::maxPlainBytes(), bytes, why) !=
            LoadStatus::Loaded ||
        bytes.empty() || ruvsync::isCipherImage(bytes))
        return 0;
    return ruvsync::sealCipher(keys, bytes, sealed) && writeWhole(outPath, sealed) ? 1 : 0;
}

int AutoSyncDeCrypt(const char* in, const char* out) {
    std::string inPath, outPath, bytes, why, plain;
    ruvsync::SyncKeys keys;
    if (!resolvePlain(in, inPath) || !resolvePlain(out, outPath) || !keysForFile(in, keys))
        return 0;
    if (ruvutils::readDataFile(inPath,
                               ruvsync::maxPlainBytes() + ruvsync::kCipherHeaderBytes +
                                   ruvsync::kCipherTagBytes,
                               bytes, why) != LoadStatus::Loaded)
        return 0;
    return ruvsync::openCipher(keys, bytes, plain) && writeWhole(outPath, plain) ? 1 : 0;
}
