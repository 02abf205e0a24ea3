// port_lists - the mail port lists kept in step with the stored accounts.
//
// The provider gives a mail session only to connections to 110 and 25 and to the ports
// listed under HKCU ...\Accounts\PopPorts and ...\SmtpPorts (a value named by the port in
// decimal, DWORD 1). An account stored with another plain POP3 or SMTP port must have that
// port listed, or its mail would pass unfiltered without a word. A port whose secure-
// connection flag is set is not listed: TLS-wrapped connections pass through the provider
// untouched, and a listed port would be taken for plain text.
//
// updateMailPortLists(before, after) is called wherever a changed account set is stored:
// it lists every port the accounts of `after` use, and removes a port that accounts of
// `before` used and none of `after` uses (its last account went or moved). Ports listed by
// hand, which no account ever used, are left alone.
#pragma once

#include <cstdint>
#include <set>

#include "dialogs/ruvgui.h"
#include "ruvutils/account.h"

namespace ruvgui {

struct MailPorts {
    std::set<uint16_t> pop;
    std::set<uint16_t> smtp;
};

// The ports the accounts use that need listing (not 110 / 25, plain, a valid decimal port).
RUVGUI_EXPORT MailPorts portsToList(const ruvutils::EmailAccountSet& set);

// Brings the lists up to date; false when the hive could not be written (logged).
RUVGUI_EXPORT bool updateMailPortLists(const ruvutils::EmailAccountSet& before,
                                       const ruvutils::EmailAccountSet& after);

} // namespace ruvgui
