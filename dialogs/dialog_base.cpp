// dialog_base - controls by id, texts as bytes, the opening step.
#include "dialogs/dialog_base.h"

#include <algorithm>

#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace ruvgui {

wxString fromBytes(std::string_view bytes) {
    if (bytes.empty())
        return {};
    wxString s = wxString::FromUTF8(bytes.data(), bytes.size());
    if (s.empty())
        s = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
    return s;
}

wxString shownHeader(std::string_view bytes) {
    while (!bytes.empty() && (bytes.front() == ' ' || bytes.front() == '\t'))
        bytes.remove_prefix(1);
    return fromBytes(bytes);
}

std::string toBytes(const wxString& text) {
    const wxScopedCharBuffer u = text.utf8_str();
    return std::string(u.data(), u.length());
}

RuvDialog::RuvDialog(wxWindow* parent, int id, const wxString& title, long style)
    : wxDialog(parent, id, title, wxDefaultPosition, wxDefaultSize, style) {}

int RuvDialog::ShowModal() {
    writeControls();
    return wxDialog::ShowModal();
}

std::string RuvDialog::text(int id) const {
    const wxWindow* w = FindWindow(id);
    if (!w)
        return {};
    const wxString now =
        dynamic_cast<const wxTextCtrl*>(w)  ? static_cast<const wxTextCtrl*>(w)->GetValue()
        : dynamic_cast<const wxControl*>(w) ? static_cast<const wxControl*>(w)->GetLabelText()
                                            : w->GetLabel();
    auto it = shown_.find(id);
    if (it != shown_.end() && it->second.text == now)
        return it->second.bytes;
    return toBytes(now);
}

void RuvDialog::setText(int id, std::string_view bytes) {
    wxWindow* w = FindWindow(id);
    if (!w)
        return;
    const wxString s = fromBytes(bytes);
    shown_[id] = {s, std::string(bytes)};
    if (auto* t = dynamic_cast<wxTextCtrl*>(w))
        t->ChangeValue(s);
    else if (auto* c = dynamic_cast<wxControl*>(w))
        c->SetLabelText(s);
    else
        w->SetLabel(s);
}

bool RuvDialog::checked(int id) const {
    auto* c = dynamic_cast<const wxCheckBox*>(FindWindow(id));
    return c && c->GetValue();
}

void RuvDialog::setChecked(int id, bool on) {
    if (auto* c = dynamic_cast<wxCheckBox*>(FindWindow(id)))
        c->SetValue(on);
}

void RuvDialog::enable(int id, bool on) {
    if (wxWindow* w = FindWindow(id))
        w->Enable(on);
}

bool RuvDialog::enabled(int id) const {
    const wxWindow* w = FindWindow(id);
    return w && w->IsEnabled();
}

void RuvDialog::closeAsCancel() {
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(wxID_CANCEL); });
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
        if (e.GetKeyCode() == WXK_ESCAPE)
            EndModal(wxID_CANCEL);
        else
            e.Skip();
    });
}

void RuvDialog::finish(wxSizer* top) {
    // Wide enough for the whole title in the caption (bold) beside the frame's buttons.
    wxFont bold = GetFont();
    bold.MakeBold();
    int titleWidth = 0;
    GetTextExtent(GetTitle(), &titleWidth, nullptr, nullptr, nullptr, &bold);
    const wxSize least = top->GetMinSize();
    top->SetMinSize(wxSize(std::max(least.x, titleWidth + 120), least.y));
    SetSizerAndFit(top);
    SetMinSize(GetSize());
    CentreOnScreen();
}

} // namespace ruvgui
