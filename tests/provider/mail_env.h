// mail_env - what the tests of mail programs under the socket front share: a private
// environment with the layer installed over TCP/IPv4, the test servers' ports listed as mail
// ports, accounts, runs of programs under ruv-run, and the account's named mutexes.
#pragma once

#include "platform/winsock/front_support.h"
#include "provider_support.h"
#include "ruvutils/settings_catalog.h"
#include "support/peers.h"

#include "engine/run/run_launch.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/ruvutils.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace lsptest {

using namespace std::chrono_literals;

// <build>/lib/veltrane-mailvane/RuvProc, where the build puts the engine program.
inline std::string builtRuvProc() {
    return wstest::builtLibrary("veltrane-mailvane/RuvProc");
}

// A file of the source tree (CTest sets RUV_SOURCE_DIR; else found from this header).
inline std::string sourcePath(const std::string& relative) {
    const char* root = std::getenv("RUV_SOURCE_DIR");
    if (root && *root)
        return std::string(root) + "/" + relative;
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/")) + "/" + relative;
}

inline std::string clientScript() {
    return sourcePath("tests/provider/mail_client.py");
}

// A program under ruv-run that keeps running: its standard input and output are pipes.
class HeldProgram {
public:
    HeldProgram(std::vector<std::string> argv, const wstest::EnvChanges& set) {
        argv.insert(argv.begin(), wstest::builtProgram("ruv-run"));
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            const std::string name = v.substr(0, v.find('='));
            bool drop = name == "LD_PRELOAD";
            for (const auto& [k, value] : set)
                drop = drop || k == name;
            if (!drop)
                env.push_back(v);
        }
        for (const auto& [k, value] : set)
            env.push_back(k + "=" + value);
        std::vector<char*> args, envp;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~HeldProgram() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fromChild_ >= 0)
            ::close(fromChild_);
    }
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    // One line of output ("" on end of output or after timeout).
    std::string line(std::chrono::milliseconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fromChild_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::string();
            char b[4096];
            ssize_t n = ::read(fromChild_, b, sizeof b);
            if (n <= 0)
                return std::string();
            buffer_.append(b, static_cast<size_t>(n));
        }
    }
    void closeInput() {
        if (toChild_ >= 0)
            ::close(toChild_);
        toChild_ = -1;
    }
    // Waits for the end: its exit code, or -1 (killed, or still running after timeout).
    int wait(std::chrono::milliseconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    pid_t pid() const { return pid_; }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

// The private environment of one test: folders, the layer (libRuvLSP.so of the build unless
// another path is given), RuvProc in the program folder, the product key (filtering runs in
// RuvProc) and the servers' ports listed as mail ports.
class MailEnv {
public:
    // below: another vendor's layer installed first, under ours.
    MailEnv(uint16_t pop3Port, uint16_t smtpPort, const std::string& layer = lspLibraryPath(),
            const std::string& below = {}) {
        if (!below.empty())
            catalogue_.install({0x0b10e001, 3, 3, {2, 2, 2, 2, 2, 2, 2, 2}},
                               {0x0b10e002, 3, 3, {2, 2, 2, 2, 2, 2, 2, 2}}, "Below", below);
        catalogue_.installOurs(layer);
        std::filesystem::create_symlink(builtRuvProc(), env_.program() + "/RuvProc");
        std::filesystem::create_directories(home());
        platform::RegKey product;
        if (product.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey) !=
            platform::kRegSuccess)
            throw std::runtime_error("cannot create the product key");
        listPort(ruvutils::settings::kPopPortsKey, pop3Port);
        listPort(ruvutils::settings::kSmtpPortsKey, smtpPort);
    }

    const testsupport::TempEnv& env() const { return env_; }
    std::string home() const { return env_.root() + "/home"; }

    static void listPort(const char* key, uint16_t port) {
        if (port == 0)
            return;
        platform::RegKey k;
        if (k.create(platform::Hive::CurrentUser, key) != platform::kRegSuccess ||
            k.setDword(std::to_string(port), 1) != platform::kRegSuccess)
            throw std::runtime_error("cannot list a port");
    }

    // Adds an account on the loopback servers, with an address database whose protection
    // is off (every message is approved) and a short server time-out.
    void addAccount(const std::string& name, const std::string& user, const std::string& email,
                    bool enabled = true) const {
        ruvutils::EmailAccount a;
        a.accountName = ruvutils::toCi(name);
        a.pop3Account = ruvutils::toCi(user);
        a.pop3Server = ruvutils::toCi("127.0.0.1");
        a.emailAddress = ruvutils::toCi(email);
        a.displayName = ruvutils::toCi(name);
        a.smtpServer = ruvutils::toCi("127.0.0.1");
        a.application = "Other";
        a.enabled = enabled;
        a.keepDisabled = !enabled;
        ruvutils::EmailAccountSet set;
        ruvutils::loadAccountSet(set);
        set.add(a);
        if (ruvutils::saveAccountSet(set) != 1)
            throw std::runtime_error("cannot save the account list");
        ruvadb::CSentrelAdb db;
        if (ruvadb::loadAddressBook(db, name) != 1)
            throw std::runtime_error("cannot make the address database");
        db.SetAuthenticationControl(ruvadb::ADB_PROTECTION_OFF);
        db.setServerTimeout(10);
        ruvadb::CloseAdb(db);
    }

    // The environment of a mail program run here.
    wstest::EnvChanges programEnv(const wstest::EnvChanges& more = {}) const {
        wstest::EnvChanges e = {{"HOME", home()},
                                {"MAILRC", "/dev/null"},
                                {"FETCHMAILHOME", home()},
                                {"RUV_CATALOG_DIR", catalogue_.dir()}};
        for (const auto& [key, value] : more) {
            auto it =
                std::find_if(e.begin(), e.end(), [&](const auto& p) { return p.first == key; });
            if (it != e.end())
                it->second = value;
            else
                e.emplace_back(key, value);
        }
        return e;
    }

    // Runs argv under ruv-run.
    wstest::Outcome run(std::vector<std::string> argv, const wstest::EnvChanges& more = {},
                        int timeoutMs = 60000) const {
        argv.insert(argv.begin(), wstest::builtProgram("ruv-run"));
        return wstest::runProgram(argv, programEnv(more), {"LD_PRELOAD"}, timeoutMs);
    }

    // The Python client's POP3 session under ruv-run; its JSON line (or the whole output).
    std::string pop3(uint16_t port, const std::string& user, const std::string& password,
                     std::optional<double> timeout = std::nullopt) const {
        std::vector<std::string> argv = {"/usr/bin/python3",   clientScript(), "pop3",
                                         std::to_string(port), user,           password};
        if (timeout) {
            argv.push_back("--timeout");
            argv.push_back(std::to_string(*timeout));
        }
        wstest::Outcome o = run(argv);
        if (!o.exited || o.code != 0)
            return "failed: " + o.ending() + "\n" + o.out + o.err;
        return o.out;
    }

    static bool busy(const std::string& account, const char* which) {
        return platform::NamedMutex::exists(account + ".pop3." + which);
    }
    // Waits until nothing holds the account (a filtering run in RuvProc has ended).
    static bool waitIdle(const std::string& account, std::chrono::milliseconds timeout = 60s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (!busy(account, "pxy") && !busy(account, "thd"))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    testsupport::TempEnv env_;
    Catalogue catalogue_{env_};
};

// A text field of the client's JSON line ("" when missing).
inline std::string field(const std::string& json, const std::string& key) {
    std::string out;
    if (testsupport::jsonString(json, key, out))
        return out;
    long long n = 0;
    if (testsupport::jsonInt(json, key, n))
        return std::to_string(n);
    return std::string();
}

// The messages of a session line, decoded.
inline std::vector<std::string> messagesOf(const std::string& json) {
    std::vector<std::string> out;
    const std::string all = field(json, "messages");
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string::npos)
            end = all.size();
        auto bytes =
            ruvutils::base64Decode(std::string_view(all).substr(pos, end - pos), 64u << 20);
        out.push_back(bytes ? *bytes : std::string("?"));
        pos = end + 1;
    }
    return out;
}

// The RETR counts Dovecot logged for user at each logout, in the log text given.
inline std::vector<int> retrievals(const std::string& log, const std::string& user) {
    std::vector<int> out;
    const std::regex line("pop3\\(" + user + "\\)[^\\n]*retr=([0-9]+)/");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

// A test message.
inline std::string message(const std::string& subject, const std::vector<std::string>& body) {
    std::string m =
        "From: Sender <sender@example.org>\r\nTo: user@example.test\r\nSubject: " + subject +
        "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\n";
    for (const std::string& l : body)
        m += l + "\r\n";
    return m;
}

inline std::vector<std::string> bigBody(size_t size) {
    std::vector<std::string> lines;
    size_t total = 0;
    for (int i = 0; total < size; ++i) {
        std::string l = i % 7 == 0 ? ".dot line " + std::to_string(i)
                                   : std::string(70, 'x') + " " + std::to_string(i);
        total += l.size() + 2;
        lines.push_back(l);
    }
    return lines;
}

} // namespace lsptest
