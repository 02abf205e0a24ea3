// disable_confirm_dlg - the protection-off question.
#include "tray/disable_confirm_dlg.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

namespace tray {

CDisableConfirmDlg::CDisableConfirmDlg(wxWindow* parent)
    : wxDialog(parent, kIdConfirmDialog, "Veltrane Mailvane 2005") {
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY,
                                wxArtProvider::GetBitmap(wxART_WARNING, wxART_MESSAGE_BOX)),
             0, wxALL, 10);
    auto* lines = new wxBoxSizer(wxVERTICAL);
    lines->Add(new wxStaticText(this, kIdConfirmLine1, wxString::FromUTF8(first_)), 0, wxBOTTOM, 8);
    lines->Add(new wxStaticText(this, kIdConfirmLine2, wxString::FromUTF8(second_)), 0);
    row->Add(lines, 1, wxALL | wxALIGN_CENTER_VERTICAL, 10);
    top->Add(row, 1, wxEXPAND);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* yes = new wxButton(this, wxID_OK, "&Yes");
    auto* no = new wxButton(this, wxID_CANCEL, "&No");
    buttons->Add(yes, 0, wxRIGHT, 8);
    buttons->Add(no, 0);
    top->Add(buttons, 0, wxALIGN_CENTER | wxALL, 10);
    no->SetDefault();
    SetEscapeId(wxID_CANCEL);
    SetSizerAndFit(top);
    CentreOnScreen();
}

void CDisableConfirmDlg::setLines(std::string first, std::string second) {
    first_ = std::move(first);
    second_ = std::move(second);
}

int CDisableConfirmDlg::ShowModal() {
    // The lines into the statics (the dialog's set-up), then the size they need.
    FindWindow(kIdConfirmLine1)->SetLabel(wxString::FromUTF8(first_));
    FindWindow(kIdConfirmLine2)->SetLabel(wxString::FromUTF8(second_));
    GetSizer()->SetSizeHints(this);
    Fit();
    CentreOnScreen();
    FindWindow(wxID_CANCEL)->SetFocus();
    return wxDialog::ShowModal();
}

} // namespace tray
