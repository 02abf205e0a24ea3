// port_lists - the registry keys under which the user lists further POP3, IMAP
// and SMTP ports (a value named by the port in decimal, non-zero DWORD). Apart
// from provider.h so that what only writes the lists need not include the
// provider.
#pragma once

namespace ruvlsp {

// The registry keys of the port lists.
inline constexpr const char* kPopPortsKey =
    "SOFTWARE\\Veltrane\\VeltraneMailvane\\Accounts\\PopPorts";
inline constexpr const char* kImapPortsKey =
    "SOFTWARE\\Veltrane\\VeltraneMailvane\\Accounts\\ImapPorts";
inline constexpr const char* kSmtpPortsKey =
    "SOFTWARE\\Veltrane\\VeltraneMailvane\\Accounts\\SmtpPorts";

} // namespace ruvlsp
