// server_list_dialog - ServerListDialog (2017): the white and black lists the update site
// offers, fetched 2,000 ms after the window opens and at every Refresh, chosen by the user and
// imported into one account or into every account. The downloads and the reading of the
// lists are ruvlists' (dialogs/lists/server_lists.h); this window is their status line,
// progress bar and message boxes.
#pragma once

#include <string>
#include <vector>

#include <wx/timer.h>

#include "dialogs/dialog_base.h"
#include "dialogs/lists/server_lists.h"

class wxGauge;
class wxListCtrl;

namespace ruvgui {

enum : int {
    kIdServerProgress = 2062,
    kIdServerStatus = 2063,
    kIdServerWhite = 2060,
    kIdServerBlack = 2061,
    kIdServerRefresh = 2064,
    kIdServerImport = 2011,
    kServerTimerId = 2,
};
inline constexpr const char* kServerListTitle =
    "Import White / Black Lists - Veltrane Mailvane Tessary 2005";
inline constexpr int kServerListDelayMs = 2000;

class RUVGUI_EXPORT ServerListDialog : public RuvDialog {
public:
    // accountName empty: every account.
    ServerListDialog(wxWindow* parent, std::string accountName);
    ~ServerListDialog() override;

    void fetchServerLists();
    void OnImport();
    // The rows of a view (white or black) as the index gave them.
    const std::vector<ServerList>& rows(bool black) const { return black ? black_ : white_; }
    // For tests: shorter download times, and the 1,000 ms pauses left out.
    void setLimits(const ServerListLimits& limits, bool pauses) {
        limits_ = limits;
        pauses_ = pauses;
    }
    wxTimer& timer() { return timer_; }

protected:
    void writeControls() override;

private:
    friend struct ServerListSink;
    void fillView(wxListCtrl& view, const std::vector<ServerList>& lists);
    std::vector<ServerList> chosen(wxListCtrl& view, const std::vector<ServerList>& lists) const;
    void removeChosen(wxListCtrl& view, std::vector<ServerList>& lists);

    std::string account_;
    wxGauge* progress_;
    wxListCtrl* white_view_;
    wxListCtrl* black_view_;
    std::vector<ServerList> white_, black_;
    wxTimer timer_;
    ServerListLimits limits_;
    bool pauses_ = true;
};

} // namespace ruvgui
