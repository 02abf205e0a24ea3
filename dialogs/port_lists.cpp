// port_lists - listing and unlisting the accounts' mail ports.
#include "dialogs/port_lists.h"

#include <string>

#include "platform/log.h"
#include "platform/registry.h"
#include "ruvutils/settings_catalog.h"

using namespace ruvutils;

namespace ruvgui {
namespace {

namespace rs = ruvutils::settings;

// A port text as stored ("0110" counts as 110); 0 when it is not a port.
uint16_t portOf(const cistring& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != cistring::npos)
        return 0;
    const unsigned long v = std::stoul(toCs(text));
    return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

bool plain(const cistring& sslFlag) {
    return sslFlag.empty() || sslFlag[0] == '0';
}

bool update(const char* keyPath, const std::set<uint16_t>& was, const std::set<uint16_t>& now) {
    platform::RegKey key;
    platform::RegStatus st = key.create(rs::kPopPorts.hive, keyPath);
    if (st != platform::kRegSuccess) {
        platform::reportError(std::string("Mail ports: cannot open ") + keyPath + " (" +
                              std::to_string(st) + ")");
        return false;
    }
    bool ok = true;
    for (uint16_t p : now) {
        uint32_t flag = 0;
        if (key.getDword(std::to_string(p), flag) == platform::kRegSuccess && flag != 0)
            continue;
        if (key.setDword(std::to_string(p), 1) != platform::kRegSuccess)
            ok = false;
    }
    for (uint16_t p : was) {
        if (now.count(p))
            continue;
        st = key.deleteValue(std::to_string(p));
        if (st != platform::kRegSuccess && st != platform::kRegNotFound)
            ok = false;
    }
    if (!ok)
        platform::reportError(std::string("Mail ports: cannot update ") + keyPath);
    return ok;
}

} // namespace

MailPorts portsToList(const EmailAccountSet& set) {
    MailPorts m;
    for (const EmailAccount& a : set) {
        const uint16_t pop = portOf(a.pop3Port);
        if (pop && pop != 110 && plain(a.pop3Ssl))
            m.pop.insert(pop);
        const uint16_t smtp = portOf(a.smtpPort);
        if (smtp && smtp != 25 && plain(a.smtpSsl))
            m.smtp.insert(smtp);
    }
    return m;
}

bool updateMailPortLists(const EmailAccountSet& before, const EmailAccountSet& after) {
    const MailPorts was = portsToList(before);
    const MailPorts now = portsToList(after);
    const bool pop = update(rs::kPopPortsKey, was.pop, now.pop);
    const bool smtp = update(rs::kSmtpPortsKey, was.smtp, now.smtp);
    return pop && smtp;
}

} // namespace ruvgui
