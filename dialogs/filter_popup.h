// filter_popup - FilterPopup (template 2004): the new and pending messages of a caller's
// quarantine set, whose senders or senders' domains the user allows or blocks while viewing
// each message. The decisions are collected apart (a list of address rules and a scratch set
// of decided records) and reach the caller's database and set only at OK.
//
// Runs modally on the GUI thread (showFilterPopup in ruvgui.h): wx draws nowhere else.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <wx/listctrl.h>

#include "dialogs/dialog_base.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/records.h"

namespace ruvgui {

class SafeViewer;

enum : int {
    kIdPopupList = 1000,
    kIdPopupAllowSender = 1001,
    kIdPopupAllowDomain = 1002,
    kIdPopupBlockSender = 1003,
    kIdPopupBlockDomain = 1004,
    kIdPopupHelp = 1006,
    kIdPopupViewer = 1019,
};

inline constexpr const char* kFilterPopupTitle =
    "Veltrane Mailvane Tessary 2005 Unauthorized Messages";

class RUVGUI_EXPORT FilterPopup : public RuvDialog {
public:
    FilterPopup(wxWindow* parent, ruvadb::CSentrelAdb* adb, ruvutils::QuarantineSet* quarantine);

    // The account whose cache files the viewer shows ("" shows nothing).
    void setAccountName(std::string name) { accountName_ = std::move(name); }

    // Allow Sender (class 0), Allow Domain (1), Block Sender (3), Block Domain (4).
    void decide(int cls);
    // Applies the decisions to the caller's objects (OK does this).
    void apply();

    wxListCtrl& list() { return *list_; }
    const ruvutils::QuarantineSet& scratch() const { return scratch_; }
    const std::vector<std::pair<std::string, int>>& rules() const { return rules_; }
    SafeViewer* viewer() const { return viewer_; }

private:
    void show(long row);

    ruvadb::CSentrelAdb* adb_;
    ruvutils::QuarantineSet* quarantine_;
    std::string accountName_;
    std::vector<std::pair<std::string, int>> rules_; // sender address, class
    ruvutils::QuarantineSet scratch_;
    wxListCtrl* list_ = nullptr;
    SafeViewer* viewer_ = nullptr;
};

} // namespace ruvgui
