// The system as a user meets it, from the first quiet start to Exit: in a private network
// namespace Dovecot serves POP3 on 127.0.0.1:110 and the SMTP fixture listens on :25 (the
// well-known ports, so no port is listed anywhere), with a private X server, openbox, the tray
// host and the fake notification service on a private session bus. A fresh home folder holds
// an s-nail ~/.mailrc (POP3 inbox, smtp, from, one alias) and a ~/.fetchmailrc for the same
// mailbox. `Ruv32 -q` installs the layer and runs the set-up wizard after 2 s, driven by the
// keyboard; `ruv-run fetchmail` gets the alias's mail while a stranger's is held and he is
// challenged; his reply releases it; protection off from the tray menu asks, Yes purges, the
// next fetchmail gets what was held and nothing is lost on the server; Exit ends the program.
//
// Where the programs come from and which variables the programs see are the scenario's
// parameters (Installation): the build tree with the folder variables that keep it off the
// tree's own machine hive, or an installed prefix with none (RUV_E2E_PREFIX=<prefix> runs the
// second test against it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <net/if.h>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "dialogs/ruvgui.h"
#include "platform/named_mutex.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "support/peers.h"
#include "support/tempenv.h"

#include "tray/x_session.h" // last: Xlib

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using xsession::run;
using xsession::waitFor;

// Where the programs are and what else the programs' environment holds besides the session's
// own variables (HOME, DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, PATH).
struct Installation {
    std::string bin;                        // Ruv32, ruv-run
    std::map<std::string, std::string> env; // e.g. folder variables; a value may hold @TREE@
    std::string machineFolder;              // where the catalogue lies; may hold @TREE@
    // The user's first start of the tray program (empty: `Ruv32 -q` from bin, as at login),
    // and what the screenshots' names begin with.
    std::vector<std::string> firstStart = {};
    std::string shotPrefix = "";
};

// The build tree: its programs, with the machine hive in the test's own tree.
Installation buildTree() {
    return {xsession::binary("bin"), {{"RUV_HKLM_DIR", "@TREE@/hklm"}}, "@TREE@/hklm"};
}

// An installed prefix: its programs, and no variable of ours at all.
Installation installedAt(const std::string& prefix) {
    return {prefix + "/bin", {}, prefix + "/etc/veltrane-mailvane"};
}

std::string expand(std::string s, const std::string& tree) {
    for (size_t at; (at = s.find("@TREE@")) != std::string::npos;)
        s.replace(at, 6, tree);
    return s;
}

constexpr const char* kPasscode = "k7pass";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Pw-alice-7r";
constexpr const char* kOwn = "alice@example.test";
constexpr const char* kFriend = "bob@friend.test";     // the .mailrc's alias
constexpr const char* kStranger = "zed@stranger.test"; // challenged, answers
constexpr const char* kLater = "yan@elsewhere.test";   // held when protection goes off
constexpr const char* kSeparator = "=====end=====";

// A private network namespace with its loopback up; false (why says) when not permitted.
bool privateNetwork(std::string& why) {
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &r) == 0 &&
                    (r.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &r) == 0);
    if (s >= 0)
        ::close(s);
    if (!up)
        why = std::string("loopback not up: ") + std::strerror(errno);
    return up;
}

// The process environment for the scenario: everything of ours and of the desktop dropped,
// then the session's variables and the installation's set; restored when it goes.
class ScenarioEnvironment {
public:
    ScenarioEnvironment(const std::string& home, const std::string& runtime,
                        const std::map<std::string, std::string>& more) {
        for (char** e = environ; *e; ++e)
            saved_.emplace_back(*e);
        for (const std::string& v : saved_) {
            const std::string name = v.substr(0, v.find('='));
            if (name.rfind("RUV_", 0) == 0 || name.rfind("XDG_", 0) == 0 || name == "LD_PRELOAD" ||
                name == "MAILRC" || name == "FETCHMAILHOME" || name == "DBUS_SESSION_BUS_ADDRESS")
                ::unsetenv(name.c_str());
        }
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        // The toolkit's own allocations at exit are not this test's concern.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        for (const auto& [k, v] : more)
            ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~ScenarioEnvironment() {
        ::clearenv();
        for (const std::string& v : saved_) {
            const size_t eq = v.find('=');
            ::setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
        }
    }

private:
    std::vector<std::string> saved_;
};

void put(const std::string& path, const std::string& text, fs::perms mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode, fs::perm_options::replace);
}

// The value of a header of a mail ("" when absent).
std::string headerOf(const std::string& data, const std::string& name) {
    std::istringstream in(data.substr(0, data.find("\r\n\r\n")));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            std::string v = line.substr(name.size() + 1);
            v.erase(0, v.find_first_not_of(' '));
            return v;
        }
    }
    return {};
}

std::string mail(const std::string& from, const std::string& subject, const std::string& body) {
    return "From: " + from + "\r\nTo: " + kOwn + "\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           std::to_string(std::hash<std::string>{}(subject)) + "@" +
           from.substr(from.find('@') + 1) + ">\r\nDate: Thu, 17 Dec 2026 20:00:00 +0000\r\n\r\n" +
           body;
}

// The scenario, against the programs of where.
class EndToEnd {
public:
    explicit EndToEnd(const Installation& where) : where_(where) {}

    void play() {
        std::string why;
        if (!privateNetwork(why))
            GTEST_SKIP() << "no private network namespace (" << why
                         << "): the end-to-end run needs 127.0.0.1:110 and :25 of its own";
        tree_ = tempTree();
        ASSERT_FALSE(tree_.empty());
        for (const char* d : {"home", "xdg", "hklm", "services"}) {
            fs::create_directory(tree_ + "/" + d);
            fs::permissions(tree_ + "/" + d, fs::perms::owner_all, fs::perm_options::replace);
        }
        testsupport::PeersOptions o;
        o.popUsers = {{kUser, kPassword}};
        o.smtp = true;
        o.deliver = true; // mail to alice@... reaches her mailbox
        o.pop3Port = 110;
        o.smtpPort = 25;
        testsupport::Peers peers(o);
        peers_ = &peers;

        // The source and build folders are asked before the environment loses them.
        (void)xsession::shots();
        (void)xsession::source("");
        std::map<std::string, std::string> vars;
        for (const auto& [k, v] : where_.env)
            vars[k] = expand(v, tree_);
        ScenarioEnvironment environment(tree_ + "/home", tree_ + "/xdg", vars);

        {
            xsession::Session session;
            // A window that goes while the test looks at it is no error (this process runs
            // no toolkit that would want Xlib's errors).
            XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
            ASSERT_TRUE(session.startDisplay()) << "no private X server";
            ASSERT_TRUE(session.startBus(tree_, tree_ + "/services"));
            ASSERT_TRUE(session.startNotifications(tree_ + "/notes.jsonl", tree_ + "/notes.err"))
                << testsupport::slurp(tree_ + "/notes.err");
            ASSERT_TRUE(session.startTrayHost());
            writeHome();

            steps();
            if (program_) {
                program_->kill(SIGKILL);
                (void)program_->waitExit(5000);
            }
        }
        peers_ = nullptr;
        // A failed run leaves its folder (the programs' output and logs) for a look.
        if (::testing::Test::HasFailure())
            std::printf("the run's folder is kept: %s\n", tree_.c_str());
        else
            testsupport::removeTree(tree_);
    }

private:
    static std::string tempTree() {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/ruve2e.XXXXXX";
        return ::mkdtemp(base.data()) ? base : std::string();
    }
    std::string home() const { return tree_ + "/home"; }
    std::string delivered() const { return tree_ + "/delivered.mbox"; }

    void writeHome() {
        fs::permissions(home(), fs::perms::owner_all, fs::perm_options::replace);
        put(home() + "/.mailrc",
            std::string("set from=\"Alice Example <") + kOwn +
                ">\"\n"
                "set mta=smtp://127.0.0.1\n"
                "set inbox=pop3://" +
                kUser +
                "@127.0.0.1\n"
                "alias bob Bob Friend <" +
                kFriend + ">\n",
            fs::perms::owner_read | fs::perms::owner_write);
        put(home() + "/.fetchmailrc",
            std::string("set no syslog\nset pidfile \"") + home() + "/.fetchmail.pid\"\n" +
                std::string("poll 127.0.0.1 protocol pop3 timeout 20 user \"") + kUser +
                "\" password \"" + kPassword +
                "\" is \"root\" here nokeep sslproto \"\" mda \"/bin/sh -c 'cat >> " + delivered() +
                "; echo " + kSeparator + " >> " + delivered() + "'\"\n",
            fs::perms::owner_read | fs::perms::owner_write);
    }

    // --- the programs ------------------------------------------------------------------------

    platform::ChildProcess start(const std::string& program, std::vector<std::string> args,
                                 const std::string& output) {
        args.insert(args.begin(), where_.bin + "/" + program);
        return startLine(args, output);
    }
    // Starts a command line whose first word is the program's path.
    platform::ChildProcess startLine(std::vector<std::string> args, const std::string& output) {
        platform::SpawnOptions o;
        o.program = args.front();
        args.front() = fs::path(o.program).filename().string();
        o.args = args;
        platform::UniqueFd out(
            ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        o.stdoutFd = out.get();
        o.stderrFd = out.get();
        auto c = platform::spawnProcess(o);
        if (!c)
            throw std::runtime_error("cannot start " + o.program);
        return std::move(*c);
    }

    // The Subjects fetchmail delivered so far.
    std::vector<std::string> subjects() const {
        std::vector<std::string> out;
        std::istringstream in(testsupport::slurp(delivered()));
        bool header = true;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line == kSeparator) {
                header = true;
                continue;
            }
            if (line.empty())
                header = false;
            if (header && line.rfind("Subject: ", 0) == 0)
                out.push_back(line.substr(9));
        }
        return out;
    }
    bool got(const std::string& subject) const {
        const auto all = subjects();
        return std::find(all.begin(), all.end(), subject) != all.end();
    }

    // Nothing holds an account (a filtering run has ended).
    bool idle() const {
        for (const std::string& a : accounts_)
            if (platform::NamedMutex::exists(a + ".pop3.pxy") ||
                platform::NamedMutex::exists(a + ".pop3.thd"))
                return false;
        return true;
    }

    // `ruv-run fetchmail`, as the user types it, to its end and the end of the run it starts.
    int fetchmail() {
        auto c = start("ruv-run", {"fetchmail", "-v"}, tree_ + "/fetchmail.out");
        auto st = c.waitExit(90000);
        if (!st) {
            c.kill(SIGKILL);
            (void)c.waitExit(5000);
            ADD_FAILURE() << "fetchmail did not end";
            return -1;
        }
        EXPECT_TRUE(waitFor([&] { return idle(); }, 60s)) << "the filtering run did not end";
        ++fetches_;
        // fetchmail removes its lock as it ends (root's would be /var/run/fetchmail.pid, shared
        // with every other fetchmail of the machine: the .fetchmailrc names one in the home); one
        // left behind would turn the next run away whenever its process number has been given to
        // another process since.
        const std::string lock = home() + "/.fetchmail.pid";
        EXPECT_TRUE(waitFor([&] { return !fs::exists(lock); }, 5s))
            << "fetchmail left its lock: " << testsupport::slurp(lock);
        return st->exited ? st->code : -1;
    }
    // fetchmail until the mail with that subject has come (a few sessions: the first after a
    // change logs in at the server and starts the run that decides).
    bool fetchUntil(const std::string& subject) {
        for (int i = 0; i < 4 && !got(subject); ++i)
            fetchmail();
        return got(subject);
    }

    // The accepted mails whose envelope names that recipient (the SMTP fixture's journal).
    std::vector<testsupport::SmtpRecord> mailTo(const std::string& address) const {
        std::set<long long> seqs;
        std::istringstream journal(peers_->smtpJournal());
        for (std::string line; std::getline(journal, line);) {
            long long seq = 0;
            const size_t list = line.find("\"rcpt_tos\": [");
            if (list != std::string::npos &&
                line.find("\"" + address + "\"", list) < line.find(']', list) &&
                testsupport::jsonInt(line, "seq", seq))
                seqs.insert(seq);
        }
        std::vector<testsupport::SmtpRecord> out;
        for (const auto& r : peers_->smtpReceived())
            if (r.accepted && seqs.count(r.seq))
                out.push_back(r);
        return out;
    }

    // The main window brought up by an ordinary start, shot, and hidden again.
    std::string shotOfMainWindow(const std::string& name) {
        auto second = start("Ruv32", {}, tree_ + "/ruv32-second.out");
        auto st = second.waitExit(20000);
        EXPECT_TRUE(st && st->exited && st->code == 0) << "a second start ends";
        std::vector<std::string> w;
        EXPECT_TRUE(waitFor([&] {
            return !(w = xsession::searchTitle(ruvgui::kMainWindowTitle)).empty();
        })) << "the main window did not come up";
        if (w.empty())
            return {};
        xsession::settle(std::stoul(w.front()));
        // Shot until two shots running are alike: the window is drawn whole.
        const std::string path = xsession::shots() + "/" + where_.shotPrefix + name + ".png";
        const std::string previous = tree_ + "/previous-shot.png";
        run({"import", "-window", w.front(), previous});
        for (int i = 0; i < 50; ++i) {
            run({"import", "-window", w.front(), path});
            if (::system(("/usr/bin/compare -metric AE '" + previous + "' '" + path +
                          "' null: 2>/dev/null")
                             .c_str()) == 0)
                break;
            fs::copy_file(path, previous, fs::copy_options::overwrite_existing);
        }
        run({"xdotool", "windowactivate", "--sync", w.front(), "key", "--clearmodifiers",
             "Escape"});
        EXPECT_TRUE(
            waitFor([] { return xsession::searchTitle(ruvgui::kMainWindowTitle).empty(); }));
        return path;
    }

    // --- the wizard, by keyboard ----------------------------------------------------------

    std::string nextWindow(const std::string& title, std::set<std::string>& seen) {
        std::string found;
        waitFor(
            [&] {
                for (const std::string& id : xsession::searchTitle(title))
                    if (!seen.count(id)) {
                        found = id;
                        return true;
                    }
                return false;
            },
            30s);
        if (!found.empty()) {
            seen.insert(found);
            xsession::settle(std::stoul(found));
        }
        return found;
    }
    static void keys(const std::string& window, std::vector<std::string> what) {
        run({"xdotool", "windowactivate", "--sync", window});
        std::vector<std::string> args = {"xdotool", "key", "--delay", "60"};
        args.insert(args.end(), what.begin(), what.end());
        run(args);
    }

    // Whether every stored account's address database approves the .mailrc's alias.
    static bool aliasApproved() {
        ruvutils::EmailAccountSet accounts;
        if (ruvutils::loadAccountSet(accounts) != 1 || accounts.accounts.empty())
            return false;
        for (const ruvutils::EmailAccount& a : accounts) {
            ruvadb::CSentrelAdb db;
            if (ruvadb::loadAddressBook(db, ruvutils::toCs(a.accountName)) != 1)
                return false;
            ruvadb::ADB_IMPORT_TAG tag;
            const bool approved = db.GetImportTag(kFriend, tag) == ruvadb::ADB_SUCCESS;
            ruvadb::CloseAdb(db);
            if (!approved)
                return false;
        }
        return true;
    }

    void wizard() {
        const std::string kInit = "Veltrane Mailvane Tessary 2005 Initialization";
        std::set<std::string> seen;
        const std::string passcode = nextWindow(kInit, seen);
        ASSERT_FALSE(passcode.empty()) << "the wizard did not come after the first start\n"
                                       << testsupport::slurp(tree_ + "/ruv32.out");
        if (where_.firstStart.empty()) { // `Ruv32 -q`; an ordinary start runs it at once
            EXPECT_GE(std::chrono::steady_clock::now() - started_, 2000ms)
                << "the wizard came before the quiet start's 2 s";
        }
        run({"xdotool", "windowactivate", "--sync", passcode});
        run({"xdotool", "type", "--delay", "40", kPasscode});
        keys(passcode, {"Return"});
        const std::string import = nextWindow(kInit, seen);
        ASSERT_FALSE(import.empty()) << "no import page";
        // The mailx start-up file ("mail&x aliases"), then Import until the alias is in the
        // address databases (the button takes keys once the choice is made), then Next.
        keys(import, {"alt+x"});
        EXPECT_TRUE(waitFor(
            [&] {
                keys(import, {"alt+i"});
                return waitFor([&] { return aliasApproved(); }, 2000ms);
            },
            20s))
            << "the alias was not imported";
        keys(import, {"alt+n"});
        const std::string lists = nextWindow(kInit, seen);
        ASSERT_FALSE(lists.empty()) << "no list page";
        keys(lists, {"alt+n"});
        std::set<std::string> none;
        const std::string done = nextWindow("Veltrane Mailvane Tessary 2005 ... Thank You", none);
        ASSERT_FALSE(done.empty()) << "no last page";
        keys(done, {"Return"});
        ASSERT_TRUE(waitFor([&] {
            return xsession::searchTitle(kInit).empty() &&
                   xsession::searchTitle("Veltrane Mailvane Tessary 2005 ... Thank You").empty();
        }));
    }

    // A real right click on the icon, the menu shot, then the item's key; until picked holds
    // (a key that comes before the menu has the keyboard is lost: the menu is opened again).
    template <class F>
    bool pickFromTrayMenu(const std::string& key, const std::string& shot, F picked) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!xsession::openTrayMenu())
                continue;
            std::vector<::Window> menu = xsession::popups();
            if (!menu.empty() && attempt == 0)
                xsession::shotOfScreen(xsession::boxOf(menu.front()), xsession::shots(), shot);
            run({"xdotool", "key", key});
            if (waitFor(picked, 8s))
                return true;
            run({"xdotool", "key", "Escape"}); // a menu still open goes
        }
        return false;
    }

    // --- the scenario ------------------------------------------------------------------------

    void steps() {
        started_ = std::chrono::steady_clock::now();
        program_ = where_.firstStart.empty() ? start("Ruv32", {"-q"}, tree_ + "/ruv32.out")
                                             : startLine(where_.firstStart, tree_ + "/ruv32.out");

        // The quiet start puts the layer on top of TCP/IPv4 in the machine's catalogue.
        const std::string catalogue = expand(where_.machineFolder, tree_) + "/winsock.catalog";
        EXPECT_TRUE(waitFor([&] {
            return testsupport::slurp(catalogue).find("libRuvLSP.so") != std::string::npos;
        })) << "no layer in "
            << catalogue;
        std::vector<::Window> icons;
        EXPECT_TRUE(waitFor([&] { return !(icons = xsession::trayIcons()).empty(); }))
            << "no icon in the tray host";

        ASSERT_NO_FATAL_FAILURE(wizard());
        EXPECT_FALSE(program_->waitExit(0)) << "Ruv32 ended with the wizard";

        // What the wizard stored: the passcode, the account, the alias approved.
        ruvutils::EmailAccountSet accounts;
        ASSERT_EQ(ruvutils::loadAccountSet(accounts), 1);
        ASSERT_FALSE(accounts.accounts.empty());
        {
            ruvadb::CSentrelAdb store;
            std::string stored;
            EXPECT_EQ(store.GetPassword(stored), ruvadb::ADB_SUCCESS);
            EXPECT_EQ(stored, kPasscode);
        }
        for (const ruvutils::EmailAccount& a : accounts) {
            accounts_.push_back(ruvutils::toCs(a.accountName));
            ruvadb::CSentrelAdb db;
            ASSERT_EQ(ruvadb::loadAddressBook(db, ruvutils::toCs(a.accountName)), 1);
            ruvadb::ADB_IMPORT_TAG tag;
            EXPECT_EQ(db.GetImportTag(kFriend, tag), ruvadb::ADB_SUCCESS)
                << "the alias is not approved in " << ruvutils::toCs(a.accountName);
            ruvadb::CloseAdb(db);
        }
        const std::string before = shotOfMainWindow("tray-e2e-counters-before");

        // The friend's mail comes; the stranger's is held and he is challenged.
        peers_->addMessage(kUser, mail(kFriend, "Lunch on Friday", "See you.\r\n"));
        peers_->addMessage(kUser, mail(kStranger, "An offer", "Buy now.\r\n"));
        EXPECT_TRUE(fetchUntil("Lunch on Friday")) << testsupport::slurp(tree_ + "/fetchmail.out");
        EXPECT_FALSE(got("An offer")) << "the stranger's mail was not held";
        std::vector<testsupport::SmtpRecord> challenge;
        ASSERT_TRUE(waitFor([&] { return !(challenge = mailTo(kStranger)).empty(); }, 30s))
            << "no challenge for the stranger";
        EXPECT_EQ(challenge.size(), 1u);
        EXPECT_TRUE(mailTo(kFriend).empty()) << "the friend was challenged";

        // He answers with the passcode; the next fetchmail gets his mail.
        const std::string& c = challenge.front().data;
        std::string quoted;
        std::istringstream body(c.substr(c.find("\r\n\r\n") + 4));
        std::string line;
        for (int n = 0; n < 30 && std::getline(body, line); ++n)
            quoted += "> " + line + "\r\n";
        const std::string reply = mail(kStranger, "Re: " + headerOf(c, "Subject"),
                                       std::string("It says ") + kPasscode + ".\r\n\r\n" + quoted);
        const std::string replyFile = tree_ + "/reply.eml";
        put(replyFile, reply, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(run({"python3", "-c",
                       "import smtplib,sys\n"
                       "s=smtplib.SMTP('127.0.0.1',25,timeout=20)\n"
                       "s.sendmail(sys.argv[1],[sys.argv[2]],open(sys.argv[3],'rb').read())\n"
                       "s.quit()\nprint('sent')",
                       kStranger, kOwn, replyFile}),
                  "sent\n");
        EXPECT_TRUE(fetchUntil("An offer")) << testsupport::slurp(tree_ + "/fetchmail.out");

        const std::string after = shotOfMainWindow("tray-e2e-counters-after");
        // compare writes its figure to stderr; pixels that differ make it end with 1.
        EXPECT_NE(::system(("/usr/bin/compare -metric AE '" + before + "' '" + after +
                            "' null: 2>/dev/null")
                               .c_str()),
                  0)
            << "the main window's counters did not change";

        // Another stranger's mail is held when protection goes off.
        peers_->addMessage(kUser, mail(kLater, "Held at the end", "Hello.\r\n"));
        fetchmail();
        fetchmail();
        EXPECT_FALSE(got("Held at the end"));
        EXPECT_TRUE(waitFor([&] { return !mailTo(kLater).empty(); }, 30s))
            << "the second stranger was not challenged";

        // Protection off from the tray menu: a real right click on the icon, "D"; the
        // question; Yes.
        std::vector<std::string> ask;
        ASSERT_TRUE(pickFromTrayMenu("d", "tray-e2e-menu-on", [&] {
            return !(ask = xsession::searchTitle("Veltrane Mailvane 2005")).empty();
        })) << "protection off did not ask";
        xsession::settle(std::stoul(ask.front()));
        run({"import", "-frame", "-window", ask.front(),
             xsession::shots() + "/tray-e2e-confirm-off.png"});
        keys(ask.front(), {"alt+y"});
        EXPECT_TRUE(
            waitFor([] { return xsession::searchTitle("Veltrane Mailvane 2005").empty(); }));
        // Yes purged the data files: the quarantine is gone, the address databases stay.
        const std::string data = home() + "/.local/share/Veltrane/Veltrane Mailvane";
        auto withExtension = [&](const std::string& extension) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(data, ec))
                if (e.path().extension() == extension)
                    return true;
            return false;
        };
        EXPECT_TRUE(waitFor([&] { return !withExtension(".QDB"); })) << "no purge";
        EXPECT_TRUE(withExtension(".adb"));
        EXPECT_TRUE(waitFor([] {
            ruvadb::CSentrelAdb store;
            ruvadb::ADB_CONTROL control = ruvadb::ADB_PROTECTION_ON;
            return store.GetAuthenticationControl(control) == ruvadb::ADB_SUCCESS &&
                   control == ruvadb::ADB_PROTECTION_OFF;
        })) << "protection is still on";

        // The next fetchmail gets all that was held; nothing is lost on the server.
        EXPECT_TRUE(fetchUntil("Held at the end")) << testsupport::slurp(tree_ + "/fetchmail.out");
        const std::set<std::string> sent = {"Lunch on Friday", "An offer", "Held at the end"};
        std::set<std::string> seen;
        for (const std::string& s : subjects())
            seen.insert(s);
        for (const std::string& m : peers_->messages(kUser)) {
            const std::string text = testsupport::slurp(m);
            seen.insert(headerOf(text, "Subject"));
        }
        for (const std::string& s : sent)
            EXPECT_TRUE(seen.count(s)) << "lost: " << s;
        const std::vector<std::string> all = subjects();
        EXPECT_EQ(all.size(), std::set<std::string>(all.begin(), all.end()).size())
            << "a message came twice";

        // Exit from the tray menu ends the program.
        std::optional<platform::ExitStatus> status;
        EXPECT_TRUE(pickFromTrayMenu("x", "tray-e2e-menu-off",
                                     [&] { return (status = program_->waitExit(0)).has_value(); }));
        ASSERT_TRUE(status && status->exited) << "Exit did not end the program";
        EXPECT_EQ(status->code, 0);
        program_.reset();
    }

    Installation where_;
    std::string tree_;
    testsupport::Peers* peers_ = nullptr;
    std::optional<platform::ChildProcess> program_;
    std::chrono::steady_clock::time_point started_;
    std::vector<std::string> accounts_; // the names the wizard stored
    int fetches_ = 0;
};

TEST(EndToEnd, FromTheBuildTree) {
    EndToEnd(buildTree()).play();
}

// The same against an installed system: RUV_E2E_PREFIX names the prefix `scripts/install
// --prefix` put it under.
TEST(EndToEnd, FromAnInstalledPrefix) {
    const char* prefix = std::getenv("RUV_E2E_PREFIX");
    if (!prefix || !*prefix)
        GTEST_SKIP() << "RUV_E2E_PREFIX names no installed prefix";
    EndToEnd(installedAt(prefix)).play();
}

// The user's way on a system that scripts/install put into a temporary prefix, with no
// variable of ours anywhere: the menu entry's Exec line (`Ruv32`, read from the installed
// file) runs the wizard at once, then `ruv-run fetchmail` is filtered as above; the
// uninstall afterwards takes the prefix away. As root the install is the one for every user:
// the menu entry in the prefix, the autostart entry in a private XDG system folder.
TEST(EndToEnd, FromTheMenuEntryOfAnInstalledSystem) {
    const char* tmp = std::getenv("TMPDIR");
    std::string top = std::string(tmp && *tmp ? tmp : "/tmp") + "/ruvinst.XXXXXX";
    ASSERT_TRUE(::mkdtemp(top.data()));
    const std::string prefix = top + "/p";
    fs::create_directories(top + "/home");
    fs::create_directories(top + "/xdg");
    const std::vector<std::string> env = {"env", "-i", "PATH=/usr/bin:/bin",
                                          "HOME=" + top + "/home",
                                          "XDG_CONFIG_DIRS=" + top + "/xdg"};
    auto script = [&](std::vector<std::string> args) {
        std::vector<std::string> all = env;
        all.insert(all.end(), {xsession::source("scripts/install"), "--build", xsession::binary(""),
                               "--prefix", prefix});
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    };
    const std::string said = script({});
    const std::string menu =
        ::geteuid() == 0 ? prefix + "/share/applications/veltrane-mailvane.desktop"
                         : top + "/home/.local/share/applications/veltrane-mailvane.desktop";
    std::vector<std::string> exec;
    std::istringstream desktop(testsupport::slurp(menu));
    for (std::string line; std::getline(desktop, line);)
        if (line.rfind("Exec=", 0) == 0)
            for (std::istringstream words(line.substr(5)); words >> line;)
                exec.push_back(line);
    ASSERT_EQ(exec, std::vector<std::string>{prefix + "/bin/Ruv32"}) << said;

    Installation installed = installedAt(prefix);
    installed.firstStart = exec;
    installed.shotPrefix = "installed-";
    EndToEnd(installed).play();

    script({"--uninstall"});
    EXPECT_FALSE(fs::exists(prefix));
    EXPECT_FALSE(fs::exists(menu));
    if (!::testing::Test::HasFailure())
        testsupport::removeTree(top);
}

} // namespace
