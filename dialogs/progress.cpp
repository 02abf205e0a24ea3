// progress - the progress dialog.
#include "dialogs/progress.h"

#include <algorithm>

#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "dialogs/logo.h"

namespace ruvgui {

ProgressDialog::ProgressDialog()
    // The template's number (1000) is the bar's id too; the window takes none of its own.
    : RuvDialog(nullptr, wxID_ANY, "Veltrane Mailvane Tessary 2005 Progress") {
    SetWindowStyleFlag(wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxMINIMIZE_BOX);
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new CLogoStatic(this, 2027), 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 8);
    top->Add(new wxStaticText(this, kIdProgressStatus, "", wxDefaultPosition, wxSize(340, -1),
                              wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END),
             0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    bar_ = new wxGauge(this, kIdProgressBar, 100, wxDefaultPosition, wxSize(340, 18));
    top->Add(bar_, 0, wxEXPAND | wxALL, 10);
    finish(top);
    Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
        if (e.IsShown())
            Raise();
        e.Skip();
    });
}

void ProgressDialog::setMax(int max) {
    bar_->SetRange(std::clamp(max, 1, 65535));
}

void ProgressDialog::step() {
    if (bar_->GetValue() < bar_->GetRange())
        bar_->SetValue(bar_->GetValue() + 1);
}

void ProgressDialog::setStatus(std::string_view status) {
    setText(kIdProgressStatus, status);
    Update();
}

int ProgressDialog::position() const {
    return bar_->GetValue();
}
int ProgressDialog::maximum() const {
    return bar_->GetRange();
}

} // namespace ruvgui
