// About and the update checks under the private X server, against a loopback HTTPS server
// with a test certificate: the texts in order, the buttons after each outcome, what is opened,
// the silent check's result, and screenshots of each state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/gauge.h>

#include "dialogs/lists/https_server.h"
#include "dialogs/ruvgui.h"
#include "dialogs/update_check.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "ruvutils/settings_catalog.h"
#include "support/gui/gui_harness.h"
#include "support/read_only_folder.h"
#include "support/scripted_ui.h"
#include "support/tempenv.h"

namespace {

using namespace ruvgui;
using guitest::isEnabled;
using guitest::press;
using guitest::shot;
using guitest::textOf;
using httpstest::Request;
using httpstest::Response;
using httpstest::Server;

constexpr const char* kTrust = "RUV_TLS_CAFILE";
constexpr const char* kFailed = "Check for updates was not successfull! Try again later.";
constexpr const char* kNoStatus = "Could not retrieve update status - Please try again later.";
constexpr const char* kUndetermined = "Cannot determine current version";

void setHklm(const char* name, const std::string* value) {
    platform::RegKey key;
    ASSERT_EQ(key.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
              platform::kRegSuccess);
    if (value)
        ASSERT_EQ(key.setString(name, *value), platform::kRegSuccess);
    else
        (void)key.deleteValue(name);
}

std::string buttonLabel(wxWindow& w, int id) {
    auto* b = guitest::control<wxButton>(w, id);
    return b ? b->GetLabel().utf8_string() : std::string();
}

class UpdateCheck : public ::testing::Test {
protected:
    UpdateCheck() {
        httpstest::makeIdentity(ca, "Test CA", nullptr, true, 1);
        httpstest::writeCertificate(ca, env.root() + "/ca.pem");
        if (const char* old = std::getenv(kTrust))
            old_ = old;
        ::setenv(kTrust, (env.root() + "/ca.pem").c_str(), 1);
        auto owned = std::make_unique<testsupport::ScriptedUi>();
        ui = owned.get();
        previous_ = platform::setUi(std::move(owned));
        setUpdateTimeouts(std::chrono::milliseconds(1500), std::chrono::milliseconds(1500));
    }
    ~UpdateCheck() override {
        platform::setUi(std::move(previous_));
        setUpdateTimeouts(std::chrono::milliseconds(15000), std::chrono::milliseconds(60000));
        if (old_.empty())
            ::unsetenv(kTrust);
        else
            ::setenv(kTrust, old_.c_str(), 1);
    }
    void version(const char* v) {
        const std::string s = v ? v : "";
        setHklm("CurrentVersion", v ? &s : nullptr);
    }
    void base(const std::string& b) { setHklm("UpdateSite", &b); }

    testsupport::TempEnv env;
    httpstest::Identity ca;
    testsupport::ScriptedUi* ui = nullptr;
    std::string old_;
    std::unique_ptr<platform::UiServices> previous_;
};

enum class Outcome { Update, Latest, Undetermined, Failed };

struct Case {
    const char* name;
    const char* local; // "CurrentVersion"; null: none
    std::function<Response(const std::string& base)> answer;
    Outcome outcome;
    const char* status; // the status text at the end
};

Response line(std::string body) {
    Response r;
    r.body = std::move(body);
    return r;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"newer", "122", [](auto&) { return line("133\r\nnotes\r\n"); }, Outcome::Update,
         "Update Available!  (Version 1.3) "},
        {"equal", "122", [](auto&) { return line("122\n"); }, Outcome::Latest,
         "You have the latest version!  (Version 1.2) "},
        {"shorter", "122", [](auto&) { return line("1"); }, Outcome::Latest,
         "You have the latest version!  (Version 1.0) "},
        {"letters", "122", [](auto&) { return line("abc\n"); }, Outcome::Undetermined, kFailed},
        {"zero", "122", [](auto&) { return line("0\n"); }, Outcome::Undetermined, kFailed},
        {"empty", "122", [](auto&) { return line(""); }, Outcome::Failed, kFailed},
        {"missing", "122",
         [](auto&) {
             Response r = line("not here");
             r.status = 404;
             return r;
         },
         Outcome::Failed, kFailed},
        {"huge", "122", [](auto&) { return line(std::string(10u << 20, '9')); }, Outcome::Failed,
         kFailed},
        {"stalled", "122",
         [](auto&) {
             Response r;
             r.stall = true;
             return r;
         },
         Outcome::Failed, kFailed},
        {"redirect-to-http", "122",
         [](const std::string& b) {
             Response r;
             r.status = 302;
             r.headers.push_back({"Location", "http://127.0.0.1:9/ruvupdates/ruvupsell.ini"});
             (void)b;
             return r;
         },
         Outcome::Failed, kFailed},
        {"no-local-version", nullptr, [](auto&) { return line("122\n"); }, Outcome::Update,
         "Update Available!  (Version 1.2) "},
    };
    return all;
}

TEST_F(UpdateCheck, InteractiveTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::atomic<int> requests{0};
        std::string path;
        Server server(ca, [&](const Request& q) {
            ++requests;
            path = q.path;
            return c.answer(server.base());
        });
        version(c.local);
        base(server.base() + "/");
        const size_t before = ui->calls().size();
        CCheckUpdateDlg d;
        const int code = guitest::runScripted(d, [&] {
            EXPECT_EQ(d.GetTitle(), "Veltrane Mailvane Tessary 2005");
            EXPECT_EQ(textOf(d, kIdUpdateStatus), "Press Next to continue...");
            EXPECT_EQ(buttonLabel(d, kIdUpdateNext), "Next >");
            if (std::string(c.name) == "newer") {
                EXPECT_TRUE(shot(d, "update-waiting"));
            }
            press(d, kIdUpdateNext);
            EXPECT_EQ(textOf(d, kIdUpdateStatus), c.status);
            EXPECT_EQ(guitest::control<wxGauge>(d, kIdUpdateProgress)->GetValue(), 10);
            EXPECT_TRUE(d.checkDone());
            const bool update = c.outcome == Outcome::Update;
            EXPECT_EQ(d.updateAvailable(), update);
            EXPECT_EQ(buttonLabel(d, kIdUpdateNext), update ? "Install" : "Exit");
            EXPECT_EQ(isEnabled(d, wxID_CANCEL), update);
            if (std::string(c.name) == "newer") {
                EXPECT_TRUE(shot(d, "update-available"));
            }
            if (std::string(c.name) == "equal") {
                EXPECT_TRUE(shot(d, "update-latest"));
            }
            if (std::string(c.name) == "missing") {
                EXPECT_TRUE(shot(d, "update-failed"));
            }
            press(d, kIdUpdateNext);
        });
        EXPECT_EQ(code, wxID_CANCEL);
        EXPECT_EQ(path, "/ruvupdates/ruvupsell.ini");
        std::vector<std::string> calls = ui->calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
        std::vector<std::string> want;
        if (c.outcome == Outcome::Failed)
            want.push_back(std::string("messageBox: Veltrane Mailvane 2005: ") + kNoStatus);
        if (c.outcome == Outcome::Undetermined)
            want.push_back(std::string("messageBox: Veltrane Mailvane 2005: ") + kUndetermined);
        if (c.outcome == Outcome::Update)
            want.push_back("openUrl: " + server.base() + "/downloadUpdate.html");
        EXPECT_EQ(calls, want);
    }
}

TEST_F(UpdateCheck, SilentTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Server server(ca, [&](const Request&) { return c.answer(server.base()); });
        version(c.local);
        base(server.base());
        const size_t before = ui->calls().size();
        std::string page;
        const int result = silentUpdateCheck(page);
        std::vector<std::string> calls = ui->calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
        switch (c.outcome) {
        case Outcome::Update:
            EXPECT_EQ(result, kSilentUpdateOpened);
            EXPECT_EQ(page, server.base() + "/downloadUpdate.html");
            EXPECT_EQ(calls, std::vector<std::string>{"openUrl: " + page});
            break;
        case Outcome::Latest:
            EXPECT_EQ(result, kSilentCurrent);
            EXPECT_TRUE(calls.empty());
            break;
        default:
            EXPECT_EQ(result, kSilentFailed);
            EXPECT_TRUE(calls.empty());
        }
    }
}

// Without an update base nothing leaves the machine and both checks fail as a failed download.
TEST_F(UpdateCheck, NoBaseFetchesNothing) {
    std::atomic<int> requests{0};
    Server server(ca, [&](const Request&) {
        ++requests;
        return line("999");
    });
    version("122");
    for (const char* b : {"", "http://127.0.0.1:9"}) {
        SCOPED_TRACE(b);
        base(b);
        std::string page;
        EXPECT_EQ(silentUpdateCheck(page), kSilentFailed);
        EXPECT_TRUE(page.empty());
        CCheckUpdateDlg d;
        guitest::runScripted(d, [&] {
            press(d, kIdUpdateNext);
            EXPECT_EQ(textOf(d, kIdUpdateStatus), kFailed);
            EXPECT_FALSE(isEnabled(d, wxID_CANCEL));
            press(d, kIdUpdateNext);
        });
    }
    EXPECT_EQ(requests.load(), 0);
    EXPECT_EQ(ui->messageBoxes().size(), 2u);
}

// Cancel ends the dialog before any check.
TEST_F(UpdateCheck, CancelWhileWaiting) {
    version("122");
    EXPECT_EQ(guitest::runScripted(*std::make_unique<CCheckUpdateDlg>(),
                                   [] {
                                       for (wxWindow* w : wxTopLevelWindows)
                                           if (auto* d = dynamic_cast<CCheckUpdateDlg*>(w))
                                               press(*d, wxID_CANCEL);
                                   }),
              wxID_CANCEL);
    EXPECT_TRUE(ui->calls().empty());
}

// A hive this user may not write still gives the installed version to both checks (for root
// too: the hive's folder is then mounted read-only, which the kernel holds root to).
TEST_F(UpdateCheck, ReadOnlyHiveStillGivesTheVersion) {
    Server server(ca, [](const Request&) { return line("122"); });
    version("122");
    base(server.base());
    const std::string path = env.hklm() + "/hklm.db";
    const std::string bytes = testsupport::slurp(path);
    // A new file (another inode), so that the hive is opened afresh.
    ::unlink(path.c_str());
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    testsupport::ReadOnlyFolder readOnly(env.hklm());
    if (!readOnly.ok())
        GTEST_SKIP() << "the hive cannot be made read-only here: " << readOnly.why();
    ASSERT_NE(::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS), 0);
    EXPECT_EQ(installedVersionText(), "122");
    std::string page;
    EXPECT_EQ(silentUpdateCheck(page), kSilentCurrent);
    EXPECT_EQ(testsupport::slurp(path), bytes);
}

struct AboutCase {
    const char* stored; // null: no key at all
    const char* shown;
};

TEST_F(UpdateCheck, AboutTable) {
    const AboutCase table[] = {{"12", "1.2"}, {"122", "1.2"}, {"1", "1."}, {"", ""}, {nullptr, ""}};
    for (const AboutCase& c : table) {
        SCOPED_TRACE(c.stored ? c.stored : "(no key)");
        if (c.stored) {
            version(c.stored);
        } else {
            platform::RegKey key;
            (void)key.open(platform::Hive::LocalMachine, "", platform::RegAccess::All);
            (void)key.deleteTree(ruvutils::settings::kProductKey);
            (void)key.deleteKey(ruvutils::settings::kProductKey);
        }
        CAboutDlg d;
        const int code = guitest::runScripted(d, [&] {
            EXPECT_EQ(d.GetTitle(), "About Veltrane Mailvane Tessary 2005");
            EXPECT_EQ(textOf(d, kIdAboutVersion), c.shown);
            if (c.stored && std::string(c.stored) == "12") {
                EXPECT_TRUE(shot(d, "about"));
            }
            if (!c.stored) // Help reaches the help book through the product key
                wxTEST_DIALOG(press(d, wxID_HELP),
                              guitest::ExpectBox("Cannot Find location of Help File!", wxID_OK));
            press(d, wxID_OK);
        });
        EXPECT_EQ(code, wxID_OK);
    }
}

} // namespace
