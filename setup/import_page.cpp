// import_page - page 2 of the set-up: one installed mail program's address book imported
// into the address database of every account (import.cpp does the import).
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ruvutils/probes.h"
#include "setup/import.h"
#include "setup/pages.h"

namespace ruvinit {
namespace {

constexpr int kSources[] = {kIdOutlookExpress, kIdOutlook, kIdEudora, kIdNetscape, kIdOpera};
// The radio of the sources' group that stands for "none chosen": never shown. A group of
// radio buttons always has one checked; this one is, while no source is.
constexpr int kIdNoSource = 1049;

wxStaticText* wrapped(wxWindow* parent, const char* text, int width = 470) {
    auto* t = new wxStaticText(parent, wxID_ANY, text);
    t->Wrap(width);
    return t;
}

wxRadioButton* radio(wxWindow* page, int id) {
    return static_cast<wxRadioButton*>(page->FindWindow(id));
}

} // namespace

ImportPage::ImportPage(SetupApp& app, wxWindow* parent)
    : SetupPage(parent, 129, kPageCaption), app_(app) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(wrapped(this, "Mailvane keeps the addresses of the people you approve in its "
                           "address database. Mail from an approved address reaches your inbox "
                           "without a question to the sender."),
             0, wxALL, 10);
    top->Add(wrapped(this, "The people in your address book are people you write to. Choose your "
                           "email program below and press Import Address Book to approve them "
                           "now, or press Next to go on without an import."),
             0, wxLEFT | wxRIGHT | wxBOTTOM, 10);

    auto* sources = new wxStaticBoxSizer(wxVERTICAL, this, "Select your Email Application ");
    wxWindow* sb = sources->GetStaticBox();
    // Made in this order: the sources' group, then the Outlook options' group.
    auto* none =
        new wxRadioButton(sb, kIdNoSource, "", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    none->Hide();
    auto* express = new wxRadioButton(sb, kIdOutlookExpress, kPageLabelThunderbird);
    auto* outlook = new wxRadioButton(sb, kIdOutlook, kPageLabelClaws);
    auto* eudora = new wxRadioButton(sb, kIdEudora, kPageLabelMailx);
    auto* netscape = new wxRadioButton(sb, kIdNetscape, kPageLabelProfile);
    auto* opera = new wxRadioButton(sb, kIdOpera, kPageLabelOpera);
    auto* defaults = new wxRadioButton(sb, kIdDefaultContacts, kPageLabelEveryBook,
                                       wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    auto* folder = new wxRadioButton(sb, kIdChooseFolder, kPageLabelChooseBook);
    auto* global = new wxRadioButton(sb, kIdGlobalAddresses, "Use Global Addresses");
    global->Disable(); // never offered
    auto* profile =
        new wxChoice(sb, kIdProfile, wxDefaultPosition, wxSize(200, -1), 0, nullptr, wxCB_SORT);

    sources->Add(express, 0, wxALL, 4);
    sources->Add(outlook, 0, wxLEFT | wxRIGHT | wxBOTTOM, 4);
    auto* options = new wxBoxSizer(wxHORIZONTAL);
    options->AddSpacer(24);
    options->Add(defaults, 0, wxRIGHT, 12);
    options->Add(folder, 0, wxRIGHT, 12);
    options->Add(global, 0, wxRIGHT, 8);
    sources->Add(options, 0, wxLEFT | wxBOTTOM, 4);
    sources->Add(eudora, 0, wxLEFT | wxRIGHT | wxBOTTOM, 4);
    auto* ns = new wxBoxSizer(wxHORIZONTAL);
    ns->Add(netscape, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    ns->Add(profile, 0, wxALIGN_CENTER_VERTICAL);
    sources->Add(ns, 0, wxLEFT | wxRIGHT | wxBOTTOM, 4);
    sources->Add(opera, 0, wxLEFT | wxRIGHT | wxBOTTOM, 4);
    top->Add(sources, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);

    top->Add(new wxButton(this, kIdImport, "&Import Address Book"), 0, wxLEFT | wxBOTTOM, 10);
    top->Add(new wxStaticText(this, wxID_ANY, "Import Status:"), 0, wxLEFT | wxRIGHT, 10);
    top->Add(
        new wxTextCtrl(this, kIdImportStatus, "", wxDefaultPosition, wxSize(-1, -1), wxTE_READONLY),
        0, wxEXPAND | wxALL, 10);
    auto* progressBox = new wxStaticBoxSizer(wxVERTICAL, this, "Import Progress ");
    progress_ = new wxGauge(progressBox->GetStaticBox(), kIdProgressBar, 100, wxDefaultPosition,
                            wxSize(-1, 18));
    progressBox->Add(progress_, 0, wxEXPAND | wxALL, 6);
    top->Add(progressBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, kIdBack, "< &Back"), 0, wxRIGHT, 6);
    auto* next = new wxButton(this, kIdNext, "&Next  >");
    next->SetDefault();
    buttons->Add(next);
    top->Add(buttons, 0, wxEXPAND | wxALL, 10);
    finish(top);

    for (int id : kSources)
        Bind(
            wxEVT_RADIOBUTTON, [this, id](wxCommandEvent&) { onSource(id); }, id);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onImport(); }, kIdImport);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); }, kIdBack);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_OK); }, kIdNext);
}

void ImportPage::writeControls() {
    // Every visit starts with no source chosen and an empty status.
    radio(this, kIdNoSource)->SetValue(true);
    radio(this, kIdDefaultContacts)->SetValue(true);
    for (int id : {kIdDefaultContacts, kIdChooseFolder, kIdGlobalAddresses, kIdProfile, kIdImport})
        enable(id, false);
    auto* profile = static_cast<wxChoice*>(FindWindow(kIdProfile));
    profile->Clear();
    profile->Append("Default Profile");
    const bool netscape = ruvutils::IsNetscapeInstalled() == 1 && netscapeProfiles(*profile);
    profile->SetSelection(0);
    enable(kIdOutlookExpress, ruvutils::IsOutlookExpressInstalled() == 1);
    enable(kIdOutlook, ruvutils::IsOutlookInstalled() == 1);
    enable(kIdEudora, ruvutils::IsEudoraInstalled() == 1);
    enable(kIdNetscape, netscape);
    enable(kIdOpera, ruvutils::IsOperaInstalled() == 1);
    setStatus("");
    progress_->SetValue(0);
}

void ImportPage::setStatus(const std::string& text) {
    setText(kIdImportStatus, text);
    if (wxWindow* w = FindWindow(kIdImportStatus))
        w->Update();
}

bool ImportPage::sourceChecked(int id) const {
    auto* r = static_cast<const wxRadioButton*>(FindWindow(id));
    return r && r->GetValue();
}

void ImportPage::onSource(int id) {
    enable(kIdImport, true);
    // The toolkit checks the clicked source and unchecks the others (one group).
    const bool outlook = id == kIdOutlook;
    enable(kIdDefaultContacts, outlook);
    enable(kIdChooseFolder, outlook);
    if (outlook && !sourceChecked(kIdChooseFolder))
        radio(this, kIdDefaultContacts)->SetValue(true);
    enable(kIdProfile, id == kIdNetscape);
    setStatus("");
    progress_->SetValue(0);
}

void ImportPage::onImport() {
    if (!app_.importEnabled)
        return;
    PageImport run(app_, *this);
    if (sourceChecked(kIdOutlookExpress))
        run.outlookExpress();
    else if (sourceChecked(kIdEudora))
        run.eudora();
    else if (sourceChecked(kIdOutlook)) {
        // Claws Mail's books are plain files: nothing asks the user to allow access to them.
        run.outlook(!sourceChecked(kIdChooseFolder));
    } else if (sourceChecked(kIdNetscape)) {
        run.netscape(
            ruvgui::toBytes(static_cast<wxChoice*>(FindWindow(kIdProfile))->GetStringSelection()));
    } else if (sourceChecked(kIdOpera)) {
        run.opera();
    }
}

} // namespace ruvinit
