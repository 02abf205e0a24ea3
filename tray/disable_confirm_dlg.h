// disable_confirm_dlg - CDisableConfirmDlg (156): the Yes/No question before protection goes
// off or the program exits with protection on. Two lines (statics 1132 and 1133), "&Yes"
// (OK) and "&No" (Cancel, the default button: Return answers No).
#pragma once

#include <string>

#include <wx/dialog.h>

namespace tray {

inline constexpr int kIdConfirmDialog = 156;
inline constexpr int kIdConfirmLine1 = 1132;
inline constexpr int kIdConfirmLine2 = 1133;

inline constexpr const char* kConfirmDefault1 =
    "Warning, are you sure you want to disable Mailvane Protection?";
inline constexpr const char* kConfirmDefault2 =
    "All quarantined emails will be passed to your inbox.";
inline constexpr const char* kConfirmExit1 = "Are you sure you want to exit?";
inline constexpr const char* kConfirmExit2 =
    "Spam protection will be disabled and all mails in quarantine will be passed to your Inbox.";

class CDisableConfirmDlg : public wxDialog {
public:
    explicit CDisableConfirmDlg(wxWindow* parent);
    // Replaces the lines (before the modal run).
    void setLines(std::string first, std::string second);
    int ShowModal() override; // wxID_OK: Yes

    std::string first() const { return first_; }
    std::string second() const { return second_; }

private:
    std::string first_ = kConfirmDefault1;
    std::string second_ = kConfirmDefault2;
};

} // namespace tray
