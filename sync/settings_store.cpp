// settings_store - the getters and setters of HKCU SyncPoints, and CNyrSync.
#include "sync/settings_store.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/settings_catalog.h"

using namespace ruvutils;

__thread uint32_t dwNyrSyncError = 0;

namespace ruvsync {

namespace {
std::atomic<time_t> fixedClock{0};
} // namespace

time_t syncClock() {
    time_t fixed = fixedClock.load();
    return fixed != 0 ? fixed : ::time(nullptr);
}

void setSyncClockForTests(time_t fixed) {
    fixedClock.store(fixed);
}

} // namespace ruvsync

namespace {

namespace settings = ruvutils::settings;
using platform::RegKey;
using platform::RegStatus;

// Opens the key of a setting: global (account null), the account's or the account's
// computer's (both created when missing). false when it cannot be had.
bool openKey(const char* account, const char* computer, RegKey& key) {
    if (!account) {
        RegStatus st = key.open(platform::Hive::CurrentUser, settings::kSyncPointsKey);
        if (st != platform::kRegSuccess)
            dwNyrSyncError = st == platform::kRegNotFound ? ENOENT : EIO;
        return st == platform::kRegSuccess;
    }
    std::string base = accountFileBase(toCi(account));
    if (base.empty()) {
        dwNyrSyncError = EINVAL;
        return false;
    }
    std::string path = std::string(settings::kSyncPointsKey) + "\\" + base;
    if (computer) {
        std::string_view name(computer);
        if (name.empty() || name.find('\\') != std::string_view::npos) {
            dwNyrSyncError = EINVAL;
            return false;
        }
        path += "\\";
        path += name;
    }
    RegStatus st = key.create(platform::Hive::CurrentUser, path);
    if (st != platform::kRegSuccess)
        dwNyrSyncError = EIO;
    return st == platform::kRegSuccess;
}

int getDword(const char* account, const char* computer, const settings::Setting& s,
             uint32_t& value) {
    RegKey key;
    if (!openKey(account, computer, key))
        return 0;
    return key.getDword(s.value, value) == platform::kRegSuccess ? 1 : 0;
}

int setDword(const char* account, const char* computer, const settings::Setting& s,
             uint32_t value) {
    RegKey key;
    if (!openKey(account, computer, key))
        return 0;
    return key.setDword(s.value, value) == platform::kRegSuccess ? 1 : 0;
}

int getNumber(const char* account, const char* computer, const settings::Setting& s,
              unsigned long* out) {
    uint32_t value = 0;
    if (!out || !getDword(account, computer, s, value))
        return 0;
    *out = value;
    return 1;
}

// Other DWORDs are kept as given (times and counts are 32-bit on disk).
int setNumber(const char* account, const char* computer, const settings::Setting& s,
              unsigned long value) {
    return setDword(account, computer, s, static_cast<uint32_t>(value));
}

int getBool(const char* account, const settings::Setting& s, int* out) {
    uint32_t value = 0;
    if (!out || !getDword(account, nullptr, s, value))
        return 0;
    *out = value != 0 ? 1 : 0;
    return 1;
}

int setBool(const char* account, const settings::Setting& s, int on) {
    return setDword(account, nullptr, s, on == 1 ? 1 : 0);
}

int getText(const char* account, const char* computer, const settings::Setting& s, char* buffer,
            unsigned short size) {
    if (!buffer || size == 0)
        return 0;
    RegKey key;
    if (!openKey(account, computer, key))
        return 0;
    uint32_t length = 0;
    if (key.getStringInto(s.value, buffer, size, &length) != platform::kRegSuccess)
        return 0;
    return length != 0 ? 1 : 0;
}

int setText(const char* account, const char* computer, const settings::Setting& s,
            const char* text) {
    if (!text)
        return 0;
    RegKey key;
    if (!openKey(account, computer, key))
        return 0;
    if (key.setString(s.value, text) != platform::kRegSuccess)
        return 0;
    return text[0] != '\0' ? 1 : 0;
}

} // namespace

// --- Global values -----------------------------------------------------------------------------

int GetAutoSyncEnabled(int* on) {
    return getBool(nullptr, settings::kAdbSync, on);
}
int SetAutoSyncEnabled(int on) {
    return setBool(nullptr, settings::kAdbSync, on);
}
int GetAutoSyncForceSyncNow(int* on) {
    return getBool(nullptr, settings::kSyncNow, on);
}
int SetAutoSyncForceSyncNow(int on) {
    return setBool(nullptr, settings::kSyncNow, on);
}
int GetAutoSyncPurgeItems(unsigned long* items) {
    return getNumber(nullptr, nullptr, settings::kPurge, items);
}
int SetAutoSyncPurgeItems(unsigned long items) {
    return setNumber(nullptr, nullptr, settings::kPurge, items);
}
int AutoSyncGetCompression(int* on) {
    return getBool(nullptr, settings::kAutoSyncCompress, on);
}
int AutoSyncSetCompression(int on) {
    return setBool(nullptr, settings::kAutoSyncCompress, on);
}
// The cipher stage is on unless the user turned it off: a value never written (or a
// SyncPoints key not made yet) reads as the catalogue's default, on.
int AutoSyncGetEncryption(int* on) {
    if (!on)
        return 0;
    RegKey key;
    const RegStatus st = key.open(platform::Hive::CurrentUser, settings::kSyncPointsKey);
    uint32_t value = settings::kAutoSyncEncrypt.number;
    if (st == platform::kRegSuccess) {
        const RegStatus got = key.getDword(settings::kAutoSyncEncrypt.value, value);
        if (got == platform::kRegNotFound)
            value = settings::kAutoSyncEncrypt.number;
        else if (got != platform::kRegSuccess)
            return 0;
    } else if (st != platform::kRegNotFound) {
        dwNyrSyncError = EIO;
        return 0;
    }
    *on = value != 0 ? 1 : 0;
    return 1;
}
int AutoSyncSetEncryption(int on) {
    return setBool(nullptr, settings::kAutoSyncEncrypt, on);
}

int GetAutoSyncSentContent(const char* account, std::string& digest) {
    digest.clear();
    RegKey key;
    if (!account || !openKey(account, nullptr, key))
        return 0;
    std::vector<uint8_t> bytes;
    if (key.getBinary(settings::kSentContent.value, bytes) != platform::kRegSuccess ||
        bytes.empty())
        return 0;
    digest.assign(bytes.begin(), bytes.end());
    return 1;
}

int SetAutoSyncSentContent(const char* account, const std::string& digest) {
    RegKey key;
    if (!account || digest.empty() || !openKey(account, nullptr, key))
        return 0;
    return key.setBinary(settings::kSentContent.value, digest.data(),
                         static_cast<uint32_t>(digest.size())) == platform::kRegSuccess
               ? 1
               : 0;
}

int GetProgramLocation(char* buffer, unsigned short size) {
    if (!buffer || size == 0)
        return 0;
    RegKey key;
    if (key.open(platform::Hive::CurrentUser, settings::kSyncPointsKey) != platform::kRegSuccess &&
        key.open(platform::Hive::CurrentUser, settings::kSyncPointsKey,
                 platform::RegAccess::Read) != platform::kRegSuccess)
        return 0;
    std::string text;
    if (key.getString(settings::kProgramLocation.value, text) != platform::kRegSuccess ||
        text.empty())
        return 0;
    if (text.back() == '\\' || text.back() == '/')
        text.pop_back();
    if (text.size() + 1 > size)
        return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

// --- Per-account values ------------------------------------------------------------------------

int GetAutoSyncAccountEnabled(const char* account, int* on) {
    return account ? getBool(account, settings::kSyncEnable, on) : 0;
}
int SetAutoSyncAccountEnabled(const char* account, int on) {
    return account ? setBool(account, settings::kSyncEnable, on) : 0;
}

#define RUVSYNC_ACCOUNT_NUMBER(getter, setter, setting)                                            \
    int getter(const char* account, unsigned long* v) {                                            \
        return account ? getNumber(account, nullptr, settings::setting, v) : 0;                    \
    }                                                                                              \
    int setter(const char* account, unsigned long v) {                                             \
        return account ? setNumber(account, nullptr, settings::setting, v) : 0;                    \
    }
RUVSYNC_ACCOUNT_NUMBER(GetAutoSyncAccountPeriod, SetAutoSyncAccountPeriod, kSyncPeriod)
RUVSYNC_ACCOUNT_NUMBER(GetAutoSyncAccountInterval, SetAutoSyncAccountInterval, kSyncInterval)
RUVSYNC_ACCOUNT_NUMBER(GetAutoSyncAccountIntervalTime, SetAutoSyncAccountIntervalTime,
                       kSyncIntervalValue)
RUVSYNC_ACCOUNT_NUMBER(GetAutoSyncAccountStartTime, SetAutoSyncAccountStartTime, kSyncStartTime)
RUVSYNC_ACCOUNT_NUMBER(GetAutoSyncLastScheduleChecked, SetAutoSyncLastScheduleChecked,
                       kLastScheduleCheck)
RUVSYNC_ACCOUNT_NUMBER(GetAutoSyncLastCheckPointTime, SetAutoSyncLastCheckPointTime, kLastSyncTime)
RUVSYNC_ACCOUNT_NUMBER(GetAutoSyncLastCheckPointCount, SetAutoSyncLastCheckPointCount,
                       kLastSyncCount)
RUVSYNC_ACCOUNT_NUMBER(GetAutoSyncError, SetAutoSyncError, kSyncError)
#undef RUVSYNC_ACCOUNT_NUMBER

unsigned long GetAutoSyncCount(const char* account) {
    unsigned long count = 0;
    if (!account || !getNumber(account, nullptr, settings::kSyncCount, &count))
        return 0;
    return count;
}
int SetAutoSyncCount(const char* account, unsigned long count) {
    return account ? setNumber(account, nullptr, settings::kSyncCount, count) : 0;
}
unsigned long IncrementAutoSyncCount(const char* account) {
    if (!account)
        return 0;
    unsigned long count = GetAutoSyncCount(account);
    ++count;
    count &= 0xFFFFFFFFul;
    if (count == 0 || !SetAutoSyncCount(account, count))
        return 0;
    return count;
}

int AutoSyncGetCheckpointDate(const char* account, unsigned long* v) {
    return account ? getNumber(account, nullptr, settings::kSyncTime, v) : 0;
}
int SetAutoSyncCheckpointDate(const char* account) {
    return account ? setNumber(account, nullptr, settings::kSyncTime,
                               static_cast<unsigned long>(ruvsync::syncClock()))
                   : 0;
}

int GetAutoSyncCheckPoint(const char* account, char* buffer, unsigned short size) {
    return account ? getText(account, nullptr, settings::kCheckPoint, buffer, size) : 0;
}
int SetAutoSyncCheckPoint(const char* account, const char* text) {
    return account ? setText(account, nullptr, settings::kCheckPoint, text) : 0;
}
int GetAutoSyncCheckPointStatus(const char* account, int* on) {
    return account ? getBool(account, settings::kCheckPointStatus, on) : 0;
}
int SetAutoSyncCheckPointStatus(const char* account, int on) {
    return account ? setBool(account, settings::kCheckPointStatus, on) : 0;
}
int GetAutoSyncLastScheduleStatus(const char* account, int* on) {
    return account ? getBool(account, settings::kLastScheduleStatus, on) : 0;
}
int SetAutoSyncLastScheduleStatus(const char* account, int on) {
    return account ? setBool(account, settings::kLastScheduleStatus, on) : 0;
}

// "Last Sync Status" keeps the install's code (0, 2 or 3): not a boolean.
int GetAutoSyncLastCheckPointStatus(const char* account, int* status) {
    uint32_t value = 0;
    if (!account || !status || !getDword(account, nullptr, settings::kLastSyncStatus, value))
        return 0;
    *status = static_cast<int>(value);
    return 1;
}
int SetAutoSyncLastCheckPointStatus(const char* account, int status) {
    return account ? setDword(account, nullptr, settings::kLastSyncStatus,
                              static_cast<uint32_t>(status))
                   : 0;
}

int GetAutoSyncLastCheckPointSystem(const char* account, char* buffer, unsigned short size) {
    return account ? getText(account, nullptr, settings::kLastSyncSystem, buffer, size) : 0;
}
int SetAutoSyncLastCheckPointSystem(const char* account, const char* text) {
    return account ? setText(account, nullptr, settings::kLastSyncSystem, text) : 0;
}
int GetAutoSyncLastCheckPointEmailAccount(const char* account, char* buffer, unsigned short size) {
    return account ? getText(account, nullptr, settings::kLastSyncEmail, buffer, size) : 0;
}
int SetAutoSyncLastCheckPointEmailAccount(const char* account, const char* text) {
    return account ? setText(account, nullptr, settings::kLastSyncEmail, text) : 0;
}

// --- Per-account-and-computer values -----------------------------------------------------------

int GetAutoSyncLastCheckPoint(const char* account, const char* computer, char* buffer,
                              unsigned short size) {
    return account && computer ? getText(account, computer, settings::kLastCheckPoint, buffer, size)
                               : 0;
}
int SetAutoSyncLastCheckPoint(const char* account, const char* computer, const char* text) {
    return account && computer ? setText(account, computer, settings::kLastCheckPoint, text) : 0;
}

#define RUVSYNC_COMPUTER_NUMBER(getter, setter, setting)                                           \
    int getter(const char* account, const char* computer, unsigned long* v) {                      \
        return account && computer ? getNumber(account, computer, settings::setting, v) : 0;       \
    }                                                                                              \
    int setter(const char* account, const char* computer, unsigned long v) {                       \
        return account && computer ? setNumber(account, computer, settings::setting, v) : 0;       \
    }
RUVSYNC_COMPUTER_NUMBER(GetAutoSyncLastSystemCheckPointCount, SetAutoSyncLastSystemCheckPointCount,
                        kComputerCount)
RUVSYNC_COMPUTER_NUMBER(GetAutoSyncLastSystemID, SetAutoSyncLastSystemID, kSystemId)
RUVSYNC_COMPUTER_NUMBER(GetAutoSyncLastSystemMask, SetAutoSyncLastSystemMask, kSystemFlags)
#undef RUVSYNC_COMPUTER_NUMBER

// --- CNyrSync ----------------------------------------------------------------------------------

CNyrSync::CNyrSync() = default;
CNyrSync& CNyrSync::operator=(const CNyrSync&) = default;

#define RUVSYNC_DEFINE_MEMBER(result, name, params, args)                                          \
    result CNyrSync::name params {                                                                 \
        return ::name args;                                                                        \
    }
RUVSYNC_EXPORTS(RUVSYNC_DEFINE_MEMBER)
#undef RUVSYNC_DEFINE_MEMBER

int CNyrSync::SetAutoSyncAccountPeriod(const char* account, unsigned long period) {
    return ::SetAutoSyncAccountPeriod(account, period);
}
