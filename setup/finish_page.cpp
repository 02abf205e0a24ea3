// finish_page - page 4 of the set-up: the reminder to look at the quarantine, and on Finish
// the template database "ruv.adb" made from the first account's address database.
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "dialogs/logo.h"
#include "ruvutils/account.h"
#include "setup/pages.h"

using namespace ruvutils;

namespace ruvinit {
namespace {

wxStaticText* wrapped(wxWindow* parent, const char* text, int width = 440) {
    auto* t = new wxStaticText(parent, wxID_ANY, text);
    t->Wrap(width);
    return t;
}

} // namespace

FinishPage::FinishPage(SetupApp& app, wxWindow* parent)
    : SetupPage(parent, 131, "Veltrane Mailvane Tessary 2005 ... Thank You"), app_(app) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new ruvgui::CLogoStatic(this, wxID_ANY), 0, wxALL, 10);
    auto* heading = new wxStaticText(this, wxID_ANY, "Quarantine Database Reminder");
    wxFont bold = heading->GetFont();
    bold.MakeBold();
    heading->SetFont(bold);
    top->Add(heading, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    top->Add(wrapped(this, "In the first days, open the Quarantine Database now and then: mail "
                           "from senders Mailvane does not know yet waits there until they reply "
                           "with your passcode."),
             0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    top->Add(wrapped(this, "When you find mail there that you want, approve its sender, and "
                           "Mailvane delivers the sender's mail from then on."),
             0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    top->Add(new wxStaticText(this, wxID_ANY,
                              "Thank you for installing Veltrane Mailvane Tessary 2005!"),
             0, wxALL, 10);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    auto* back = new wxButton(this, kIdBack, "< &Back");
    back->Disable(); // the set-up is done: there is no way back from here
    buttons->Add(back, 0, wxRIGHT, 6);
    auto* done = new wxButton(this, kIdFinish, "&Finish");
    done->SetDefault();
    buttons->Add(done);
    top->Add(buttons, 0, wxEXPAND | wxALL, 10);
    finish(top);
    done->SetFocus();

    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onFinish(); }, kIdFinish);
}

void FinishPage::onFinish() {
    EmailAccountSet set;
    if (loadAccountSet(set) && !set.accounts.empty())
        (void)makeTemplateDatabase(app_.store, view(set.accounts.front().accountName));
    EndModal(wxID_OK);
}

} // namespace ruvinit
