// address_books - the import of address-book candidates into the target accounts' address
// databases under a policy, and the readers as the import dialog and the set-up wizard call
// them (see address_books.h).
#include "dialogs/lists/address_books.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>

#include "platform/log.h"
#include "platform/paths.h"
#include "ruvutils/log.h"
#include "ruvutils/probes.h"
#include "ruvutils/text.h"

namespace ruvgui {

using platform::shown;
using ruvutils::logWrite;

namespace {

// printf with one %s or %d pattern, bounded.
std::string formatted(const std::string& pattern, const char* text) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, pattern.c_str(), text);
    return buf;
}

std::string plural(int n) {
    return n > 1 ? "es" : "";
}

} // namespace

std::string importStatusText(const ImportTexts& texts, SummaryRule rule, int added, int duplicates,
                             const std::vector<std::string>& books) {
    if (added == 0 && duplicates == 0) {
        if (books.empty())
            return texts.nothing;
        // The first four names, each cut to a readable length (before a UTF-8 sequence, never
        // inside one), then how many more.
        std::string names;
        const size_t listed = std::min<size_t>(books.size(), 4);
        for (size_t i = 0; i < listed; ++i) {
            std::string name = books[i];
            if (name.size() > 60) {
                size_t cut = 57;
                while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
                    --cut;
                name = name.substr(0, cut) + "...";
            }
            names += (i ? ", \"" : "\"") + name + "\"";
        }
        if (books.size() > listed)
            names += " and " + std::to_string(books.size() - listed) + " more";
        return formatted(texts.nothingFrom, names.c_str());
    }
    char buf[512];
    if (rule == SummaryRule::SuccessfullyImported)
        std::snprintf(buf, sizeof buf, texts.successSummary.c_str(), added, plural(added).c_str());
    else
        std::snprintf(buf, sizeof buf, texts.summary.c_str(), added, duplicates,
                      plural(added).c_str());
    return buf;
}

ImportPolicy importDialogPolicy(ImportTargets targets, std::string account) {
    ImportPolicy p;
    p.targets = targets;
    p.account = std::move(account);
    // Outlook Express and Outlook: lower case; the rest as written.
    p.rulesFor(ImportSource::OutlookExpress).lowerCase = true;
    p.rulesFor(ImportSource::Outlook).lowerCase = true;
    // The default Thunderbird books' import names no account when a database does not open.
    p.rulesFor(ImportSource::OutlookExpress).failureNamesAccount = false;
    // Outlook reports a database that does not open in the status.
    p.rulesFor(ImportSource::Outlook).databaseFailure = Report::Status;
    // Netscape steps for new and duplicate addresses alike.
    p.rulesFor(ImportSource::Netscape).stepping = StepRule::PerNewAndDuplicate;
    // Opera with all accounts reports a database that does not open in the status.
    if (targets == ImportTargets::AllAccounts)
        p.rulesFor(ImportSource::Opera).databaseFailure = Report::Status;
    return p;
}

AddressBookImport::AddressBookImport(ruvadb::CSentrelAdb& db, ListSink& sink, ImportPolicy policy)
    : db_(db), sink_(sink), policy_(std::move(policy)) {}

void AddressBookImport::report(Report how, const std::string& text, const std::string& caption,
                               platform::Icon icon) {
    if (how == Report::Status || how == Report::Both)
        sink_.setStatus(text);
    if (how == Report::MessageBox || how == Report::Both)
        sink_.showMessage({text, caption, platform::Buttons::Ok, icon, false});
}

bool AddressBookImport::loadTargets(ruvutils::EmailAccountSet& out) {
    ruvutils::EmailAccountSet stored;
    const ruvutils::EmailAccountSet* all = policy_.accounts;
    if (!all) {
        ruvutils::loadAccountSet(stored);
        all = &stored;
    }
    out.reset();
    if (policy_.targets == ImportTargets::AllAccounts) {
        for (const ruvutils::EmailAccount& a : *all)
            out.add(a);
        return true;
    }
    for (const ruvutils::EmailAccount& a : *all) {
        if (std::string_view(a.accountName.data(), a.accountName.size()) == policy_.account) {
            out.add(a);
            return true;
        }
    }
    // The account is not in the list (any more): its database is still the one named.
    ruvutils::EmailAccount a;
    a.accountName = ruvutils::cistring(policy_.account.data(), policy_.account.size());
    out.add(a);
    return true;
}

bool AddressBookImport::importIntoTargets(ImportSource source, const Candidates& found) {
    const SourceRules& rules = policy_.rulesFor(source);
    counts_.lists += found.lists;
    counts_.skipped += found.skipped;
    counts_.bookNames.insert(counts_.bookNames.end(), found.books.begin(), found.books.end());
    if (found.lists || found.skipped || found.truncated)
        logWrite("address book import: %d lists or groups and %d entries skipped%s\n", found.lists,
                 found.skipped, found.truncated ? "; the rest past the cap" : "");
    // A book without markers still gets a bar with an end, so that a finished import shows it
    // full.
    rangeEnd_ = std::max(found.markers, 1);
    sink_.setStep(1);
    sink_.setRange(0, rangeEnd_);
    sink_.setPosition(0);

    ruvutils::EmailAccountSet targets;
    loadTargets(targets);
    std::vector<ruvadb::CSentrelAdb::Entry> entries;
    entries.reserve(found.addresses.size());
    for (const std::string& candidate : found.addresses)
        entries.push_back({rules.lowerCase ? ruvutils::lowerCopy(candidate) : candidate,
                           policy_.cls, policy_.tag});
    std::vector<std::string> names;
    for (const ruvutils::EmailAccount& account : targets)
        names.emplace_back(account.accountName.data(), account.accountName.size());

    // The instance the caller gave is left closed, as every import leaves it; the targets are
    // opened on instances of the work's own thread.
    ruvadb::CloseAdb(db_);

    // Shared with the work's thread: the results of the first target's pass (read after the
    // work ended) and the bar's position (read while it runs).
    std::vector<ruvadb::ADB_ERROR> results(entries.size(), ruvadb::ADB_FAILED);
    std::atomic<int> position{0};
    size_t failedAt = names.size();
    bool openFailed = false;
    const StepRule stepping = rules.stepping;
    // The work does not throw: an exception (out of memory) ends it as a failed target, whose
    // transaction was not committed.
    auto work = [&]() {
        for (size_t t = 0; t < names.size(); ++t) {
            try {
                ruvadb::CSentrelAdb adb;
                if (!ruvadb::loadAddressBook(adb, names[t])) {
                    failedAt = t;
                    openFailed = true;
                    return;
                }
                ruvadb::ADB_ERROR r = ruvadb::ADB_FAILED;
                if (t == 0) {
                    r = adb.InsertAddresses(entries, [&](size_t i, ruvadb::ADB_ERROR e) noexcept {
                        results[i] = e;
                        const bool added = e == ruvadb::ADB_SUCCESS;
                        const bool counted = added || e == ruvadb::ADB_ALREADY_PRESENT;
                        if (added || (counted && stepping != StepRule::PerNew))
                            position.fetch_add(1, std::memory_order_relaxed);
                    });
                } else {
                    r = adb.InsertAddresses(entries, [](size_t, ruvadb::ADB_ERROR) noexcept {});
                }
                adb.Synchronize();
                adb.Persist();
                ruvadb::CloseAdb(adb);
                if (r != ruvadb::ADB_SUCCESS) {
                    failedAt = t;
                    return;
                }
            } catch (...) {
                failedAt = t;
                return;
            }
        }
    };
    sink_.runAside(work, [&position] { return position.load(std::memory_order_relaxed); });

    // The first target's pass counts, when its transaction was committed.
    if (failedAt > 0 && !names.empty()) {
        for (ruvadb::ADB_ERROR r : results) {
            const bool added = r == ruvadb::ADB_SUCCESS;
            const bool present = r == ruvadb::ADB_ALREADY_PRESENT;
            if (!added && !present) {
                ++counts_.refused;
                continue;
            }
            if (added || rules.counting == CountRule::AllAsImported)
                ++counts_.added;
            else
                ++counts_.duplicates;
        }
        counts_.stepped = position.load();
        sink_.setPosition(counts_.stepped);
    }
    if (counts_.refused)
        logWrite("address book import: %d addresses the database would not store\n",
                 counts_.refused);
    if (failedAt == names.size())
        return true;
    if (failedAt == 0)
        sink_.setPosition(0); // nothing of the import was stored

    const ruvutils::EmailAccount& account = targets.accounts[failedAt];
    const std::string name(account.accountName.data(), account.accountName.size());
    logWrite("address book import: the address database of %s %s\n", shown(name).c_str(),
             openFailed ? "does not open"
                        : "could not be written; nothing of this import is in it");
    const bool all = policy_.targets == ImportTargets::AllAccounts;
    const std::string& pattern =
        openFailed ? policy_.texts.databaseFailedAll : policy_.texts.databaseWriteFailedAll;
    const std::string text =
        all && rules.failureNamesAccount
            ? formatted(
                  pattern,
                  std::string(account.emailAddress.data(), account.emailAddress.size()).c_str())
            : (openFailed ? policy_.texts.databaseFailedOne : policy_.texts.databaseWriteFailedOne);
    report(rules.databaseFailure, text, policy_.texts.caption, platform::Icon::Error);
    counts_.stopped = true;
    return false;
}

void AddressBookImport::finish(ImportSource source) {
    sink_.setStatus(importStatusText(policy_.texts, policy_.rulesFor(source).summary, counts_.added,
                                     counts_.duplicates, counts_.bookNames));
    sink_.setPosition(rangeEnd_); // the import has ended: the bar is full
}

// --- Outlook Express: the default Thunderbird profile ----------------------------------------

int AddressBookImport::ImportWAB() {
    return ImportWAB(defaultAddressBookLocation());
}

int AddressBookImport::ImportWAB(const std::string& wabFile) {
    counts_ = {};
    const ImportTexts& t = policy_.texts;
    std::vector<std::string> books;
    struct stat st;
    if (!wabFile.empty() && ::lstat(wabFile.c_str(), &st) == 0)
        books =
            S_ISDIR(st.st_mode) ? profileAddressBooks(wabFile) : std::vector<std::string>{wabFile};
    if (books.empty()) {
        report(t.wabNotFoundReport, t.wabNotFound, t.statusCaption, platform::Icon::None);
        return 0;
    }
    Candidates found;
    int usable = 0;
    for (const std::string& b : books) {
        if (readProfileBook(b, found))
            ++usable;
        else
            ++found.skipped;
    }
    if (usable == 0) {
        if (t.wabFailedReport == Report::MessageBox || t.wabFailedReport == Report::Both)
            sink_.showMessage(
                {t.wabFailed, t.errorCaption, platform::Buttons::Ok, platform::Icon::Error, false});
        if (t.wabFailedReport == Report::Status)
            sink_.setStatus(t.wabFailed);
        else if (t.wabFailedReport == Report::Both && !t.wabFailedStatus.empty())
            sink_.setStatus(t.wabFailedStatus);
        sink_.setPosition(found.markers);
        return 0;
    }
    counts_.books = usable;
    if (!importIntoTargets(ImportSource::OutlookExpress, found))
        return 0;
    finish(ImportSource::OutlookExpress);
    return 1;
}

// --- Outlook: Claws Mail's address books -----------------------------------------------------

int AddressBookImport::ImportOutlook(bool useDefaultContacts) {
    counts_ = {};
    const ImportTexts& t = policy_.texts;
    const std::string folder = clawsAddressBookFolder();
    struct stat st;
    if (folder.empty() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        sink_.setStatus(t.outlookOpenFailed);
        return 0;
    }
    const std::vector<ClawsBook> books = clawsBooks();
    if (books.empty()) {
        sink_.setStatus(t.outlookNoDefault);
        return 0;
    }
    if (useDefaultContacts)
        return importClawsBooks(folder, books);
    // The books by the names Claws Mail shows, never by their file names.
    std::vector<std::string> names;
    for (const ClawsBook& b : books)
        names.push_back(b.name);
    const std::optional<size_t> chosen =
        sink_.chooseOne(t.outlookChooseTitle, t.outlookChoosePrompt, names);
    if (!chosen || *chosen >= books.size()) {
        if (policy_.rulesFor(ImportSource::Outlook).statusWhenCancelled)
            sink_.setStatus(t.outlookAborted);
        return 0;
    }
    return importClawsBooks(folder, {books[*chosen]});
}

int AddressBookImport::ImportOutlookBook(const std::string& path, const std::string& name) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    return importClawsBooks(folder, {{name.empty() ? file : name, file}});
}

// Reads the books (each in the folder) and imports what they hold together. A book that
// cannot be read or is no address book is skipped and logged while another one is usable.
int AddressBookImport::importClawsBooks(const std::string& folder,
                                        const std::vector<ClawsBook>& books) {
    counts_ = {};
    const ImportTexts& t = policy_.texts;
    Candidates found;
    int unreadable = 0, notBooks = 0;
    for (const ClawsBook& b : books) {
        const std::string path = platform::joinPath(folder, b.file);
        std::string text;
        const BookRead r = readAddressBookFile(path, kMaxAddressBookBytes, text);
        if (r != BookRead::Ok) {
            logWrite("address book import: the book [%s] ([%s]) cannot be read (%d)\n",
                     shown(b.name).c_str(), shown(path).c_str(), static_cast<int>(r));
            ++unreadable;
            continue;
        }
        bool isBook = false;
        Candidates one = scanClawsBook(text, isBook);
        if (!isBook) {
            logWrite("address book import: [%s] is no address book\n", shown(path).c_str());
            ++notBooks;
            continue;
        }
        one.books.push_back(b.name);
        found.append(one);
        ++counts_.books;
    }
    if (counts_.books == 0) {
        sink_.setStatus(notBooks > 0 && unreadable == 0 ? t.outlookNotContacts : t.outlookNoItems);
        return 0;
    }
    found.skipped += unreadable + notBooks;
    if (!importIntoTargets(ImportSource::Outlook, found))
        return 0;
    finish(ImportSource::Outlook);
    return 1;
}

// --- Eudora: the mailx aliases ---------------------------------------------------------------

int AddressBookImport::ImportEudora() {
    return ImportEudoraEmail(ruvutils::mailprobes::mailrcPath());
}

int AddressBookImport::ImportEudoraEmail(const std::string& path) {
    counts_ = {};
    const SourceRules& rules = policy_.rulesFor(ImportSource::Eudora);
    std::string text;
    const BookRead r = readAddressBookFile(path, kMaxAddressBookBytes, text);
    if (r != BookRead::Ok) {
        if (r != BookRead::Missing && r != BookRead::Empty)
            logWrite("address book import: [%s] cannot be read (%d)\n", shown(path).c_str(),
                     static_cast<int>(r));
        if (rules.statusWhenUnusable)
            sink_.setStatus(policy_.texts.notFound);
        return 0;
    }
    Candidates found = scanMailrcAliases(text, rules.otherEmailNeedsDot);
    found.books.push_back(homeRelative(path));
    counts_.books = 1;
    if (!importIntoTargets(ImportSource::Eudora, found))
        return 0;
    finish(ImportSource::Eudora);
    return 1;
}

// --- Netscape: Thunderbird and Mozilla profiles ----------------------------------------------

int AddressBookImport::GetNetscapeProfiles(std::vector<std::string>& combo) {
    std::vector<NetscapeProfile> profiles = listNetscapeProfiles();
    for (const NetscapeProfile& p : profiles) {
        if (p.name.empty() || ruvutils::equalsNoCase(p.name, "CurrentProfile"))
            continue;
        bool listed = false;
        for (const std::string& entry : combo)
            listed = listed || ruvutils::startsWithNoCase(entry, p.name);
        if (!listed)
            combo.push_back(p.name);
    }
    return profiles.empty() ? 0 : 1;
}

int AddressBookImport::ImportNetscape(std::string_view chosenProfile) {
    const ImportTexts& t = policy_.texts;
    const std::string folder = netscapeProfileFolder(chosenProfile);
    if (folder.empty()) {
        // Say why the registry file gave nothing, when there is one.
        std::string bytes;
        const BookRead r = readAddressBookFile(mozillaRegistryPath(), kMaxAddressBookBytes, bytes);
        sink_.setStatus(r == BookRead::TooLarge ? t.netscapeNoMemory
                        : r == BookRead::Failed ? t.netscapeReadFailed
                                                : t.netscapeNoBook);
        counts_ = {};
        return 0;
    }
    const std::vector<std::string> books = profileAddressBooks(folder);
    if (books.empty()) {
        sink_.setStatus(t.netscapeNoBook);
        counts_ = {};
        return 0;
    }
    int added = 0, duplicates = 0, usable = 0;
    ImportCounts total;
    for (const std::string& b : books) {
        const int ok = ImportNetscapeEmail(b, &added, &duplicates);
        usable += ok;
        total.refused += counts_.refused;
        total.lists += counts_.lists;
        total.skipped += counts_.skipped + (ok ? 0 : 1);
        total.stepped += counts_.stepped;
        total.bookNames.insert(total.bookNames.end(), counts_.bookNames.begin(),
                               counts_.bookNames.end());
        if (counts_.stopped) { // a database did not open: the import ends
            total.stopped = true;
            break;
        }
    }
    total.added = added;
    total.duplicates = duplicates;
    total.books = usable;
    counts_ = total;
    if (total.stopped)
        return 0;
    sink_.setStatus(importStatusText(t, policy_.rulesFor(ImportSource::Netscape).summary, added,
                                     duplicates, total.bookNames));
    return usable > 0 ? 1 : 0;
}

int AddressBookImport::ImportNetscapeEmail(const std::string& path, int* newCount,
                                           int* duplicateCount) {
    counts_ = {};
    Candidates found;
    if (!readProfileBook(path, found))
        return 0;
    if (!importIntoTargets(ImportSource::Netscape, found))
        return 0;
    counts_.books = 1;
    if (newCount)
        *newCount += counts_.added;
    if (duplicateCount)
        *duplicateCount += counts_.duplicates;
    sink_.setPosition(rangeEnd_); // this book's bar ends full
    return 1;
}

// --- Opera -----------------------------------------------------------------------------------

int AddressBookImport::ImportOpera() {
    const std::string path = operaContactsPath();
    if (path.empty()) {
        counts_ = {};
        sink_.setStatus(policy_.texts.notFound);
        return 0;
    }
    return ImportOperaEmail(path);
}

int AddressBookImport::ImportOperaEmail(const std::string& path) {
    counts_ = {};
    std::string text;
    const BookRead r = readAddressBookFile(path, kMaxAddressBookBytes, text);
    if (r != BookRead::Ok) {
        if (r != BookRead::Missing && r != BookRead::Empty)
            logWrite("address book import: [%s] cannot be read (%d)\n", shown(path).c_str(),
                     static_cast<int>(r));
        sink_.setStatus(policy_.texts.notFound);
        return 0;
    }
    Candidates found = scanOperaContacts(text);
    found.books.push_back(homeRelative(path));
    counts_.books = 1;
    if (!importIntoTargets(ImportSource::Opera, found))
        return 0;
    finish(ImportSource::Opera);
    return 1;
}

} // namespace ruvgui
