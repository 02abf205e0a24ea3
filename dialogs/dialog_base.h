// dialog_base - what every dialog of the library shares: controls found by their numeric
// ids, texts exchanged as the stored bytes, and the two steps that stand for data exchange.
//
// Texts. The stored texts are bytes, mostly UTF-8; wx shows a text that is not valid UTF-8
// as an empty string. fromBytes() shows such a text as Latin-1 instead, and a control filled
// through setText() gives its original bytes back from text() for as long as the user has
// not changed it, so that an untouched field never changes what is stored.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <wx/dialog.h>
#include <wx/string.h>

#include "dialogs/client/wire.h"
#include "dialogs/ruvgui.h"

namespace ruvgui {

// The bytes shown: UTF-8 when they are valid UTF-8, else Latin-1.
RUVGUI_EXPORT wxString fromBytes(std::string_view bytes);
// A stored header text (sender, subject) as shown: fromBytes() without the blanks that
// follow the header's colon.
wxString shownHeader(std::string_view bytes);
// What is stored for a shown text: its UTF-8.
RUVGUI_EXPORT std::string toBytes(const wxString& text);
// At most n bytes of text, cut before a UTF-8 sequence rather than inside it: the
// request server's cut, so that both sides cut alike.
using client::cutUtf8;

class RuvDialog : public wxDialog {
public:
    // id is the dialog's template number; the title as shown; style as wxDialog's (a page
    // without a close box leaves wxCLOSE_BOX out).
    RuvDialog(wxWindow* parent, int id, const wxString& title,
              long style = wxDEFAULT_DIALOG_STYLE);

    // writeControls() fills the controls when the dialog opens (before the first show).
    int ShowModal() override;

    // Control access by id (tests and the dialogs alike). text() gives the stored bytes.
    std::string text(int id) const;
    void setText(int id, std::string_view bytes);
    bool checked(int id) const;
    void setChecked(int id, bool on);
    void enable(int id, bool on);
    bool enabled(int id) const;

protected:
    // Members to controls, once when the dialog opens.
    virtual void writeControls() {}
    // Controls to members, wherever the dialog needs what the user entered.
    virtual void readControls() {}

    // Lays the dialog out from its sizer and centres it on the screen.
    void finish(wxSizer* top);
    // Escape and the close box end the modal run as Cancel, past whatever closing step the
    // dialog's own buttons take (wx would otherwise press a dialog's only button on Escape).
    void closeAsCancel();

private:
    struct Shown {
        wxString text;
        std::string bytes;
    };
    std::map<int, Shown> shown_; // what setText() put into each control
};

} // namespace ruvgui
