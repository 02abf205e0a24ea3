// smtp_error - the error the SMTP senders throw and catch inside their own send.
#pragma once

#include <string>
#include <utility>

namespace engine {

// Codes of SMTPErrorPacket.
inline constexpr int kSmtpErrLookup = -1;    // the server name does not resolve
inline constexpr int kSmtpErrTransport = -2; // connection, transfer, or a refused transaction step
inline constexpr int kSmtpErrRefused = -4;   // the server refused the greeting or HELO
inline constexpr int kSmtpErrAuth = -5;      // authentication failed or was abandoned

// Thrown inside a send and caught there; never crosses a library boundary.
// The text is owned, so it outlives every buffer of the function that threw.
// Server text in it has been made printable by the thrower.
struct SMTPErrorPacket {
    int code = 0;
    std::string text;

    SMTPErrorPacket(int c, std::string t) : code(c), text(std::move(t)) {}
};

} // namespace engine
