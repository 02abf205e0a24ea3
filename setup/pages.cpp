// pages - what every page of the set-up shares, and the texts' formatting.
#include "setup/pages.h"

#include <wx/event.h>

#include "dialogs/wx_ui.h"

namespace ruvinit {

SetupPage::SetupPage(wxWindow* parent, int id, const wxString& title)
    : RuvDialog(parent, id, title, wxCAPTION | wxSYSTEM_MENU) {
    // No close box (the window manager is told the page cannot be closed; openbox shows
    // its button all the same). Escape is going back, whatever buttons the page has; a
    // close from the window manager is refused, as the greyed Close item was.
    SetEscapeId(wxID_NONE);
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
        if (e.GetKeyCode() == WXK_ESCAPE && IsModal()) {
            EndModal(wxID_CANCEL);
            return;
        }
        e.Skip();
    });
    Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& e) {
        if (e.CanVeto())
            e.Veto();
        else
            e.Skip();
    });
    Bind(wxEVT_SIZE, &SetupPage::onSize, this);
}

int SetupPage::ShowModal() {
    centre();
    return RuvDialog::ShowModal();
}

void SetupPage::centre() {
    CentreOnScreen();
    centredSize_ = GetSize();
    centredAt_ = GetPosition();
}

void SetupPage::onSize(wxSizeEvent& e) {
    e.Skip();
    // The frame became known after the page was centred: its outer size grew by it.
    if (!IsShown() || GetSize() == centredSize_)
        return;
    if (GetPosition() == centredAt_)
        centre();
    else
        centredSize_ = GetSize(); // moved by the user: left where it is
}

void SetupPage::box(const std::string& text, const char* caption, platform::Icon icon) {
    ruvgui::messageBox(this, {text, caption, platform::Buttons::Ok, icon, false});
}

std::string withText(const char* format, std::string_view text) {
    std::string out(format);
    if (size_t at = out.find("%s"); at != std::string::npos)
        out.replace(at, 2, text);
    return out;
}

} // namespace ruvinit
