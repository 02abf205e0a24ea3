// status_window - the debug window in which filtering runs write what they do, line by line:
// "Veltrane Mailvane Tessary 2005 - Sentrel Control Interface", the tabs "Activity" and
// "Blocked" (a list 2000 each; nothing writes to Blocked) and "&Close".
//
// StatusWindowHost is the host's one window: show() opens it when it is not open (a run with
// "Debug" on calls it at its start), activityLog() appends a line to the Activity list while
// it is open and drops it otherwise, and selectTab() turns the open window to a tab (a run
// that ends with blocked mail turns it to Blocked; nothing while it is closed). A line is
// cut to 128 bytes (at a UTF-8 boundary); the list keeps the last 1,000 lines. Close
// destroys the window: later lines are dropped until the next show() opens a new one. GUI
// thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <wx/dialog.h>
#include <wx/weakref.h>

#include "dialogs/ruvgui.h"

class wxListBox;
class wxNotebook;

namespace ruvgui {

inline constexpr const char* kStatusWindowTitle =
    "Veltrane Mailvane Tessary 2005 - Sentrel Control Interface";
inline constexpr int kIdStatusList = 2000;
inline constexpr int kIdStatusClose = 1;
inline constexpr size_t kStatusLineBytes = 128;
inline constexpr unsigned kStatusMaxLines = 1000;

class RUVGUI_EXPORT StatusWindow : public wxDialog {
public:
    StatusWindow();
    void selectTab(int index);
    int selectedTab() const;
    void addLine(std::string_view text);
    // The lines of a tab (0 Activity, 1 Blocked), as shown.
    std::vector<std::string> lines(int tab) const;
    wxListBox* list(int tab) const;

private:
    wxNotebook* tabs_;
    wxListBox* activity_;
    wxListBox* blocked_;
};

class RUVGUI_EXPORT StatusWindowHost {
public:
    ~StatusWindowHost();
    void show();
    void selectTab(int index);
    void activityLog(std::string_view line);
    // The open window, or null.
    StatusWindow* window() const { return window_.get(); }

private:
    wxWeakRef<StatusWindow> window_;
};

} // namespace ruvgui
