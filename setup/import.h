// import - the set-up page's import of an address book into every account: the import
// dialog's readers run under the set-up's own policy (every account in list order, each
// address counted as imported, the status written at once, the set-up's texts).
#pragma once

#include <string>

#include "dialogs/lists/address_books.h"
#include "setup/setup.h"

class wxChoice;

namespace ruvinit {

// The import dialog's policy with the set-up's differences: every account of the stored
// list; a new and a present address alike counted as imported (Netscape: new and present
// apart) and stepped; "Successfully imported %d new address%s"; a database that does not
// open reported in the status by the account's address; the set-up's texts for the
// Thunderbird and Claws Mail choices; Eudora's "<otheremail:" parts taken with an "@" alone and
// "No Addresses Found" for an unusable file; a cancelled folder pick without a status.
ruvgui::ImportPolicy setupImportPolicy();

class ImportPage;

// Appends the mail program's profile names to the profile combo (which holds "Default
// Profile"); true when at least one profile was found.
bool netscapeProfiles(wxChoice& combo);

// One import, reporting into the page's status field and progress bar.
class PageImport {
public:
    PageImport(SetupApp& app, ImportPage& page);

    void outlookExpress();
    void outlook(bool useDefaultContacts);
    void eudora();
    void netscape(const std::string& profile);
    void opera();

private:
    SetupApp& app_;
    ImportPage& page_;
};

} // namespace ruvinit
