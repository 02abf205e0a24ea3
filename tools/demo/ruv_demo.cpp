// ruv-demo - prepares a private loopback set-up for scripts/demo and reads back what the
// system did with the mail.
//
//   ruv-demo prepare --account NAME --user POP3USER --address ADDR --name DISPLAY
//                    --pop3-port N --smtp-port N --known ADDR
//       Installs libRuvLSP.so over TCP/IPv4 in the catalogue (through libLayerSetup.so, as
//       the tray program does), links RuvProc into the program folder, creates the product
//       key (filtering runs in RuvProc), lists the POP3 port under HKCU PopPorts and the
//       SMTP port under SmtpPorts, writes the account (POP3 server 127.0.0.1, the SMTP
//       server for challenges and sync mails) and its address
//       database: protection on, graphic passcode, challenges on, the account's own address
//       and the known sender approved. The passcode is read from standard input (one line),
//       never from the command line. No password is stored: the mail program's own login
//       gives it to the account.
//   ruv-demo wait-idle --account NAME [--seconds N]
//       Waits until no filtering run holds the account (exit 1 after the wait).
//   ruv-demo held --account NAME
//       One line per message held in the quarantine: sender TAB subject.
//   ruv-demo approved --account NAME ADDR
//       Exit 0 when ADDR is an approved address of the account's database, else 1.
//   ruv-demo sync-on --account NAME --period N
//       Synchronisation on for the user and the account, with the schedule's period
//       (4: once, at the next run; 0: never sends) and interval 0.
//   ruv-demo sync-state --account NAME --computer C
//       What the account installed from computer C: its last sync point and count, and the
//       account's last installed count, computer and time (exit 1 when nothing was).
//
// Every folder comes from the RUV_* variables of the caller (RUV_DATA_DIR, RUV_HIVE_DIR,
// RUV_HKLM_DIR, RUV_RUNTIME_DIR, RUV_PROGRAM_DIR, RUV_CATALOG_DIR); the program and the
// layer's libraries are taken from the build tree this program sits in (<build>/bin).
// Exit 0 on success, 1 on a failure (a line on standard error says which), 2 on bad usage.
#include "engine/run/run_launch.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/ruvutils.h"
#include "ruvutils/settings_catalog.h"
#include "sync/ruvsync.h"
#include "sync/settings_store.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

using namespace ruvutils;
using namespace ruvadb;

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Bounds on what the caller gives.
constexpr size_t kMaxPasscode = 64;
constexpr long kMaxWaitSeconds = 600;

struct Failure {
    std::string what;
};

[[noreturn]] void fail(const std::string& what) {
    throw Failure{what};
}

// <build>, from <build>/bin/ruv-demo.
std::string buildDir() {
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        fail("cannot find this program's own path");
    const std::filesystem::path exe(std::string(self, static_cast<size_t>(n)));
    return exe.parent_path().parent_path().string();
}

// --name value pairs after the subcommand; a bare word is a positional argument.
struct Arguments {
    std::map<std::string, std::string> named;
    std::vector<std::string> positional;

    const std::string& need(const std::string& key) const {
        auto it = named.find(key);
        if (it == named.end() || it->second.empty())
            fail("--" + key + " is missing");
        return it->second;
    }
};

Arguments parse(int argc, char** argv) {
    Arguments a;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.rfind("--", 0) == 0) {
            if (i + 1 >= argc)
                fail(word + " needs a value");
            a.named[word.substr(2)] = argv[++i];
        } else {
            a.positional.push_back(word);
        }
    }
    return a;
}

uint16_t portOf(const std::string& text) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 1 || v > 65535)
        fail("not a port: " + text);
    return static_cast<uint16_t>(v);
}

// The layer on top of TCP/IPv4, as the tray program asks libLayerSetup.so for it.
void installLayer(const std::string& build) {
    const std::string path = build + "/lib/libLayerSetup.so";
    struct Closer {
        void operator()(void* handle) const { ::dlclose(handle); }
    };
    std::unique_ptr<void, Closer> lib(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!lib)
        fail("cannot load " + path + ": " + ::dlerror());
    using Install = int (*)(int);
    auto install = reinterpret_cast<Install>(::dlsym(lib.get(), "fnSentrelLSPInstallFilter"));
    const int installed = install ? install(1) : 0;
    if (installed != 1)
        fail("libLayerSetup.so did not install the layer (see the system log)");
}

// RuvProc in the program folder, where a closing session starts it from.
void linkRunProgram(const std::string& build) {
    // The program folder is used only once it is there (and passes the folder check).
    const char* named = std::getenv("RUV_PROGRAM_DIR");
    if (named && !platform::makeDirs(named))
        fail(std::string("cannot make the program folder ") + named);
    std::string why;
    const std::string program = platform::programDir(&why);
    const std::string target = build + "/lib/veltrane-mailvane/" + engine::kRunProgramName;
    if (program.empty() || !std::filesystem::exists(target))
        fail("no program folder (" + why + "), or no " + target);
    std::error_code ec;
    std::filesystem::create_symlink(target, program + "/" + engine::kRunProgramName, ec);
    if (ec && ec != std::errc::file_exists)
        fail("cannot link RuvProc into " + program + ": " + ec.message());
}

void writeRegistry(uint16_t pop3Port, uint16_t smtpPort) {
    platform::RegKey product, ports, smtpPorts;
    if (product.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey) !=
        platform::kRegSuccess)
        fail("cannot create the product key");
    if (ports.create(platform::Hive::CurrentUser, ruvutils::settings::kPopPortsKey) !=
            platform::kRegSuccess ||
        ports.setDword(std::to_string(pop3Port), 1) != platform::kRegSuccess)
        fail("cannot list the POP3 port");
    // So that the SMTP watch sees the user's own mail and approves its recipients.
    if (smtpPorts.create(platform::Hive::CurrentUser, ruvutils::settings::kSmtpPortsKey) !=
            platform::kRegSuccess ||
        smtpPorts.setDword(std::to_string(smtpPort), 1) != platform::kRegSuccess)
        fail("cannot list the SMTP port");
}

void writeAccount(const Arguments& a) {
    EmailAccount account;
    account.accountName = toCi(a.need("account"));
    account.displayName = toCi(a.need("name"));
    account.pop3Server = toCi("127.0.0.1");
    account.pop3Account = toCi(a.need("user"));
    account.pop3Port = toCi(std::to_string(portOf(a.need("pop3-port"))));
    account.emailAddress = toCi(a.need("address"));
    account.smtpServer = toCi("127.0.0.1");
    account.smtpPort = toCi(std::to_string(portOf(a.need("smtp-port"))));
    account.application = "Other";
    EmailAccountSet set;
    if (loadAccountSet(set) != 1)
        set.reset(); // none yet
    updateEmailAccount(set, account);
    if (saveAccountSet(set) != 1)
        fail("cannot save the account list");
}

std::string readPasscode() {
    std::string passcode;
    if (!std::getline(std::cin, passcode))
        fail("no passcode on standard input");
    if (!passcode.empty() && passcode.back() == '\r')
        passcode.pop_back();
    if (passcode.size() < 3 || passcode.size() > kMaxPasscode)
        fail("the passcode must have 3 to " + std::to_string(kMaxPasscode) + " characters");
    return passcode;
}

void writeAddressDatabase(const Arguments& a, std::string passcode) {
    CSentrelAdb db;
    if (loadAddressBook(db, a.need("account")) != 1)
        fail("cannot open the address database");
    const bool ok = db.SetPassword(passcode) == ADB_SUCCESS &&
                    db.SetAuthenticationControl(ADB_PROTECTION_ON) == ADB_SUCCESS &&
                    db.SetAuthenticationMethod(ADB_METHOD_GRAPHIC) == ADB_SUCCESS &&
                    db.setMvaEnable(true) == ADB_SUCCESS && db.setServerTimeout(10) == ADB_SUCCESS;
    std::fill(passcode.begin(), passcode.end(), '\0');
    if (!ok) {
        CloseAdb(db);
        fail("cannot write the settings of the address database");
    }
    // The account's own address, as the first-run set-up approves it, and the known sender.
    adbInsert(db, a.need("address"), ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0);
    adbInsert(db, a.need("known"), ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0);
    CloseAdb(db);
}

int prepare(const Arguments& a) {
    const std::string passcode = readPasscode();
    const std::string build = buildDir();
    if (!std::getenv("RUV_CATALOG_DIR") || !std::getenv("RUV_DATA_DIR"))
        fail("RUV_CATALOG_DIR and RUV_DATA_DIR must name private folders");
    installLayer(build);
    linkRunProgram(build);
    writeRegistry(portOf(a.need("pop3-port")), portOf(a.need("smtp-port")));
    writeAccount(a);
    writeAddressDatabase(a, passcode);
    return 0;
}

bool busy(const std::string& account) {
    return platform::NamedMutex::exists(account + ".pop3.pxy") ||
           platform::NamedMutex::exists(account + ".pop3.thd");
}

int waitIdle(const Arguments& a) {
    const std::string account = a.need("account");
    long seconds = 30;
    if (auto it = a.named.find("seconds"); it != a.named.end())
        seconds = std::clamp(std::atol(it->second.c_str()), 1L, kMaxWaitSeconds);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (busy(account)) {
        if (std::chrono::steady_clock::now() >= end)
            fail("a filtering run still holds " + account + " after " + std::to_string(seconds) +
                 " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Printable text of a field on one line.
std::string oneLine(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 200))
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return out;
}

int held(const Arguments& a) {
    QuarantineSet q;
    const std::string path = accountDataFile(toCi(a.need("account")), ".QDB");
    const LoadStatus st = loadQuarantineSet(path, q);
    if (st != LoadStatus::Loaded && st != LoadStatus::Missing)
        fail("cannot read the quarantine " + path + ": " + toString(st));
    for (const MessageRecord& r : q)
        if (r.disposition() == MessageRecord::Pending || r.disposition() == MessageRecord::New)
            std::printf("%s\t%s\n", oneLine(view(r.sender())).c_str(),
                        oneLine(view(r.subject())).c_str());
    return 0;
}

int approved(const Arguments& a) {
    if (a.positional.size() != 1)
        fail("approved wants one address");
    CSentrelAdb db;
    if (loadAddressBook(db, a.need("account")) != 1)
        fail("cannot open the address database");
    const cistring wanted = toCi(a.positional[0]);
    bool yes = false;
    char buffer[600];
    for (;;) {
        size_t length = sizeof buffer;
        ADB_AUTHORIZATION_CLASS cls = ADB_BLOCKED_ADDRESS;
        if (db.GetNextAddress(buffer, length, cls, nullptr, nullptr) != ADB_SUCCESS)
            break;
        yes = yes ||
              (cls == ADB_APPROVED_ADDRESS && toCi(std::string_view(buffer, length)) == wanted);
    }
    CloseAdb(db);
    return yes ? 0 : 1;
}

int syncOn(const Arguments& a) {
    const std::string account = a.need("account");
    const long period = std::atol(a.need("period").c_str());
    if (period < 0 || period > 4)
        fail("the period is 0 to 4");
    // The account's key first: it makes SyncPoints, which the global setters only open.
    if (SetAutoSyncAccountEnabled(account.c_str(), 1) != 1 || SetAutoSyncEnabled(1) != 1 ||
        SetAutoSyncAccountPeriod(account.c_str(), static_cast<unsigned long>(period)) != 1 ||
        SetAutoSyncAccountInterval(account.c_str(), 0) != 1)
        fail("cannot write the synchronisation settings");
    return 0;
}

int syncState(const Arguments& a) {
    const std::string account = a.need("account");
    const std::string computer = a.need("computer");
    char text[1024] = {};
    unsigned long count = 0, when = 0;
    if (GetAutoSyncLastCheckPoint(account.c_str(), computer.c_str(), text, sizeof text) != 1)
        return kFailed;
    std::printf("last sync point from %s: %s\n", oneLine(computer).c_str(),
                oneLine(std::filesystem::path(text).filename().string()).c_str());
    if (GetAutoSyncLastSystemCheckPointCount(account.c_str(), computer.c_str(), &count) == 1)
        std::printf("its count: %lu\n", count);
    if (GetAutoSyncLastCheckPointSystem(account.c_str(), text, sizeof text) == 1)
        std::printf("last installed from: %s\n", oneLine(text).c_str());
    if (GetAutoSyncLastCheckPointCount(account.c_str(), &count) == 1)
        std::printf("last installed count: %lu\n", count);
    if (GetAutoSyncLastCheckPointTime(account.c_str(), &when) == 1) {
        const time_t t = static_cast<time_t>(when);
        char stamp[64] = "?";
        struct tm local;
        if (localtime_r(&t, &local))
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        std::printf("installed at: %s\n", stamp);
    }
    return 0;
}

void usage() {
    std::fputs("usage: ruv-demo prepare --account NAME --user POP3USER --address ADDR --name "
               "DISPLAY --pop3-port N --smtp-port N --known ADDR  (passcode on stdin)\n"
               "       ruv-demo wait-idle --account NAME [--seconds N]\n"
               "       ruv-demo held --account NAME\n"
               "       ruv-demo approved --account NAME ADDR\n"
               "       ruv-demo sync-on --account NAME --period N\n"
               "       ruv-demo sync-state --account NAME --computer C\n",
               stderr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return kUsage;
    }
    const std::string command = argv[1];
    try {
        const Arguments a = parse(argc, argv);
        if (command == "prepare")
            return prepare(a);
        if (command == "wait-idle")
            return waitIdle(a);
        if (command == "held")
            return held(a);
        if (command == "approved")
            return approved(a);
        if (command == "sync-on")
            return syncOn(a);
        if (command == "sync-state")
            return syncState(a);
        usage();
        return kUsage;
    } catch (const Failure& f) {
        std::fprintf(stderr, "ruv-demo %s: %s\n", command.c_str(), f.what.c_str());
        return kFailed;
    }
}
