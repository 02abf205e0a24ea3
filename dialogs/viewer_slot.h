// viewer_slot - the message viewer as the quarantine window and the review popup place it
// (control 1019): made, given a held message by account and unique id, a page file of ours,
// or nothing; and a held message in a window of its own.
#pragma once

#include <string>

#include <wx/window.h>

namespace ruvgui {

wxWindow* makeMessageViewer(wxWindow* parent, int id, const wxSize& size);
void viewerShowMessage(wxWindow* viewer, const std::string& accountName, const std::string& uid);
void viewerShowPageFile(wxWindow* viewer, const std::string& path);
void viewerClear(wxWindow* viewer);
void openMessageWindow(wxWindow* parent, const std::string& accountName, const std::string& uid,
                       const std::string& title);

// The page the viewer shows while it is disabled: the program folder's QdbDisabled.htm, or
// this source tree's when the program folder has none.
std::string disabledViewerPage();

} // namespace ruvgui
