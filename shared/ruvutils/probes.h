// probes - the mail programs installed for this user, and the POP3 accounts they hold.
//
// The callers ask by the names of the classic desktop mail programs; on this
// system each name stands for one of the mail programs that keep their
// settings in the user's home folder. This is the one table of that mapping
// (kProbeMap below holds it in code):
//
// | probe                     | program        | installed when                                   |
// |---------------------------|----------------|--------------------------------------------------|
// | IsOutlookExpressInstalled | Thunderbird    | ~/.thunderbird/profiles.ini lists a profile      |
// | IsNetscapeInstalled       | Thunderbird    | the same (listThunderbirdProfiles names them)    |
// | IsOutlookInstalled        | Claws Mail     | ~/.claws-mail is a folder                        |
// | IsEudoraInstalled         | mailx (s-nail) | $MAILRC, else ~/.mailrc, is a regular file       |
// | IsOperaInstalled          | fetchmail      | $FETCHMAILHOME/fetchmailrc, else ~/.fetchmailrc, |
// |                           |                | is a regular file                                |
//
// The address books the import readers take from each: the default profile's
// books (Thunderbird as the system-wide address book), a chosen profile's books
// (Thunderbird profiles), Claws Mail's address books, the "alias" lines of the
// mailx start-up file (the same "alias " lines as a nickname file), and none
// for fetchmail, which keeps no address book.
//
// Every account found carries its program's name in EmailAccount::application.
// These texts are stored in the account list and must never change:
//   Thunderbird -> "Thunderbird", Claws Mail -> "Claws Mail",
//   mailx/s-nail -> "mailx", fetchmail -> "fetchmail".
//
// What is read, per program (only POP3 mailboxes become accounts; IMAP and
// others are skipped; no password is ever copied, even where a file holds one):
//   Thunderbird  profiles.ini -> each profile's prefs.js: mail.accountmanager.accounts,
//                mail.account.*, mail.server.* (type "pop3"), mail.identity.*,
//                mail.smtpserver.*, mail.smtp.defaultserver.
//   Claws Mail   ~/.claws-mail/accountrc: [Account: N] sections with protocol=0.
//   mailx        top-level "set" lines and "account NAME { ... }" blocks: inbox or
//                folder = pop3[s]://[user@]host[:port], mta or smtp, smtp-auth-user,
//                smtp-auth, from.
//   fetchmail    poll and server entries (with the defaults before them) of protocol
//                POP3, APOP, RPOP, KPOP or SDPS, or none/auto on a port that is not an
//                IMAP port; "skip" entries are not polled and give no account.
//
// The home folder is $HOME (it must be an absolute path; otherwise nothing is
// installed). Every file read is capped in size, line length and counts;
// malformed lines are skipped with a log line that names the file and line
// number but never the line's text (it may hold a password).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "ruvutils/account.h"

namespace ruvutils {

// Fills set with the POP3 accounts of the installed mail programs. The set is
// emptied first, so the same configuration always yields the same accounts
// and names. The same mailbox (server, user, port) found in several programs
// is one account: the first program in the order Thunderbird, Claws Mail,
// mailx, fetchmail names it, and later ones only fill its empty fields.
// accountName is pop3Server + "[" + pop3Account + "]" (characters unfit for a
// file name replaced by "_"), made unique with " (2)", " (3)", ...; missing
// ports are 110 (995 for POP3 over SSL) and 25 (465 for SMTP over SSL);
// enabled and autoUpdate are true. Returns 1 when at least one account was
// gathered, 0 when none.
int getSystemEmailAccounts(EmailAccountSet& set);

// 1 when the program standing for the name (table above) is installed, else 0.
int IsOutlookInstalled();
int IsOutlookExpressInstalled();
int IsEudoraInstalled();
int IsNetscapeInstalled();
int IsOperaInstalled();

namespace mailprobes {

enum class MailProgram { Thunderbird, ClawsMail, Mailx, Fetchmail };

// The programs in the order their accounts are gathered.
inline constexpr std::array<MailProgram, 4> kPrograms = {
    MailProgram::Thunderbird, MailProgram::ClawsMail, MailProgram::Mailx, MailProgram::Fetchmail};

// The names the callers ask by.
enum class ProbeSlot { OutlookExpress, Outlook, Eudora, Netscape, Opera };

struct ProbeMapping {
    ProbeSlot slot;
    const char* probe; // the probe function's name
    MailProgram program;
};

inline constexpr std::array<ProbeMapping, 5> kProbeMap = {{
    {ProbeSlot::OutlookExpress, "IsOutlookExpressInstalled", MailProgram::Thunderbird},
    {ProbeSlot::Outlook, "IsOutlookInstalled", MailProgram::ClawsMail},
    {ProbeSlot::Eudora, "IsEudoraInstalled", MailProgram::Mailx},
    {ProbeSlot::Netscape, "IsNetscapeInstalled", MailProgram::Thunderbird},
    {ProbeSlot::Opera, "IsOperaInstalled", MailProgram::Fetchmail},
}};

MailProgram programFor(ProbeSlot slot);

// The stored application text of a program (see the top of this file).
const char* applicationName(MailProgram program);

bool isInstalled(MailProgram program);

// The user's home folder ($HOME without trailing "/"), or "" when $HOME is
// unset or not an absolute path.
std::string homeDir();

// Where each program keeps its settings ("" without a home folder).
std::string thunderbirdDir();  // ~/.thunderbird
std::string clawsMailDir();    // ~/.claws-mail
std::string mailrcPath();      // $MAILRC when set and not empty, else ~/.mailrc
std::string fetchmailrcPath(); // $FETCHMAILHOME/fetchmailrc when set, else ~/.fetchmailrc

struct ThunderbirdProfile {
    std::string name;       // Name= of its [ProfileN] section
    std::string path;       // absolute folder
    bool isDefault = false; // Default=1, or named by an [Install...] section's Default=
};

// The profiles listed in ~/.thunderbird/profiles.ini, in file order (at most 32).
std::vector<ThunderbirdProfile> listThunderbirdProfiles();

// The accounts one program holds, in its own order, application set, names
// and defaults not yet finished (see finishAccounts). Reads the files above.
std::vector<EmailAccount> gatherAccounts(MailProgram program);

// Parsers of the programs' files. source names the file in log lines.
std::vector<EmailAccount> parseThunderbirdPrefs(std::string_view text, const std::string& source);
std::vector<EmailAccount> parseClawsAccountrc(std::string_view text, const std::string& source);
std::vector<EmailAccount> parseMailrc(std::string_view text, const std::string& source);
std::vector<EmailAccount> parseFetchmailrc(std::string_view text, const std::string& source);
std::vector<ThunderbirdProfile> parseProfilesIni(std::string_view text, const std::string& folder);

// Merges accounts of the same mailbox, names the accounts and sets enabled
// and autoUpdate, as getSystemEmailAccounts describes.
std::vector<EmailAccount> finishAccounts(std::vector<EmailAccount> found);

// The account name of a mailbox: server + "[" + user + "]", with every byte
// other than letters, digits and ".-_@+" replaced by "_", at most 200 bytes.
cistring baseAccountName(const EmailAccount& a);

} // namespace mailprobes

} // namespace ruvutils
