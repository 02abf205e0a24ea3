// import_dialog - ImportDialog: the address-book, list-file and server-list imports.
#include "dialogs/import_dialog.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/aside_work.h"
#include "dialogs/lists/address_books.h"
#include "dialogs/lists/list_file.h"
#include "dialogs/wx_ui.h"
#include "platform/log.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "ruvutils/probes.h"
#include "ruvutils/text.h"

using namespace ruvutils;
using ruvadb::CSentrelAdb;

namespace ruvgui {

namespace {

ImportDialog::ServerListOpener& serverListOpener() {
    static ImportDialog::ServerListOpener opener;
    return opener;
}

// The source radios, one checked at a time.
constexpr int kSources[] = {kIdOutlookExpress, kIdOutlook,  kIdEudora,     kIdNetscape,
                            kIdOpera,          kIdListFile, kIdServerLists};

} // namespace

std::string accountEntryText(const EmailAccount& account) {
    return std::string(view(account.emailAddress)) + "  -  " +
           std::string(view(account.accountName));
}

// The dialog's status text, progress bar and message boxes, as the imports report.
class ImportDialog::Sink : public ListSink {
public:
    explicit Sink(ImportDialog& d) : d_(d) {}
    void setStatus(std::string_view text) override { d_.showStatus(std::string(text)); }
    void setRange(int low, int high) override {
        low_ = low;
        d_.progress_->SetRange(std::max(1, high - low));
    }
    void setPosition(int position) override {
        d_.progress_->SetValue(std::clamp(position - low_, 0, d_.progress_->GetRange()));
    }
    void setStep(int step) override { step_ = step; }
    void step() override {
        d_.progress_->SetValue(
            std::min(d_.progress_->GetValue() + step_, d_.progress_->GetRange()));
    }
    void showMessage(const platform::MessageBoxRequest& request) override {
        messageBox(&d_, request);
    }
    std::optional<size_t> chooseOne(const std::string& title, const std::string& prompt,
                                    const std::vector<std::string>& names) override {
        return chooseOneOf(&d_, title, prompt, names);
    }
    // The inserts run on a thread of their own; the dialog keeps answering with the bar
    // moving, and nothing of it can start another import or end it meanwhile ("&OK" and
    // Escape wait for the end).
    void runAside(const std::function<void()>& work,
                  const std::function<int()>& position) override {
        d_.importing_ = true;
        struct Done {
            ImportDialog& d;
            ~Done() { d.importing_ = false; }
        } done{d_};
        // "&OK" pressed meanwhile closes the dialog once the import has ended.
        runWhileAnswering(d_, work, [&] { setPosition(position()); }, {wxID_OK});
    }

private:
    ImportDialog& d_;
    int low_ = 0;
    int step_ = 1;
};

void ImportDialog::setServerListOpener(ServerListOpener opener) {
    serverListOpener() = std::move(opener);
}

ImportDialog::ImportDialog(wxWindow* parent, CSentrelAdb*)
    : RuvDialog(parent, kIdImportDialog, kImportDialogTitle), sink_(std::make_unique<Sink>(*this)) {
    // Every control is a child of the dialog, the radios created group by group (sources,
    // contacts options, targets) so that each group is one exclusive set.
    auto* sources = new wxStaticBoxSizer(wxVERTICAL, this, "Import From");
    auto* rOE = new wxRadioButton(this, kIdOutlookExpress, kLabelThunderbird, wxDefaultPosition,
                                  wxDefaultSize, wxRB_GROUP);
    auto* rOutlook = new wxRadioButton(this, kIdOutlook, kLabelClaws);
    auto* rEudora = new wxRadioButton(this, kIdEudora, kLabelMailx);
    auto* rNetscape = new wxRadioButton(this, kIdNetscape, kLabelProfile);
    auto* rOpera = new wxRadioButton(this, kIdOpera, kLabelOpera);
    auto* rFile = new wxRadioButton(this, kIdListFile, "Import White / Black Lists From &File");
    auto* rServer =
        new wxRadioButton(this, kIdServerLists, "Import White / Black Lists from &Server");
    auto* rDefault = new wxRadioButton(this, kIdDefaultContacts, kLabelEveryBook, wxDefaultPosition,
                                       wxDefaultSize, wxRB_GROUP);
    auto* rFolder = new wxRadioButton(this, kIdChooseFolder, kLabelChooseBook);
    auto* rGlobal = new wxRadioButton(this, kIdGlobalAddresses, "Use &Global Addresses");
    auto* rAll = new wxRadioButton(this, kIdAllAccounts, "&All Accounts", wxDefaultPosition,
                                   wxDefaultSize, wxRB_GROUP);
    auto* rSpecific = new wxRadioButton(this, kIdSpecificAccount, "&Specific Account:");

    sources->Add(rOE, 0, wxALL, 4);
    sources->Add(rOutlook, 0, wxLEFT | wxRIGHT | wxTOP, 4);
    // Rows under a radio are indented past its circle.
    auto indented = [] {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->AddSpacer(24);
        return row;
    };
    auto* options = indented();
    options->Add(rDefault, 0, wxRIGHT, 10);
    options->Add(rFolder, 0, wxRIGHT, 10);
    options->Add(rGlobal);
    sources->Add(options, 0, wxALL, 4);
    sources->Add(rEudora, 0, wxALL, 4);
    auto* netscapeRow = new wxBoxSizer(wxHORIZONTAL);
    netscapeRow->Add(rNetscape, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    profileCombo_ = new wxChoice(this, kIdProfileCombo, wxDefaultPosition, wxSize(170, -1), 0,
                                 nullptr, wxCB_SORT);
    profileCombo_->Append(kDefaultProfile);
    netscapeRow->Add(profileCombo_, 1, wxALIGN_CENTER_VERTICAL);
    sources->Add(netscapeRow, 0, wxEXPAND | wxALL, 4);
    sources->Add(rOpera, 0, wxALL, 4);
    sources->Add(rFile, 0, wxLEFT | wxRIGHT | wxTOP, 4);
    auto* fileRow = indented();
    fileRow->Add(
        new wxTextCtrl(this, kIdListPath, "", wxDefaultPosition, wxSize(300, -1), wxTE_READONLY), 1,
        wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    fileRow->Add(new wxButton(this, kIdBrowseFile, "&Browse"), 0, wxALIGN_CENTER_VERTICAL);
    sources->Add(fileRow, 0, wxEXPAND | wxALL, 4);
    sources->Add(rServer, 0, wxLEFT | wxRIGHT | wxTOP, 4);
    auto* serverRow = indented();
    serverRow->Add(new wxButton(this, kIdSelectLists, "Select White/ Black& Lists"));
    sources->Add(serverRow, 0, wxALL, 4);

    auto* targets = new wxStaticBoxSizer(wxVERTICAL, this, "Import To ");
    targets->Add(rAll, 0, wxALL, 4);
    targets->Add(rSpecific, 0, wxALL, 4);
    accountCombo_ = new wxChoice(this, kIdAccountCombo, wxDefaultPosition, wxSize(300, -1), 0,
                                 nullptr, wxCB_SORT);
    auto* comboRow = indented();
    comboRow->Add(accountCombo_, 1);
    targets->Add(comboRow, 0, wxEXPAND | wxALL, 4);

    auto* run = new wxStaticBoxSizer(wxVERTICAL, this, "Import");
    run->Add(new wxStaticText(this, wxID_ANY, "1. Select Import From/To."), 0, wxALL, 4);
    run->Add(new wxStaticText(this, wxID_ANY, "2. Press Import."), 0, wxALL, 4);
    run->Add(new wxButton(this, kIdImport, "&Import"), 0, wxALL, 4);
    // Two lines: the longest texts (an account's address in a failure) wrap.
    auto* status = new wxStaticText(this, kIdImportStatus, "Status:", wxDefaultPosition,
                                    wxDefaultSize, wxST_NO_AUTORESIZE);
    status->SetMinSize(wxSize(300, 2 * GetCharHeight() + 4));
    run->Add(status, 0, wxEXPAND | wxALL, 4);
    progress_ = new wxGauge(this, kIdImportProgress, 100, wxDefaultPosition, wxSize(-1, 16));
    run->Add(progress_, 0, wxEXPAND | wxALL, 4);

    auto* right = new wxBoxSizer(wxVERTICAL);
    right->Add(targets, 0, wxEXPAND | wxBOTTOM, 8);
    right->Add(run, 1, wxEXPAND);
    auto* columns = new wxBoxSizer(wxHORIZONTAL);
    columns->Add(sources, 0, wxEXPAND | wxRIGHT, 8);
    columns->Add(right, 1, wxEXPAND);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, kIdImportHelp, "&Help"));
    buttons->AddStretchSpacer();
    auto* ok = new wxButton(this, wxID_OK, "&OK");
    ok->SetDefault();
    buttons->Add(ok);

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(columns, 1, wxEXPAND | wxALL, 8);
    top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    finish(top);

    // The template's states: "&Import" on; "&Browse", the list button and the path off.
    enable(kIdBrowseFile, false);
    enable(kIdSelectLists, false);
    enable(kIdListPath, false);
    enable(kIdGlobalAddresses, false);

    auto onRadio = [this](int id, void (ImportDialog::*handler)()) {
        Bind(
            wxEVT_RADIOBUTTON, [this, handler](wxCommandEvent&) { (this->*handler)(); }, id);
    };
    onRadio(kIdAllAccounts, &ImportDialog::OnAllaccounts);
    onRadio(kIdEudora, &ImportDialog::OnEudora);
    onRadio(kIdNetscape, &ImportDialog::OnNetscape);
    onRadio(kIdOutlook, &ImportDialog::OnOutlook);
    onRadio(kIdOutlookExpress, &ImportDialog::OnOutlookexpress);
    onRadio(kIdListFile, &ImportDialog::OnRadioother);
    onRadio(kIdSpecificAccount, &ImportDialog::OnSpecificaccount);
    onRadio(kIdServerLists, &ImportDialog::OnImportfromserver);
    onRadio(kIdOpera, &ImportDialog::OnOperamail);
    auto onButton = [this](int id, void (ImportDialog::*handler)()) {
        Bind(
            wxEVT_BUTTON, [this, handler](wxCommandEvent&) { (this->*handler)(); }, id);
    };
    onButton(kIdSelectLists, &ImportDialog::OnBrowse);
    onButton(kIdImport, &ImportDialog::OnImport);
    onButton(kIdImportHelp, &ImportDialog::OnNyrhelp);
    onButton(kIdBrowseFile, &ImportDialog::OnBrowseimport);
    onButton(wxID_OK, &ImportDialog::OnOK);
    Bind(
        wxEVT_CHOICE, [this](wxCommandEvent&) { OnSelchangeAccountname(); }, kIdAccountCombo);
    // The window's close box closes the database too (never during an import: the close
    // is held back then).
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
        if (importing_ && e.CanVeto()) {
            e.Veto();
            return;
        }
        ruvadb::CloseAdb(db_);
        e.Skip();
    });
}

ImportDialog::~ImportDialog() {
    ruvadb::CloseAdb(db_);
}

bool ImportDialog::radio(int id) const {
    auto* r = dynamic_cast<const wxRadioButton*>(FindWindow(id));
    return r && r->GetValue();
}

void ImportDialog::setRadio(int id, bool on) {
    if (auto* r = dynamic_cast<wxRadioButton*>(FindWindow(id)))
        r->SetValue(on);
}

void ImportDialog::showStatus(const std::string& text) {
    status_ = text;
    setText(kIdImportStatus, text);
    if (auto* label = dynamic_cast<wxStaticText*>(FindWindow(kIdImportStatus)))
        label->Wrap(label->GetSize().x);
    Update();
}

// --- Opening ---------------------------------------------------------------------------------

void ImportDialog::fillProfiles() {
    std::vector<std::string> entries{kDefaultProfile};
    AddressBookImport reader(db_, *sink_, importDialogPolicy(ImportTargets::AllAccounts, ""));
    const int found = reader.GetNetscapeProfiles(entries);
    for (size_t i = 1; i < entries.size(); ++i)
        profileCombo_->Append(fromBytes(entries[i]));
    if (found)
        profileCombo_->SetSelection(0);
    // Without a profile the radio keeps the template's state (enabled).
    enable(kIdNetscape, true);
}

void ImportDialog::writeControls() {
    setRadio(kIdOutlookExpress, true);
    setRadio(kIdAllAccounts, true);
    setRadio(kIdDefaultContacts, true);
    accountCombo_->Enable(false);
    profileCombo_->Enable(false);
    enable(kIdDefaultContacts, false);
    enable(kIdChooseFolder, false);

    enable(kIdOutlookExpress, IsOutlookExpressInstalled() == 1);
    enable(kIdOutlook, IsOutlookInstalled() == 1);
    enable(kIdEudora, IsEudoraInstalled() == 1);
    enable(kIdOpera, IsOperaInstalled() == 1);
    // Netscape: Thunderbird's profiles, or an old Mozilla registry file.
    struct stat st;
    const std::string registry = mozillaRegistryPath();
    const bool netscape =
        IsNetscapeInstalled() == 1 ||
        (!registry.empty() && ::lstat(registry.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    if (netscape)
        fillProfiles();
    else
        enable(kIdNetscape, false);

    if (!loadAccountSet(accounts_))
        accounts_.reset();
    accountCombo_->Clear();
    for (const EmailAccount& a : accounts_)
        accountCombo_->Append(fromBytes(accountEntryText(a)));
    currentAccount_ = accounts_._size() ? std::string(view(accounts_.accounts[0].accountName)) : "";
    currentAccountStep();
}

// --- The current account ---------------------------------------------------------------------

void ImportDialog::selectAccountEntry(const EmailAccount& account) {
    // The entry of that account (a sorted combo's entry 0 may be another account's).
    const std::string want = accountEntryText(account);
    for (unsigned i = 0; i < accountCombo_->GetCount(); ++i) {
        if (startsWithNoCase(toBytes(accountCombo_->GetString(i)), want)) {
            accountCombo_->SetSelection(static_cast<int>(i));
            return;
        }
    }
}

void ImportDialog::currentAccountStep() {
    if (!loadAccountSet(accounts_))
        accounts_.reset();
    auto boxStop = [this](const char* text) {
        messageBox(this, {text, kCaption, platform::Buttons::Ok, platform::Icon::Error, false});
    };
    CSentrelAdb settings;
    std::string stored;
    if (settings.getCurrentAccount(stored) == ruvadb::ADB_SUCCESS) {
        for (const EmailAccount& a : accounts_) {
            if (view(a.accountName) == stored) {
                currentAccount_ = stored;
                selectAccountEntry(a);
                if (!ruvadb::loadAddressBook(db_, currentAccount_))
                    boxStop(kFailedLoadingAccount);
                return;
            }
        }
        if (accounts_._size() == 0)
            return;
        const EmailAccount& first = accounts_.accounts[0];
        currentAccount_ = std::string(view(first.accountName));
        if (!ruvadb::loadAddressBook(db_, currentAccount_))
            boxStop(kFailedLoadingAccount);
        selectAccountEntry(first);
        settings.setCurrentAccount(currentAccount_);
        return;
    }
    if (accounts_._size() == 0) {
        // No account to work on: nothing to open, and nothing to say until an import.
        logWrite("Import dialog: no accounts\n");
        return;
    }
    if (!ruvadb::loadAddressBook(db_, currentAccount_)) {
        boxStop(kFailedLoadingEmailAccount);
        return;
    }
    for (const EmailAccount& a : accounts_)
        if (view(a.accountName) == currentAccount_)
            selectAccountEntry(a);
    settings.setCurrentAccount(currentAccount_);
}

// --- Choices ---------------------------------------------------------------------------------

void ImportDialog::chooseSource(int id) {
    for (int s : kSources)
        setRadio(s, s == id);
    const bool addressBook = id != kIdListFile && id != kIdServerLists;
    enable(kIdImport, addressBook);
    enable(kIdBrowseFile, id == kIdListFile);
    enable(kIdSelectLists, id == kIdServerLists);
    if (id != kIdServerLists)
        profileCombo_->Enable(id == kIdNetscape);
    enable(kIdDefaultContacts, id == kIdOutlook);
    enable(kIdChooseFolder, id == kIdOutlook);
    if (id == kIdOutlook) {
        setRadio(kIdDefaultContacts, true);
        setRadio(kIdChooseFolder, false);
    }
}

void ImportDialog::OnOutlookexpress() {
    chooseSource(kIdOutlookExpress);
}
void ImportDialog::OnOutlook() {
    chooseSource(kIdOutlook);
}
void ImportDialog::OnEudora() {
    chooseSource(kIdEudora);
}
void ImportDialog::OnNetscape() {
    chooseSource(kIdNetscape);
}
void ImportDialog::OnOperamail() {
    chooseSource(kIdOpera);
}
void ImportDialog::OnRadioother() {
    chooseSource(kIdListFile);
}
void ImportDialog::OnImportfromserver() {
    chooseSource(kIdServerLists);
}

void ImportDialog::OnAllaccounts() {
    setRadio(kIdAllAccounts, true);
    setRadio(kIdSpecificAccount, false);
    accountCombo_->Enable(false);
}

void ImportDialog::OnSpecificaccount() {
    setRadio(kIdSpecificAccount, true);
    setRadio(kIdAllAccounts, false);
    accountCombo_->Enable(true);
}

void ImportDialog::OnSelchangeAccountname() {
    const int sel = accountCombo_->GetSelection();
    if (sel == wxNOT_FOUND)
        return;
    const std::string chosen = toBytes(accountCombo_->GetString(static_cast<unsigned>(sel)));
    for (const EmailAccount& a : accounts_) {
        if (accountEntryText(a) == chosen) {
            currentAccount_ = std::string(view(a.accountName));
            CSentrelAdb settings;
            settings.setCurrentAccount(currentAccount_);
            return;
        }
    }
}

void ImportDialog::OnBrowseimport() {
    platform::FileChooserRequest request;
    request.title = kBrowseListTitle;
    request.filter = kBrowseListFilter;
    std::string folder;
    if (getSentrelPath(folder))
        request.folder = folder;
    const std::optional<std::string> chosen = platform::ui().chooseFile(request);
    if (!chosen || chosen->empty())
        return;
    listFilePath_ = *chosen;
    setText(kIdListPath, listFilePath_);
    enable(kIdImport, true);
}

void ImportDialog::OnBrowse() {
    if (importing_)
        return;
    ruvadb::CloseAdb(db_);
    const std::string account = radio(kIdSpecificAccount) ? currentAccount_ : std::string();
    if (serverListOpener())
        serverListOpener()(account);
    else
        showServerListDialog(account);
    currentAccountStep();
}

void ImportDialog::OnNyrhelp() {
    nyrHelp(kImportHelpTopic);
}

void ImportDialog::OnOK() {
    if (importing_)
        return;
    ruvadb::CloseAdb(db_);
    EndModal(wxID_OK);
}

// --- Import ----------------------------------------------------------------------------------

void ImportDialog::OnImport() {
    if (importing_)
        return; // one import at a time
    const bool all = radio(kIdAllAccounts);
    AddressBookImport reader(
        db_, *sink_,
        importDialogPolicy(all ? ImportTargets::AllAccounts : ImportTargets::OneAccount,
                           currentAccount_));
    if (radio(kIdOutlookExpress)) {
        ruvadb::CloseAdb(db_);
        const std::string location = defaultAddressBookLocation();
        reader.ImportWAB(location);
        if (!location.empty())
            return; // the database stays closed, as after every address-book import
    } else if (radio(kIdListFile) && !listFilePath_.empty()) {
        if (all) {
            importListFileAll(listFilePath_, db_, *sink_);
        } else {
            // The database may have been left closed by an import before this one.
            if (!db_.isOpen() && !ruvadb::loadAddressBook(db_, currentAccount_)) {
                messageBox(this, {kImportAccountFailed, kCaption, platform::Buttons::Ok,
                                  platform::Icon::Error, false});
                currentAccountStep();
                return;
            }
            importListFile(listFilePath_, db_, *sink_);
        }
    } else if (radio(kIdEudora)) {
        reader.ImportEudora();
    } else if (radio(kIdOutlook)) {
        reader.ImportOutlook(radio(kIdDefaultContacts));
    } else if (radio(kIdNetscape)) {
        const int sel = profileCombo_->GetSelection();
        const std::string profile =
            sel == wxNOT_FOUND ? kDefaultProfile
                               : toBytes(profileCombo_->GetString(static_cast<unsigned>(sel)));
        reader.ImportNetscape(profile);
    } else if (radio(kIdOpera)) {
        reader.ImportOpera();
    }
    currentAccountStep();
}

// --- Opener ----------------------------------------------------------------------------------

int showADBImportDialog(wxWindow* parent, CSentrelAdb* db) {
    ImportDialog dialog(parent, db);
    return dialog.ShowModal() == wxID_OK ? 1 : 0;
}

} // namespace ruvgui
