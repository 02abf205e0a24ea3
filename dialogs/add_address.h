// add_address - AddAddressDialog (2003): addresses and IP addresses entered by hand into the
// current account's address database, each with its class, listed as they are added; Remove
// takes an entry added here out again. Opens the current account's database on the caller's
// object when it opens, and synchronises, persists and closes it at Done.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <wx/panel.h>

#include "dialogs/dialog_base.h"
#include "ruvadb/ruvadb.h"

class wxListCtrl;
class wxTextCtrl;

namespace ruvgui {

enum : int {
    kIdAddEdit = 2013,
    kIdAddClass0 = 2014, // .. 2018, in class order
    kIdAddIp = 2051,
    kIdAddIpAllow = 2052,
    kIdAddIpBlock = 2053,
    kIdAddList = 1052,
    kIdAddIpList = 2050,
    kIdAddAdd = 2009,
    kIdAddRemove = 1075,
    kIdAddIpAdd = 2049,
    kIdAddIpRemove = 2011,
    kIdAddDone = 2019,
};
inline constexpr const char* kAddTitle = "Add Email Addresses - Veltrane Mailvane Tessary 2005";
inline constexpr const char* kAddErrorCaption = "Veltrane Mailvane 2005 Error";
inline constexpr const char* kAddMailvaneErrorCaption = "Veltrane Mailvane 2005 Mailvane Error";
inline constexpr const char* kAddInvalid =
    "The email address entered is not valid.  Please try again";
inline constexpr const char* kAddInvalidAtDone =
    "The email address enter is not valid.  Please try again";
inline constexpr const char* kAddDuplicate = "The email address entered is already in the Database";
inline constexpr const char* kAddIpInvalid = "The IP address entered is invalid";
inline constexpr const char* kAddIpDuplicate = "The IP address entered is already in the Database";
// When the database refused or failed the insert (none open, a file error).
inline constexpr const char* kAddNotStored =
    "The email address entered could not be added to the Database";
inline constexpr const char* kAddIpNotStored =
    "The IP address entered could not be added to the Database";

// The four fields of an IP address control: true when all four hold a number of 0 to 255
// (decimal digits only) and the address is not 0.0.0.0; ip then holds it, first field in the
// most significant byte, and dotted its text.
RUVGUI_EXPORT bool ipFromFields(const std::array<std::string, 4>& fields, uint32_t& ip,
                                std::string& dotted);

// The IP address control: four fields of up to three digits.
class RUVGUI_EXPORT IpAddressCtrl : public wxPanel {
public:
    IpAddressCtrl(wxWindow* parent, int id);
    std::array<std::string, 4> fields() const;
    void setFields(const std::array<std::string, 4>& fields);
    void clear();

private:
    std::array<wxTextCtrl*, 4> edits_{};
};

class RUVGUI_EXPORT AddAddressDialog : public RuvDialog {
public:
    AddAddressDialog(wxWindow* parent, ruvadb::CSentrelAdb* db);
    IpAddressCtrl& ipControl() { return *ip_; }

protected:
    void writeControls() override;
    void readControls() override;

private:
    bool addAddress(const char* invalidText); // false when the text was not valid or not stored
    void removeRows(wxListCtrl& list);
    void onAddIp();
    void onDone();
    void error(const char* text, const char* caption);

    ruvadb::CSentrelAdb* db_;
    std::string current_;
    std::string address_;
    int cls_ = 0;
    wxListCtrl* list_;
    wxListCtrl* ipList_;
    IpAddressCtrl* ip_;
};

} // namespace ruvgui
