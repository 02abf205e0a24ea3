// address_books - the import of the installed mail programs' address books into the address
// databases: the readers of each program's files (pure cores: bytes or a path in, candidate
// addresses out, with counts of what was skipped) and the import that inserts the candidates
// into the target accounts under a policy (targets, what counts, the progress step, texts).
//
// The import dialog and the set-up wizard share these; each brings its own policy and sink.
//
// What each choice reads on this system (the probes of ruvutils/probes.h say which are there).
// The choices keep their order, ids and stored values; their labels name what they read:
//
// | choice (reader)             | dialog label / wizard label   | reads                        |
// |-----------------------------|-------------------------------|------------------------------|
// | Outlook Express (ImportWAB) | "&Thunderbird Address Books" /| the default Thunderbird      |
// |                             | "&Thunderbird"                | profile's address books:     |
// |                             |                               | abook*.sqlite (PrimaryEmail, |
// |                             |                               | SecondEmail) and *.mab       |
// | Outlook (ImportOutlook)     | "Cla&ws Mail Address Books" / | Claws Mail's address books:  |
// |                             | "&Claws Mail"                 | ~/.claws-mail/addrbook (else |
// |                             |                               | ~/.claws-mail); the index    |
// |                             |                               | addrbook--index.xml names    |
// |                             |                               | them. "Every book" reads     |
// |                             |                               | each book the index lists,   |
// |                             |                               | "Choose a book" the one      |
// |                             |                               | chosen by its index name     |
// | Eudora (ImportEudora)       | "mail&x Aliases" /            | the "alias" lines of the     |
// |                             | "mail&x aliases"              | mailx start-up file          |
// |                             |                               | (mailrcPath(): $MAILRC or    |
// |                             |                               | ~/.mailrc)                   |
// | Netscape (ImportNetscape)   | "&Mozilla / Thunderbird       | the chosen profile's *.mab   |
// |                             | Profile:" / the same          | and abook*.sqlite; profiles  |
// |                             |                               | from ~/.thunderbird/         |
// |                             |                               | profiles.ini and ~/.mozilla/ |
// |                             |                               | appreg (an old Mozilla       |
// |                             |                               | registry, scanned for        |
// |                             |                               | "directory")                 |
// | Opera (ImportOpera)         | "O&pera Address Book" /       | ~/.opera/contacts.adr        |
// |                             | "O&pera"                      | ("#CONTACT", "MAIL=" lines)  |
//
// The insert. One account's addresses go in with one transaction (InsertAddresses), run
// through ListSink::runAside: a window's sink runs it on a thread of its own and keeps the
// window answering with the bar moving. That thread opens each target on an instance of its
// own and touches nothing else; the counts, the texts and every call of the sink stay on the
// caller's thread.
//
// Every file is outside input: only regular files are read (a FIFO would hang the caller),
// no symbolic link is followed, each read is capped (kMaxAddressBookBytes), every offset of
// a scan is checked against the end of the bytes, and the number of candidates is capped
// (kMaxCandidates). A Thunderbird abook.sqlite is opened read-only, immutable and defensive,
// refused above kMaxAbookBytes, its schema checked before any query; values reach SQL only
// as bound parameters. Lists and groups are skipped and counted; a damaged entry is skipped
// and counted and the walk goes on.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dialogs/lists/list_sink.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"

namespace ruvgui {

// --- Bounds ----------------------------------------------------------------------------------

inline constexpr size_t kMaxAddressBookBytes = 16u << 20; // one text address book, read whole
inline constexpr size_t kMaxAbookBytes = 64u << 20;       // one abook.sqlite
inline constexpr size_t kMaxCandidates = 100000;          // candidates of one reading
inline constexpr size_t kMaxCandidateBytes = 254;         // longer texts are skipped (counted)
inline constexpr size_t kMaxBooksPerSource = 64;          // books of one profile or index

// --- Reading a file --------------------------------------------------------------------------

enum class BookRead {
    Ok,
    Missing,  // no such file (or a folder on the way is missing)
    NotFile,  // not a regular file, or a symbolic link
    TooLarge, // larger than the cap
    Empty,    // a regular file of 0 bytes (unusable, as an empty file always was)
    Failed,   // open or read failed
};

// Reads the regular file at path whole, at most cap bytes, without following a symbolic link
// at its last component and without opening anything but a regular file.
[[nodiscard]] BookRead readAddressBookFile(const std::string& path, size_t cap, std::string& out);

// --- Candidates ------------------------------------------------------------------------------

// What one reader took out of one address book.
struct Candidates {
    std::vector<std::string> addresses; // in the book's order, as written (case unchanged)
    int markers = 0;        // occurrences of the reader's marker: the progress range of the import
    int lists = 0;          // distribution lists and groups skipped
    int skipped = 0;        // entries skipped: no usable address, too long, damaged, past the cap
    bool truncated = false; // kMaxCandidates reached; the rest was not read
    std::vector<std::string> books; // the names of the books read, as the user knows them

    // Appends another reading (addresses in order, counts added).
    void append(const Candidates& other);
};

// The Mork text of a *.mab file. From the start: each cell runs from the next "(" to the
// first ")" after it that is not preceded by a backslash; its value is
// the text after the first "="; a value with an "@" and a "." after the "@" is a candidate,
// taken as written (no unescaping). markers = the number of "@" in the text.
Candidates scanMorkCells(std::string_view text);

// The mailx start-up file (or any nickname file of "alias " lines). An "alias NAME ADDR..."
// line gives every address after the name: addresses are separated by blanks, commas or
// semicolons; angle brackets and double quotes around one are not part of it ("Ann
// <ann@x.org>" gives ann@x.org). A part is a candidate when it has an "@" with a "." after
// it. A "<otheremail:" part (up to the next ">" or the line's end) gives its parts the same
// way, except that otherEmailNeedsDot false takes any part with an "@". markers = the
// number of "alias " in the text.
Candidates scanMailrcAliases(std::string_view text, bool otherEmailNeedsDot = true);

// contacts.adr: each line holding "MAIL=" gives the text after its first "MAIL=" when that
// has an "@" and a "." (anywhere); the last line is examined only when a line feed ends it.
// markers = the number of "#CONTACT" in the text.
Candidates scanOperaContacts(std::string_view text);

// One profile of an old Mozilla registry file.
struct RegistryProfile {
    std::string folder; // the profile folder
    std::string name;   // the profile's name ("CurrentProfile" marks the current one)
};

// The registry file's bytes, scanned for "directory": at each hit where at least 10 bytes
// remain, the folder is the zero-terminated text 10 bytes after the hit, the name the
// zero-terminated text 33 bytes after the folder's terminating zero; the scan goes on after
// the name. An empty folder ends the scan. Offsets that would leave the bytes end it too
// (a text without its terminating zero inside the bytes is not taken).
std::vector<RegistryProfile> scanMozillaRegistry(std::string_view bytes);

// One book of Claws Mail's address-book index (addrbook--index.xml).
struct ClawsBook {
    std::string name; // the book's name
    std::string file; // its file name in the same folder (a plain name, no "/")
};

// The books of the index, in its order. Entries whose file is not a plain file name are
// skipped. XML entities in attribute values are decoded; a book without a name is named by
// its file.
std::vector<ClawsBook> parseClawsIndex(std::string_view text);

// The books of Claws Mail's index in clawsAddressBookFolder(), in its order; empty when
// there is no index or it names none.
std::vector<ClawsBook> clawsBooks();

// One Claws Mail address book. isBook false when the text is not an address book (no
// "<address-book" element): the "not a Contact folder" case. Each <address email="..."> of a
// <person> is a candidate when it has an "@"; groups (<group>) are skipped and counted;
// entities decoded. markers = the number of addresses seen.
Candidates scanClawsBook(std::string_view text, bool& isBook);

// How a Thunderbird abook*.sqlite reading ended.
enum class AbookRead {
    Ok,
    Unreadable, // not a regular file, too large, not SQLite, failed its checks
    NotAbook,   // SQLite, but not the address-book schema
};

// The addresses of a Thunderbird (78 and later) abook*.sqlite: every properties row named
// PrimaryEmail or SecondEmail, in card order; lists (the lists table) are counted as skipped.
// Opened read-only, immutable, defensive, size-capped, schema checked first.
AbookRead readThunderbirdAbook(const std::string& path, Candidates& out);

// The address books of one Thunderbird or Mozilla profile folder: its regular (non-link)
// files abook*.sqlite and *.mab, sorted by name, at most kMaxBooksPerSource.
std::vector<std::string> profileAddressBooks(const std::string& folder);

// Reads one address book file by its kind (".sqlite" or ".mab"); false when unusable. The
// book's name (profileBookName) is added to out.books.
bool readProfileBook(const std::string& path, Candidates& out);

// The name Thunderbird shows for a book file of a profile: abook.sqlite and abook.mab are
// "Personal Address Book", history.sqlite and history.mab "Collected Addresses"; any other
// by its file name.
std::string profileBookName(const std::string& path);

// A path as the user knows it: the home folder written "~".
std::string homeRelative(const std::string& path);

// --- Where each choice reads -----------------------------------------------------------------

// The default Thunderbird profile's folder (profiles.ini: the default one, else the first);
// "" when there is none. This stands where the Windows Address Book file was looked up.
std::string defaultAddressBookLocation();

// Claws Mail's address-book folder: ~/.claws-mail/addrbook when it holds the index, else
// ~/.claws-mail; "" without a home folder.
std::string clawsAddressBookFolder();

// The Mozilla registry file (~/.mozilla/appreg) and Opera's contacts (~/.opera/contacts.adr).
std::string mozillaRegistryPath();
std::string operaContactsPath();

// A profile the Netscape choice offers: from profiles.ini or from the registry file.
struct NetscapeProfile {
    std::string name;
    std::string folder;
    bool isDefault = false; // profiles.ini's default, or the registry's "CurrentProfile"
};
std::vector<NetscapeProfile> listNetscapeProfiles();

// The folder of the profile chosen by its combo text: "Default Profile" (any case) is the
// default profile (the registry's "CurrentProfile"); other names compare without case.
// "" when none matches.
std::string netscapeProfileFolder(std::string_view chosen);

// --- The import policy -----------------------------------------------------------------------

enum class ImportSource { OutlookExpress, Outlook, Eudora, Netscape, Opera };

enum class ImportTargets {
    AllAccounts, // every account of the list, in list order
    OneAccount,  // the account named by ImportPolicy::account
};

// What counts (only the first target's pass counts).
enum class CountRule {
    NewAndDuplicate, // 7 counts as new, 0 as duplicate
    AllAsImported,   // 7 and 0 alike count as imported (added to the new count)
};

// When the progress bar steps (during the counted pass).
enum class StepRule {
    PerNew,             // each new address
    PerNewAndDuplicate, // each new and each duplicate
    PerCounted,         // each counted address
};

// The final status text.
enum class SummaryRule {
    NewAndDuplicate,      // "Imported [n] new [d] duplicate address(es)" / "No Addresses Imported"
    SuccessfullyImported, // "Successfully imported n new address(es)" / "No Addresses Imported"
};

// How a failure is reported.
enum class Report {
    MessageBox, // a message box (caption and icon from the texts), nothing in the status
    Status,     // the status text only
    Both,       // a message box and the status text
    Nothing,
};

// One source's rules.
struct SourceRules {
    bool lowerCase = false; // candidates are made lower case before they are inserted
    CountRule counting = CountRule::NewAndDuplicate;
    StepRule stepping = StepRule::PerNew;
    SummaryRule summary = SummaryRule::NewAndDuplicate;
    Report databaseFailure = Report::MessageBox; // a target whose database does not open
    bool failureNamesAccount = true; // with all accounts the text names the account (%s)
    bool otherEmailNeedsDot = true;  // Eudora's "<otheremail:" parts
    bool statusWhenUnusable = false; // Eudora: "No Addresses Found" for an unusable file
    bool statusWhenCancelled = true; // Outlook: "User aborted import"
};

// Every text an import shows.
struct ImportTexts {
    std::string caption = "Veltrane Mailvane 2005";
    std::string statusCaption = "Veltrane Mailvane 2005 Import Status";
    std::string errorCaption = "Veltrane Mailvane 2005 Import Error";
    std::string summary = "Imported [%d] new [%d] duplicate address%s";
    std::string successSummary = "Successfully imported %d new address%s";
    std::string nothing = "No Addresses Imported";
    std::string databaseFailedAll = "Failed loading %s Email account!"; // %s: emailAddress
    std::string databaseFailedOne = "Failed loading email Account";
    // The addresses could not be written (the transaction failed; nothing of it stored).
    std::string databaseWriteFailedAll = "Failed writing to %s Email account!"; // emailAddress
    std::string databaseWriteFailedOne = "Failed writing to email Account";
    // After "No Addresses Imported": the books that were read (%s: their names, quoted).
    std::string nothingFrom = "No Addresses Imported from %s";
    std::string wabNotFound = "Cant find your default address book to import!";
    Report wabNotFoundReport = Report::MessageBox;
    std::string wabFailed = "Unable to import the Thunderbird Address Book";
    std::string wabFailedStatus = "Import Failed"; // "" : none
    Report wabFailedReport = Report::Both;
    std::string outlookOpenFailed = "Unable to open the Claws Mail address books";
    std::string outlookNoDefault = "Cannot Find the Claws Mail Address Book Index";
    std::string outlookAborted = "User aborted import";
    std::string outlookNotContacts = "Selected book is not a Claws Mail address book";
    std::string outlookNoItems = "Unable to read the Claws Mail address books";
    std::string outlookChooseTitle = "Choose an Address Book";
    std::string outlookChoosePrompt = "Claws Mail address book to import:";
    std::string netscapeNoBook = "No valid Address Book found";
    std::string netscapeNoMemory = "Failed allocating memory for Address Book Information";
    std::string netscapeReadFailed = "Failed reading Address Book location";
    std::string notFound = "No Addresses Found";
};

// Targets, what counts, the progress step and the texts of an import.
struct ImportPolicy {
    ImportTargets targets = ImportTargets::AllAccounts;
    std::string account; // OneAccount: the target's accountName
    // The accounts; null: the stored list (loadAccountSet), read at each import.
    const ruvutils::EmailAccountSet* accounts = nullptr;
    std::array<SourceRules, 5> rules{}; // by ImportSource
    ImportTexts texts;
    ruvadb::ADB_AUTHORIZATION_CLASS cls = ruvadb::ADB_APPROVED_ADDRESS; // InsertAddress(a, 0, 3, 0)
    ruvadb::ADB_IMPORT_TAG tag = ruvadb::ADB_TAG_ADDRESS_BOOK;

    SourceRules& rulesFor(ImportSource s) { return rules[static_cast<size_t>(s)]; }
    const SourceRules& rulesFor(ImportSource s) const { return rules[static_cast<size_t>(s)]; }
};

// The import dialog's policy: the first two sources in lower case and the rest unchanged,
// Netscape stepping per new and duplicate, Opera reporting a failed database in the status
// with all accounts, the texts above.
ImportPolicy importDialogPolicy(ImportTargets targets, std::string account);

// The counts of one import (the counted pass).
struct ImportCounts {
    int added = 0;        // new (or imported, under CountRule::AllAsImported)
    int duplicates = 0;   // already there
    int refused = 0;      // candidates the database refused (not storable)
    int lists = 0;        // lists and groups skipped in the source
    int skipped = 0;      // entries skipped in the source
    int books = 0;        // address books read
    int stepped = 0;      // steps of the progress bar (the counted pass)
    bool stopped = false; // a target's database did not open or write: the import ended there
    std::vector<std::string> bookNames; // the books read, by the names the user knows
};

// The status text of the counts under a summary rule. Nothing imported from named books:
// nothingFrom with the names (the first four, quoted, and how many more).
std::string importStatusText(const ImportTexts& texts, SummaryRule rule, int added, int duplicates,
                             const std::vector<std::string>& books = {});

// The readers, run against one database instance (opened on each target in turn and left
// closed) and a sink (status, progress, message boxes). The names are those the dialogs call.
class AddressBookImport {
public:
    AddressBookImport(ruvadb::CSentrelAdb& db, ListSink& sink, ImportPolicy policy);

    const ImportPolicy& policy() const { return policy_; }
    ImportPolicy& policy() { return policy_; }
    // The counts of the last reader that ran.
    const ImportCounts& counts() const { return counts_; }

    // Outlook Express: the address books at wabFile (a profile folder: its abook*.sqlite and
    // *.mab; or one such file). An empty wabFile reports wabNotFound. 1 imported, 0 not.
    int ImportWAB(const std::string& wabFile);
    // The same at defaultAddressBookLocation().
    int ImportWAB();

    // Outlook: Claws Mail's books. useDefaultContacts reads every book of the index;
    // otherwise the sink's chooser lists the books by their names and the chosen one is read.
    int ImportOutlook(bool useDefaultContacts = true);
    // Outlook on one book file, named as the user knows it ("" : by its file name).
    int ImportOutlookBook(const std::string& path, const std::string& name = {});

    // Eudora: the mailx start-up file.
    int ImportEudora();
    int ImportEudoraEmail(const std::string& path);

    // Netscape: the profile names for the profile combo. combo holds its entries (the
    // dialog's "Default Profile"); a name is appended unless it is the current profile or an
    // entry begins with it (without case). 1 when at least one profile was found.
    int GetNetscapeProfiles(std::vector<std::string>& combo);
    // Imports every address book of the chosen profile (combo text).
    int ImportNetscape(std::string_view chosenProfile);
    // One address book of a profile; the counts are added to *newCount and *duplicateCount.
    int ImportNetscapeEmail(const std::string& path, int* newCount, int* duplicateCount);

    // Opera: ~/.opera/contacts.adr.
    int ImportOpera();
    int ImportOperaEmail(const std::string& path);

    // The insertion pattern of every reader: the candidates into each target under the
    // source's rules, each target in one transaction, run through the sink's runAside. Sets
    // the progress range (markers, at least 1) and position 0 first. False when a target's
    // database did not open or its transaction failed (reported; the targets before it keep
    // what they got).
    bool importIntoTargets(ImportSource source, const Candidates& found);

private:
    bool loadTargets(ruvutils::EmailAccountSet& out);
    int importClawsBooks(const std::string& folder, const std::vector<ClawsBook>& books);
    void report(Report how, const std::string& text, const std::string& caption,
                platform::Icon icon);
    // The status text of the counts, and the bar at its end.
    void finish(ImportSource source);

    ruvadb::CSentrelAdb& db_;
    ListSink& sink_;
    ImportPolicy policy_;
    ImportCounts counts_;
    int rangeEnd_ = 1; // the end of the progress range the last pass set
};

} // namespace ruvgui
