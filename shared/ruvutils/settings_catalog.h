// settings_catalog - every registry key and value the system reads or writes, in one place.
//
// Each setting names its hive, its key path, its value name, its type, what a missing value
// counts as, and a line on what it means. Callers open keys and read values through these
// names only; a key or value name spelt anywhere else is a second copy that can drift.
//
// Keys. Everything of the system's own lives below the product key
// "SOFTWARE\Veltrane\VeltraneMailvane", in HKLM (set by the installer and the administrator)
// and in HKCU (the user's). The exceptions are named in kExceptionKeys: the marker key the
// tray program keeps while the layered provider is installed, and keys of other programs
// that the address-book imports and the account take-over read (nothing on Linux writes
// those; they stay listed so their names are not invented twice).
//
// Keys below a fixed key. Some settings live in a subkey per account, per account and
// computer, or (older layout) per identity and mail program; `below` says which, and
// keyPath() builds the full path. The mail port lists have a value per port, named by the
// port in decimal ("110", never "0110").
//
// Older layout. The values marked Layout::Old are what installations of layout version 0
// kept; only the data upgrade reads them (and deletes them once moved).
//
// The settings of the settings store (settings.db, ruvadb/ruvadb.h) are not registry values
// and are not listed here, save "RUV ADB Sync", which the store keeps in the registry.
//
// Header only: constexpr data and three small helpers (textOf reads through platform/registry).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace ruvutils::settings {

// --- Keys ------------------------------------------------------------------------------------

inline constexpr const char* kProductKey = "SOFTWARE\\Veltrane\\VeltraneMailvane";
// HKCU: the mail port lists' parent; in the older layout also the account tree.
inline constexpr const char* kAccountsKey = "SOFTWARE\\Veltrane\\VeltraneMailvane\\Accounts";
inline constexpr const char* kPopPortsKey =
    "SOFTWARE\\Veltrane\\VeltraneMailvane\\Accounts\\PopPorts";
inline constexpr const char* kImapPortsKey =
    "SOFTWARE\\Veltrane\\VeltraneMailvane\\Accounts\\ImapPorts";
inline constexpr const char* kSmtpPortsKey =
    "SOFTWARE\\Veltrane\\VeltraneMailvane\\Accounts\\SmtpPorts";
// HKCU: the synchronisation between the user's computers.
inline constexpr const char* kSyncPointsKey = "SOFTWARE\\Veltrane\\VeltraneMailvane\\SyncPoints";

// HKLM: present while the layered provider is installed (made by the tray program's
// install, deleted by its removal); only the key itself matters.
inline constexpr const char* kLayerMarkerKey = "SOFTWARE\\WinSock2\\Veltrane LSP";

// Keys of other programs (read only).
inline constexpr const char* kWabDllPathKey = "Software\\Microsoft\\WAB\\DLLPath";
inline constexpr const char* kWab4FileKey = "Software\\Microsoft\\WAB\\WAB4\\Wab File Name";
inline constexpr const char* kWab3FileKey = "Software\\Microsoft\\WAB\\WAB3\\Wab File Name";
inline constexpr const char* kWab2FileKey = "Software\\Microsoft\\WAB\\WAB2\\Wab File Name";
inline constexpr const char* kWab1FileKey = "Software\\Microsoft\\WAB\\WAB1\\Wab File Name";
inline constexpr const char* kShellFoldersKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
inline constexpr const char* kEudoraCommandLineKey = "Software\\Qualcomm\\Eudora\\CommandLine";

// The keys outside the product key that the catalogue may name.
inline constexpr std::array<std::string_view, 8> kExceptionKeys = {
    kLayerMarkerKey, kWabDllPathKey, kWab4FileKey,     kWab3FileKey,
    kWab2FileKey,    kWab1FileKey,   kShellFoldersKey, kEudoraCommandLineKey,
};

// --- Settings --------------------------------------------------------------------------------

// Which subkeys stand between the setting's key and its value.
enum class Below : uint8_t {
    None,              // the value is in `key` itself
    Account,           // key\<account name>
    AccountComputer,   // key\<account name>\<computer name>
    Identity,          // older layout: key\<identity>
    IdentityProgram,   // older layout: key\<identity>\<mail program>
    OldPrefix,         // older layout: key\<POP3 server><POP3 user>
    OldPrefixComputer, // older layout: key\<POP3 server><POP3 user>\<computer name>
};

// How the value is named.
enum class Name : uint8_t {
    Fixed, // `value` as written ("" = the key's default value)
    Port,  // one value per port, named by the port in decimal
    Key,   // no value: the key's presence is the setting
};

enum class Layout : uint8_t { Current, Old };

struct Setting {
    platform::Hive hive;
    std::string_view key;
    std::string_view value;
    platform::RegType type;
    uint32_t number = 0;   // a number: what a missing value counts as
    std::string_view text; // a text: what a missing value counts as
    std::string_view meaning;
    Below below = Below::None;
    Name name = Name::Fixed;
    Layout layout = Layout::Current;
};

inline constexpr platform::Hive kHklm = platform::Hive::LocalMachine;
inline constexpr platform::Hive kHkcu = platform::Hive::CurrentUser;
inline constexpr platform::Hive kHkcr = platform::Hive::ClassesRoot;
using platform::kRegBinary;
using platform::kRegDword;
using platform::kRegNone;
using platform::kRegSz;

// clang-format off
// HKLM product key.
inline constexpr Setting kProgramType{
    kHklm, kProductKey, "Program Type", kRegDword, 0, {},
    "where a filtering run runs: 0 RuvProc, other values a thread of the mail program; "
    "without the product key a thread"};
inline constexpr Setting kDebug{
    kHklm, kProductKey, "Debug", kRegDword, 0, {},
    "not 0: the status window, and the line-by-line traces of sessions and runs"};
inline constexpr Setting kAddress1{
    kHklm, kProductKey, "Address1", kRegSz, 0, {},
    "the user's street address: a mail that quotes it in its first 80 lines is a receipt"};
inline constexpr Setting kListUrl{
    kHklm, kProductKey, "ListURL", kRegSz, 0, {},
    "address of the block and allow lists' index; empty: the built-in one"};
inline constexpr Setting kUpdateSite{
    kHklm, kProductKey, "UpdateSite", kRegSz, 0, "https://www.veltrane.com",
    "base address (https) of the maker's update site, written by the install: the server lists "
    "(missing or empty: the built-in one) and the update check (missing or empty: no check)"};
inline constexpr Setting kUsersGuide{kHklm, kProductKey, "RUV Users Guide", kRegSz, 0, {},
                                     "path of the help file"};
inline constexpr Setting kCurrentVersion{
    kHklm, kProductKey, "CurrentVersion", kRegSz, 0, {},
    "installed version (\"12\" is 1.2), written by the installer; missing counts as 0"};

// HKLM marker of the installed layer.
inline constexpr Setting kLayerMarker{
    kHklm, kLayerMarkerKey, "", kRegNone, 0, {},
    "present while the layered provider is installed", Below::None, Name::Key};

// HKCU product key.
inline constexpr Setting kSmtpMaxRcpt{
    kHkcu, kProductKey, "SmtpMaxRcpt", kRegDword, 100, {},
    "most recipients of one combined mail; 100 is written when missing"};
inline constexpr Setting kTcpSendSize{
    kHkcu, kProductKey, "RUV TCP Send Size", kRegDword, 4096, {},
    "bytes the engine's sockets send at a time; 0 (or no product key) sends all at once"};
inline constexpr Setting kMvaMessage{
    kHkcu, kProductKey, "RUV MVA Message", kRegNone, 0, {},
    "left by older versions; deleted when the alternate alert template is switched off"};

// HKCU mail port lists (Accounts).
inline constexpr Setting kPopPorts{
    kHkcu, kPopPortsKey, "", kRegDword, 0, {},
    "not 0: connections to this port get a POP3 session (110 always does)", Below::None,
    Name::Port};
inline constexpr Setting kImapPorts{
    kHkcu, kImapPortsKey, "", kRegDword, 0, {},
    "not 0: connections to this port are watched as IMAP (143 always are)", Below::None,
    Name::Port};
inline constexpr Setting kSmtpPorts{
    kHkcu, kSmtpPortsKey, "", kRegDword, 0, {},
    "not 0: connections to this port get an SMTP watch (25 always does)", Below::None,
    Name::Port};

// HKCU SyncPoints: global values. Booleans store 1 or 0 and read any non-zero as on.
inline constexpr Setting kAdbSync{
    kHkcu, kSyncPointsKey, "RUV ADB Sync", kRegDword, 0, {},
    "1: server synchronisation on (also the settings store's switch)"};
inline constexpr Setting kSyncNow{kHkcu, kSyncPointsKey, "Sync Now", kRegDword, 0, {},
                                  "1: the next schedule check sends a sync point at once"};
inline constexpr Setting kPurge{
    kHkcu, kSyncPointsKey, "Purge", kRegDword, 6, {},
    "how many of an account's newest .csd and of its newest .asd files are kept"};
inline constexpr Setting kAutoSyncCompress{kHkcu, kSyncPointsKey, "AutoSync Compress",
                                           kRegDword, 0, {}, "1: sync points are gzip-compressed"};
inline constexpr Setting kAutoSyncEncrypt{
    kHkcu, kSyncPointsKey, "AutoSync Encrypt", kRegDword, 1, {},
    "1 (also when missing): sync points pass the authenticated cipher stage; 0 plain"};
inline constexpr Setting kProgramLocation{
    kHkcu, kSyncPointsKey, "Program Location", kRegSz, 0, {},
    "the installation folder (one trailing backslash dropped when read); nothing writes it"};

// HKCU SyncPoints\<account>.
inline constexpr Setting kSyncEnable{kHkcu,     kSyncPointsKey, "Enable", kRegDword, 0, {},
                                     "1: synchronisation on for this account", Below::Account};
inline constexpr Setting kSyncPeriod{kHkcu, kSyncPointsKey, "Period", kRegDword, 0, {},
                                     "1 daily, 2 weekly, 3 monthly, 4 once", Below::Account};
inline constexpr Setting kSyncInterval{
    kHkcu, kSyncPointsKey, "Interval", kRegDword, 0, {},
    "daily period: 5 every Interval Value hours, 6 every Interval Value minutes, 7 once a day",
    Below::Account};
inline constexpr Setting kSyncIntervalValue{kHkcu, kSyncPointsKey, "Interval Value", kRegDword,
                                            0,     {}, "the number of hours or minutes",
                                            Below::Account};
inline constexpr Setting kSyncStartTime{
    kHkcu, kSyncPointsKey, "Start Time", kRegDword, 0, {},
    "kept for the settings page; the schedule does not use it", Below::Account};
inline constexpr Setting kSyncCount{
    kHkcu, kSyncPointsKey, "Count", kRegDword, 0, {},
    "number of the last sync point this computer made for the account", Below::Account};
inline constexpr Setting kSyncTime{kHkcu, kSyncPointsKey, "Sync Time", kRegDword, 0, {},
                                   "time_t of the current sync point", Below::Account};
inline constexpr Setting kCheckPoint{kHkcu, kSyncPointsKey, "Check Point", kRegSz, 0, {},
                                     "the plain .asd name of the last sync point made",
                                     Below::Account};
inline constexpr Setting kCheckPointStatus{kHkcu, kSyncPointsKey, "Check Point Status",
                                           kRegDword, 0, {},
                                           "set to 0 when a sync point is made", Below::Account};
inline constexpr Setting kLastScheduleCheck{
    kHkcu, kSyncPointsKey, "Last Schedule Check", kRegDword, 0, {},
    "time_t of the last schedule decision that fired", Below::Account};
inline constexpr Setting kLastScheduleStatus{
    kHkcu, kSyncPointsKey, "Last Schedule Status", kRegDword, 0, {},
    "1: the last sync point could not be made or sent; the next reuses its count and time",
    Below::Account};
inline constexpr Setting kSentContent{
    kHkcu, kSyncPointsKey, "Sent Content", kRegBinary, 0, {},
    "digest of what the last sync point sent carried; the same digest now: no data changed",
    Below::Account};
inline constexpr Setting kLastSyncStatus{
    kHkcu, kSyncPointsKey, "Last Sync Status", kRegDword, 0, {},
    "outcome of the last install: 0 installed, 2 replace failed, 3 merge failed",
    Below::Account};
inline constexpr Setting kLastSyncSystem{
    kHkcu, kSyncPointsKey, "Last Sync System", kRegSz, 0, {},
    "computer name of the last sync point installed", Below::Account};
inline constexpr Setting kLastSyncTime{kHkcu, kSyncPointsKey, "Last Sync Time", kRegDword, 0,
                                       {}, "time_t of the last install attempt",
                                       Below::Account};
inline constexpr Setting kLastSyncCount{kHkcu, kSyncPointsKey, "Last Sync Count", kRegDword, 0,
                                        {}, "count of the last sync point installed",
                                        Below::Account};
inline constexpr Setting kLastSyncEmail{kHkcu, kSyncPointsKey, "Last Sync Email", kRegSz, 0, {},
                                        "readable through the library; nothing writes it",
                                        Below::Account};
inline constexpr Setting kSyncError{kHkcu, kSyncPointsKey, "Sync Error", kRegDword, 0, {},
                                    "readable and writable through the library; unused",
                                    Below::Account};

// HKCU SyncPoints\<account>\<computer>: one subkey per other computer heard from.
inline constexpr Setting kLastCheckPoint{
    kHkcu, kSyncPointsKey, "Last Check Point", kRegSz, 0, {},
    "file name of the last sync point from that computer the install handled",
    Below::AccountComputer};
inline constexpr Setting kComputerCount{kHkcu, kSyncPointsKey, "Count", kRegDword, 0, {},
                                        "highest count installed from that computer",
                                        Below::AccountComputer};
inline constexpr Setting kSystemId{
    kHkcu, kSyncPointsKey, "System ID", kRegDword, 0, {},
    "IPv4 address that computer identified itself with, network byte order",
    Below::AccountComputer};
inline constexpr Setting kSystemFlags{kHkcu, kSyncPointsKey, "System Flags", kRegDword, 0, {},
                                      "the IPv4 mask belonging to it", Below::AccountComputer};

// Other programs' values (read only). "" is the key's default value.
inline constexpr Setting kWabDllPath{kHklm, kWabDllPathKey, "", kRegSz, 0, "WAB32.DLL",
                                     "the address book's library"};
inline constexpr Setting kWab4File{kHkcu, kWab4FileKey, "", kRegSz, 0, {},
                                   "the default address-book file (tried first)"};
inline constexpr Setting kWab3File{kHkcu, kWab3FileKey, "", kRegSz, 0, {},
                                   "the default address-book file (tried second)"};
inline constexpr Setting kWab2File{kHkcu, kWab2FileKey, "", kRegSz, 0, {},
                                   "the default address-book file (tried third)"};
inline constexpr Setting kWab1File{kHkcu, kWab1FileKey, "", kRegSz, 0, {},
                                   "the default address-book file (tried last)"};
inline constexpr Setting kAppData{kHkcu, kShellFoldersKey, "AppData", platform::kRegExpandSz, 0,
                                  {}, "the application-data folder, environment variables unexpanded"};
inline constexpr Setting kEudoraCurrent{kHkcu, kEudoraCommandLineKey, "Current", kRegSz, 0, {},
                                        "the mail program's command line (its folder)"};
inline constexpr Setting kEudoraCurrentClasses{kHkcr, kEudoraCommandLineKey, "Current", kRegSz,
                                               0, {}, "the same, where HKCU has none"};

// Older layout (version 0), HKCU: what the data upgrade moves and deletes.
inline constexpr Setting kOldAdbSync{
    kHkcu, kProductKey, "RUV ADB Sync", kRegDword, 0, {},
    "older place of the synchronisation switch (now in SyncPoints)", Below::None, Name::Fixed,
    Layout::Old};
inline constexpr Setting kOldSyncNow{kHkcu, kProductKey, "Sync Now", kRegDword, 0, {},
                                     "older place of Sync Now (now in SyncPoints)", Below::None,
                                     Name::Fixed, Layout::Old};

#define RUV_OLD_ACCOUNT(id, name, type, meaning)                                                 \
    inline constexpr Setting id{kHkcu,   kAccountsKey, name,                   type,       0,    \
                                {},      meaning,      Below::IdentityProgram, Name::Fixed,     \
                                Layout::Old}
#define RUV_OLD_SYNC(id, name, type, below)                                                      \
    inline constexpr Setting id{kHkcu, kProductKey, name,  type,       0,                        \
                                {},    "older place of the same SyncPoints value", below,     \
                                Name::Fixed, Layout::Old}

inline constexpr Setting kOldReplyAddress{
    kHkcu, kAccountsKey, "Reply Address", kRegSz, 0, {},
    "the identity's address (required)", Below::Identity, Name::Fixed, Layout::Old};
inline constexpr Setting kOldDisplayName{
    kHkcu, kAccountsKey, "Display Name", kRegSz, 0, "Veltrane Mailvane 2005 User",
    "the identity's name", Below::Identity, Name::Fixed, Layout::Old};
RUV_OLD_ACCOUNT(kOldEnabled, "Enabled", kRegDword, "account enabled");
RUV_OLD_ACCOUNT(kOldAutoUpdate, "AutoUpdate", kRegDword, "account's auto update");
RUV_OLD_ACCOUNT(kOldDisplayWarning, "Display Warning", kRegDword, "account kept disabled");
RUV_OLD_ACCOUNT(kOldPop3Server, "POP3 Server", kRegSz, "POP3 server");
RUV_OLD_ACCOUNT(kOldPop3Account, "POP3 Account", kRegSz, "POP3 user name");
RUV_OLD_ACCOUNT(kOldPop3Port, "POP3 Port", kRegSz, "POP3 port, decimal text");
RUV_OLD_ACCOUNT(kOldPop3Authenticate, "POP3 Authenticate", kRegSz, "POP3 authentication");
RUV_OLD_ACCOUNT(kOldPop3AuthType, "POP3 Auth Type", kRegSz,
                "POP3 authentication type (when POP3 Authenticate is above 0)");
RUV_OLD_ACCOUNT(kOldPop3Password, "POP3 Password", kRegBinary, "POP3 password, enciphered");
RUV_OLD_ACCOUNT(kOldPop3Ssl, "POP3 SSL", kRegDword, "POP3 over TLS");
RUV_OLD_ACCOUNT(kOldPop3UseHttp, "POP3 Use HTTP", kRegDword, "web mail");
RUV_OLD_ACCOUNT(kOldSmtpServer, "SMTP Server", kRegSz, "SMTP server");
RUV_OLD_ACCOUNT(kOldSmtpAccount, "SMTP Account", kRegSz, "SMTP user name (optional)");
RUV_OLD_ACCOUNT(kOldSmtpPassword, "SMTP Password", kRegBinary, "SMTP password, enciphered");
RUV_OLD_ACCOUNT(kOldSmtpPort, "SMTP Port", kRegSz, "SMTP port, decimal text");
RUV_OLD_ACCOUNT(kOldSmtpAuthenticate, "SMTP Authenticate", kRegSz, "SMTP authentication");
RUV_OLD_ACCOUNT(kOldSmtpAuthType, "SMTP Auth Type", kRegSz,
                "SMTP authentication type (when SMTP Authenticate is above 0)");
RUV_OLD_ACCOUNT(kOldSmtpSsl, "SMTP SSL", kRegDword, "SMTP over TLS");
RUV_OLD_ACCOUNT(kOldSmtpSicily, "SMTP Sicily", kRegDword, "SMTP authentication mode");
RUV_OLD_SYNC(kOldCheckPoint, "Check Point", kRegSz, Below::OldPrefix);
RUV_OLD_SYNC(kOldLastSyncSystem, "Last Sync System", kRegSz, Below::OldPrefix);
RUV_OLD_SYNC(kOldLastSyncStatus, "Last Sync Status", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldCheckPointStatus, "Check Point Status", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldCount, "Count", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldEnable, "Enable", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldInterval, "Interval", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldIntervalValue, "Interval Value", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldLastScheduleCheck, "Last Schedule Check", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldLastScheduleStatus, "Last Schedule Status", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldLastSyncCount, "Last Sync Count", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldLastSyncTime, "Last Sync Time", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldPeriod, "Period", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldSyncTime, "Sync Time", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldStartTime, "Start Time", kRegDword, Below::OldPrefix);
RUV_OLD_SYNC(kOldLastCheckPoint, "Last Check Point", kRegSz, Below::OldPrefixComputer);
RUV_OLD_SYNC(kOldComputerCount, "Count", kRegDword, Below::OldPrefixComputer);
RUV_OLD_SYNC(kOldSystemFlags, "System Flags", kRegDword, Below::OldPrefixComputer);
RUV_OLD_SYNC(kOldSystemId, "System ID", kRegDword, Below::OldPrefixComputer);

#undef RUV_OLD_ACCOUNT
#undef RUV_OLD_SYNC

// Every setting above, for the checks that the catalogue is whole and has no twin.
inline constexpr std::array kCatalogue = {
    kProgramType,       kDebug,
    kAddress1,          kListUrl,
    kUpdateSite,
    kUsersGuide,        kCurrentVersion,
    kLayerMarker,       kSmtpMaxRcpt,
    kTcpSendSize,       kMvaMessage,
    kPopPorts,          kImapPorts,
    kSmtpPorts,         kAdbSync,
    kSyncNow,           kPurge,
    kAutoSyncCompress,  kAutoSyncEncrypt,
    kProgramLocation,   kSyncEnable,
    kSyncPeriod,        kSyncInterval,
    kSyncIntervalValue, kSyncStartTime,
    kSyncCount,         kSyncTime,
    kCheckPoint,        kCheckPointStatus,
    kLastScheduleCheck, kLastScheduleStatus,
    kSentContent,
    kLastSyncStatus,    kLastSyncSystem,
    kLastSyncTime,      kLastSyncCount,
    kLastSyncEmail,     kSyncError,
    kLastCheckPoint,    kComputerCount,
    kSystemId,          kSystemFlags,
    kWabDllPath,        kWab4File,
    kWab3File,          kWab2File,
    kWab1File,          kAppData,
    kEudoraCurrent,     kEudoraCurrentClasses,
    kOldAdbSync,        kOldSyncNow,
    kOldReplyAddress,   kOldDisplayName,
    kOldEnabled,        kOldAutoUpdate,
    kOldDisplayWarning, kOldPop3Server,
    kOldPop3Account,    kOldPop3Port,
    kOldPop3Authenticate, kOldPop3AuthType,
    kOldPop3Password,   kOldPop3Ssl,
    kOldPop3UseHttp,    kOldSmtpServer,
    kOldSmtpAccount,    kOldSmtpPassword,
    kOldSmtpPort,       kOldSmtpAuthenticate,
    kOldSmtpAuthType,   kOldSmtpSsl,
    kOldSmtpSicily,     kOldCheckPoint,
    kOldLastSyncSystem, kOldLastSyncStatus,
    kOldCheckPointStatus, kOldCount,
    kOldEnable,         kOldInterval,
    kOldIntervalValue,  kOldLastScheduleCheck,
    kOldLastScheduleStatus, kOldLastSyncCount,
    kOldLastSyncTime,   kOldPeriod,
    kOldSyncTime,       kOldStartTime,
    kOldLastCheckPoint, kOldComputerCount,
    kOldSystemFlags,    kOldSystemId,
};

// clang-format on

// --- Helpers ---------------------------------------------------------------------------------

// True when key is the product key or lies below it (names compared without ASCII case, as
// the registry compares them).
constexpr bool underProductKey(std::string_view key) {
    const std::string_view product = kProductKey;
    if (key.size() < product.size())
        return false;
    for (size_t i = 0; i < product.size(); ++i) {
        char a = key[i], b = product[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return key.size() == product.size() || key[product.size()] == '\\';
}

// The full key path of a setting: its key, then for a setting below per-account (or
// per-identity) subkeys the first and second names given, each after a backslash.
inline std::string keyPath(const Setting& s, std::string_view first = {},
                           std::string_view second = {}) {
    std::string path(s.key);
    switch (s.below) {
    case Below::None:
        break;
    case Below::Account:
    case Below::Identity:
    case Below::OldPrefix:
        path.append("\\").append(first);
        break;
    case Below::AccountComputer:
    case Below::IdentityProgram:
    case Below::OldPrefixComputer:
        path.append("\\").append(first).append("\\").append(second);
        break;
    }
    return path;
}

// The text of a setting below a fixed key; empty when its key or value is missing or is
// not text.
inline std::string textOf(const Setting& s) {
    platform::RegKey key;
    if (key.open(s.hive, s.key, platform::RegAccess::Read) != platform::kRegSuccess)
        return {};
    std::string text;
    if (key.getString(s.value, text) != platform::kRegSuccess)
        return {};
    return text;
}

} // namespace ruvutils::settings
