// filtering_run_peer_test - the challenge-and-reply cycle of filtering runs against a real
// Dovecot mailbox and the SMTP test server: holding and challenging unknown senders,
// replies that approve or fail, notices, hold-time expiry, combined challenges, welcome
// notices and protection off; every file parses after every run.
#include "engine/run/filtering_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/challenge/alert_mail.h"
#include "engine/session/message_store.h"
#include "engine/session/session.h"
#include "run_support.h"
#include "ruvutils/text.h"
#include "support/peers.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using testsupport::Peers;
using testsupport::PeersOptions;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "alice-pw";
constexpr const char* kBob = "bob@outside.test";
constexpr const char* kCarol = "carol@outside.test";
constexpr const char* kFriend = "friend@friends.test";

// The envelope recipients of each message the SMTP server accepted, in order.
std::vector<std::vector<std::string>> recipientsOf(const Peers& peers) {
    std::vector<std::vector<std::string>> out;
    const std::string journal = peers.smtpJournal();
    size_t start = 0;
    while (start < journal.size()) {
        size_t end = journal.find('\n', start);
        if (end == std::string::npos)
            end = journal.size();
        const std::string line = journal.substr(start, end - start);
        start = end + 1;
        if (line.find("\"accepted\": true") == std::string::npos)
            continue;
        std::vector<std::string> rcpts;
        size_t open = line.find('[', line.find("\"rcpt_tos\""));
        size_t close = line.find(']', open);
        std::string list = line.substr(open + 1, close - open - 1);
        size_t q = 0;
        while ((q = list.find('"', q)) != std::string::npos) {
            size_t e = list.find('"', q + 1);
            rcpts.push_back(list.substr(q + 1, e - q - 1));
            q = e + 1;
        }
        out.push_back(rcpts);
    }
    return out;
}

// The value of a header line of a mail's data ("" when absent).
std::string headerOf(const std::string& data, const std::string& name) {
    const std::string head = data.substr(0, data.find("\r\n\r\n"));
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(pos, end - pos);
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':') {
            size_t v = name.size() + 1;
            while (v < line.size() && line[v] == ' ')
                ++v;
            return line.substr(v);
        }
        pos = end + 2;
    }
    return "";
}

class FilteringRunPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PeersOptions options;
        options.popUsers = {{kUser, kPassword}};
        options.smtp = true;
        peers = std::make_unique<Peers>(options);
        account = runtest::makeAccount("Alice", kUser, peers->pop3Port(), peers->smtpPort());
        runtest::prepareAdb(account);
        auto db = runtest::openAdb(account);
        adbInsert(*db, kFriend, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0);
    }

    // One run; every file must parse afterwards.
    void run(const engine::FilteringRunOptions& options = {}) {
        ASSERT_EQ(runtest::runOnce(account, kPassword, options), 1);
        runtest::expectFilesParse(account);
    }

    std::string deliver(const std::string& from, const std::string& subject,
                        const std::string& body, const std::string& extra = "") {
        return peers->addMessage(kUser,
                                 runtest::mail(from, "alice@example.test", subject, body, extra));
    }

    // The messages in the mailbox. Dovecot may still be moving files from new/ to cur/
    // for a connection that was just cut, so the count is taken once two readings agree.
    size_t onServer() const {
        size_t last = peers->messages(kUser).size();
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const size_t now = peers->messages(kUser).size();
            if (now == last)
                return now;
            last = now;
        }
        return last;
    }

    // The quarantine's records of a sender.
    std::vector<MessageRecord> recordsOf(const std::string& sender) const {
        std::vector<MessageRecord> out;
        for (const MessageRecord& r : runtest::quarantine(account))
            if (view(r.sender()) == sender)
                out.push_back(r);
        return out;
    }

    // The UIDs the mail program's next session is served.
    std::vector<std::string> served() const {
        std::unique_ptr<engine::SENTRELCONTEXT> s(new engine::SENTRELCONTEXT(
            0, engine::kSessionPop3, peers->pop3Port(), runtest::loopback(peers->pop3Port())));
        s->account = account;
        s->loadDeletedList();
        s->loadVirtualMessageList();
        std::vector<std::string> out;
        for (const auto& [number, entry] : s->virtualList)
            out.push_back(entry.uid);
        return out;
    }

    testsupport::TempEnv env;
    std::unique_ptr<Peers> peers;
    EmailAccount account;
};

TEST_F(FilteringRunPeerTest, UnknownSenderIsHeldAndChallengedOnce) {
    for (int i = 0; i < 3; ++i)
        deliver(kBob, "offer " + std::to_string(i), "Hello Alice\r\n");
    deliver(kFriend, "lunch", "at noon\r\n");
    // Automatic mail from a stranger is held but never answered.
    deliver("news@lists.test", "digest", "news\r\n",
            "Precedence: bulk\r\nList-Id: <n.lists.test>\r\n");
    run();

    const std::vector<std::string> mails = peers->smtpMessages();
    ASSERT_EQ(mails.size(), 1u) << "one challenge for three messages";
    EXPECT_EQ(recipientsOf(*peers), (std::vector<std::vector<std::string>>{{kBob}}));
    const std::string& challenge = mails[0];
    EXPECT_EQ(headerOf(challenge, "Subject"), "Mailvane Alert from Alice");
    EXPECT_EQ(headerOf(challenge, "To"), kBob);
    EXPECT_EQ(headerOf(challenge, "Auto-Submitted"), "auto-replied");
    EXPECT_FALSE(headerOf(challenge, "X-Veltrane-MailvaneRFA").empty());
    EXPECT_EQ(challenge.find("image/gif"), std::string::npos) << "secret passcode mode";
    EXPECT_EQ(challenge.find(runtest::kPasscode), std::string::npos) << "never the passcode";

    const std::vector<MessageRecord> held = recordsOf(kBob);
    ASSERT_EQ(held.size(), 3u);
    for (const MessageRecord& r : held)
        EXPECT_EQ(r.disposition(), MessageRecord::Pending);
    ASSERT_EQ(recordsOf("news@lists.test").size(), 1u);
    EXPECT_EQ(recordsOf("news@lists.test")[0].disposition(), MessageRecord::Pending);
    ASSERT_EQ(recordsOf(kFriend).size(), 1u);
    EXPECT_EQ(recordsOf(kFriend)[0].disposition(), MessageRecord::Approved);
    EXPECT_EQ(runtest::listedUids(account), std::vector<std::string>{recordsOf(kFriend)[0].UID()});
    EXPECT_EQ(served(), runtest::listedUids(account));
    const RFAMap rfa = runtest::challenges(account);
    ASSERT_TRUE(rfa.locate(kBob));
    EXPECT_EQ(rfa.locate(kBob)->count, 1);
    EXPECT_EQ(onServer(), 5u) << "nothing deleted";

    // Nothing new: no further challenge, nothing changes.
    run();
    EXPECT_EQ(peers->smtpMessages().size(), 1u);
    EXPECT_EQ(recordsOf(kBob).size(), 3u);
}

TEST_F(FilteringRunPeerTest, ReplyWithThePasscodeApprovesAndReleases) {
    deliver(kBob, "first", "one\r\n");
    deliver(kBob, "second", "two\r\n");
    run();
    ASSERT_EQ(peers->smtpMessages().size(), 1u);
    EXPECT_TRUE(runtest::listedUids(account).empty());

    deliver(kBob, "Re: Mailvane Alert from Alice",
            "My passcode answer: blue42\r\n\r\n> quoted\r\n");
    run();
    EXPECT_EQ(onServer(), 2u) << "the reply is deleted on the server";
    std::vector<std::string> released;
    for (const MessageRecord& r : recordsOf(kBob)) {
        EXPECT_EQ(r.disposition(), MessageRecord::Approved) << r.UID();
        released.push_back(r.UID());
    }
    EXPECT_EQ(released.size(), 2u);
    EXPECT_EQ(runtest::listedUids(account), released);
    EXPECT_EQ(served(), released);
    EXPECT_TRUE(runtest::challenges(account).empty()) << "no sender is pending any more";
    ADB_IMPORT_TAG tag;
    EXPECT_EQ(runtest::openAdb(account)->GetImportTag(kBob, tag), ADB_SUCCESS);
    EXPECT_EQ(peers->smtpMessages().size(), 1u) << "a right reply earns no mail";

    // Bob's later mail goes straight through.
    deliver(kBob, "third", "three\r\n");
    run();
    EXPECT_EQ(runtest::listedUids(account).size(), 3u);
    EXPECT_EQ(peers->smtpMessages().size(), 1u);
}

TEST_F(FilteringRunPeerTest, ChallengeShowsAnEncodedSubjectDecoded) {
    deliver(kBob, "=?UTF-8?B?RGluZXIgw6AgUGFyaXM=?= =?iso-8859-1?q?_=E0_huit_heures?=", "x\r\n");
    run();
    const std::vector<std::string> mails = peers->smtpMessages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("Subject: Diner &#224; Paris &#224; huit heures<br>"),
              std::string::npos)
        << mails[0];
    EXPECT_EQ(mails[0].find("=?UTF-8?B?"), std::string::npos);
}

TEST_F(FilteringRunPeerTest, WrongRepliesGetRetriesThenAFailureNoticeThenDeletion) {
    deliver(kBob, "offer", "buy\r\n");
    run();
    ASSERT_EQ(peers->smtpMessages().size(), 1u);
    const std::vector<std::string> subjects = {"Mailvane Alert 2 from Alice",
                                               "Mailvane Alert 3 from Alice",
                                               "Mailvane Alert Failed for Alice"};
    for (size_t attempt = 0; attempt < subjects.size(); ++attempt) {
        SCOPED_TRACE(attempt);
        deliver(kBob, "Re: Mailvane Alert from Alice", "is it red" + std::to_string(attempt));
        run();
        const std::vector<std::string> mails = peers->smtpMessages();
        ASSERT_EQ(mails.size(), attempt + 2);
        EXPECT_EQ(stringTrim(headerOf(mails.back(), "Subject")), subjects[attempt]);
        EXPECT_EQ(recipientsOf(*peers).back(), std::vector<std::string>{kBob});
        EXPECT_EQ(onServer(), 1u) << "each reply is deleted";
    }
    // Past the attempts: blocked in that run, to be deleted by the next one. The used
    // attempts stay on record without held mail, so that no later reply is checked.
    const std::vector<MessageRecord> held = recordsOf(kBob);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].disposition(), MessageRecord::ToDelete);
    const RFAMap rfa = runtest::challenges(account);
    ASSERT_TRUE(rfa.locate(kBob));
    EXPECT_EQ(rfa.locate(kBob)->count, 4);
    run();
    EXPECT_EQ(onServer(), 0u);
    EXPECT_TRUE(recordsOf(kBob).empty());
    EXPECT_EQ(peers->smtpMessages().size(), 4u);
}

// Once the allowed attempts are used no later reply approves the sender, however the
// replies come: eight of 300 guesses each and then one with the passcode alone, all in one
// run or one per run. Only the first reply past the attempts earns the failure notice; the
// sender's later mail is held, never challenged again.
TEST_F(FilteringRunPeerTest, GuessingRepliesThenThePasscodeNeverApprove) {
    std::string guesses;
    for (int i = 0; i < 300; ++i)
        guesses += "red" + std::to_string(100 + i) + " ";
    struct Case {
        const char* sender;
        bool oneRun;
    };
    for (const Case& c : {Case{kBob, true}, Case{kCarol, false}}) {
        SCOPED_TRACE(c.sender);
        auto mailsTo = [&] {
            size_t n = 0;
            for (const std::vector<std::string>& rcpts : recipientsOf(*peers))
                n += rcpts == std::vector<std::string>{c.sender};
            return n;
        };
        deliver(c.sender, "offer", "buy\r\n");
        run();
        ASSERT_EQ(mailsTo(), 1u) << "the challenge";
        const size_t before = onServer();
        for (int reply = 1; reply <= 9; ++reply) {
            deliver(c.sender, "Re: Mailvane Alert from Alice",
                    reply <= 8 ? guesses : std::string(runtest::kPasscode));
            if (!c.oneRun)
                run();
        }
        if (c.oneRun)
            run();
        // Every reply is deleted on the server; the offer, blocked by the reply that used
        // the attempts up, by the run after it.
        EXPECT_EQ(onServer(), c.oneRun ? before : before - 1);
        ADB_IMPORT_TAG tag;
        EXPECT_NE(runtest::openAdb(account)->GetImportTag(c.sender, tag), ADB_SUCCESS)
            << "not approved";
        for (const MessageRecord& r : recordsOf(c.sender))
            EXPECT_NE(r.disposition(), MessageRecord::Approved) << r.UID();
        const RFAMap rfa = runtest::challenges(account);
        ASSERT_TRUE(rfa.locate(c.sender));
        EXPECT_EQ(rfa.locate(c.sender)->count, 10) << "every reply counted";
        EXPECT_EQ(mailsTo(), 4u) << "the challenge, two retries and one failure notice";
        EXPECT_EQ(stringTrim(headerOf(peers->smtpMessages().back(), "Subject")),
                  "Mailvane Alert Failed for Alice");

        // His later mail is held without a challenge; his held offer went.
        deliver(c.sender, "again", "buy now\r\n");
        run();
        run();
        const std::vector<MessageRecord> held = recordsOf(c.sender);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].disposition(), MessageRecord::Pending);
        EXPECT_EQ(mailsTo(), 4u);
        EXPECT_TRUE(runtest::listedUids(account).empty());
    }
}

// A peer that answers every challenge with new mail (a challenge system of its own, without
// Auto-Submitted) gets one challenge in its hold time, however many runs there are; its new
// mail is held under the standing challenge. Past the hold time one more goes out.
TEST_F(FilteringRunPeerTest, APeerAnsweringEveryChallengeGetsOneInItsHoldTime) {
    ASSERT_EQ(runtest::openAdb(account)->setHoldTime(3), ADB_SUCCESS);
    const time_t start = ::time(nullptr);
    engine::FilteringRunOptions at;
    auto runAt = [&](time_t when) {
        at.clock = [when] { return when; };
        run(at);
    };
    deliver(kBob, "offer", "buy\r\n");
    runAt(start);
    ASSERT_EQ(peers->smtpMessages().size(), 1u);
    const std::string answer = "Your mail waits for your confirmation. Reply to confirm.\r\n";
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        deliver(kBob, "Please confirm your message", answer);
        runAt(start + i * 12 * 3600);
        EXPECT_EQ(peers->smtpMessages().size(), 1u) << "no other challenge";
        const std::vector<MessageRecord> held = recordsOf(kBob);
        EXPECT_EQ(held.size(), static_cast<size_t>(i + 1));
        for (const MessageRecord& r : held)
            EXPECT_EQ(r.disposition(), MessageRecord::Pending) << r.UID();
    }
    EXPECT_EQ(runtest::challenges(account).locate(kBob)->sent, start);

    // The hold time of the challenge is over: the next answer is challenged once more, and
    // that challenge stands in its turn.
    const time_t later = start + 3 * 86400 + 3600;
    deliver(kBob, "Please confirm your message", answer);
    runAt(later);
    EXPECT_EQ(peers->smtpMessages().size(), 2u);
    EXPECT_EQ(recipientsOf(*peers).back(), std::vector<std::string>{kBob});
    deliver(kBob, "Please confirm your message", answer);
    runAt(later + 12 * 3600);
    EXPECT_EQ(peers->smtpMessages().size(), 2u);
    const RFAMap rfa = runtest::challenges(account);
    ASSERT_TRUE(rfa.locate(kBob));
    EXPECT_EQ(rfa.locate(kBob)->sent, later);
    EXPECT_EQ(rfa.locate(kBob)->count, 1);
}

// A sender held while alerts were off was never challenged: once alerts are on, his next
// mail brings the challenge.
TEST_F(FilteringRunPeerTest, SendersHeldWhileAlertsWereOffAreChallengedOnceAlertsAreOn) {
    ASSERT_EQ(runtest::openAdb(account)->setMvaEnable(false), ADB_SUCCESS);
    deliver(kBob, "one", "x\r\n");
    run();
    EXPECT_TRUE(peers->smtpMessages().empty());
    ASSERT_TRUE(runtest::challenges(account).locate(kBob));

    ASSERT_EQ(runtest::openAdb(account)->setMvaEnable(true), ADB_SUCCESS);
    deliver(kBob, "two", "y\r\n");
    run();
    EXPECT_EQ(recipientsOf(*peers), (std::vector<std::vector<std::string>>{{kBob}}));
    deliver(kBob, "three", "z\r\n");
    run();
    EXPECT_EQ(peers->smtpMessages().size(), 1u);
}

// A reply is known by the quoted challenge under a subject of the sender's own as well as by
// the alert subject; a reply whose sender nobody challenged is deleted on the server and
// changes nothing else: not held, nobody challenged.
TEST_F(FilteringRunPeerTest, RepliesFollowTheReplyRules) {
    deliver(kBob, "offer", "one\r\n");
    run();
    const std::vector<std::string> mails = peers->smtpMessages();
    ASSERT_EQ(mails.size(), 1u);
    // Bob's mail program quotes the challenge's text under his own subject.
    std::string quoted;
    std::istringstream in(mails[0].substr(mails[0].find("\r\n\r\n") + 4));
    std::string line;
    while (std::getline(in, line) && quoted.size() < 3000) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        quoted += "> " + line + "\r\n";
        if (line.find(engine::kRfaMarker) != std::string::npos)
            break;
    }
    ASSERT_NE(quoted.find(engine::kRfaMarker), std::string::npos);
    deliver(kBob, "about my order", "Here you are: blue42\r\n\r\n" + quoted);
    // Strangers' replies to challenges nobody sent them.
    deliver(kCarol, "Re: Mailvane Alert from Alice", "blue42\r\n");
    deliver("dave@outside.test", "my answer", "blue42\r\n\r\n" + quoted);
    run();

    EXPECT_EQ(onServer(), 1u) << "the three replies are deleted on the server";
    ASSERT_EQ(recordsOf(kBob).size(), 1u);
    EXPECT_EQ(recordsOf(kBob)[0].disposition(), MessageRecord::Approved);
    EXPECT_EQ(served(), std::vector<std::string>{recordsOf(kBob)[0].UID()});
    for (const char* stranger : {kCarol, "dave@outside.test"}) {
        SCOPED_TRACE(stranger);
        EXPECT_TRUE(recordsOf(stranger).empty()) << "not held";
        EXPECT_FALSE(runtest::challenges(account).locate(stranger));
        ADB_IMPORT_TAG tag;
        EXPECT_NE(runtest::openAdb(account)->GetImportTag(stranger, tag), ADB_SUCCESS);
    }
    EXPECT_EQ(peers->smtpMessages().size(), 1u) << "nobody challenged";
}

TEST_F(FilteringRunPeerTest, HeldMailExpiresAfterTheHoldTime) {
    ASSERT_EQ(runtest::openAdb(account)->setHoldTime(3), ADB_SUCCESS);
    deliver(kBob, "one", "x\r\n");
    deliver(kBob, "two", "y\r\n");
    const time_t start = ::time(nullptr);
    engine::FilteringRunOptions options;
    options.clock = [start] { return start; };
    run(options);
    ASSERT_EQ(recordsOf(kBob).size(), 2u);

    options.clock = [start] { return start + 3 * 86400 - 60; };
    run(options);
    EXPECT_EQ(onServer(), 2u);

    options.clock = [start] { return start + 3 * 86400 + 60; };
    run(options);
    EXPECT_EQ(onServer(), 0u);
    EXPECT_TRUE(recordsOf(kBob).empty());
    EXPECT_TRUE(runtest::challenges(account).empty());
    long blocked = 0;
    EXPECT_EQ(runtest::openAdb(account)->getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(blocked, 2);
}

TEST_F(FilteringRunPeerTest, CombinedChallengeGoesOutOnce) {
    ASSERT_EQ(runtest::openAdb(account)->setRFACombined(true), ADB_SUCCESS);
    deliver(kBob, "one", "x\r\n");
    deliver(kCarol, "two", "y\r\n");
    deliver(kCarol, "three", "z\r\n");
    run();
    const std::vector<std::string> mails = peers->smtpMessages();
    ASSERT_EQ(mails.size(), 1u);
    std::vector<std::string> rcpts = recipientsOf(*peers)[0];
    std::sort(rcpts.begin(), rcpts.end());
    EXPECT_EQ(rcpts, (std::vector<std::string>{kBob, kCarol}));
    EXPECT_EQ(headerOf(mails[0], "To"), "alice@example.test");
    EXPECT_NE(headerOf(mails[0], "X-Veltrane-MailvaneRFA").find("NYR_COMBINED_RFA"),
              std::string::npos);
    const RFAMap rfa = runtest::challenges(account);
    EXPECT_TRUE(rfa.locate(kBob));
    EXPECT_TRUE(rfa.locate(kCarol));
    for (const MessageRecord& r : runtest::quarantine(account)) {
        EXPECT_EQ(r.disposition(), MessageRecord::Pending);
        EXPECT_EQ(r.Resend(), MessageRecord::Sent);
    }
}

TEST_F(FilteringRunPeerTest, AddressBookSendersGetOneWelcome) {
    constexpr const char* kDave = "dave@friends.test";
    adbInsert(*runtest::openAdb(account), kDave, ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK, 0);
    deliver(kDave, "hello", "x\r\n");
    deliver(kDave, "again", "y\r\n");
    run();
    ASSERT_EQ(peers->smtpMessages().size(), 1u);
    EXPECT_EQ(recipientsOf(*peers)[0], std::vector<std::string>{kDave});
    EXPECT_EQ(stringTrim(headerOf(peers->smtpMessages()[0], "Subject")),
              "Mailvane Alert from Alice");
    ADB_IMPORT_TAG tag = ADB_TAG_ADDRESS_BOOK;
    ASSERT_EQ(runtest::openAdb(account)->GetImportTag(kDave, tag), ADB_SUCCESS);
    EXPECT_EQ(tag, ADB_TAG_MANUAL);
    EXPECT_EQ(runtest::listedUids(account).size(), 2u);

    deliver(kDave, "later", "z\r\n");
    run();
    EXPECT_EQ(peers->smtpMessages().size(), 1u) << "the welcome goes out once";
    EXPECT_EQ(runtest::listedUids(account).size(), 3u);
}

TEST_F(FilteringRunPeerTest, ProtectionOffApprovesEverything) {
    deliver(kBob, "one", "x\r\n");
    run(); // protection on: Bob is held and challenged
    ASSERT_EQ(recordsOf(kBob).size(), 1u);
    ASSERT_EQ(peers->smtpMessages().size(), 1u);

    ASSERT_EQ(runtest::openAdb(account)->SetAuthenticationControl(ADB_PROTECTION_OFF), ADB_SUCCESS);
    deliver(kCarol, "two", "y\r\n");
    deliver(kFriend, "three", "z\r\n");
    run();
    EXPECT_EQ(peers->smtpMessages().size(), 1u) << "no mail with protection off";
    const QuarantineSet q = runtest::quarantine(account);
    EXPECT_EQ(q._size(), 3u);
    EXPECT_EQ(runtest::countDisposition(q, MessageRecord::Approved), 3);
    EXPECT_EQ(runtest::listedUids(account).size(), 3u);
    EXPECT_EQ(served().size(), 3u);
    EXPECT_FALSE(platform::fileExists(runtest::rfaPath(account)));
    EXPECT_EQ(onServer(), 3u);
}

TEST_F(FilteringRunPeerTest, GraphicPasscodeTravelsAsAPicture) {
    ASSERT_EQ(runtest::openAdb(account)->SetAuthenticationMethod(ADB_METHOD_GRAPHIC), ADB_SUCCESS);
    deliver(kBob, "one", "x\r\n");
    run();
    const std::vector<std::string> mails = peers->smtpMessages();
    ASSERT_EQ(mails.size(), 1u);
    const std::string& m = mails[0];
    const size_t part = m.find("Content-ID: <passcodeID>\r\n\r\n");
    ASSERT_NE(part, std::string::npos);
    const size_t begin = part + std::string("Content-ID: <passcodeID>\r\n\r\n").size();
    const std::string text = m.substr(begin, m.find("\r\n\r\n", begin) - begin);
    const std::optional<std::string> gif = base64Decode(text);
    ASSERT_TRUE(gif);
    ASSERT_GE(gif->size(), 13u);
    EXPECT_EQ(gif->substr(0, 6), "GIF89a");
    const unsigned width =
        static_cast<unsigned char>((*gif)[6]) | (static_cast<unsigned char>((*gif)[7]) << 8);
    const unsigned height =
        static_cast<unsigned char>((*gif)[8]) | (static_cast<unsigned char>((*gif)[9]) << 8);
    EXPECT_GT(width, 0u);
    EXPECT_GT(height, 0u);
}

TEST_F(FilteringRunPeerTest, BounceOfAChallengeIsDeletedOtherBouncesAreHeld) {
    deliver(kBob, "one", "x\r\n");
    run();
    ASSERT_EQ(peers->smtpMessages().size(), 1u);
    // The challenge to Bob bounced.
    deliver("MAILER-DAEMON@mx.outside.test", "Undelivered Mail Returned to Sender",
            "This is a MIME-encapsulated message.\r\n\r\n--b1\r\nContent-Type: "
            "message/delivery-status\r\n\r\nFinal-Recipient: rfc822; bob@outside.test\r\n"
            "Action: failed\r\nStatus: 5.1.1\r\n\r\n--b1--\r\n",
            "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=delivery-status;"
            " boundary=\"b1\"\r\n");
    // A bounce about something else.
    deliver("MAILER-DAEMON@mx.outside.test", "Undelivered Mail Returned to Sender",
            "Your message to stranger@else.test could not be delivered.\r\n");
    run();
    EXPECT_EQ(onServer(), 2u) << "only the bounce of the challenge is deleted";
    ASSERT_EQ(recordsOf("MAILER-DAEMON@mx.outside.test").size(), 1u);
    EXPECT_EQ(recordsOf("MAILER-DAEMON@mx.outside.test")[0].disposition(), MessageRecord::Pending);
    // The delivery-failure reply to Bob's postmaster.
    const std::vector<std::vector<std::string>> rcpts = recipientsOf(*peers);
    ASSERT_EQ(rcpts.size(), 2u);
    EXPECT_EQ(rcpts[1], std::vector<std::string>{"postmaster@outside.test"});
    EXPECT_EQ(stringTrim(headerOf(peers->smtpMessages()[1], "Subject")),
              std::string(engine::kDsnrSubject));
}

// The account's own address in another letter case is the own address: held like the
// own address from elsewhere, never approved by the address database's entry of it.
TEST_F(FilteringRunPeerTest, OwnAddressInAnyCaseIsHeldNotApproved) {
    const std::vector<std::string> variants = {"ALICE@EXAMPLE.TEST", "alice@Example.test",
                                               "Alice@example.TEST"};
    for (const std::string& from : variants)
        deliver(from, "invoice", "pay now\r\n");
    deliver(kFriend, "lunch", "at noon\r\n");
    run();

    const QuarantineSet q = runtest::quarantine(account);
    ASSERT_EQ(q._size(), 4u);
    for (const MessageRecord& r : q) {
        if (view(r.sender()) == kFriend)
            continue;
        EXPECT_EQ(r.disposition(), MessageRecord::Pending) << toCs(r.sender());
    }
    ASSERT_EQ(recordsOf(kFriend).size(), 1u);
    EXPECT_EQ(runtest::listedUids(account), std::vector<std::string>{recordsOf(kFriend)[0].UID()});
    EXPECT_EQ(served(), runtest::listedUids(account));
    EXPECT_TRUE(peers->smtpMessages().empty()) << "no alert goes to the user's own address";
    EXPECT_EQ(onServer(), 4u);
}

// A bounce is a bounce: a real delivery report about an approved address reaches the
// mail program; a postmaster's name, a report without a null return path, one about
// somebody else, or plain text naming a friend is held like other mail.
TEST_F(FilteringRunPeerTest, OnlyARealDeliveryReportIsDelivered) {
    const std::string kReport =
        "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=delivery-status;"
        " boundary=\"b1\"\r\n";
    auto report = [](const std::string& recipient) {
        return "This is a MIME-encapsulated message.\r\n\r\n--b1\r\nContent-Type: text/plain"
               "\r\n\r\nYour message could not be delivered.\r\n--b1\r\nContent-Type: "
               "message/delivery-status\r\n\r\nReporting-MTA: dns; mx.friends.test\r\n\r\n"
               "Final-Recipient: rfc822; " +
               recipient + "\r\nAction: failed\r\nStatus: 5.2.2\r\n\r\n--b1--\r\n";
    };
    const std::string real = "MAILER-DAEMON@mx.friends.test";
    deliver(real, "Undelivered Mail Returned to Sender", report(kFriend),
            "Return-Path: <>\r\n" + kReport);
    deliver("postmaster-spam@evil.test", "Undelivered Mail", report(kFriend),
            "Return-Path: <postmaster-spam@evil.test>\r\n" + kReport);
    deliver("MAILER-DAEMON@evil.test", "Undelivered Mail", report(kFriend),
            "Return-Path: <spam@evil.test>\r\n" + kReport);
    deliver("Mailer-Daemon@evil.test", "Undelivered Mail", report("nobody@outside.test"),
            "Return-Path: <>\r\n" + kReport);
    deliver("postmaster@evil.test", "Undelivered Mail",
            std::string(kFriend) + " could not be reached\r\nbuy now\r\n");
    run();

    const QuarantineSet q = runtest::quarantine(account);
    ASSERT_EQ(q._size(), 5u);
    std::vector<std::string> delivered;
    for (const MessageRecord& r : q) {
        const bool isReal = view(r.sender()) == real;
        EXPECT_EQ(r.disposition(), isReal ? MessageRecord::Approved : MessageRecord::Pending)
            << toCs(r.sender());
        if (isReal)
            delivered.push_back(r.UID());
    }
    EXPECT_EQ(runtest::listedUids(account), delivered);
    EXPECT_EQ(served(), delivered);
    // The forged name is challenged like any stranger; mail with a null return path, or
    // from a postmaster or mailer daemon, is never answered.
    EXPECT_EQ(recipientsOf(*peers),
              (std::vector<std::vector<std::string>>{{"postmaster-spam@evil.test"}}));
    EXPECT_EQ(onServer(), 5u);
}

TEST_F(FilteringRunPeerTest, CombinedModeWelcomesEachImportedSenderSeparately) {
    ASSERT_EQ(runtest::openAdb(account)->setRFACombined(true), ADB_SUCCESS);
    for (const char* who : {"dave@friends.test", "erin@friends.test"})
        adbInsert(*runtest::openAdb(account), who, ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK, 0);
    deliver("dave@friends.test", "hello", "x\r\n");
    deliver("erin@friends.test", "hello", "y\r\n");
    run();
    std::vector<std::vector<std::string>> rcpts = recipientsOf(*peers);
    std::sort(rcpts.begin(), rcpts.end());
    EXPECT_EQ(rcpts, (std::vector<std::vector<std::string>>{{"dave@friends.test"},
                                                            {"erin@friends.test"}}));
    for (const std::string& m : peers->smtpMessages())
        EXPECT_EQ(headerOf(m, "To"), "alice@example.test");
}

// A run killed at any point loses nothing: every message that was not decided stays on the
// server, every file parses, no lock stays held, and the next run puts everything right.
TEST_F(FilteringRunPeerTest, KilledRunsLoseNothing) {
    std::vector<std::string> friendUids; // approved messages, in delivery order
    size_t delivered = 0;
    size_t deletedByUser = 0;
    // A first, complete run gives the run's length.
    deliver(kFriend, "first", "x\r\n");
    ++delivered;
    auto timedRun = [this] {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - t0);
    };
    auto length = timedRun();
    int killed = 0;

    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        deliver(kBob, "offer " + std::to_string(seed), "buy\r\n");
        deliver(kFriend, "note " + std::to_string(seed), "hi\r\n");
        delivered += 2;
        std::vector<std::string> listed = runtest::listedUids(account);
        if (seed % 4 == 0 && !listed.empty()) {
            // The mail program deleted one of its messages.
            std::unique_ptr<engine::SENTRELCONTEXT> s(new engine::SENTRELCONTEXT(
                0, engine::kSessionPop3, peers->pop3Port(), runtest::loopback(peers->pop3Port())));
            s->account = account;
            s->deletedSet.add(MessageRecord(listed.front().c_str(), "", ""));
            ASSERT_EQ(s->recordClientDeletion(), 1);
            ++deletedByUser;
        }
        std::mt19937 random(seed);
        std::uniform_int_distribution<long> delay(0, length.count() * 6 / 5);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(runtest::runOnce(account, kPassword) == 1 ? 0 : 1);
        ::usleep(static_cast<useconds_t>(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        killed += WIFSIGNALED(status) ? 1 : 0;

        // Right after the kill.
        runtest::expectFilesParse(account, false);
        EXPECT_GE(onServer(), delivered - deletedByUser);
        EXPECT_TRUE(engine::lockDeleteQueue(account, 200)) << "no lock stays held";

        // The next run completes and leaves everything decided.
        length = timedRun();
        EXPECT_EQ(onServer(), delivered - deletedByUser);
        const QuarantineSet q = runtest::quarantine(account);
        EXPECT_EQ(q._size(), onServer()) << "every message on the server has its record";
        size_t friends = 0;
        for (const MessageRecord& r : q) {
            if (view(r.sender()) == kBob)
                EXPECT_EQ(r.disposition(), MessageRecord::Pending) << r.UID();
            else if (r.disposition() == MessageRecord::Approved)
                ++friends;
        }
        EXPECT_EQ(runtest::listedUids(account).size(), friends);
        EXPECT_TRUE(runtest::challenges(account).locate(kBob));
        EXPECT_FALSE(platform::fileExists(runtest::delPath(account)));
    }
    EXPECT_GE(killed, 10) << "most runs were killed before their end";
}

} // namespace
