// data_upgrade - the old layout's accounts, sync values and files moved to the current one.
#include "dialogs/lists/data_upgrade.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "ruvadb/ruvadb.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/records.h"
#include "ruvutils/settings_catalog.h"
#include "sync/ruvsync.h"

using namespace ruvutils;
using platform::Hive;
using platform::RegAccess;
using platform::RegKey;

namespace ruvlists {
namespace {

constexpr const char* kAppCaption = "Veltrane Mailvane 2005";
constexpr uint32_t kProgramTextBytes = 260;
constexpr uint32_t kIdentityTextBytes = 256;
constexpr uint32_t kSyncTextBytes = 256;

void log(const std::string& text) {
    ruvlogs::AppReportDebugEvent(("Data upgrade: " + text).c_str());
}

void message(const std::string& text) {
    log(text);
    platform::ui().messageBox(
        {text, kAppCaption, platform::Buttons::Ok, platform::Icon::None, false});
}

// A text value of the old layout: REG_SZ, not empty, shorter than limit with its NUL.
bool oldString(const RegKey& key, const char* name, uint32_t limit, std::string& text) {
    platform::RegType type = platform::kRegNone;
    std::vector<uint8_t> data;
    if (key.queryValue(name, type, data) != platform::kRegSuccess || type != platform::kRegSz ||
        data.empty() || data.size() >= limit)
        return false;
    text.assign(data.begin(), data.end());
    return text.find('\0') == std::string::npos;
}

// A DWORD of exactly four bytes.
bool oldDword(const RegKey& key, const char* name, uint32_t& value) {
    return key.getDword(name, value) == platform::kRegSuccess;
}

std::string flag(uint32_t v) {
    return v ? "1" : "0";
}

// Fills account from a mail-program key; false when a required value is missing.
bool readProgramKey(const RegKey& key, EmailAccount& a) {
    uint32_t d = 0;
    std::string s;
    auto str = [&](const char* name, cistring& into) {
        if (!oldString(key, name, kProgramTextBytes, s))
            return false;
        into = toCi(s);
        return true;
    };
    if (!oldDword(key, "Enabled", d))
        return false;
    a.enabled = d != 0;
    if (!oldDword(key, "AutoUpdate", d))
        return false;
    a.autoUpdate = d != 0;
    if (!oldDword(key, "Display Warning", d))
        return false;
    a.keepDisabled = d != 0;
    if (!str("POP3 Server", a.pop3Server) || !str("POP3 Account", a.pop3Account) ||
        !str("POP3 Port", a.pop3Port) || !str("POP3 Authenticate", a.pop3Authenticate))
        return false;
    if (std::atol(std::string(view(a.pop3Authenticate)).c_str()) > 0 &&
        !str("POP3 Auth Type", a.pop3AuthType))
        return false;
    // "POP3 Password": left empty (see ReadEncryptedRegValue).
    if (!oldDword(key, "POP3 SSL", d))
        return false;
    a.pop3Ssl = flag(d).c_str();
    if (!oldDword(key, "POP3 Use HTTP", d))
        return false;
    a.pop3WebMail = flag(d).c_str();
    if (!str("SMTP Server", a.smtpServer))
        return false;
    if (oldString(key, "SMTP Account", kProgramTextBytes, s))
        a.smtpAccount = toCi(s);
    if (!str("SMTP Port", a.smtpPort) || !str("SMTP Authenticate", a.smtpAuthenticate))
        return false;
    if (std::atol(std::string(view(a.smtpAuthenticate)).c_str()) > 0 &&
        !str("SMTP Auth Type", a.smtpAuthType))
        return false;
    if (!oldDword(key, "SMTP SSL", d))
        return false;
    a.smtpSsl = flag(d).c_str();
    if (oldDword(key, "SMTP Sicily", d))
        a.smtpAuthMode = std::to_string(d).c_str();
    return true;
}

// An old prefix that can only name files directly in the data folder.
bool usablePrefix(const std::string& prefix) {
    return !prefix.empty() && prefix.find('/') == std::string::npos && prefix[0] != '.';
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Renames from to to unless to exists (nothing is ever replaced).
bool moveNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    log("cannot move " + from + " to " + to + ": " + std::strerror(errno));
    return false;
}

// Copies the value name from one key to another when present with the expected type and
// size, then deletes it from the old key.
void moveValue(const RegKey& from, RegKey& to, const char* name, bool text) {
    if (text) {
        std::string s;
        if (oldString(from, name, kSyncTextBytes, s) &&
            to.setString(name, s) == platform::kRegSuccess)
            (void)const_cast<RegKey&>(from).deleteValue(name);
    } else {
        uint32_t v = 0;
        if (oldDword(from, name, v) && to.setDword(name, v) == platform::kRegSuccess)
            (void)const_cast<RegKey&>(from).deleteValue(name);
    }
}

constexpr const char* kComputerTexts[] = {"Last Check Point"};
constexpr const char* kComputerDwords[] = {"Count", "System Flags", "System ID"};
constexpr const char* kAccountTexts[] = {"Check Point", "Last Sync System"};
constexpr const char* kAccountDwords[] = {"Last Sync Status",
                                          "Check Point Status",
                                          "Count",
                                          "Enable",
                                          "Interval",
                                          "Interval Value",
                                          "Last Schedule Check",
                                          "Last Schedule Status",
                                          "Last Sync Count",
                                          "Last Sync Time",
                                          "Period",
                                          "Sync Time",
                                          "Start Time"};

template <size_t N> bool among(const std::string& name, const char* const (&list)[N]) {
    return std::any_of(std::begin(list), std::end(list),
                       [&](const char* n) { return strcasecmp(n, name.c_str()) == 0; });
}

// A key holding nothing but old sync values (and computer keys holding nothing but theirs).
bool looksLikeOldSyncKey(const RegKey& key) {
    std::vector<std::string> values, subkeys;
    if (key.valueNames(values) != platform::kRegSuccess ||
        key.subkeyNames(subkeys) != platform::kRegSuccess)
        return false;
    for (const auto& v : values)
        if (!among(v, kAccountTexts) && !among(v, kAccountDwords))
            return false;
    for (const auto& s : subkeys) {
        RegKey computer;
        std::vector<std::string> cv, cs;
        if (computer.open(key, s, RegAccess::Read) != platform::kRegSuccess ||
            computer.valueNames(cv) != platform::kRegSuccess ||
            computer.subkeyNames(cs) != platform::kRegSuccess || !cs.empty())
            return false;
        for (const auto& v : cv)
            if (!among(v, kComputerTexts) && !among(v, kComputerDwords))
                return false;
    }
    return true;
}

// Moves the account's old files and its quarantine's message files. false when nothing of
// the account was moved because its quarantine file could not be read whole.
bool moveAccountFiles(const std::string& folder, const MigratedAccount& m) {
    const cistring name = toCi(m.accountName);
    const std::string old = folder + "/" + m.oldPrefix;

    QuarantineSet qdb;
    const bool haveQdb = isRegularFile(old + ".QDB");
    if (haveQdb) {
        const LoadStatus st = loadQuarantineSet(old + ".QDB", qdb);
        if (st != LoadStatus::Loaded) {
            log("the quarantine file " + old + ".QDB is " + toString(st) +
                "; the account's files are left as they are");
            return false;
        }
    }

    for (const char* ext : {".adb", ".RFA"}) {
        const std::string to = accountDataFile(name, ext);
        if (isRegularFile(old + ext) && !to.empty())
            moveNoReplace(old + ext, to);
    }
    if (isRegularFile(old + ".msgs")) {
        std::string identity;
        QuarantineSet queue;
        if (ruvadb::getCurrentIdentity(identity) == ruvadb::ADB_SUCCESS &&
            loadQuarantineSet(old + ".msgs", queue) == LoadStatus::Loaded)
            moveNoReplace(old + ".msgs", accountIdentityFile(name, identity, ".del"));
        else
            log("the old message list " + old + ".msgs is not a delete queue; left");
    }
    if (!haveQdb)
        return true;

    const std::string newQdb = accountDataFile(name, ".QDB");
    if (newQdb.empty() || platform::fileExists(newQdb)) {
        log("the quarantine file " + newQdb + " exists already; " + old + ".QDB is left");
        return true;
    }
    std::vector<std::pair<std::string, std::string>> moved; // to undo
    for (MessageRecord& r : qdb) {
        const std::string path(view(r.messageFile));
        std::string from;
        if (path.find('/') == std::string::npos)
            from = folder + "/" + path;
        else if (path.rfind(folder + "/", 0) == 0 &&
                 path.find('/', folder.size() + 1) == std::string::npos)
            from = path;
        else {
            log("a quarantine record's message path is outside the data folder; kept: " + path);
            continue;
        }
        const std::string base = from.substr(folder.size() + 1);
        if (base.rfind(m.oldPrefix, 0) != 0 || !isRegularFile(from))
            continue;
        const std::string to = cacheFilePath(name, r.UID());
        if (to.empty() || !moveNoReplace(from, to))
            break;
        moved.emplace_back(from, to);
        r.messageFile = toCi(to);
    }
    std::string image;
    if (!encodeQuarantineSet(qdb, image) || !platform::writeFileAtomic(newQdb, image)) {
        log("cannot write " + newQdb + "; its message files are moved back");
        for (auto it = moved.rbegin(); it != moved.rend(); ++it)
            moveNoReplace(it->second, it->first);
        return true;
    }
    platform::removeFile(old + ".QDB");
    return true;
}

} // namespace

int ReadEncryptedRegValue(const RegKey&, const char*, char* buffer, size_t size) {
    // The old key material is not ours to have, and the stored bytes are no password.
    if (buffer && size)
        buffer[0] = '\0';
    return 0;
}

int EnsureCryptoKeyContainer() {
    return 0;
}

int MigrateRegistryAccounts(EmailAccountSet& set, std::vector<MigratedAccount>& migrated) {
    RegKey accounts;
    if (accounts.open(Hive::CurrentUser, settings::kAccountsKey, RegAccess::Read) !=
        platform::kRegSuccess)
        return 0;
    std::vector<std::string> identities;
    if (accounts.subkeyNames(identities) != platform::kRegSuccess)
        return 1;
    for (const std::string& identity : identities) {
        if (identity == "PopPorts" || identity == "ImapPorts" || identity == "SmtpPorts")
            continue;
        RegKey id;
        if (id.open(accounts, identity, RegAccess::Read) != platform::kRegSuccess)
            continue;
        std::string reply, display;
        if (!oldString(id, "Reply Address", kIdentityTextBytes, reply))
            continue;
        if (!oldString(id, "Display Name", kIdentityTextBytes, display))
            display = "Veltrane Mailvane 2005 User";
        std::vector<std::string> programs;
        if (id.subkeyNames(programs) != platform::kRegSuccess)
            continue;
        for (const std::string& program : programs) {
            RegKey p;
            if (p.open(id, program, RegAccess::Read) != platform::kRegSuccess)
                continue;
            EmailAccount a;
            if (!readProgramKey(p, a)) {
                log("an old account under " + identity + "\\" + program +
                    " lacks a required value; not taken");
                continue;
            }
            a.application = toCi(program);
            a.emailAddress = toCi(reply);
            a.displayName = toCi(display);
            a.accountName = a.pop3Server + "[" + a.pop3Account + "]";
            if (!IsUniqueAccountName(set, a.accountName, a.application) &&
                !MakeUniqueAccountName(set, a, a.application))
                continue;
            set.add(a);
            migrated.push_back({std::string(view(a.accountName)),
                                std::string(view(a.pop3Server)) + std::string(view(a.pop3Account)),
                                identity, program});
        }
    }
    return 1;
}

int MigrateSyncPoints(const std::vector<MigratedAccount>& migrated) {
    RegKey product, points;
    if (product.create(Hive::CurrentUser, settings::kProductKey, RegAccess::All) !=
        platform::kRegSuccess)
        return 0;
    if (points.create(Hive::CurrentUser, settings::kSyncPointsKey, RegAccess::All) !=
        platform::kRegSuccess) {
        message("Could not open new SyncPoint hive!");
        return 0;
    }
    uint32_t v = 0;
    if (oldDword(product, "RUV ADB Sync", v)) {
        if (points.setDword("RUV ADB Sync", v) != platform::kRegSuccess) {
            message("Could not move Synchronization controls! (NYR ADB Sync value)");
            return 0;
        }
        (void)product.deleteValue("RUV ADB Sync");
        if (oldDword(product, "Sync Now", v)) {
            if (points.setDword("Sync Now", v) != platform::kRegSuccess) {
                message("Could not move Sync Now control!");
                return 0;
            }
            (void)product.deleteValue("Sync Now");
        }
    }
    RegKey target;
    if (target.create(Hive::CurrentUser, settings::kSyncPointsKey, RegAccess::All) !=
        platform::kRegSuccess) {
        message("Could not open new SyncPoint hive for account migration!");
        return 0;
    }
    std::vector<std::string> subkeys;
    if (product.subkeyNames(subkeys) != platform::kRegSuccess)
        return 1;
    for (const std::string& sub : subkeys) {
        if (strcasecmp(sub.c_str(), "Accounts") == 0 || strcasecmp(sub.c_str(), "SyncPoints") == 0)
            continue;
        RegKey old;
        if (old.open(product, sub, RegAccess::All) != platform::kRegSuccess ||
            !looksLikeOldSyncKey(old))
            continue; // not ours to move or remove
        auto m = std::find_if(migrated.begin(), migrated.end(),
                              [&](const MigratedAccount& a) { return a.oldPrefix == sub; });
        if (m == migrated.end()) {
            (void)product.deleteTree(sub);
            continue;
        }
        const std::string base = accountFileBase(toCi(m->accountName));
        RegKey to;
        if (base.empty() || to.create(target, base, RegAccess::All) != platform::kRegSuccess)
            continue;
        std::vector<std::string> computers;
        if (old.subkeyNames(computers) == platform::kRegSuccess)
            for (const std::string& c : computers) {
                RegKey from, into;
                if (from.open(old, c, RegAccess::All) != platform::kRegSuccess ||
                    into.create(to, c, RegAccess::All) != platform::kRegSuccess)
                    continue;
                for (const char* n : kComputerTexts)
                    moveValue(from, into, n, true);
                for (const char* n : kComputerDwords)
                    moveValue(from, into, n, false);
                std::vector<std::string> left;
                if (from.valueNames(left) == platform::kRegSuccess && left.empty())
                    (void)old.deleteKey(c);
            }
        for (const char* n : kAccountTexts)
            moveValue(old, to, n, true);
        for (const char* n : kAccountDwords)
            moveValue(old, to, n, false);
        std::vector<std::string> values, left;
        if (old.valueNames(values) == platform::kRegSuccess && values.empty() &&
            old.subkeyNames(left) == platform::kRegSuccess && left.empty())
            (void)product.deleteKey(sub);
    }
    return 1;
}

int UpgradeDataLayout(int version) {
    ruvadb::CSentrelAdb store;
    std::string current;
    if (store.getCurrentAccount(current) != ruvadb::ADB_SUCCESS)
        return 1;
    AutoSyncSetCompression(1);
    if (version != 0) {
        if (version != 1)
            log("unknown layout version " + std::to_string(version) + "; nothing changed");
        return 1;
    }

    EmailAccountSet set;
    const LoadStatus list = loadAccountSet(accountListPath(), set);
    if (list != LoadStatus::Loaded && list != LoadStatus::Missing) {
        // An account list that cannot be read is never written over.
        log(std::string("the account list is ") + toString(list) +
            "; the old accounts are not migrated");
        return 1;
    }
    std::vector<MigratedAccount> migrated;
    if (!MigrateRegistryAccounts(set, migrated))
        return 1; // no old data
    if (!migrated.empty()) {
        EmailAccountSet back;
        bool stored = saveAccountSet(set) && loadAccountSet(back);
        for (const MigratedAccount& m : migrated)
            stored = stored && back.findByAccountName(toCi(m.accountName)) != nullptr;
        if (!stored) {
            log("the migrated account list could not be saved");
            return 0;
        }
        RegKey accounts;
        if (accounts.open(Hive::CurrentUser, settings::kAccountsKey, RegAccess::All) ==
            platform::kRegSuccess) {
            for (const MigratedAccount& m : migrated) {
                RegKey id;
                if (id.open(accounts, m.identity, RegAccess::All) == platform::kRegSuccess)
                    (void)id.deleteTree(m.program);
            }
            for (const MigratedAccount& m : migrated) {
                RegKey id;
                std::vector<std::string> left;
                if (id.open(accounts, m.identity, RegAccess::Read) == platform::kRegSuccess &&
                    id.subkeyNames(left) == platform::kRegSuccess && left.empty())
                    (void)accounts.deleteKey(m.identity);
            }
        }
    }

    MigrateSyncPoints(migrated);

    for (const MigratedAccount& m : migrated)
        if (m.oldPrefix == current) {
            store.setCurrentAccount(m.accountName);
            break;
        }

    std::string folder;
    if (!getSentrelPath(folder))
        return 1;
    for (const MigratedAccount& m : migrated)
        if (usablePrefix(m.oldPrefix))
            moveAccountFiles(folder, m);
    return 1;
}

UpgradeOutcome upgradeOnQuietStart() {
    ruvadb::CSentrelAdb store;
    int version = 0;
    const ruvadb::ADB_ERROR e = store.getNyrArchitectureVersion(version);
    if (e != ruvadb::ADB_SUCCESS && e != ruvadb::ADB_NOT_FOUND) {
        log("the layout version cannot be read; nothing is upgraded");
        return UpgradeOutcome::VersionUnreadable;
    }
    if (e == ruvadb::ADB_NOT_FOUND)
        version = 0;
    if (version == 1)
        return UpgradeOutcome::NothingToDo;
    const int result = UpgradeDataLayout(version);
    store.setNyrArchitectureVersion(1);
    return result ? UpgradeOutcome::Upgraded : UpgradeOutcome::Failed;
}

} // namespace ruvlists
