// mva_messages - the alert-template chooser: "Veltrane Mailvane Tessary 2005 - Select Mailvane
// Alert Message". It lists the templates of the program folder's "MVA" subfolder (file names
// ending in ".mhtml", listed without it), previews the chosen one with the user's name,
// address and passcode picture filled in, and stores the choice in the settings on OK, where
// the engine reads it for first challenge mails.
//
// The preview is built in memory and shown by the viewer (control 1019): nothing is ever
// written into the program folder. A stored choice is used only when it is a bare name
// (isSafeTemplateName) that names an entry of the listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dialogs/dialog_base.h"

class wxChoice;

namespace ruvgui {

class SafeViewer;

inline constexpr const char* kMvaDialogTitle =
    "Veltrane Mailvane Tessary 2005 - Select Mailvane Alert Message";
inline constexpr int kIdMvaList = 1118;
inline constexpr int kIdMvaHelp = 1117;
inline constexpr const char* kMvaHelpTopic = "Advanced Settings.html";

// What the preview's four tokens become.
struct PreviewValues {
    std::string userName;      // %%USERNAME%%
    std::string userEmail;     // %%USEREMAIL%%
    std::string passcodeImage; // %%PASSCODE_IMAGE_DATA%%: base64 of the picture, "" none
};

// The template with its preview tokens filled in, in one pass: at each position the tokens
// %%USERNAME%%, %%USEREMAIL%%, %%SENTRELTOKEN%% (the alert marker) and
// %%PASSCODE_IMAGE_DATA%% are tried once each, in this order, each at the position the ones
// before it left; a token is replaced only when at least one byte of the template follows
// it; then one byte is copied. So a token right after a replaced one is replaced only when
// it comes later in that order, and a token at the very end stays as it is.
std::string fillPreviewTokens(std::string_view templateText, const PreviewValues& values);

// The display name and address the preview shows: the account of the settings' current
// account name (exact comparison), else (or when its display name is empty) the first
// account of the list; both empty when the list cannot be read or is empty.
PreviewValues previewAccount();

// The passcode picture as the preview shows it (white ground, blue text), in base64; "" when
// there is no passcode or it cannot be drawn.
std::string previewPasscodeImage(std::string_view passcode);

class RUVGUI_EXPORT MVAMessagesDialog : public RuvDialog {
public:
    explicit MVAMessagesDialog(wxWindow* parent);

    // The listed names, in the list's order, and the selected one ("" none).
    std::vector<std::string> names() const;
    std::string selectedName() const;
    SafeViewer* viewer() const { return viewer_; }
    // The last preview built (the filled template), "" before the first.
    const std::string& preview() const { return preview_; }

    // Builds the preview of the template at path and shows it: 1 on success, 0 on failure
    // (the viewer then shows what it showed).
    int createDisplayMessage(const std::string& path);

protected:
    void writeControls() override;

private:
    void loadList();
    void previewSelected();
    void onOk();
    std::string templatePath(const std::string& name) const;

    wxChoice* list_ = nullptr;
    SafeViewer* viewer_ = nullptr;
    std::string folder_; // the program folder's MVA, "" when there is no program folder
    std::string preview_;
};

} // namespace ruvgui
