// data_upgrade - the upgrade of what an older installation left (data layout version 0) to
// the current layout (version 1), run once by the tray program's quiet start. No window.
//
// The old layout: accounts under HKCU "...\Accounts\<identity>\<mail program>", per-account
// files in the data folder named by POP3 server + POP3 user ("the old prefix": .adb, .RFA,
// .QDB, .msgs and message files), the sync values "RUV ADB Sync" and "Sync Now" directly in
// the product key and one product subkey per old prefix with the account's sync values.
//
// What is kept safe:
//   - without an old accounts key nothing is changed at all: the stored account list is
//     never replaced by accounts found in the mail programs, and nothing is purged;
//   - the migrated accounts are added to the stored list, which is saved and read back
//     before the old registry entries of exactly those accounts are deleted;
//   - files move by renames that never replace a file, and only regular files directly in
//     the data folder beginning with the old prefix; a quarantine file that cannot be read
//     whole stops that account's moves (its files stay as they were); the new quarantine
//     file is written whole and atomically, and a record's message path is followed only
//     inside the data folder;
//   - old registry values are taken only with the type and size expected (a wrong or
//     overlong value counts as missing); old passwords are left empty (the user's next
//     login stores them), never guessed from the stored bytes.
#pragma once

#include <string>
#include <vector>

#include "ruvutils/account.h"

namespace platform {
class RegKey;
}

namespace ruvlists {

// What the quiet start does after the upgrade.
enum class UpgradeOutcome {
    NothingToDo,       // current layout, or no old data: store version 1
    Upgraded,          // store version 1
    Failed,            // old data could not be upgraded: purge the data files, store version 1
    VersionUnreadable, // the settings store answered with a failure: leave everything
};

// Reads the layout version, upgrades when it is 0 or was never stored, and stores version 1
// unless the version could not be read.
UpgradeOutcome upgradeOnQuietStart();

// version: the stored layout version. 1 done or nothing to do; 0 the upgrade of old data
// failed (the caller purges).
int UpgradeDataLayout(int version);

// One account taken from the old accounts key.
struct MigratedAccount {
    std::string accountName; // its name in the account list
    std::string oldPrefix;   // POP3 server + POP3 user
    std::string identity;    // the identity subkey
    std::string program;     // the mail-program subkey
};

// Adds the old registry accounts to set (names made unique against it). 1 when the old
// accounts key exists, else 0. Deletes nothing and saves nothing.
int MigrateRegistryAccounts(ruvutils::EmailAccountSet& set, std::vector<MigratedAccount>& migrated);

// Old enciphered passwords are not deciphered: always 0 with buffer "".
int ReadEncryptedRegValue(const platform::RegKey& key, const char* name, char* buffer, size_t size);
// There is no key container on this platform: 0.
int EnsureCryptoKeyContainer();

// Moves the global sync values and the old per-account sync keys of the migrated accounts
// into SyncPoints; old sync keys of no account are removed. 1 done, 0 stopped.
int MigrateSyncPoints(const std::vector<MigratedAccount>& migrated);

} // namespace ruvlists
