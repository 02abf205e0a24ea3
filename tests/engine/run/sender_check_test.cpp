// The sender check: header facts of a message, effective IDs from a real address
// database, and the decision in its order of lookups, forged Received stamps and hold time.
#include "engine/run/sender_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "engine/outward.h"
#include "ruvadb/ruvadb.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using Disp = MessageRecord::Disposition;

uint32_t ip(const char* dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
    return a.s_addr;
}

sockaddr_in serverAt(const char* dotted) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(110);
    s.sin_addr.s_addr = ip(dotted);
    return s;
}

std::vector<std::string> texts(const AddressSet& set) {
    std::vector<std::string> out;
    for (const cistring& a : set)
        out.push_back(toCs(a));
    return out;
}

// --- Header facts ---------------------------------------------------------------------

const char kBlock[] =
    "Return-Path: <bounce@sender.example>\r\n"
    "Received: from mx.provider (mx.provider [10.0.0.2]) by store.provider\r\n"
    "Received: from sender.example (sender.example [198.51.100.7])\r\n"
    "\tby mx.provider (Postfix) with ESMTPS id 1; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
    "Received: from pc ([192.168.1.5]) by sender.example\r\n"
    "From: \"Doe, Jane\"\r\n <jane+news@sender.example>\r\n"
    "To: me@home.org, \"List\" <list@lists.org>\r\n"
    "Cc: (nobody) other@x.org\r\n"
    "Subject: Hello\r\n there\r\n"
    "\r\n";

engine::HeaderRetriever serving(std::string block, int rc = 0) {
    return [block, rc](const csstring& uid, HeaderMap& headers) {
        EXPECT_EQ(uid, "uid-1");
        engine::parseHeaders(block, headers);
        return rc;
    };
}

TEST(RetrieveHeaderInfo, FillsTheRecordFromTheHeader) {
    MessageRecord r("uid-1");
    r.recipients.add("stale@old.org");
    r.sourceip("203.0.113.1");
    ASSERT_EQ(engine::retrieveHeaderInfo("uid-1", serving(kBlock), r), 1);
    EXPECT_EQ(r.sender(), "jane+news@sender.example");
    EXPECT_EQ(texts(r.recipients),
              (std::vector<std::string>{"list@lists.org", "me@home.org", "other@x.org"}));
    EXPECT_EQ(r.subject(), "Hello there");
    EXPECT_EQ(r.sourceip(), "198.51.100.7");
    EXPECT_EQ(r.sourcesystem(), "sender.example");
    EXPECT_EQ(r.headers.value("Received3"), " from pc ([192.168.1.5]) by sender.example");
}

struct InfoCase {
    const char* name;
    std::string block;
    int retrieved; // the retriever's result
    int want;
    std::string sender;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const InfoCase& c, std::ostream* os) {
    *os << c.name;
}

class RetrieveHeaderInfoResults : public ::testing::TestWithParam<InfoCase> {};

TEST_P(RetrieveHeaderInfoResults, GivesTheResultAndSender) {
    const InfoCase& c = GetParam();
    MessageRecord r("uid-1");
    EXPECT_EQ(engine::retrieveHeaderInfo("uid-1", serving(c.block, c.retrieved), r), c.want);
    EXPECT_EQ(toCs(r.sender()), c.sender);
}

const InfoCase kInfo[] = {
    {"connection_closed", kBlock, -2, -2, ""},
    {"other_failure", kBlock, 5, 5, ""},
    {"no_from", "To: a@x.org\r\n\r\n", 0, -1, ""},
    {"from_without_address", "From: undisclosed sender\r\n\r\n", 0, -1, ""},
    {"from_with_display_name_only_at", "From: \"a@x.org\"\r\n\r\n", 0, -1, ""},
    {"lowest_of_two_authors", "From: b@y.org, A@x.org\r\n\r\n", 0, 1, "A@x.org"},
    {"first_from_header_counts", "From: first@x.org\r\nFrom: second@a.org\r\n\r\n", 0, 1,
     "first@x.org"},
};

INSTANTIATE_TEST_SUITE_P(Table, RetrieveHeaderInfoResults, ::testing::ValuesIn(kInfo),
                         [](const ::testing::TestParamInfo<InfoCase>& i) { return i.param.name; });

// The record's subject: the header's value after unfolding, without the white space that
// follows the colon.
TEST(RetrieveHeaderInfo, SubjectLosesTheBlanksAfterTheColon) {
    struct Case {
        const char* what;
        std::string header; // the Subject line(s) of the block
        std::string subject;
    };
    const std::vector<Case> cases = {
        {"one blank", "Subject: Hello\r\n", "Hello"},
        {"no blank", "Subject:Hello\r\n", "Hello"},
        {"blanks and a tab", "Subject: \t  Hello\r\n", "Hello"},
        {"inner and trailing blanks stay", "Subject:  Hello  there \r\n", "Hello  there "},
        {"folded after the colon", "Subject:\r\n  Hello\r\n", "Hello"},
        {"folded inside", "Subject: Hello\r\n\tthere\r\n", "Hello\tthere"},
        {"encoded word kept as it is", "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n",
         "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?="},
        {"empty", "Subject:\r\n", ""},
        {"only blanks", "Subject:   \r\n", ""},
        {"no subject", "", ""},
    };
    for (const Case& c : cases) {
        MessageRecord r("uid-1");
        const std::string block = "From: a@x.org\r\n" + c.header + "To: b@y.org\r\n\r\n";
        ASSERT_EQ(engine::retrieveHeaderInfo("uid-1", serving(block), r), 1) << c.what;
        EXPECT_EQ(toCs(r.subject()), c.subject) << c.what;
    }
}

TEST(RetrieveHeaderInfo, NoRetrieverIsAFailure) {
    MessageRecord r("uid-1");
    EXPECT_EQ(engine::retrieveHeaderInfo("uid-1", engine::HeaderRetriever(), r), -1);
}

TEST(ParseSourceIp, ClearsTheSourceWhenNoStampNamesOne) {
    MessageRecord r("u");
    r.sourceip("192.0.2.1");
    r.sourcesystem("old");
    r.headers.add("Received1", " by mx with LMTP; date");
    EXPECT_EQ(engine::parseSourceIp(r), 0);
    EXPECT_EQ(r.sourceip(), "");
    EXPECT_EQ(r.sourcesystem(), "");
}

TEST(ParseSourceIp, TheServerAddressIsInsideTheProvider) {
    MessageRecord r("u");
    r.headers.add("Received1", " from pop.provider ([198.51.100.1]) by store");
    r.headers.add("Received2", " from helo.example (rdns.example [192.0.2.10]) by pop.provider");
    EXPECT_EQ(engine::parseSourceIp(r, ip("198.51.100.1")), 1);
    EXPECT_EQ(r.sourceip(), "192.0.2.10");
    EXPECT_EQ(r.sourcesystem(), "helo.example");
    EXPECT_EQ(engine::parseSourceIp(r), 1);
    EXPECT_EQ(r.sourceip(), "198.51.100.1");
}

// --- Effective IDs --------------------------------------------------------------------

TEST(EffectiveId, TextAndClassDigitDomainsFromTheirAt) {
    struct {
        const char* text;
        int cls;
        const char* want;
    } cases[] = {
        {"a@x.org", 0, "a@x.org0"},
        {"a@x.org", 3, "a@x.org3"},
        {"a@x.org", 2, "a@x.org2"},
        {"a@x.org", 1, "@x.org1"},
        {"@x.org", 4, "@x.org4"},
        {"x.org", 1, ""},
        {"x.org", 4, ""},
        {"192.0.2.1", 0, "192.0.2.10"},
        {"192.0.2.1", 3, "192.0.2.13"},
        {"a@x.org", 5, ""},
        {"a@x.org", -1, ""},
        {"a@b@x.org", 1, "@b@x.org1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine::effectiveId(c.text, c.cls), c.want) << c.text << " " << c.cls;
}

TEST(EffectiveId, NullAndEmptyIdsAddNothing) {
    AddressSet ids;
    engine::addEffectiveId(ids, static_cast<const char*>(nullptr), 0);
    engine::addEffectiveId(ids, "example.org", ADB_APPROVED_DOMAIN);
    EXPECT_TRUE(ids.empty());
    engine::addEffectiveId(ids, cistring("Bad@X.org"), ADB_BLOCKED_ADDRESS);
    EXPECT_TRUE(ids.locate("bad@x.org3"));
}

class AddressBook : public ::testing::Test {
protected:
    testsupport::TempEnv env;
    CSentrelAdb db;
    void SetUp() override { ASSERT_EQ(loadAddressBook(db, "Work"), 1); }
    void insert(const char* text, ADB_AUTHORIZATION_CLASS cls) {
        ASSERT_EQ(db.InsertAddress(text, cls, ADB_TAG_MANUAL), ADB_SUCCESS) << text;
    }
};

TEST_F(AddressBook, BuildsOneIdPerEntryWithoutEmptyingTheSet) {
    insert("friend@good.org", ADB_APPROVED_ADDRESS);
    insert("Spammer@Bad.org", ADB_BLOCKED_ADDRESS);
    insert("@partner.org", ADB_APPROVED_DOMAIN);
    insert("someone@junk.org", ADB_BLOCKED_DOMAIN);
    insert("list@lists.org", ADB_APPROVED_LIST);
    insert("192.0.2.10", ADB_APPROVED_ADDRESS);
    insert("203.0.113.66", ADB_BLOCKED_ADDRESS);
    insert("partner.net", ADB_APPROVED_DOMAIN); // no '@': no ID

    AddressSet ids;
    ids.add("kept@run.org3");
    // A walk left half-way by an earlier reader does not shorten the set.
    char buf[260];
    size_t len = sizeof buf;
    ADB_AUTHORIZATION_CLASS cls;
    ASSERT_EQ(db.GetNextAddress(buf, len, cls, nullptr, nullptr), ADB_SUCCESS);

    EXPECT_EQ(engine::buildEffectiveIdSet(db, ids), 1);
    // In the set's order: without regard to case, so digits before '@' before letters.
    EXPECT_EQ(texts(ids),
              (std::vector<std::string>{"192.0.2.100", "203.0.113.663", "@junk.org4",
                                        "@partner.org1", "friend@good.org0", "kept@run.org3",
                                        "list@lists.org2", "Spammer@Bad.org3"}));
}

TEST_F(AddressBook, SameTextWithTwoClassesGivesTwoIds) {
    AddressSet ids;
    engine::addEffectiveId(ids, "a@x.org", ADB_APPROVED_ADDRESS);
    engine::addEffectiveId(ids, "a@x.org", ADB_APPROVED_ADDRESS);
    engine::addEffectiveId(ids, "a@x.org", ADB_BLOCKED_ADDRESS);
    EXPECT_EQ(ids._size(), 2u);
}

TEST_F(AddressBook, AClosedDatabaseIsAFailedWalk) {
    ASSERT_TRUE(db.Close());
    AddressSet ids;
    EXPECT_EQ(engine::buildEffectiveIdSet(db, ids), 0);
    EXPECT_TRUE(ids.empty());
}

// --- The decision ---------------------------------------------------------------------

constexpr time_t kNow = 1700000000;
constexpr const char* kServer = "198.51.100.1";

struct IdentifyCall {
    int calls = 0;
    std::string account;
    uint32_t source = 0;
    uint32_t server = 0;
    bool nameGiven = false;
};
IdentifyCall g_call;
int g_answer = 0;

int fakeIdentify(const char* account, uint32_t source, uint32_t server, const char* name) {
    ++g_call.calls;
    g_call.account = account ? account : "";
    g_call.source = source;
    g_call.server = server;
    g_call.nameGiven = name != nullptr;
    return g_answer;
}

class SenderCheck : public AddressBook {
protected:
    AddressSet ids;
    EmailAccount account;

    void SetUp() override {
        AddressBook::SetUp();
        insert("friend@good.org", ADB_APPROVED_ADDRESS);
        insert("spammer@bad.org", ADB_BLOCKED_ADDRESS);
        insert("@partner.org", ADB_APPROVED_DOMAIN);
        insert("@junk.org", ADB_BLOCKED_DOMAIN);
        insert("list@lists.org", ADB_APPROVED_LIST);
        insert("vip@junk.org", ADB_APPROVED_ADDRESS);
        insert("bad@partner.org", ADB_BLOCKED_ADDRESS);
        insert("192.0.2.10", ADB_APPROVED_ADDRESS);
        insert("203.0.113.66", ADB_BLOCKED_ADDRESS);
        insert("me@home.org", ADB_APPROVED_ADDRESS);
        insert("partner.net", ADB_APPROVED_DOMAIN);
        ASSERT_EQ(engine::buildEffectiveIdSet(db, ids), 1);
        account.accountName = "Work";
        account.emailAddress = "me@home.org";
        g_call = IdentifyCall{};
        g_answer = 0;
    }

    int check(MessageRecord& r, int holdDays = 0) {
        engine::SenderCheckOptions o;
        o.now = kNow;
        o.identify = fakeIdentify;
        return engine::authenticateSender(ids, r, holdDays, account, serverAt(kServer), o);
    }
};

struct DecisionCase {
    const char* name;
    std::string sender;
    std::vector<std::string> recipients;
    std::string sourceIp;            // used as it stands when there are no stamps
    std::vector<std::string> stamps; // Received values, top first: the source comes from them
    Disp before;
    Disp want;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) {
    *os << c.name;
}

// The record a case describes, first seen age seconds before kNow.
MessageRecord recordOf(const DecisionCase& c, time_t age) {
    MessageRecord r("uid-1");
    r.sender(toCi(c.sender));
    for (const std::string& a : c.recipients)
        r.recipients.add(toCi(a));
    r.sourceip(toCi(c.sourceIp));
    for (size_t i = 0; i < c.stamps.size(); ++i)
        r.headers.add(engine::receivedName(i + 1), toCi(c.stamps[i]));
    if (!c.stamps.empty())
        engine::parseSourceIp(r, ip(kServer));
    r.disposition(c.before);
    r.firstSeen = kNow - age;
    return r;
}

class Decisions : public SenderCheck, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(Decisions, InTheOrderOfLookups) {
    const DecisionCase& c = GetParam();
    MessageRecord r = recordOf(c, 3600);
    EXPECT_EQ(check(r, 7), 1);
    EXPECT_EQ(r.disposition(), c.want);
    EXPECT_EQ(g_call.calls, 0);
}

// The same decisions with the IDs looked up in the database as a run with a large one does:
// only those the record needs, each asked for once.
TEST_P(Decisions, TheSameWithTheIdsLookedUp) {
    const DecisionCase& c = GetParam();
    MessageRecord r = recordOf(c, 3600);
    engine::EffectiveIdLookup lookup;
    ASSERT_EQ(lookup.start(db, false, 0), 1);
    ASSERT_FALSE(lookup.whole());
    engine::SenderCheckOptions o;
    o.now = kNow;
    o.identify = fakeIdentify;
    EXPECT_EQ(engine::authenticateSender(lookup.question(), r, 7, account, serverAt(kServer), o),
              1);
    EXPECT_EQ(r.disposition(), c.want);
    EXPECT_FALSE(lookup.failed());
    // Nothing beyond what the whole set holds.
    for (const cistring& id : lookup.ids())
        EXPECT_TRUE(ids.locate(id)) << toCs(id);
}

const std::vector<std::string> kForgedApproved = {
    " from attacker (attacker [198.51.100.99]) by mx.provider",
    " from friend (friend [192.0.2.10]) by attacker"};
const std::vector<std::string> kForgedBlocked = {" from a (a [198.51.100.99]) by mx.provider",
                                                 " from b ([203.0.113.66]) by a"};

const DecisionCase kDecisions[] = {
    {"approved_address", "friend@good.org", {}, "", {}, Disp::New, Disp::Approved},
    {"approved_address_any_case", "Friend@GOOD.org", {}, "", {}, Disp::New, Disp::Approved},
    {"blocked_address", "spammer@bad.org", {}, "", {}, Disp::New, Disp::Blocked},
    {"approved_domain", "anyone@partner.org", {}, "", {}, Disp::New, Disp::Approved},
    {"blocked_domain", "anyone@junk.org", {}, "", {}, Disp::New, Disp::Blocked},
    {"address_before_domain", "vip@junk.org", {}, "", {}, Disp::New, Disp::Approved},
    {"blocked_address_before_approved_domain",
     "bad@partner.org",
     {},
     "",
     {},
     Disp::New,
     Disp::Blocked},
    {"list_via_to",
     "stranger@else.org",
     {"me@home.org", "list@lists.org"},
     "",
     {},
     Disp::New,
     Disp::Approved},
    {"sender_before_list", "anyone@junk.org", {"list@lists.org"}, "", {}, Disp::New, Disp::Blocked},
    {"approved_ip", "stranger@else.org", {}, "192.0.2.10", {}, Disp::New, Disp::Approved},
    {"blocked_ip", "stranger@else.org", {}, "203.0.113.66", {}, Disp::New, Disp::Blocked},
    {"list_before_ip",
     "stranger@else.org",
     {"list@lists.org"},
     "203.0.113.66",
     {},
     Disp::New,
     Disp::Approved},
    {"sender_before_ip", "friend@good.org", {}, "203.0.113.66", {}, Disp::New, Disp::Approved},
    {"unknown_stays_new",
     "stranger@else.org",
     {"other@else.org"},
     "198.51.100.99",
     {},
     Disp::New,
     Disp::New},
    {"blocked_already_stays_blocked", "friend@good.org", {}, "", {}, Disp::Blocked, Disp::Blocked},
    {"pending_then_approved", "friend@good.org", {}, "", {}, Disp::Pending, Disp::Approved},
    {"pending_unknown_stays_pending",
     "stranger@else.org",
     {},
     "",
     {},
     Disp::Pending,
     Disp::Pending},
    {"ip_from_the_providers_stamps",
     "stranger@else.org",
     {},
     "",
     {" from relay.provider ([10.0.0.2]) by store", " from s (s [192.0.2.10]) by relay.provider"},
     Disp::New,
     Disp::Approved},
    {"forged_lower_stamp_never_approves",
     "stranger@else.org",
     {},
     "",
     kForgedApproved,
     Disp::New,
     Disp::New},
    {"forged_lower_stamp_may_block",
     "stranger@else.org",
     {},
     "",
     kForgedBlocked,
     Disp::New,
     Disp::Blocked},
    {"sender_before_lower_stamp",
     "friend@good.org",
     {},
     "",
     kForgedBlocked,
     Disp::New,
     Disp::Approved},
    {"helo_literal_never_approves",
     "stranger@else.org",
     {},
     "",
     {" from [192.0.2.10] (unknown [198.51.100.99]) by mx.provider"},
     Disp::New,
     Disp::New},
    {"domain_entry_without_at_matches_no_sender",
     "x@partner.net",
     {},
     "",
     {},
     Disp::New,
     Disp::New},
    {"empty_sender_matches_nothing", "", {}, "", {}, Disp::New, Disp::New},
    {"source_ip_must_be_a_dotted_quad",
     "stranger@else.org",
     {},
     "192.0.2.10 ",
     {},
     Disp::New,
     Disp::New},
    {"own_address_in_other_case_is_the_own_address",
     "Me@Home.org",
     {},
     "",
     {},
     Disp::New,
     Disp::Pending},
};

INSTANTIATE_TEST_SUITE_P(Table, Decisions, ::testing::ValuesIn(kDecisions),
                         [](const ::testing::TestParamInfo<DecisionCase>& i) {
                             return i.param.name;
                         });

// The answers of the sender and list steps kept for a pass: every case of the table decided
// twice over in one pass with one memo (the second time from what was kept), and once more
// held past its hold time, decides as it does with every ID asked.
TEST_F(SenderCheck, KeptAnswersDecideAsTheQuestionsDo) {
    engine::EffectiveIdLookup lookup;
    ASSERT_EQ(lookup.start(db, false, 0), 1);
    const engine::IdQuestion question = lookup.question();
    engine::IdStepMemo memo;
    engine::SenderCheckOptions asked;
    asked.now = kNow;
    asked.identify = fakeIdentify;
    engine::SenderCheckOptions kept = asked;
    kept.memo = &memo;
    for (int round = 0; round < 2; ++round) {
        for (const DecisionCase& c : kDecisions) {
            for (time_t age : {time_t(3600), time_t(8 * 86400)}) {
                SCOPED_TRACE(std::string(c.name) + (round == 0 ? " (asked)" : " (kept)") + " age " +
                             std::to_string(age));
                MessageRecord r = recordOf(c, age);
                MessageRecord alone = r;
                const int want = engine::authenticateSender(question, alone, 7, account,
                                                            serverAt(kServer), asked);
                EXPECT_EQ(
                    engine::authenticateSender(question, r, 7, account, serverAt(kServer), kept),
                    want);
                EXPECT_EQ(r.disposition(), alone.disposition());
                if (age == 3600) {
                    EXPECT_EQ(r.disposition(), c.want);
                }
            }
        }
    }
    EXPECT_FALSE(lookup.failed());
    EXPECT_FALSE(memo.senders.empty());
    EXPECT_FALSE(memo.lists.empty());
}

// Every ID asked for is answered as the whole set answers it: classes, letter case, domain
// entries with and without a local part, list and IP entries, texts no entry can hold.
TEST_F(SenderCheck, LookedUpIdsAnswerAsTheWholeSet) {
    insert("Mixed@Case.ORG", ADB_APPROVED_LIST);
    insert("someone@Junk2.org", ADB_BLOCKED_DOMAIN);
    insert("x@y@odd.org", ADB_APPROVED_DOMAIN);
    insert("1.2.3.4", ADB_BLOCKED_ADDRESS);
    ids.reset();
    ASSERT_EQ(engine::buildEffectiveIdSet(db, ids), 1);
    engine::EffectiveIdLookup lookup;
    ASSERT_EQ(lookup.start(db, false, 0), 1);
    const char* const texts[] = {"friend@good.org",
                                 "FRIEND@good.ORG",
                                 "spammer@bad.org",
                                 "anyone@partner.org",
                                 "@partner.org",
                                 "x@PARTNER.org",
                                 "list@lists.org",
                                 "mixed@case.org",
                                 "MIXED@CASE.ORG",
                                 "a@junk2.org",
                                 "b@JUNK2.ORG",
                                 "someone@junk2.org",
                                 "y@odd.org",
                                 "q@y@odd.org",
                                 "@y@odd.org",
                                 "192.0.2.10",
                                 "203.0.113.66",
                                 "1.2.3.4",
                                 "partner.net",
                                 "x@partner.net",
                                 "me@home.org",
                                 "stranger@else.org",
                                 "",
                                 "a\x01b@c.org",
                                 "\xc3\xa9t\xc3\xa9@partner.org"};
    for (const char* text : texts)
        for (int cls = ADB_APPROVED_ADDRESS; cls <= ADB_BLOCKED_DOMAIN; ++cls) {
            const cistring id = engine::effectiveId(text, cls);
            if (id.empty())
                continue;
            ASSERT_EQ(lookup.resolve(id), 1) << toCs(id);
            EXPECT_EQ(lookup.ids().locate(id), ids.locate(id)) << toCs(id);
        }
    // Asking again asks the database no more, and a closed database fails a new question.
    ASSERT_TRUE(db.Close());
    EXPECT_EQ(lookup.resolve(engine::effectiveId("friend@good.org", ADB_APPROVED_ADDRESS)), 1);
    EXPECT_EQ(lookup.resolve(engine::effectiveId("new@good.org", ADB_APPROVED_ADDRESS)), 0);
}

// A small database is read whole, as before; a failing one starts nothing.
TEST_F(SenderCheck, SmallDatabasesAreReadWhole) {
    engine::EffectiveIdLookup lookup;
    ASSERT_EQ(lookup.start(db), 1);
    EXPECT_TRUE(lookup.whole());
    EXPECT_EQ(lookup.ids(), ids);
    ASSERT_TRUE(db.Close());
    EXPECT_EQ(lookup.start(db), 0);
    EXPECT_TRUE(lookup.ids().empty());
}

TEST_F(SenderCheck, ForgedLowerStampFromARawHeaderBlock) {
    const std::string block =
        "Received: from attacker.example (attacker.example [198.51.100.99])\r\n"
        "\tby mx.provider (Postfix) with ESMTP id 1; date\r\n"
        "Received: from [192.0.2.10] (friend [192.0.2.10]) by relay\r\n"
        "Received: from pc (HELO friend) ([192.0.2.10]) by relay\r\n"
        "From: Friendly <stranger@else.org>\r\n"
        "Subject: approve me\r\n\r\n";
    MessageRecord r("uid-1");
    ASSERT_EQ(engine::retrieveHeaderInfo("uid-1", serving(block), r, ip(kServer)), 1);
    EXPECT_EQ(r.sourceip(), "198.51.100.99");
    EXPECT_EQ(check(r), 1);
    EXPECT_EQ(r.disposition(), Disp::New);
}

TEST_F(SenderCheck, OwnAddressFromThePop3ServerIsApproved) {
    MessageRecord r("uid-1");
    r.sender("me@home.org");
    r.sourceip(kServer);
    EXPECT_EQ(check(r), 1);
    EXPECT_EQ(r.disposition(), Disp::Approved);
    EXPECT_EQ(g_call.calls, 0);
}

TEST_F(SenderCheck, OwnAddressFromAnOwnComputerIsApprovedWithoutItsName) {
    MessageRecord r("uid-1");
    r.sender("me@home.org");
    r.sourceip("192.0.2.77");
    r.sourcesystem("MYCOMPUTER");
    g_answer = 1;
    EXPECT_EQ(check(r), 1);
    EXPECT_EQ(r.disposition(), Disp::Approved);
    EXPECT_EQ(g_call.calls, 1);
    EXPECT_EQ(g_call.account, "Work");
    EXPECT_EQ(g_call.source, ip("192.0.2.77"));
    EXPECT_EQ(g_call.server, ip(kServer));
    EXPECT_FALSE(g_call.nameGiven);
}

TEST_F(SenderCheck, OwnAddressFromElsewhereIsHeldEvenWhenApprovedInTheDatabase) {
    MessageRecord r("uid-1");
    r.sender("me@home.org");
    r.sourceip("192.0.2.77");
    EXPECT_EQ(check(r), 1);
    EXPECT_EQ(r.disposition(), Disp::Pending);
    EXPECT_EQ(g_call.calls, 1);

    MessageRecord noSource("uid-2");
    noSource.sender("me@home.org");
    g_call = IdentifyCall{};
    EXPECT_EQ(check(noSource), 1);
    EXPECT_EQ(noSource.disposition(), Disp::Pending);
    EXPECT_EQ(g_call.calls, 0);

    noSource.firstSeen = kNow - 8 * 86400;
    EXPECT_EQ(check(noSource, 7), 0);
    EXPECT_EQ(noSource.disposition(), Disp::ToDelete);
}

// The database approves the own address without regard to case; every spelling of it is
// the own address, held unless it came from the POP3 server or one of the user's computers.
// Addresses that only resemble it are strangers.
TEST_F(SenderCheck, OwnAddressInAnyCaseIsNeverApprovedByItsDatabaseEntry) {
    struct Case {
        const char* sender;
        const char* source;
        int identifier; // the own-computer identifier's answer
        Disp want;
    };
    const Case cases[] = {
        {"ME@HOME.ORG", "192.0.2.77", 0, Disp::Pending},
        {"me@Home.org", "192.0.2.77", 0, Disp::Pending},
        {"Me@home.ORG", "", 0, Disp::Pending},
        {"mE@hOmE.oRg", "192.0.2.77", 0, Disp::Pending},
        {"ME@HOME.ORG", kServer, 0, Disp::Approved},
        {"Me@Home.Org", "192.0.2.77", 1, Disp::Approved},
        {"me@home.org.example", "192.0.2.77", 0, Disp::New},
        {"mee@home.org", "192.0.2.77", 0, Disp::New},
        {"me@sub.home.org", "192.0.2.77", 0, Disp::New},
    };
    ASSERT_TRUE(ids.locate(engine::effectiveId("ME@HOME.ORG", ADB_APPROVED_ADDRESS)))
        << "the database's entry matches every spelling";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " from " + c.source);
        MessageRecord r("uid-1");
        r.sender(c.sender);
        r.sourceip(c.source);
        r.firstSeen = kNow - 3600;
        g_answer = c.identifier;
        EXPECT_EQ(check(r, 7), 1);
        EXPECT_EQ(r.disposition(), c.want);
    }
}

TEST_F(SenderCheck, TheDoorsIdentifierIsUsedWhenNoneIsGiven) {
    struct Identifying : engine::Outward {
        int identifySyncSystem(const char* account, uint32_t source, uint32_t server,
                               const char* name) override {
            return fakeIdentify(account, source, server, name);
        }
    };
    MessageRecord r("uid-1");
    r.sender("me@home.org");
    r.sourceip("192.0.2.77");
    g_answer = 1;
    std::shared_ptr<engine::Outward> old = engine::installOutward(std::make_shared<Identifying>());
    EXPECT_EQ(engine::authenticateSender(ids, r, 0, account, serverAt(kServer)), 1);
    engine::installOutward(old);
    EXPECT_EQ(r.disposition(), Disp::Approved);
    EXPECT_EQ(g_call.calls, 1);

    MessageRecord again("uid-2");
    again.sender("me@home.org");
    again.sourceip("192.0.2.77");
    EXPECT_EQ(engine::authenticateSender(ids, again, 0, account, serverAt(kServer)), 1);
    EXPECT_EQ(again.disposition(), Disp::Pending);
}

struct HoldCase {
    const char* name;
    const char* sender;
    Disp before;
    int64_t age; // seconds since first seen
    int holdDays;
    Disp want;
    int result;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const HoldCase& c, std::ostream* os) {
    *os << c.name;
}

class HoldTime : public SenderCheck, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldTime, ExpiresStrictlyAfterTheHoldDays) {
    const HoldCase& c = GetParam();
    MessageRecord r("uid-1");
    r.sender(c.sender);
    r.disposition(c.before);
    r.firstSeen = static_cast<time_t>(kNow - c.age);
    EXPECT_EQ(check(r, c.holdDays), c.result);
    EXPECT_EQ(r.disposition(), c.want);
}

constexpr int64_t kDay = 86400;

const HoldCase kHolds[] = {
    {"one_second_past", "stranger@else.org", Disp::Pending, 7 * kDay + 1, 7, Disp::ToDelete, 0},
    {"exactly_at_the_end", "stranger@else.org", Disp::Pending, 7 * kDay, 7, Disp::Pending, 1},
    {"no_hold_time", "stranger@else.org", Disp::Pending, 1000 * kDay, 0, Disp::Pending, 1},
    {"negative_hold_time_never_expires", "stranger@else.org", Disp::Pending, 1000 * kDay, -1,
     Disp::Pending, 1},
    {"undecided_new_expires", "stranger@else.org", Disp::New, 8 * kDay, 7, Disp::ToDelete, 0},
    {"blocked_expires", "friend@good.org", Disp::Blocked, 8 * kDay, 7, Disp::ToDelete, 0},
    {"blocked_by_lookup_never_reaches_hold", "spammer@bad.org", Disp::New, 8 * kDay, 7,
     Disp::Blocked, 1},
    {"approved_never_expires", "friend@good.org", Disp::New, 8 * kDay, 7, Disp::Approved, 1},
    {"far_future_first_seen_does_not_overflow", "stranger@else.org", Disp::Pending,
     kNow - INT64_MAX, INT_MAX, Disp::Pending, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, HoldTime, ::testing::ValuesIn(kHolds),
                         [](const ::testing::TestParamInfo<HoldCase>& i) { return i.param.name; });

} // namespace
