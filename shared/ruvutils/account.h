// account - one configured mail account, and the account list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/secret.h"
#include "ruvutils/cistring.h"
#include "ruvutils/datafiles.h"

namespace ruvutils {

// One configured mail account. Ports are decimal text, flags "0" or "1".
// smtpAuthMode: 0 none, 1 secure password authentication, 2 as POP3, 3 own account.
class EmailAccount {
public:
    cistring pop3Server;
    cistring pop3Account;
    cistring pop3Port = "110";
    cistring pop3Authenticate = "0";
    cistring pop3AuthType = "0";
    cistring pop3Ssl = "0";
    platform::SecretString pop3Password; // never logged, never on a command line; wiped
    cistring pop3WebMail = "0";
    cistring smtpServer;
    platform::SecretString smtpPassword; // the same
    cistring smtpAccount;
    cistring emailAddress;
    cistring smtpPort = "25";
    cistring smtpAuthenticate = "0";
    cistring smtpAuthType = "0";
    cistring smtpSsl = "0";
    cistring smtpAuthMode = "0";
    cistring accountName;
    cistring displayName;
    cistring application;
    bool autoUpdate = false;
    bool enabled = true;
    bool keepDisabled = false;

    // Complete: POP3 server, POP3 user, e-mail address, SMTP server and account name set.
    bool isComplete() const;
    void clear();
    // Removes the account's temporary files (quarantine, challenge, list, unique-id,
    // delete-queue and cache files) from the data folder.
    void removeTempFiles() const;

    bool operator==(const EmailAccount&) const = default;
};

// The list of accounts. Lookups give null when none matches. ip is an IPv4
// address in network byte order (in_addr.s_addr); a server name matches when
// any address it resolves to equals ip.
class EmailAccountSet {
public:
    std::vector<EmailAccount> accounts;

    EmailAccount* findByAccountName(const cistring& name);
    EmailAccount* findByNameAndIP(const cistring& pop3User, uint32_t ip);
    EmailAccount* findByIP(uint32_t ip);
    EmailAccount* findByNameAndSMTPIP(const cistring& pop3User, uint32_t ip);
    EmailAccount* findBySMTPIP(uint32_t ip);

    // The entry with the same account name and application, or null.
    EmailAccount* locate(const EmailAccount& like);
    void add(const EmailAccount& a) { accounts.push_back(a); }
    void reset() { accounts.clear(); }
    size_t _size() const { return accounts.size(); }
    auto begin() { return accounts.begin(); }
    auto end() { return accounts.end(); }
    auto begin() const { return accounts.begin(); }
    auto end() const { return accounts.end(); }
};

// The account list: one file in the data folder (accountListPath(), mode 0600,
// replaced atomically). It is the one place the passwords are stored. Sealed
// as binio.h describes (magic "RACC", version 1); body at file offset 8, "t"
// a text (4 + n bytes, n at most kMaxAccountFieldBytes):
//
//   offset  size  meaning
//   0       4     account count N, at most kMaxAccounts
//   4       ...   N accounts in list order, each:
//
//     size  meaning (account)
//     20 t  pop3Server, pop3Account, pop3Port, pop3Authenticate, pop3AuthType,
//           pop3Ssl, pop3Password, pop3WebMail, smtpServer, smtpPassword,
//           smtpAccount, emailAddress, smtpPort, smtpAuthenticate,
//           smtpAuthType, smtpSsl, smtpAuthMode, accountName, displayName,
//           application (member order)
//     1     autoUpdate, 0 or 1
//     1     enabled, 0 or 1
//     1     keepDisabled, 0 or 1
//
// The whole file is at most kMaxAccountFileBytes.
inline constexpr uint16_t kAccountLayoutVersion = 1;
inline constexpr size_t kMaxAccounts = 10000;
inline constexpr size_t kMaxAccountFieldBytes = 4096;
inline constexpr size_t kMaxAccountFileBytes = 16u << 20;

// The file image of a set; false when a field or the count breaks the bounds.
[[nodiscard]] bool encodeAccountSet(const EmailAccountSet& set, std::string& out);
// Parses a file image; the set is replaced on success, unchanged on failure
// (why says what was wrong). Nothing is logged.
[[nodiscard]] bool decodeAccountSet(std::string_view file, EmailAccountSet& set, std::string& why);

// Loads the account list from path (a damaged or unreadable file is logged).
[[nodiscard]] LoadStatus loadAccountSet(const std::string& path, EmailAccountSet& set);
// Loads the account list: 1 when it was read, 0 otherwise (missing: the set is
// emptied; damaged or unreadable: the set is unchanged and a line is logged).
int loadAccountSet(EmailAccountSet& set);

// How a save treats an account list on disk that does not parse.
enum class AccountSave {
    KeepDamaged,    // refuse to write over it (the default): nothing is lost
    ReplaceDamaged, // move it aside to "<path>.damaged" (replacing an older
                    // one), then write: for a set the user has explicitly confirmed
};
// Writes the set atomically, mode 0600; an empty set deletes the file. True
// (1) on success; false (0) on failure, logged, the old file then untouched.
[[nodiscard]] bool saveAccountSet(const std::string& path, const EmailAccountSet& set,
                                  AccountSave mode = AccountSave::KeepDamaged);
int saveAccountSet(const EmailAccountSet& set, AccountSave mode = AccountSave::KeepDamaged);

// Stores account into the set's entry of the same account name and
// application (EmailAccountSet::locate), or adds it when there is none.
// 1 when the set changed (the caller then saves it), 0 when the entry already
// held exactly these values.
int updateEmailAccount(EmailAccountSet& set, const EmailAccount& account);

// 1 when no account of the set has this account name (compared without regard
// to case), 0 when it is taken. The name alone decides, whatever the
// application: it names the account's files and kernel objects, so two
// accounts may never share it (application is accepted for the callers' form).
int IsUniqueAccountName(const EmailAccountSet& set, const cistring& name,
                        const cistring& application);

// Renames account to a name no account of the set has: its name followed by
// " (" application ")" when application is not empty, else (or when that is
// taken too) its name followed by " (2)", " (3)", ... up to " (999)". 1 on
// success; 0, with the account unchanged, when its name is empty or no free
// name within kMaxAccountFieldBytes was found.
int MakeUniqueAccountName(const EmailAccountSet& set, EmailAccount& account,
                          const cistring& application);

} // namespace ruvutils
