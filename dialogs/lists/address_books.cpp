// address_books - the import of address-book candidates into the target accounts' address
// databases under a policy, and the readers as the import dialog and the set-up wizard call
// them (see address_books.h).
#include "dialogs/lists/address_books.h"

#include <sys/stat.h>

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

std::string importStatusText(const ImportTexts& texts, SummaryRule rule, int added,
                             int duplicates) {
    if (added == 0 && duplicates == 0)
        return texts.nothing;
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
    // The Windows Address Book import names no account when a database does not open.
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

bool AddressBookImport::importIntoTargets(ImportSource source, const Candidates& found,
                                          bool setRange) {
    const SourceRules& rules = policy_.rulesFor(source);
    counts_.lists += found.lists;
    counts_.skipped += found.skipped;
    if (found.lists || found.skipped || found.truncated)
        logWrite("address book import: %d lists or groups and %d entries skipped%s\n", found.lists,
                 found.skipped, found.truncated ? "; the rest past the cap" : "");
    if (setRange) {
        sink_.setStep(1);
        sink_.setRange(0, found.markers);
        sink_.setPosition(0);
    }
    ruvutils::EmailAccountSet targets;
    loadTargets(targets);
    bool first = true;
    for (const ruvutils::EmailAccount& account : targets) {
        const std::string_view name(account.accountName.data(), account.accountName.size());
        if (!ruvadb::loadAddressBook(db_, name)) {
            logWrite("address book import: the address database of %s does not open\n",
                     shown(name).c_str());
            const bool all = policy_.targets == ImportTargets::AllAccounts;
            const std::string text = all && rules.failureNamesAccount
                                         ? formatted(policy_.texts.databaseFailedAll,
                                                     std::string(account.emailAddress.data(),
                                                                 account.emailAddress.size())
                                                         .c_str())
                                         : policy_.texts.databaseFailedOne;
            report(rules.databaseFailure, text, policy_.texts.caption, platform::Icon::Error);
            counts_.stopped = true;
            return false;
        }
        for (const std::string& candidate : found.addresses) {
            const std::string text = rules.lowerCase ? ruvutils::lowerCopy(candidate) : candidate;
            const ruvadb::ADB_ERROR r = db_.InsertAddress(text, policy_.cls, policy_.tag, 0);
            if (!first)
                continue;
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
            if (added || rules.stepping != StepRule::PerNew)
                sink_.step();
        }
        db_.Synchronize();
        db_.Persist();
        ruvadb::CloseAdb(db_);
        first = false;
    }
    if (counts_.refused)
        logWrite("address book import: %d addresses the database would not store\n",
                 counts_.refused);
    return true;
}

void AddressBookImport::finish(ImportSource source) {
    sink_.setStatus(importStatusText(policy_.texts, policy_.rulesFor(source).summary, counts_.added,
                                     counts_.duplicates));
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
    sink_.setPosition(found.markers);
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
    if (useDefaultContacts) {
        std::string index;
        std::vector<ClawsBook> books;
        if (readAddressBookFile(platform::joinPath(folder, "addrbook--index.xml"),
                                kMaxAddressBookBytes, index) == BookRead::Ok)
            books = parseClawsIndex(index);
        if (books.empty()) {
            sink_.setStatus(t.outlookNoDefault);
            return 0;
        }
        return ImportOutlookBook(platform::joinPath(folder, books.front().file));
    }
    platform::FileChooserRequest request;
    request.title = t.outlookChooseTitle;
    request.filter = "Address Books (*.xml)|*.xml|All Files (*.*)|*.*";
    request.folder = folder;
    std::optional<std::string> chosen = platform::ui().chooseFile(request);
    if (!chosen || chosen->empty()) {
        if (policy_.rulesFor(ImportSource::Outlook).statusWhenCancelled)
            sink_.setStatus(t.outlookAborted);
        return 0;
    }
    return ImportOutlookBook(*chosen);
}

int AddressBookImport::ImportOutlookBook(const std::string& path) {
    counts_ = {};
    const ImportTexts& t = policy_.texts;
    std::string text;
    const BookRead r = readAddressBookFile(path, kMaxAddressBookBytes, text);
    if (r != BookRead::Ok) {
        logWrite("address book import: [%s] cannot be read (%d)\n", shown(path).c_str(),
                 static_cast<int>(r));
        sink_.setStatus(t.outlookNoItems);
        return 0;
    }
    bool isBook = false;
    Candidates found = scanClawsBook(text, isBook);
    if (!isBook) {
        sink_.setStatus(t.outlookNotContacts);
        return 0;
    }
    counts_.books = 1;
    if (!importIntoTargets(ImportSource::Outlook, found))
        return 0;
    finish(ImportSource::Outlook);
    sink_.setPosition(found.markers);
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
    counts_.books = 1;
    if (!importIntoTargets(ImportSource::Eudora, found))
        return 0;
    finish(ImportSource::Eudora);
    sink_.setPosition(found.markers);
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
    sink_.setStatus(
        importStatusText(t, policy_.rulesFor(ImportSource::Netscape).summary, added, duplicates));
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
    sink_.setPosition(found.markers);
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
    counts_.books = 1;
    if (!importIntoTargets(ImportSource::Opera, found))
        return 0;
    finish(ImportSource::Opera);
    sink_.setPosition(found.markers);
    return 1;
}

} // namespace ruvgui
