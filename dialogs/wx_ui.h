// wx_ui - the user-interface services drawn with wxWidgets, for the process that hosts the
// dialogs (the tray program; the tests). Every call must come on the GUI thread.
//
// Message boxes are the library's own dialog (wxGenericMessageDialog, caption as asked or
// "Veltrane Mailvane 2005"), the same on every desktop; openUrl starts xdg-open with the URL
// as its one argument (no shell); help opens the help book (help.h); sound plays a file
// through the desktop's player (paplay, aplay) when one is there; progress goes to the
// progress dialog.
#pragma once

#include <memory>

#include "dialogs/ruvgui.h"
#include "platform/ui.h"

class wxWindow;

namespace ruvgui {

class ProgressDialog;

class RUVGUI_EXPORT WxUi : public platform::UiServices {
public:
    WxUi();
    ~WxUi() override;

    platform::Answer messageBox(const platform::MessageBoxRequest& request) override;
    std::optional<std::string> chooseFile(const platform::FileChooserRequest& request) override;
    bool openUrl(const std::string& url) override;
    void showHelp(const std::string& topic) override;
    void playSound(const std::string& path) override;
    void progress(const platform::ProgressUpdate& update) override;

private:
    struct Closer {
        void operator()(ProgressDialog* d) const;
    };
    std::unique_ptr<ProgressDialog, Closer> progress_;
};

// Makes WxUi the user interface of the dialogs. A program that loads the dialogs as
// libRuvGUI.so calls it: the library holds its own copy of the platform layer, which the
// program's own platform::setUi does not reach.
RUVGUI_EXPORT void installWxUi();

// A message box owned by parent (null: none); what the user pressed.
RUVGUI_EXPORT platform::Answer messageBox(wxWindow* parent,
                                          const platform::MessageBoxRequest& request);

// The programs openUrl and playSound start (tests look for them on the PATH directories
// named here and replace them with RUV_XDG_OPEN).
RUVGUI_EXPORT std::string urlOpenerPath();

} // namespace ruvgui
