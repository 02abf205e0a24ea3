// probes_claws - the POP3 accounts in Claws Mail's accountrc.
#include "ruvutils/probes.h"
#include "ruvutils/probes_common.h"

#include "ruvutils/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "platform/log.h"
#include "platform/paths.h"
#include "ruvutils/log.h"

namespace ruvutils {

namespace mailprobes {

using namespace detail;

std::vector<EmailAccount> parseClawsAccountrc(std::string_view text, const std::string& source) {
    static const char* const kKeys[] = {
        "protocol",  "receive_server", "user_id",       "set_popport", "pop_port",
        "ssl_pop",   "address",        "name",          "smtp_server", "set_smtpport",
        "smtp_port", "ssl_smtp",       "use_smtp_auth", "smtp_user_id"};
    struct Section {
        size_t line = 0;
        std::map<std::string, std::string> keys;
    };
    std::vector<Section> sections;
    bool inAccount = false;
    parseIni(
        text, source,
        [&](size_t n, std::string_view name) {
            inAccount = startsWithNoCase(name, "Account:");
            if (!inAccount)
                return true;
            if (sections.size() >= kMaxSections) {
                note("%s line %zu: more than %zu sections, the rest skipped", shown(source).c_str(),
                     n, kMaxSections);
                return false;
            }
            sections.emplace_back();
            sections.back().line = n;
            return true;
        },
        [&](size_t, std::string_view key, std::string_view value) {
            if (!inAccount)
                return;
            for (const char* k : kKeys)
                if (key == k)
                    sections.back().keys[k] = std::string(value);
        });
    Collector out;
    for (const Section& sec : sections) {
        auto get = [&](const char* key) {
            auto it = sec.keys.find(key);
            return it == sec.keys.end() ? std::string() : it->second;
        };
        if (get("protocol") != "0")
            continue; // 0 is POP3; IMAP, news, local and none are not mailboxes of ours
        Found f;
        f.server = get("receive_server");
        f.user = get("user_id");
        f.ssl = get("ssl_pop") == "1";
        if (get("set_popport") != "0")
            f.port = get("pop_port");
        f.address = get("address");
        f.displayName = get("name");
        f.smtpServer = get("smtp_server");
        f.smtpSsl = get("ssl_smtp") == "1";
        if (get("set_smtpport") != "0")
            f.smtpPort = get("smtp_port");
        f.smtpAuth = get("use_smtp_auth") == "1";
        f.smtpUser = get("smtp_user_id");
        addFound(out, f, MailProgram::ClawsMail, source, sec.line);
    }
    return std::move(out.accounts);
}

} // namespace mailprobes

} // namespace ruvutils
