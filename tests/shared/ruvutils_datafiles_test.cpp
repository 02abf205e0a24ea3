// The quarantine file, delete queue and challenge file: round trips, and damaged files refused
// whole.
#include "ruvutils/datafiles.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "ruvutils/binio.h"
#include "ruvutils/log.h"
#include "support/tempenv.h"

using namespace ruvutils;

// Readable failure messages: unique id, disposition and first-seen time of each record.
// (In the types' namespace, where the test framework looks for them.)
namespace ruvutils {

void PrintTo(const QuarantineSet& s, std::ostream* os) {
    *os << "{";
    for (const MessageRecord& r : s)
        *os << " [" << r.UID().substr(0, 40) << "] d" << static_cast<int>(r.disposition()) << " t"
            << r.firstSeen;
    *os << " }";
}

void PrintTo(const RFAMap& m, std::ostream* os) {
    *os << "{";
    for (const auto& e : m)
        *os << " [" << toCs(e.first).substr(0, 40) << "] " << e.second.sent << "/"
            << e.second.count;
    *os << " }";
}

} // namespace ruvutils

namespace {

using ruvutils::ByteWriter;
using ruvutils::kMaxListBytes;
using ruvutils::kMaxTextBytes;

std::string allBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

MessageRecord fullRecord(const csstring& uid, int disposition, time_t seen) {
    MessageRecord r(uid);
    r.sender(toCi("Alice <alice@example.com>"));
    r.subject(toCi(allBytes()));
    r.sourceip("192.0.2.7");
    r.sourcesystem("mx.example.com");
    r.messageFile = toCi("/data/acct#" + uid + ".mhtml");
    r.disposition(static_cast<MessageRecord::Disposition>(disposition));
    r.Resend(MessageRecord::GivenUp);
    r.ResendCount(-3);
    r.Attachments(1);
    r.firstSeen = seen;
    r.recipients.add("bob@example.com");
    r.recipients.add(toCi(std::string("nul\0byte", 8)));
    r.headers.add("Received1", "from a by b");
    r.headers.add("Subject", toCi(allBytes()));
    r.headers.add("", "");
    return r;
}

// A small quarantine file with every kind of field filled.
QuarantineSet smallSet() {
    QuarantineSet s;
    s.add(fullRecord("UID-1", 2, 1700000000));
    MessageRecord queued("del-only", "", "");
    queued.firstSeen = 1600000000; // fixed, so that two calls give equal sets
    s.add(queued);
    return s;
}

RFAMap smallMap() {
    RFAMap m;
    m.add("alice@example.com", RFARecord(time_t(1700000000), 1));
    m.add("", RFARecord(time_t(0), 0));
    m.add(toCi(allBytes()), RFARecord(time_t(INT64_MAX), INT32_MAX));
    return m;
}

// A record no damaged file may disturb.
QuarantineSet sentinelSet() {
    QuarantineSet s;
    s.fileName = "/sentinel";
    MessageRecord r("sentinel", "s@example.com", "kept");
    r.firstSeen = 1234;
    s.add(r);
    return s;
}

RFAMap sentinelMap() {
    RFAMap m;
    m.add("sentinel@example.com", RFARecord(time_t(42), 7));
    return m;
}

std::string encoded(const QuarantineSet& s) {
    std::string out;
    EXPECT_TRUE(encodeQuarantineSet(s, out));
    return out;
}

std::string encoded(const RFAMap& m) {
    std::string out;
    EXPECT_TRUE(encodeRFAMap(m, out));
    return out;
}

std::string logText() {
    return testsupport::slurp(diagnosticLogPath());
}

// Every test has its own data folder: the code under test logs there.
struct QuarantineFile : ::testing::Test {
    testsupport::TempEnv env;
};
struct ChallengeFile : ::testing::Test {
    testsupport::TempEnv env;
};

TEST_F(QuarantineFile, RoundTripKeepsOddValues) {
    QuarantineSet s;
    for (int d = 0; d <= 5; ++d)
        s.add(fullRecord("uid" + std::to_string(d), d, d == 0 ? 0 : time_t(1) << (10 * d)));
    MessageRecord extreme(std::string(kMaxTextBytes, 'u'));
    extreme.sender(toCi(std::string(kMaxTextBytes, 's')));
    extreme.firstSeen = INT64_MAX;
    extreme.Resend(INT32_MIN);
    extreme.ResendCount(INT32_MAX);
    s.add(extreme);
    MessageRecord negative(std::string("\x01\xff uid with blanks", 17));
    negative.firstSeen = -1;
    s.add(negative);
    s.add(MessageRecord()); // the empty unique id is a key like any other

    QuarantineSet back;
    std::string why;
    ASSERT_TRUE(decodeQuarantineSet(encoded(s), back, why)) << why;
    EXPECT_EQ(back, s);
    EXPECT_EQ(back.locate(extreme.UID())->firstSeen, INT64_MAX);
    EXPECT_EQ(back.locate(negative.UID())->firstSeen, -1);
    EXPECT_EQ(back.locate("uid4")->disposition(), MessageRecord::ToDelete);
    EXPECT_EQ(back.locate("uid1")->subject(), toCi(allBytes()));
}

TEST_F(QuarantineFile, EmptySetRoundTrips) {
    QuarantineSet back = sentinelSet();
    std::string why;
    ASSERT_TRUE(decodeQuarantineSet(encoded(QuarantineSet()), back, why)) << why;
    EXPECT_EQ(back._size(), 0u);
    EXPECT_EQ(back.fileName, "/sentinel"); // the caller's path is kept
}

// Headers read from a file are entered in their maps only when a record's headers are used;
// either way the record answers as written, compares equal, and is written back byte for
// byte; a change is written; a record taken out of the set outlives the set.
TEST_F(QuarantineFile, HeadersReadBackAsWrittenUsedOrNot) {
    QuarantineSet s = smallSet();
    MessageRecord many("many");
    for (int i = 0; i < 40; ++i)
        many.headers.add(toCi("X-Header-" + std::to_string(100 + i)),
                         toCi("v" + std::to_string(i)));
    many.headers.add("received", "lower-case name");
    s.add(many);
    const std::string file = encoded(s);

    QuarantineSet back;
    std::string why;
    ASSERT_TRUE(decodeQuarantineSet(file, back, why)) << why;
    EXPECT_EQ(encoded(back), file) << "unused";
    EXPECT_EQ(back.locate("many")->headers._size(), 41u);
    EXPECT_EQ(back.locate("UID-1")->headers.value("SUBJECT"), toCi(allBytes()));
    EXPECT_EQ(back.locate("UID-1")->headers.value("Received1"), "from a by b");
    EXPECT_EQ(back, s);
    EXPECT_EQ(encoded(back), file) << "used";

    MessageRecord kept;
    {
        QuarantineSet again;
        ASSERT_TRUE(decodeQuarantineSet(file, again, why)) << why;
        kept = *again.locate("many");
    }
    EXPECT_EQ(kept.headers.value("x-header-139"), "v39");
    EXPECT_EQ(kept, *s.locate("many"));

    ASSERT_TRUE(decodeQuarantineSet(file, back, why)) << why;
    EXPECT_TRUE(back.locate("many")->headers.add("X-Added", "new"));
    EXPECT_FALSE(back.locate("UID-1")->headers.add("subject", "second"));
    EXPECT_TRUE(back.locate("UID-1")->headers.remove("Received1"));
    const std::string changed = encoded(back);
    EXPECT_NE(changed, file);
    QuarantineSet read;
    ASSERT_TRUE(decodeQuarantineSet(changed, read, why)) << why;
    EXPECT_EQ(read.locate("many")->headers.value("x-added"), "new");
    EXPECT_EQ(read.locate("UID-1")->headers._size(), 2u);
    EXPECT_EQ(read, back);
}

// A header that a record read from a file lacks is answered from the file's bytes, the
// headers left as read; a header it holds, in any case, is answered as written. Names before,
// between and after the held ones, and names that only begin or extend a held one.
TEST_F(QuarantineFile, AbsentHeadersAnsweredWithoutEnteringTheMap) {
    QuarantineSet s = smallSet(); // UID-1 holds "", "Received1" and "Subject"
    MessageRecord many("many");
    for (int i = 0; i < 40; ++i)
        many.headers.add(toCi("X-Header-" + std::to_string(100 + i)),
                         toCi("v" + std::to_string(i)));
    s.add(many);
    const std::string file = encoded(s);
    QuarantineSet back;
    std::string why;
    ASSERT_TRUE(decodeQuarantineSet(file, back, why)) << why;
    for (const char* absent : {"A", "Received", "Received10", "received2", "Receiver", "Sub",
                               "Subjects", "Z", "X-Header-1000", "X-Header-10"}) {
        for (const char* uid : {"UID-1", "many"}) {
            SCOPED_TRACE(std::string(uid) + ": " + absent);
            const HeaderMap& headers = back.locate(uid)->headers;
            EXPECT_EQ(headers.locate(absent), nullptr);
            EXPECT_EQ(headers.value(absent), "");
            EXPECT_NE(headers.encoded(), nullptr); // still as read
        }
    }
    EXPECT_EQ(encoded(back), file);
    const HeaderMap& one = back.locate("UID-1")->headers;
    ASSERT_NE(one.locate("RECEIVED1"), nullptr);
    EXPECT_EQ(*one.locate("RECEIVED1"), "from a by b");
    EXPECT_EQ(back.locate("UID-1")->headers.value(""), "");
    EXPECT_EQ(back.locate("many")->headers.value("x-header-100"), "v0");
    EXPECT_EQ(back.locate("many")->headers.value("X-HEADER-139"), "v39");
    EXPECT_EQ(back, s);
}

// A file whose headers are out of order or name one header twice (not as this system writes
// them) reads as before: the first of a name kept, written back in order.
TEST_F(QuarantineFile, HeadersOutOfOrderOrRepeatedReadAsBefore) {
    ByteWriter w;
    w.u32(1);
    w.text("uid");
    for (int i = 0; i < 5; ++i)
        w.text("");
    w.u8(0);
    w.i32(0);
    w.i32(0);
    w.i32(0);
    w.i64(0);
    w.u32(0);
    w.u32(4);
    for (const char* text : {"To", "b@x", "From", "a@x", "from", "second", "Date", "d"})
        w.text(text);
    const std::string file = ruvutils::sealFile(ruvutils::kMagicQuarantine,
                                                ruvutils::kQuarantineLayoutVersion, w.buffer());
    QuarantineSet back;
    std::string why;
    ASSERT_TRUE(decodeQuarantineSet(file, back, why)) << why;
    const HeaderMap& h = back.locate("uid")->headers;
    EXPECT_EQ(h._size(), 3u);
    EXPECT_EQ(h.value("FROM"), "a@x");
    std::vector<std::string> names;
    for (const auto& e : h)
        names.push_back(toCs(e.first));
    EXPECT_EQ(names, (std::vector<std::string>{"Date", "From", "To"}));
    QuarantineSet again;
    ASSERT_TRUE(decodeQuarantineSet(encoded(back), again, why)) << why;
    EXPECT_EQ(again, back);
}

TEST_F(ChallengeFile, RoundTripKeepsOddValues) {
    RFAMap m = smallMap();
    m.add(toCi(std::string(kMaxTextBytes, 'x')), RFARecord(time_t(-5), -1));
    RFAMap back;
    std::string why;
    ASSERT_TRUE(decodeRFAMap(encoded(m), back, why)) << why;
    EXPECT_EQ(back, m);
    EXPECT_EQ(back.locate("ALICE@EXAMPLE.COM")->sent, 1700000000);
}

TEST_F(QuarantineFile, LayoutStartsWithMagicVersionAndEndsWithChecksum) {
    std::string f = encoded(smallSet());
    EXPECT_EQ(f.substr(0, 8), std::string("RQDB\x01\x00\x00\x00", 8));
    uint32_t crc = ruvutils::crc32(std::string_view(f).substr(0, f.size() - 4));
    std::string tail = f.substr(f.size() - 4);
    EXPECT_EQ(tail, std::string({char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)}));
    EXPECT_EQ(encoded(smallMap()).substr(0, 4), "RRFA");
    // CRC-32 check value of "123456789".
    EXPECT_EQ(ruvutils::crc32("123456789"), 0xCBF43926u);
}

// The checksum taken eight bytes a step is the bit-by-bit one, for every length, alignment
// and running value.
TEST(Checksum, EqualsTheBitwiseDefinition) {
    auto bitwise = [](std::string_view data, uint32_t crc) {
        crc = ~crc;
        for (unsigned char c : data) {
            crc ^= c;
            for (int k = 0; k < 8; ++k)
                crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        return ~crc;
    };
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        bytes += static_cast<char>((i * 167 + 13) & 0xFF);
    for (size_t from : {0, 1, 3, 7})
        for (size_t length = 0; from + length <= bytes.size(); length += 1 + length / 4)
            for (uint32_t running : {0u, 0x12345678u}) {
                const std::string_view part = std::string_view(bytes).substr(from, length);
                EXPECT_EQ(ruvutils::crc32(part, running), bitwise(part, running))
                    << from << " " << length;
            }
}

// Every way a file can be damaged; each must be refused with the container untouched.
struct Damage {
    std::string name;
    std::string bytes;
};

std::vector<Damage> damagesOf(const std::string& good, const char (&magic)[4], uint16_t version) {
    std::vector<Damage> out;
    for (size_t n = 0; n < good.size(); ++n)
        out.push_back({"truncated to " + std::to_string(n), good.substr(0, n)});
    for (size_t i = 0; i < good.size(); ++i) {
        std::string b = good;
        b[i] = static_cast<char>(b[i] ^ (1 << (i % 8)));
        out.push_back({"bit flipped at " + std::to_string(i), b});
    }
    out.push_back({"one extra byte", good + '\0'});
    out.push_back({"extra bytes", good + "garbage"});
    out.push_back({"doubled", good + good});
    std::string body = good.substr(8, good.size() - 12);
    // Sealed properly, so that each check of its own is reached.
    out.push_back({"extra bytes inside the seal", ruvutils::sealFile(magic, version, body + "x")});
    out.push_back({"short body inside the seal",
                   ruvutils::sealFile(magic, version, body.substr(0, body.size() - 1))});
    out.push_back({"wrong magic", ruvutils::sealFile(ruvutils::kMagicAccounts, version, body)});
    out.push_back({"future version", ruvutils::sealFile(magic, version + 1, body)});
    out.push_back({"version 0", ruvutils::sealFile(magic, 0, body)});
    std::string flagged = ruvutils::sealFile(magic, version, body);
    flagged[6] = 1;
    uint32_t crc = ruvutils::crc32(std::string_view(flagged).substr(0, flagged.size() - 4));
    for (int k = 0; k < 4; ++k)
        flagged[flagged.size() - 4 + k] = static_cast<char>(crc >> (8 * k));
    out.push_back({"flags set", flagged});
    for (uint32_t count : {0xFFFFFFFFu, 1000001u, 999999u, 1000u}) {
        ByteWriter w;
        w.u32(count);
        w.buffer() += body.substr(4);
        out.push_back({"count " + std::to_string(count) + " with a short file",
                       ruvutils::sealFile(magic, version, w.buffer())});
    }
    ByteWriter hugeText;
    hugeText.u32(1);
    hugeText.u32(0xFFFFFFF0u);
    hugeText.buffer() += "abc";
    out.push_back({"huge text length", ruvutils::sealFile(magic, version, hugeText.buffer())});
    ByteWriter overBound;
    overBound.u32(1);
    overBound.u32(kMaxTextBytes + 1);
    overBound.buffer() += std::string(kMaxTextBytes + 1, 'a') + std::string(64, '\0');
    out.push_back({"text over its bound", ruvutils::sealFile(magic, version, overBound.buffer())});
    out.push_back({"empty file", ""});
    return out;
}

TEST_F(QuarantineFile, DamagedFilesAreRefusedWhole) {
    const std::string good = encoded(smallSet());
    ASSERT_LT(good.size(), 2000u); // small enough to damage at every byte
    for (const Damage& d : damagesOf(good, ruvutils::kMagicQuarantine, 1)) {
        QuarantineSet s = sentinelSet();
        std::string why;
        EXPECT_FALSE(decodeQuarantineSet(d.bytes, s, why)) << d.name;
        EXPECT_FALSE(why.empty()) << d.name;
        EXPECT_EQ(s, sentinelSet()) << d.name;
        EXPECT_EQ(s.fileName, "/sentinel") << d.name;
    }
}

TEST_F(ChallengeFile, DamagedFilesAreRefusedWhole) {
    const std::string good = encoded(smallMap());
    for (const Damage& d : damagesOf(good, ruvutils::kMagicChallenge, 1)) {
        RFAMap m = sentinelMap();
        std::string why;
        EXPECT_FALSE(decodeRFAMap(d.bytes, m, why)) << d.name;
        EXPECT_EQ(m, sentinelMap()) << d.name;
    }
}

// Files sealed correctly whose content breaks a rule of the layout.
TEST_F(QuarantineFile, ContentBreakingTheLayoutIsRefused) {
    auto record = [](ByteWriter& w, const std::string& uid, uint8_t disposition,
                     std::function<void(ByteWriter&)> lists) {
        w.text(uid);
        for (int i = 0; i < 5; ++i)
            w.text("");
        w.u8(disposition);
        w.i32(0);
        w.i32(0);
        w.i32(0);
        w.i64(0);
        lists(w);
    };
    auto noLists = [](ByteWriter& w) {
        w.u32(0);
        w.u32(0);
    };
    struct Case {
        const char* name;
        std::function<void(ByteWriter&)> body;
        bool ok;
    };
    const std::string big(kMaxTextBytes, 'r');
    const Case cases[] = {
        {"valid", [&](ByteWriter& w) { w.u32(1), record(w, "a", 5, noLists); }, true},
        {"disposition 6", [&](ByteWriter& w) { w.u32(1), record(w, "a", 6, noLists); }, false},
        {"disposition 255", [&](ByteWriter& w) { w.u32(1), record(w, "a", 255, noLists); }, false},
        {"same UID twice",
         [&](ByteWriter& w) {
             w.u32(2);
             record(w, "a", 0, noLists);
             record(w, "a", 0, noLists);
         },
         false},
        {"UIDs differing in case",
         [&](ByteWriter& w) {
             w.u32(2);
             record(w, "a", 0, noLists);
             record(w, "A", 0, noLists);
         },
         true},
        {"recipients up to the budget",
         [&](ByteWriter& w) {
             w.u32(1);
             record(w, "a", 0, [&](ByteWriter& x) {
                 x.u32(16);
                 for (int i = 0; i < 16; ++i)
                     x.text(big.substr(0, big.size() - 1) + char('a' + i));
                 x.u32(0);
             });
         },
         true},
        {"recipients over the budget",
         [&](ByteWriter& w) {
             w.u32(1);
             record(w, "a", 0, [&](ByteWriter& x) {
                 x.u32(17);
                 for (int i = 0; i < 17; ++i)
                     x.text(big.substr(0, big.size() - 1) + char('a' + i));
                 x.u32(0);
             });
         },
         false},
        {"headers up to the budget",
         [&](ByteWriter& w) {
             w.u32(1);
             record(w, "a", 0, [&](ByteWriter& x) {
                 x.u32(0);
                 x.u32(16);
                 for (int i = 0; i < 16; ++i) {
                     x.text(std::string(1, char('a' + i)));
                     x.text(big.substr(1));
                 }
             });
         },
         true},
        {"headers over the budget",
         [&](ByteWriter& w) {
             w.u32(1);
             record(w, "a", 0, [&](ByteWriter& x) {
                 x.u32(0);
                 x.u32(16);
                 for (int i = 0; i < 16; ++i) {
                     x.text(std::string(1, char('a' + i)));
                     x.text(big);
                 }
             });
         },
         false},
        {"recipient count beyond the bytes",
         [&](ByteWriter& w) {
             w.u32(1);
             record(w, "a", 0, [](ByteWriter& x) {
                 x.u32(1000000);
                 x.u32(0);
             });
         },
         false},
    };
    for (const Case& c : cases) {
        ByteWriter w;
        c.body(w);
        std::string file = ruvutils::sealFile(ruvutils::kMagicQuarantine, 1, w.buffer());
        QuarantineSet s = sentinelSet();
        std::string why;
        EXPECT_EQ(decodeQuarantineSet(file, s, why), c.ok) << c.name << ": " << why;
        if (!c.ok) {
            EXPECT_EQ(s, sentinelSet()) << c.name;
        }
    }
}

TEST_F(ChallengeFile, SendersEqualWithoutCaseAreRefused) {
    ByteWriter w;
    w.u32(2);
    for (const char* s : {"bob@example.com", "BOB@example.com"}) {
        w.text(s);
        w.i64(1);
        w.i32(1);
    }
    RFAMap m = sentinelMap();
    std::string why;
    EXPECT_FALSE(
        decodeRFAMap(ruvutils::sealFile(ruvutils::kMagicChallenge, 1, w.buffer()), m, why));
    EXPECT_NE(why.find("twice"), std::string::npos) << why;
    EXPECT_EQ(m, sentinelMap());
}

// Writing keeps to the reading bounds, so every file written reads back.
TEST_F(QuarantineFile, WritingCutsOverLongDataSoTheFileStaysReadable) {
    QuarantineSet s;
    MessageRecord r("long");
    r.subject(toCi(std::string(kMaxTextBytes + 10, 'S')));
    for (int i = 0; i < 40; ++i)
        r.recipients.add(toCi(std::string(kMaxTextBytes / 2, char('a' + i))));
    s.add(r);
    s.add(MessageRecord(std::string(kMaxTextBytes + 1, 'k'))); // key too long: left out
    QuarantineSet back;
    std::string why;
    ASSERT_TRUE(decodeQuarantineSet(encoded(s), back, why)) << why;
    ASSERT_EQ(back._size(), 1u);
    const MessageRecord* got = back.locate("long");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->subject().size(), kMaxTextBytes);
    EXPECT_EQ(got->recipients._size(), kMaxListBytes / (kMaxTextBytes / 2));
}

TEST_F(QuarantineFile, UnknownDispositionFailsTheWrite) {
    QuarantineSet s;
    MessageRecord r("x");
    r.disposition(static_cast<MessageRecord::Disposition>(9));
    s.add(r);
    std::string out = "untouched";
    EXPECT_FALSE(encodeQuarantineSet(s, out));
    EXPECT_EQ(out, "untouched");
}

TEST_F(QuarantineFile, StreamOperatorsReadAndWriteWholeFiles) {
    std::string path = env.data() + "/acct.QDB";
    {
        std::ofstream out(path, std::ios::binary);
        ASSERT_TRUE(out << smallSet());
    }
    QuarantineSet back = sentinelSet();
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in >> back);
    EXPECT_EQ(back, smallSet());
    EXPECT_EQ(back.fileName, "/sentinel");

    std::ifstream missing(env.data() + "/none.QDB", std::ios::binary);
    QuarantineSet untouched = sentinelSet();
    EXPECT_FALSE(missing >> untouched);
    EXPECT_EQ(untouched, sentinelSet());

    std::string bad = encoded(smallSet());
    bad[20] ^= 4;
    std::istringstream damaged(bad);
    EXPECT_FALSE(damaged >> untouched);
    EXPECT_EQ(untouched, sentinelSet());
    EXPECT_NE(logText().find("Quarantine data refused: checksum mismatch"), std::string::npos);
}

TEST_F(ChallengeFile, StreamOperatorsReadAndWriteWholeFiles) {
    std::stringstream buf;
    ASSERT_TRUE(buf << smallMap());
    RFAMap back;
    ASSERT_TRUE(buf >> back);
    EXPECT_EQ(back, smallMap());
    std::istringstream cut(encoded(smallMap()).substr(0, 30));
    RFAMap untouched = sentinelMap();
    EXPECT_FALSE(cut >> untouched);
    EXPECT_EQ(untouched, sentinelMap());
}

TEST_F(QuarantineFile, LoadTellsMissingFromDamaged) {
    std::string path = env.data() + "/acct.QDB";

    QuarantineSet s = sentinelSet();
    EXPECT_EQ(loadQuarantineSet(path, s), LoadStatus::Missing);
    EXPECT_EQ(s._size(), 0u); // a missing file holds nothing

    ASSERT_TRUE(saveQuarantineSet(path, smallSet()));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(loadQuarantineSet(path, s), LoadStatus::Loaded);
    EXPECT_EQ(s, smallSet());

    std::string bytes = testsupport::slurp(path);
    std::string damaged = bytes.substr(0, bytes.size() / 2);
    ASSERT_TRUE(platform::writeFileAtomic(path, damaged));
    s = sentinelSet();
    EXPECT_EQ(loadQuarantineSet(path, s), LoadStatus::Damaged);
    EXPECT_EQ(s, sentinelSet());
    EXPECT_EQ(testsupport::slurp(path), damaged); // left as it was
    std::string log = logText();
    EXPECT_NE(log.find("Quarantine file"), std::string::npos);
    EXPECT_NE(log.find("refused (damaged)"), std::string::npos) << log;

    ASSERT_EQ(::mkdir((env.data() + "/dir.QDB").c_str(), 0700), 0);
    EXPECT_EQ(loadQuarantineSet(env.data() + "/dir.QDB", s), LoadStatus::Unreadable);
    EXPECT_EQ(s, sentinelSet());
}

TEST_F(QuarantineFile, OversizedFileIsRefusedUnread) {
    std::string path = env.data() + "/big.QDB";
    { std::ofstream(path, std::ios::binary) << "RQDB"; }
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(ruvutils::kMaxDataFileBytes) + 1), 0);
    QuarantineSet s = sentinelSet();
    EXPECT_EQ(loadQuarantineSet(path, s), LoadStatus::Damaged);
    EXPECT_EQ(s, sentinelSet());
}

TEST_F(QuarantineFile, SavingAnEmptySetDeletesTheFile) {
    std::string path = env.data() + "/acct#me.del";
    ASSERT_TRUE(saveQuarantineSet(path, smallSet()));
    EXPECT_TRUE(platform::fileExists(path));
    EXPECT_TRUE(saveQuarantineSet(path, QuarantineSet()));
    EXPECT_FALSE(platform::fileExists(path));
    EXPECT_TRUE(saveQuarantineSet(path, QuarantineSet())); // already gone
}

TEST_F(QuarantineFile, FailedSaveLeavesTheOldFile) {
    std::string path = env.data() + "/acct.QDB";
    ASSERT_TRUE(saveQuarantineSet(path, smallSet()));
    std::string before = testsupport::slurp(path);
    QuarantineSet bad;
    MessageRecord r("x");
    r.disposition(static_cast<MessageRecord::Disposition>(7));
    bad.add(r);
    EXPECT_FALSE(saveQuarantineSet(path, bad));
    EXPECT_EQ(testsupport::slurp(path), before);
    EXPECT_FALSE(saveQuarantineSet(env.data() + "/no/such/folder/x.QDB", smallSet()));
}

TEST_F(ChallengeFile, LoadAndSaveByPath) {
    std::string path = env.data() + "/acct.RFA";
    RFAMap m = sentinelMap();
    EXPECT_EQ(loadRFAMap(path, m), LoadStatus::Missing);
    EXPECT_TRUE(m.empty());
    ASSERT_TRUE(saveRFAMap(path, smallMap()));
    EXPECT_EQ(loadRFAMap(path, m), LoadStatus::Loaded);
    EXPECT_EQ(m, smallMap());
    std::string bytes = testsupport::slurp(path);
    ASSERT_TRUE(platform::writeFileAtomic(path, bytes + "x"));
    m = sentinelMap();
    EXPECT_EQ(loadRFAMap(path, m), LoadStatus::Damaged);
    EXPECT_EQ(m, sentinelMap());
    EXPECT_TRUE(saveRFAMap(path, RFAMap()));
    EXPECT_FALSE(platform::fileExists(path));
}

} // namespace

// An update writes the file only when it would hold other bytes: a change in any one field
// of any one record is written, an unchanged set leaves the file (and its time) as it was.
TEST_F(QuarantineFile, UpdateWritesOnlyWhatChanged) {
    const std::string path = env.data() + "/acct.QDB";
    QuarantineSet base = smallSet();
    base.add(fullRecord("UID-2", 3, 1700000100));
    base.add(fullRecord("zz-last", 3, 1700000150)); // the last in the file
    const std::vector<std::pair<const char*, std::function<void(MessageRecord&)>>> changes = {
        {"sender", [](MessageRecord& r) { r.sender("other@example.com"); }},
        {"subject", [](MessageRecord& r) { r.subject(r.subject() + "!"); }},
        {"source IP", [](MessageRecord& r) { r.sourceip("192.0.2.8"); }},
        {"source system", [](MessageRecord& r) { r.sourcesystem(""); }},
        {"message file", [](MessageRecord& r) { r.messageFile = "/data/elsewhere.mhtml"; }},
        {"disposition", [](MessageRecord& r) { r.disposition(MessageRecord::ToDelete); }},
        {"resend", [](MessageRecord& r) { r.Resend(MessageRecord::Sent); }},
        {"resend count", [](MessageRecord& r) { r.ResendCount(r.ResendCount() + 1); }},
        {"attachments", [](MessageRecord& r) { r.Attachments(0); }},
        {"first seen", [](MessageRecord& r) { r.firstSeen += 1; }},
        {"first seen, high bytes", [](MessageRecord& r) { r.firstSeen += int64_t(1) << 40; }},
        {"recipient added", [](MessageRecord& r) { r.recipients.add("carol@example.com"); }},
        {"recipient removed", [](MessageRecord& r) { r.recipients.reset(); }},
        {"header added", [](MessageRecord& r) { r.headers.add("X-New", "1"); }},
        {"header removed", [](MessageRecord& r) { r.headers.remove("Received1"); }},
        {"header value",
         [](MessageRecord& r) {
             r.headers.remove("Received1");
             r.headers.add("Received1", "from a by c");
         }},
    };
    for (const char* uid : {"UID-1", "UID-2", "zz-last"}) {
        for (const auto& [what, change] : changes) {
            SCOPED_TRACE(std::string(uid) + ": " + what);
            ASSERT_TRUE(saveQuarantineSet(path, base));
            QuarantineSet changed = base;
            MessageRecord* r = changed.locate(uid);
            ASSERT_NE(r, nullptr);
            change(*r);
            ASSERT_TRUE(updateQuarantineSet(path, changed));
            EXPECT_EQ(testsupport::slurp(path), encoded(changed));
        }
    }

    // A record more, a record fewer.
    ASSERT_TRUE(saveQuarantineSet(path, base));
    QuarantineSet more = base;
    more.add(fullRecord("UID-3", 1, 1700000200));
    ASSERT_TRUE(updateQuarantineSet(path, more));
    EXPECT_EQ(testsupport::slurp(path), encoded(more));
    QuarantineSet fewer = more;
    fewer.remove("zz-last");
    ASSERT_TRUE(updateQuarantineSet(path, fewer));
    EXPECT_EQ(testsupport::slurp(path), encoded(fewer));

    // Unchanged: not written again (same file, same time).
    ASSERT_TRUE(saveQuarantineSet(path, base));
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(updateQuarantineSet(path, base));
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(testsupport::slurp(path), encoded(base));
}

// What the file holds when the update comes is what is compared: a file replaced or damaged
// since the set was read is written over with the set, a link is replaced by a file.
TEST_F(QuarantineFile, UpdateComparesWithTheFileAsItIsNow) {
    const std::string path = env.data() + "/acct.QDB";
    const QuarantineSet set = smallSet();
    QuarantineSet other = smallSet();
    other.locate("UID-1")->disposition(MessageRecord::Approved);

    ASSERT_TRUE(saveQuarantineSet(path, other)); // replaced by another program meanwhile
    ASSERT_TRUE(updateQuarantineSet(path, set));
    EXPECT_EQ(testsupport::slurp(path), encoded(set));

    std::string damaged = encoded(set);
    damaged.back() ^= 1; // the same records under a wrong checksum
    ASSERT_TRUE(platform::writeFileAtomic(path, damaged));
    ASSERT_TRUE(updateQuarantineSet(path, set));
    EXPECT_EQ(testsupport::slurp(path), encoded(set));

    ASSERT_TRUE(platform::writeFileAtomic(path, encoded(set) + "x")); // grown
    ASSERT_TRUE(updateQuarantineSet(path, set));
    EXPECT_EQ(testsupport::slurp(path), encoded(set));

    const std::string target = env.data() + "/target.QDB";
    ASSERT_TRUE(saveQuarantineSet(target, set));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_TRUE(updateQuarantineSet(path, set));
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testsupport::slurp(path), encoded(set));

    // A set that is cut when written, against the file of its cut form: left as it is.
    QuarantineSet longer = set;
    longer.locate("UID-1")->subject(toCi(std::string(kMaxTextBytes + 5, 'S')));
    ASSERT_TRUE(saveQuarantineSet(path, longer));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_TRUE(updateQuarantineSet(path, longer));
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, st.st_ino);
    EXPECT_EQ(testsupport::slurp(path), encoded(longer));
}

namespace {

// Waits (a few ms at most) until the kernel's coarse clock, which stamps file changes, has
// passed the file's change time, so that a load keeps the file's image.
void letChangeTimePass(const std::string& path) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const int64_t changed =
        static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    for (int i = 0; i < 1000000; ++i) {
        timespec coarse{};
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &coarse), 0);
        if (static_cast<int64_t>(coarse.tv_sec) * 1000000000 + coarse.tv_nsec > changed)
            return;
    }
    FAIL() << "the coarse clock did not move";
}

} // namespace

// A load keeps the checked bytes of the file it read; an update compares the set with them
// while the file stands as read, and with the file as it is once it was replaced or written
// in place since: what the file holds afterwards is always the set's encoding.
TEST_F(QuarantineFile, UpdateWithTheLoadedImage) {
    const std::string path = env.data() + "/acct.QDB";
    QuarantineSet base = smallSet();
    base.add(fullRecord("UID-2", 3, 1700000100));

    // Unchanged since the load: left as it is.
    ASSERT_TRUE(saveQuarantineSet(path, base));
    letChangeTimePass(path);
    QuarantineSet loaded;
    QuarantineFileImage image;
    ASSERT_EQ(loadQuarantineSet(path, loaded, image), LoadStatus::Loaded);
    EXPECT_EQ(loaded, base);
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    if (before.st_ctim.tv_nsec != 0) {
        EXPECT_TRUE(image.held());
    }
    ASSERT_TRUE(updateQuarantineSet(path, loaded, image));
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

    // A changed set is written.
    QuarantineSet changed = loaded;
    changed.locate("UID-2")->disposition(MessageRecord::Approved);
    ASSERT_TRUE(updateQuarantineSet(path, changed, image));
    EXPECT_EQ(testsupport::slurp(path), encoded(changed));

    // Replaced by another program after the load, with the set the load read: the file as it
    // is now is compared, and it is written back to the set.
    ASSERT_TRUE(saveQuarantineSet(path, base));
    letChangeTimePass(path);
    ASSERT_EQ(loadQuarantineSet(path, loaded, image), LoadStatus::Loaded);
    QuarantineSet other = base;
    other.locate("UID-1")->disposition(MessageRecord::Approved);
    ASSERT_TRUE(saveQuarantineSet(path, other));
    ASSERT_TRUE(updateQuarantineSet(path, loaded, image));
    EXPECT_EQ(testsupport::slurp(path), encoded(base));

    // Damaged in place after the load (same file, same size): written over with the set.
    letChangeTimePass(path);
    ASSERT_EQ(loadQuarantineSet(path, loaded, image), LoadStatus::Loaded);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-1, std::ios::end);
        f.put('\x55');
    }
    ASSERT_NE(testsupport::slurp(path), encoded(base));
    ASSERT_TRUE(updateQuarantineSet(path, loaded, image));
    EXPECT_EQ(testsupport::slurp(path), encoded(base));

    // A file that does not load keeps no image.
    ASSERT_TRUE(platform::writeFileAtomic(path, encoded(base) + "x"));
    letChangeTimePass(path);
    EXPECT_EQ(loadQuarantineSet(path, loaded, image), LoadStatus::Damaged);
    EXPECT_FALSE(image.held());
}
