// smtp_peer - what the SMTP senders' peer tests read back from the SMTP fixture, and the TLS
// trust file they point the engine at.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "net/tls_channel.h"
#include "support/peers.h"

namespace testsupport {

// The first word of each command line the server received, upper case; the lines that
// answer AUTH's challenges as "*".
inline std::string smtpVerbs(const std::vector<std::string>& lines) {
    static const char* const kVerbs[] = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL",
                                         "RCPT", "DATA", "RSET",     "QUIT", "NOOP"};
    std::string out;
    for (const std::string& line : lines) {
        std::string word = line.substr(0, line.find(' '));
        for (char& c : word)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (std::find(std::begin(kVerbs), std::end(kVerbs), word) == std::end(kVerbs))
            word = "*";
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}
inline std::string smtpVerbs(const Peers& peers) { return smtpVerbs(peers.smtpCommands()); }

// Points the TLS trust file at path while it lives (an empty path: none), restoring what was
// there.
class TrustFile {
public:
    explicit TrustFile(const std::string& path) {
        if (const char* old = std::getenv(engine::kTlsTrustFileVariable))
            old_ = old;
        if (path.empty())
            ::unsetenv(engine::kTlsTrustFileVariable);
        else
            ::setenv(engine::kTlsTrustFileVariable, path.c_str(), 1);
    }
    ~TrustFile() {
        if (old_)
            ::setenv(engine::kTlsTrustFileVariable, old_->c_str(), 1);
        else
            ::unsetenv(engine::kTlsTrustFileVariable);
    }
    TrustFile(const TrustFile&) = delete;
    TrustFile& operator=(const TrustFile&) = delete;

private:
    std::optional<std::string> old_;
};

} // namespace testsupport
