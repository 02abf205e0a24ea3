// alert_delivery_peer_test - every kind of alert composed, sent through the
// real SMTP test server and read back by Python's email package
// (alert_delivery_check.py): structure, header fields, the picture part, line
// ends and lengths, dot lines, and probes of header and markup injection.
#include "engine/challenge/alert_mail.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/challenge/alert_mailer.h"
#include "engine/challenge/passcode_image.h"
#include "mail/mail_text.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "ruvutils/text.h"
#include "support/peers.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using engine::AlertMail;
using testsupport::Peers;
using testsupport::PeersOptions;

std::string checkerPath() {
    if (const char* src = std::getenv("RUV_SOURCE_DIR"); src && *src)
        return std::string(src) + "/tests/engine/challenge/alert_delivery_check.py";
    return (std::filesystem::path(__FILE__).parent_path() / "alert_delivery_check.py").string();
}

// A JSON string (the text is UTF-8).
std::string json(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json(const std::vector<std::string>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i)
        out += (i ? ", " : "") + json(list[i]);
    return out + "]";
}

// What the checker is to find in one message.
struct Expect {
    std::string name;
    std::string structure;
    std::string subject;
    std::string from;
    std::string to;
    std::string marker; // "" none
    bool picture = false;
    std::vector<std::string> plainLines;
    std::vector<std::string> htmlHas;
    std::vector<std::string> htmlLacks;
};

const std::string kRelatedPicture =
    "multipart/related(multipart/alternative(text/plain,text/html),image/gif)";

// A display name and a subject that try to add header fields, end the data
// early, and put markup into the HTML part.
const char kNameProbe[] = ".Zo\xC3\xAB \"Q\" <Owner>\r\nBcc: injected@evil.test";
const char kNameShown[] = ".Zo\xC3\xAB \"Q\" <Owner>Bcc: injected@evil.test";
const char kSubjectProbe[] = " Re: <script>alert(1)</script>\r\nBcc: injected@evil.test\r\n.\r\n"
                             "X-Injected: yes\n\nbody";
const char kSubjectShown[] = "Re: <script>alert(1)</script>Bcc: injected@evil.test.X-Injected: "
                             "yesbody";

// A template file with lines that begin with dots (the server must give them
// back as they stand) and its own picture part.
const char kTemplateFile[] = "MIME-Version: 1.0\r\n"
                             "Content-Type: multipart/related; boundary=\"TT\"\r\n"
                             "\r\n"
                             "--TT\r\n"
                             "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
                             "Content-Transfer-Encoding: 8bit\r\n"
                             "\r\n"
                             "Template for %%SENDEREMAIL%%\r\n"
                             ".leading dot line\r\n"
                             ".\r\n"
                             "..two dots\r\n"
                             "%%USERNAME%%\r\n"
                             "--TT\r\n"
                             "Content-Type: image/gif\r\n"
                             "Content-Transfer-Encoding: base64\r\n"
                             "Content-ID: <passcodeID>\r\n"
                             "\r\n"
                             "%%PASSCODE_IMAGE_DATA%%\r\n"
                             "--TT--\r\n";

class AlertDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(loadAddressBook(adb, "acct"), 1);
        ASSERT_EQ(adb.setHoldTime(7), ADB_SUCCESS);
        picture.setColor(0, 255, 255, 255);
        picture.setColor(1, 0, 0, 255);
        ASSERT_TRUE(picture.drawText("k7Qz2"));
        std::vector<uint8_t> gif;
        ASSERT_TRUE(picture.encode(gif));
        pictureText =
            base64Encode(std::string_view(reinterpret_cast<const char*>(gif.data()), gif.size()));
    }

    // Sends mail to recipients as a mail of type.
    void send(const Peers& peers, const AlertMail& mail, int type, bool combined,
              const std::vector<std::string>& recipients) {
        engine::AlertMailer m(account);
        for (const std::string& r : recipients)
            m.recipients(type)->add(toCi(r), record);
        m.setSubject(toCi(mail.subject));
        m.setHeaders(toCi(mail.headers));
        m.setBody(toCi(mail.body));
        ASSERT_EQ(m.sendQueuedMail(peers.smtpPort(), combined, type), 1) << m.smtpStatus();
    }

    AlertMail compose(const engine::AlertTemplate& pair, int type, bool combined, int count = 1) {
        auto mail = engine::composeAlertMessage(adb, account, record, pictureText, pair, combined,
                                                type, count);
        EXPECT_TRUE(mail) << type;
        return mail ? *mail : AlertMail();
    }

    // Writes what the checker expects, runs it, and gives its exit code and output.
    std::pair<int, std::string> runChecker(const Peers& peers, const std::vector<Expect>& all) {
        std::string text = "[\n";
        for (size_t i = 0; i < all.size(); ++i) {
            const Expect& e = all[i];
            char file[32];
            std::snprintf(file, sizeof file, "%06zu.eml", i + 1);
            std::string size = e.picture ? "[" + std::to_string(picture.width()) + ", " +
                                               std::to_string(picture.height()) + "]"
                                         : "null";
            text += std::string(i ? ",\n" : "") + "{\"file\": " + json(file) +
                    ", \"name\": " + json(e.name) + ", \"structure\": " + json(e.structure) +
                    ", \"subject\": " + json(e.subject) + ", \"from\": " + json(e.from) +
                    ", \"to\": " + json(e.to) +
                    ", \"marker\": " + (e.marker.empty() ? "null" : json(e.marker)) +
                    ", \"picture\": " + size + ", \"plain_lines\": " + json(e.plainLines) +
                    ", \"html_has\": " + json(e.htmlHas) +
                    ", \"html_lacks\": " + json(e.htmlLacks) + "}";
        }
        text += "\n]\n";
        const std::string expectations = env.root() + "/expect.json";
        std::ofstream(expectations, std::ios::binary) << text;

        const std::string outPath = env.root() + "/check.out";
        platform::UniqueFd out(
            ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out)
            return {-1, "cannot create " + outPath};
        platform::SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {"/usr/bin/python3", checkerPath(), peers.smtpDir(), expectations};
        options.unsetEnv = {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP"};
        options.stdoutFd = out.get();
        options.stderrFd = out.get();
        int error = 0;
        auto child = platform::spawnProcess(options, &error);
        if (!child)
            return {-1, "cannot start python3: " + std::to_string(error)};
        auto status = child->waitExit(60000);
        if (!status) {
            child->kill(SIGKILL);
            (void)child->waitExit(platform::ChildProcess::kInfinite);
            return {-1, "the checker did not end"};
        }
        return {status->exited ? status->code : -1, testsupport::slurp(outPath)};
    }

    testsupport::TempEnv env;
    CSentrelAdb adb;
    EmailAccount account;
    MessageRecord record{"UID-1", "bob@example.org", kSubjectProbe};
    engine::PasscodeImage picture;
    std::string pictureText;
};

TEST_F(AlertDeliveryTest, EveryAlertReadsBackWhole) {
    Peers peers(PeersOptions{.smtp = true});
    account.accountName = "Home";
    account.displayName = kNameProbe;
    account.emailAddress = "ann@example.com";
    account.smtpServer = toCi(peers.host());
    account.smtpPort = toCi(std::to_string(peers.smtpPort()));
    const std::string name = kNameShown;
    const std::string subject = "Mailvane Alert from " + name;
    const std::string marker = "X-Veltrane-MailvaneRFA";
    const std::vector<std::string> htmlSafe = {"&lt;Owner&gt;"};
    const std::vector<std::string> noMarkup = {"<script", "<Owner>"};
    std::vector<Expect> expects;

    send(peers, compose(engine::singleChallengeTemplate(), engine::kAlertChallenge, false),
         engine::kAlertChallenge, false, {"bob@example.org"});
    expects.push_back({"single challenge",
                       kRelatedPicture,
                       subject,
                       "ann@example.com",
                       "bob@example.org",
                       marker,
                       true,
                       {name, "Subject: " + std::string(kSubjectShown),
                        "To: " + name + " (ann@example.com)", marker + " (ann@example.com)"},
                       {"src=\"cid:passcodeID\"", "Re: &lt;script&gt;alert(1)&lt;/script&gt;"},
                       noMarkup});

    send(peers, compose(engine::combinedChallengeTemplate(), engine::kAlertChallenge, true),
         engine::kAlertChallenge, true, {"bob@example.org", "carol@example.net", "dan@x.test"});
    expects.push_back({"combined challenge",
                       kRelatedPicture,
                       subject,
                       "ann@example.com",
                       "ann@example.com",
                       marker,
                       true,
                       {name},
                       htmlSafe,
                       noMarkup});

    send(peers, compose(engine::retryTemplate(), engine::kAlertRetry, false, 2),
         engine::kAlertRetry, false, {"bob@example.org"});
    expects.push_back(
        {"retry",
         kRelatedPicture,
         "Mailvane Alert 2 from " + name,
         "ann@example.com",
         "bob@example.org",
         marker,
         true,
         {"Your previous attempt to get added to " + name + "'s list of trusted senders failed."},
         {"src=\"cid:passcodeID\"", "&lt;Owner&gt;"},
         noMarkup});

    send(peers, compose(engine::failureTemplate(), engine::kAlertFailure, false, 3),
         engine::kAlertFailure, false, {"bob@example.org"});
    expects.push_back({"failure notice",
                       "text/plain",
                       "Mailvane Alert Failed for " + name + " ",
                       "ann@example.com",
                       "bob@example.org",
                       marker,
                       false,
                       {"PLEASE DO NOT REPLY TO THIS EMAIL, AS REPLIES WILL BE DISCARDED.",
                        marker + " (ann@example.com)"},
                       {},
                       {}});

    send(peers, compose(engine::welcomeTemplate(), engine::kAlertWelcome, false),
         engine::kAlertWelcome, false, {"bob@example.org"});
    expects.push_back(
        {"welcome notice",
         "multipart/related(multipart/alternative(text/plain,text/html))",
         subject,
         "ann@example.com",
         "bob@example.org",
         marker,
         false,
         {"You have been automatically authorized to send email to " + name + " (ann@example.com)"},
         htmlSafe,
         noMarkup});

    RFAMap challenges;
    challenges.add("carol@example.net", RFARecord(::time(nullptr), 1));
    const std::string report = "MIME-Version: 1.0\r\nContent-Type: multipart/report; "
                               "report-type=delivery-status\r\n\r\nmessage/delivery-status\r\n"
                               "Final-Recipient: rfc822;carol@example.net\r\nAction: failed\r\n";
    engine::DsnOutcome dsn = engine::processDsn(account, challenges, record, report);
    ASSERT_TRUE(dsn.dsnr);
    send(peers, *dsn.dsnr, engine::kAlertDsnr, false, {dsn.dsnr->recipient});
    expects.push_back({"delivery-failure reply",
                       "text/plain",
                       "Mailvane Alert DSN Reply",
                       "ann@example.com",
                       "postmaster@example.net",
                       "",
                       false,
                       {"Postmaster,", "Veltrane", "X-Veltrane-DSNR"},
                       {},
                       {}});

    const std::string mva = env.program() + "/MVA";
    std::filesystem::create_directories(mva);
    std::ofstream(mva + "/dots.mhtml", std::ios::binary) << kTemplateFile;
    ASSERT_EQ(adb.setMVAMessageFile("dots.mhtml"), ADB_SUCCESS);
    send(peers, compose(engine::singleChallengeTemplate(), engine::kAlertChallenge, false),
         engine::kAlertChallenge, false, {"bob@example.org"});
    expects.push_back(
        {"challenge from a template file",
         "multipart/related(text/plain,image/gif)",
         subject,
         "ann@example.com",
         "bob@example.org",
         marker,
         true,
         {"Template for bob@example.org", ".leading dot line", ".", "..two dots", name},
         {},
         {}});

    ASSERT_EQ(peers.smtpMessages().size(), expects.size());
    auto [code, output] = runChecker(peers, expects);
    EXPECT_EQ(code, 0) << output;
    RecordProperty("checker", output);
}

} // namespace
