// pages - the four pages of the set-up wizard (setup.h), each a modal dialog with the
// template's control ids as window ids.
//
// Every page has no close box and vetoes a close from the window manager (the Close item
// of its system menu is greyed); Escape ends it with wxID_CANCEL, which the wizard takes as
// going back. "&Next  >" and "&Finish" end a page with wxID_OK.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dialogs/dialog_base.h"
#include "platform/ui.h"
#include "setup/setup.h"

class wxListBox;
class wxGauge;

namespace ruvinit {

// format with its one "%s" replaced by text (which is never taken for a format).
std::string withText(const char* format, std::string_view text);

// --- Control ids ------------------------------------------------------------------------------

inline constexpr int kIdNext = 1000;
inline constexpr int kIdUsersGuide = 1001;
inline constexpr int kIdPasscode = 1003;
inline constexpr int kIdEnabled = 1004;
inline constexpr int kIdGraphical = 1006;
inline constexpr int kIdSecret = 1007;
inline constexpr int kIdDisabled = 1008;
inline constexpr int kIdShowProgress = 1009;
inline constexpr int kIdProgressBar = 1011;
inline constexpr int kIdImport = 1013;
inline constexpr int kIdAddAddress = 1017;
inline constexpr int kIdImportStatus = 1018; // import page: the status field
inline constexpr int kIdListAddress = 1018;  // distribution-list page: the address edit
inline constexpr int kIdRemoveAddress = 1024;
inline constexpr int kIdListAddresses = 1026;
inline constexpr int kIdFinish = 1027;
inline constexpr int kIdBack = 1029;
inline constexpr int kIdOutlookExpress = 1032;
inline constexpr int kIdOutlook = 1033;
inline constexpr int kIdEudora = 1034;
inline constexpr int kIdNetscape = 1035;
inline constexpr int kIdDefaultContacts = 1037;
inline constexpr int kIdChooseFolder = 1038;
inline constexpr int kIdGlobalAddresses = 1039;
inline constexpr int kIdProfile = 1042;
inline constexpr int kIdOpera = 1043;

// The import page's labels of the sources (ids and order as ever; the labels name what each
// reads here: see dialogs/lists/address_books.h) and of the Claws Mail book options.
inline constexpr const char* kPageLabelThunderbird = "&Thunderbird";
inline constexpr const char* kPageLabelClaws = "&Claws Mail";
inline constexpr const char* kPageLabelMailx = "mail&x aliases";
inline constexpr const char* kPageLabelProfile = "&Mozilla / Thunderbird profile:";
inline constexpr const char* kPageLabelOpera = "O&pera";
inline constexpr const char* kPageLabelEveryBook = "Every book";
inline constexpr const char* kPageLabelChooseBook = "Choose a book";

// What every page shares: no close box, a close from the window manager refused, Escape as
// wxID_CANCEL, and the middle of the screen.
//
// A page is centred on the screen each time it opens. The toolkit knows how large the window
// manager's frame is only once it has framed a window: a page that opens before then is
// centred again when its frame becomes known, unless the user has moved it meanwhile.
class SetupPage : public ruvgui::RuvDialog {
public:
    SetupPage(wxWindow* parent, int id, const wxString& title);

    int ShowModal() override;

protected:
    // A message box owned by the page.
    void box(const std::string& text, const char* caption, platform::Icon icon);

private:
    void centre();
    void onSize(wxSizeEvent& e);

    wxSize centredSize_; // the size the page was centred with
    wxPoint centredAt_;  // and where that put it
};

// --- Page 1: the passcode ---------------------------------------------------------------------

class PasscodePage : public SetupPage {
public:
    PasscodePage(SetupApp& app, wxWindow* parent);

    // Kept across visits.
    bool showProgress = true;
    bool protectionEnabled = true;
    bool graphicalPasscode = true;

protected:
    void writeControls() override;
    void readControls() override;

private:
    void onNext();
    void onRadio(int id);
    // Steps 1 to 3 of Next: the accounts. False when the page must stay open.
    bool storeAccounts();

    SetupApp& app_;
};

// --- Page 2: the address-book import ----------------------------------------------------------

class ImportPage : public SetupPage {
public:
    ImportPage(SetupApp& app, wxWindow* parent);

    // The status field, written at once (the import's sink).
    void setStatus(const std::string& text);
    wxGauge* progress() const { return progress_; }

protected:
    void writeControls() override;

private:
    void onSource(int id);
    void onOutlookOption(int id);
    void onImport();
    // The source radios in their order of checking.
    bool sourceChecked(int id) const;

    SetupApp& app_;
    wxGauge* progress_ = nullptr;
};

// --- Page 3: the distribution lists -----------------------------------------------------------

class DistListPage : public SetupPage {
public:
    DistListPage(SetupApp& app, wxWindow* parent);

    // The entries of the list, in its (sorted) order.
    std::vector<std::string> entries() const;

protected:
    void writeControls() override;

private:
    void onAdd();
    void onRemove();
    void onNext();

    SetupApp& app_;
    wxListBox* list_ = nullptr;
};

// --- Page 4: the end --------------------------------------------------------------------------

class FinishPage : public SetupPage {
public:
    FinishPage(SetupApp& app, wxWindow* parent);

private:
    void onFinish();

    SetupApp& app_;
};

} // namespace ruvinit
