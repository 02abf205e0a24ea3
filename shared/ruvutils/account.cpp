// account - one configured mail account, and the account list.
#include "ruvutils/account.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <unistd.h>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "ruvutils/binio.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "ruvutils/net.h"

namespace ruvutils {

namespace {

// The per-account files a removal takes: the quarantine and challenge files
// by exact name, and these kinds under "<base>#".
const char* const kTempExtensions[] = {".del", ".msgs", ".uidl", ".mhtml"};

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

using platform::shown;

// Every text field of an account in file order (the account list layout).
template <class A, class F> void eachText(A& a, F&& f) {
    f(a.pop3Server);
    f(a.pop3Account);
    f(a.pop3Port);
    f(a.pop3Authenticate);
    f(a.pop3AuthType);
    f(a.pop3Ssl);
    f(a.pop3Password);
    f(a.pop3WebMail);
    f(a.smtpServer);
    f(a.smtpPassword);
    f(a.smtpAccount);
    f(a.emailAddress);
    f(a.smtpPort);
    f(a.smtpAuthenticate);
    f(a.smtpAuthType);
    f(a.smtpSsl);
    f(a.smtpAuthMode);
    f(a.accountName);
    f(a.displayName);
    f(a.application);
}

constexpr size_t kTextFields = 20;
constexpr size_t kMinAccountBytes = kTextFields * 4 + 3;

// Resolves each server name once per lookup call.
class ServerMatcher {
public:
    explicit ServerMatcher(uint32_t ip) : ip_(ip) {}
    bool matches(const cistring& server) {
        if (ip_ == 0 || server.empty())
            return false;
        if (auto quad = parseDottedQuad(view(server)))
            return *quad == ip_;
        auto it = seen_.find(server);
        if (it == seen_.end())
            it = seen_.emplace(server, hostHasAddress(view(server), ip_)).first;
        return it->second;
    }

private:
    uint32_t ip_;
    std::map<cistring, bool> seen_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

} // namespace

bool EmailAccount::isComplete() const {
    return !pop3Server.empty() && !pop3Account.empty() && !emailAddress.empty() &&
           !smtpServer.empty() && !accountName.empty();
}

void EmailAccount::clear() {
    *this = EmailAccount(); // the passwords are overwritten as they are replaced
}

void EmailAccount::removeTempFiles() const {
    std::string base = accountFileBase(accountName);
    std::string dir;
    if (base.empty() || !getSentrelPath(dir))
        return;
    auto remove = [&](const std::string& name) {
        std::string path = platform::joinPath(dir, name);
        if (!platform::removeFile(path))
            logWrite("Could not remove %s: %s\n", shown(path).c_str(), std::strerror(errno));
    };
    remove(base + ".QDB");
    remove(base + ".RFA");
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) {
        logWrite("Could not list the data folder %s: %s\n", shown(dir).c_str(),
                 std::strerror(errno));
        return;
    }
    const std::string prefix = base + "#";
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view name(e->d_name);
        if (name.substr(0, prefix.size()) != prefix)
            continue;
        for (const char* ext : kTempExtensions)
            if (endsWith(name, ext)) {
                doomed.emplace_back(name);
                break;
            }
    }
    for (const std::string& name : doomed)
        remove(name);
}

EmailAccount* EmailAccountSet::findByAccountName(const cistring& name) {
    for (EmailAccount& a : accounts)
        if (a.accountName == name)
            return &a;
    return nullptr;
}

EmailAccount* EmailAccountSet::findByNameAndIP(const cistring& pop3User, uint32_t ip) {
    ServerMatcher m(ip);
    for (EmailAccount& a : accounts)
        if (a.pop3Account == pop3User && m.matches(a.pop3Server))
            return &a;
    return nullptr;
}

EmailAccount* EmailAccountSet::findByIP(uint32_t ip) {
    ServerMatcher m(ip);
    for (EmailAccount& a : accounts)
        if (m.matches(a.pop3Server))
            return &a;
    return nullptr;
}

EmailAccount* EmailAccountSet::findByNameAndSMTPIP(const cistring& pop3User, uint32_t ip) {
    ServerMatcher m(ip);
    for (EmailAccount& a : accounts)
        if (a.pop3Account == pop3User && m.matches(a.smtpServer))
            return &a;
    return nullptr;
}

EmailAccount* EmailAccountSet::findBySMTPIP(uint32_t ip) {
    ServerMatcher m(ip);
    for (EmailAccount& a : accounts)
        if (m.matches(a.smtpServer))
            return &a;
    return nullptr;
}

EmailAccount* EmailAccountSet::locate(const EmailAccount& like) {
    for (EmailAccount& a : accounts)
        if (a.accountName == like.accountName && a.application == like.application)
            return &a;
    return nullptr;
}

bool encodeAccountSet(const EmailAccountSet& set, std::string& out) {
    if (set._size() > kMaxAccounts) {
        logWrite("Account list of %zu accounts exceeds %zu\n", set._size(), kMaxAccounts);
        return false;
    }
    ruvutils::ByteWriter w;
    w.u32(static_cast<uint32_t>(set._size()));
    for (const EmailAccount& a : set) {
        size_t index = 0;
        bool fits = true;
        eachText(a, [&](const auto& field) {
            if (field.size() > kMaxAccountFieldBytes) {
                // The field's number only: it may be a password.
                logWrite("Account %s: field %zu of %zu bytes exceeds %zu\n",
                         shown(view(a.accountName)).c_str(), index, field.size(),
                         kMaxAccountFieldBytes);
                fits = false;
            }
            w.text(std::string_view(field.data(), field.size()));
            ++index;
        });
        if (!fits)
            return false;
        w.u8(a.autoUpdate ? 1 : 0);
        w.u8(a.enabled ? 1 : 0);
        w.u8(a.keepDisabled ? 1 : 0);
    }
    if (w.size() + ruvutils::kSealOverhead > kMaxAccountFileBytes) {
        logWrite("Account list exceeds %zu bytes\n", kMaxAccountFileBytes);
        return false;
    }
    out = ruvutils::sealFile(ruvutils::kMagicAccounts, ruvutils::kAccountLayoutVersion, w.buffer());
    return true;
}

bool decodeAccountSet(std::string_view file, EmailAccountSet& set, std::string& why) {
    std::string_view body;
    if (!ruvutils::unsealFile(file, ruvutils::kMagicAccounts, ruvutils::kAccountLayoutVersion,
                              kMaxAccountFileBytes, body, why))
        return false;
    ruvutils::ByteReader r(body);
    EmailAccountSet read;
    uint32_t n = 0;
    if (r.u32(n)) {
        if (n > kMaxAccounts)
            r.fail("account count " + std::to_string(n) + " exceeds " +
                   std::to_string(kMaxAccounts));
        else if (static_cast<uint64_t>(n) * kMinAccountBytes > r.remaining())
            r.fail("account count " + std::to_string(n) + " does not fit in the bytes left");
    }
    for (uint32_t i = 0; i < n && !r.failed(); ++i) {
        EmailAccount a;
        eachText(a, [&](auto& field) { (void)r.text(field, kMaxAccountFieldBytes); });
        bool* flags[] = {&a.autoUpdate, &a.enabled, &a.keepDisabled};
        for (bool* f : flags) {
            uint8_t v = 0;
            if (!r.u8(v))
                break;
            if (v > 1) {
                r.fail("flag value " + std::to_string(v));
                break;
            }
            *f = v == 1;
        }
        if (!r.failed())
            read.add(a);
        a.clear();
    }
    if (!r.failed() && r.remaining() != 0)
        r.fail(std::to_string(r.remaining()) + " bytes after the last account");
    if (r.failed()) {
        for (EmailAccount& a : read)
            a.clear();
        why = r.error();
        return false;
    }
    for (EmailAccount& a : set)
        a.clear();
    set = std::move(read);
    return true;
}

LoadStatus loadAccountSet(const std::string& path, EmailAccountSet& set) {
    std::string data, why;
    LoadStatus s = ruvutils::readDataFile(path, kMaxAccountFileBytes, data, why);
    if (s == LoadStatus::Loaded && !decodeAccountSet(data, set, why))
        s = LoadStatus::Damaged;
    std::fill(data.begin(), data.end(), '\0'); // it held the passwords
    if (s == LoadStatus::Missing)
        set.reset();
    if (s == LoadStatus::Damaged || s == LoadStatus::Unreadable)
        logWrite("Account list %s refused (%s): %s; it is left as it is and not written over\n",
                 shown(path).c_str(), toString(s), why.c_str());
    return s;
}

int loadAccountSet(EmailAccountSet& set) {
    std::string path = accountListPath();
    if (path.empty()) {
        logWrite("Account list: no data folder\n");
        return 0;
    }
    return loadAccountSet(path, set) == LoadStatus::Loaded ? 1 : 0;
}

bool saveAccountSet(const std::string& path, const EmailAccountSet& set, AccountSave mode) {
    // An account list on disk that does not parse is never silently replaced.
    std::string data, why;
    LoadStatus s = ruvutils::readDataFile(path, kMaxAccountFileBytes, data, why);
    if (s == LoadStatus::Loaded) {
        EmailAccountSet probe;
        if (!decodeAccountSet(data, probe, why))
            s = LoadStatus::Damaged;
        for (EmailAccount& a : probe)
            a.clear();
    }
    std::fill(data.begin(), data.end(), '\0');
    if (s == LoadStatus::Damaged || s == LoadStatus::Unreadable) {
        if (mode == AccountSave::KeepDamaged) {
            logWrite("Account list %s not saved: the file on disk is %s (%s)\n",
                     shown(path).c_str(), toString(s), why.c_str());
            return false;
        }
        std::string aside = path + ".damaged";
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            logWrite("Account list %s not saved: could not move the %s file aside: %s\n",
                     shown(path).c_str(), toString(s), std::strerror(errno));
            return false;
        }
        logWrite("Account list %s was %s (%s); kept as %s\n", shown(path).c_str(), toString(s),
                 why.c_str(), shown(aside).c_str());
    }
    if (set._size() == 0) {
        if (platform::removeFile(path))
            return true;
        logWrite("Account list %s could not be deleted: %s\n", shown(path).c_str(),
                 std::strerror(errno));
        return false;
    }
    std::string out;
    if (!encodeAccountSet(set, out))
        return false;
    bool ok = platform::writeFileAtomic(path, out, 0600);
    int err = errno;
    std::fill(out.begin(), out.end(), '\0');
    if (!ok)
        logWrite("Account list %s could not be written: %s\n", shown(path).c_str(),
                 std::strerror(err));
    return ok;
}

int saveAccountSet(const EmailAccountSet& set, AccountSave mode) {
    std::string path = accountListPath();
    if (path.empty()) {
        logWrite("Account list: no data folder\n");
        return 0;
    }
    return saveAccountSet(path, set, mode) ? 1 : 0;
}

int updateEmailAccount(EmailAccountSet& set, const EmailAccount& account) {
    EmailAccount* entry = set.locate(account);
    if (!entry) {
        set.add(account);
        return 1;
    }
    if (*entry == account)
        return 0;
    *entry = account;
    return 1;
}

int IsUniqueAccountName(const EmailAccountSet& set, const cistring& name,
                        const cistring& /*application*/) {
    for (const EmailAccount& a : set)
        if (a.accountName == name)
            return 0;
    return 1;
}

int MakeUniqueAccountName(const EmailAccountSet& set, EmailAccount& account,
                          const cistring& application) {
    const cistring base = account.accountName;
    if (base.empty())
        return 0;
    auto take = [&](const cistring& name) {
        if (name.size() > kMaxAccountFieldBytes || !IsUniqueAccountName(set, name, application))
            return false;
        account.accountName = name;
        return true;
    };
    if (!application.empty() && take(base + " (" + application + ")"))
        return 1;
    for (int n = 2; n <= 999; ++n) {
        std::string suffix = " (" + std::to_string(n) + ")";
        if (take(base + toCi(suffix)))
            return 1;
    }
    return 0;
}

} // namespace ruvutils
