// Address-book readers and their import: each format's cases, files that are not what they
// seem, the targets, counts and texts of the import, and a seeded mutation run per reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dialogs/lists/address_book_fixtures.h"
#include "dialogs/lists/address_books.h"
#include "support/sqlite_busy_gate.h"
#include "support/tempenv.h"

using namespace ruvgui;
using namespace abfixtures;
using ruvadb::CSentrelAdb;
using Strings = std::vector<std::string>;

namespace {

// Records what the import shows. Every call must come from the thread that made it (the
// window's thread, for a real sink); offThread counts those that do not. threaded runs the
// inserts on a thread of their own, as a window's sink does, watching the position meanwhile.
struct Recorder : ListSink {
    Strings statuses;
    std::vector<platform::MessageBoxRequest> messages;
    int rangeHigh = -1;
    int position = -1;
    int offThread = 0;
    int asides = 0;
    bool threaded = false;
    std::vector<int> seen; // positions seen while the work ran (threaded)
    std::optional<size_t> choice;
    Strings offered; // the names the last chooser listed
    std::string chooserTitle;
    const std::thread::id owner = std::this_thread::get_id();

    void mine() {
        if (std::this_thread::get_id() != owner)
            ++offThread;
    }
    void setStatus(std::string_view text) override {
        mine();
        statuses.emplace_back(text);
    }
    void setRange(int, int high) override {
        mine();
        rangeHigh = high;
    }
    void setPosition(int p) override {
        mine();
        position = p;
    }
    void step() override { mine(); }
    void showMessage(const platform::MessageBoxRequest& r) override {
        mine();
        messages.push_back(r);
    }
    std::optional<size_t> chooseOne(const std::string& title, const std::string&,
                                    const Strings& names) override {
        mine();
        chooserTitle = title;
        offered = names;
        return choice;
    }
    void runAside(const std::function<void()>& work, const std::function<int()>& at) override {
        mine();
        ++asides;
        if (!threaded) {
            work();
            return;
        }
        std::atomic<bool> done{false};
        std::thread t([&] {
            work();
            done = true;
        });
        while (!done) {
            seen.push_back(at());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        t.join();
    }
    std::string last() const { return statuses.empty() ? "" : statuses.back(); }
};

// The file change counter of an SQLite file (header bytes 24..27): one more for each
// committed transaction that changed it.
uint32_t changeCounter(const std::string& path) {
    const std::string head = testsupport::slurp(path);
    uint32_t v = 0;
    for (size_t i = 24; i < 28 && i < head.size(); ++i)
        v = (v << 8) | static_cast<unsigned char>(head[i]);
    return v;
}

// Every entry of an account's database: text, class, tag.
struct Stored {
    std::string text;
    int cls;
    int tag;
    bool operator==(const Stored&) const = default;
};
std::vector<Stored> stored(const std::string& account) {
    CSentrelAdb db;
    std::vector<Stored> out;
    if (!ruvadb::loadAddressBook(db, account))
        return out;
    db.setWalkBatch(ruvadb::kAdbMaxWalkBatch);
    db.Rewind();
    for (;;) {
        char buffer[512];
        size_t length = sizeof buffer;
        ruvadb::ADB_AUTHORIZATION_CLASS cls{};
        ruvadb::ADB_IMPORT_TAG tag{};
        uint32_t ip = 0;
        if (db.GetNextAddress(buffer, length, cls, &tag, &ip) != ruvadb::ADB_SUCCESS)
            break;
        out.push_back({std::string(buffer, length), cls, tag});
    }
    ruvadb::CloseAdb(db);
    return out;
}
Strings texts(const std::vector<Stored>& entries) {
    Strings out;
    for (const Stored& s : entries)
        out.push_back(s.text);
    std::sort(out.begin(), out.end());
    return out;
}

// A private home (HOME, no MAILRC) and data folders for one test.
class HomeTest : public ::testing::Test {
protected:
    testsupport::TempEnv env;
    std::string home;
    std::string oldHome;
    bool hadHome = false;
    ruvutils::EmailAccountSet accounts;

    void SetUp() override {
        home = env.root() + "/home";
        makeDir(home);
        if (const char* h = std::getenv("HOME")) {
            hadHome = true;
            oldHome = h;
        }
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("MAILRC");
        for (const char* name : {"alice", "bob", "carol"}) {
            ruvutils::EmailAccount a;
            a.accountName = name;
            a.emailAddress = (std::string(name) + "@home.example").c_str();
            accounts.add(a);
        }
    }
    void TearDown() override {
        if (hadHome)
            ::setenv("HOME", oldHome.c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    ImportPolicy policy(ImportTargets targets = ImportTargets::AllAccounts,
                        std::string account = "") {
        ImportPolicy p = importDialogPolicy(targets, std::move(account));
        p.accounts = &accounts;
        return p;
    }
    // Makes an account's database fail to open: a folder where its file would be.
    void breakDatabase(const std::string& account) {
        ASSERT_EQ(::mkdir(ruvadb::adbPathFor(account).c_str(), 0700), 0);
    }
};

} // namespace

// --- The pure readers ------------------------------------------------------------------------

TEST(MorkCells, EscapesDotsAndMarkers) {
    struct Case {
        std::string text;
        Strings want;
        int markers;
    } cases[] = {
        {mork({"ann@example.org", "bob@mail.example.net"}),
         {"ann@example.org", "bob@mail.example.net"},
         2},
        // "@" without a "." after it is skipped; a "." only before the "@" is not enough.
        {mork({"local@host", "first.last@host", "x@y.z"}), {"x@y.z"}, 3},
        // A ")" after a backslash does not end the cell; the value is taken as written.
        {"(A1=odd\\)name@example.org)(A2=b@c.d)", {"odd\\)name@example.org", "b@c.d"}, 2},
        // The value is the text after the first "="; empty values and cells without "=" count
        // nothing.
        {"(A1=)(A2)(A3==c@d.e)(^80^91)", {"=c@d.e"}, 1},
        // A "(" without a closing ")" ends the scan; a ")" at the very start is harmless.
        {")(A1=a@b.c)(A2=never@x.y", {"a@b.c"}, 2},
        {"\\)(A1=a@b.c\\)", {}, 1},
        {"", {}, 0},
    };
    for (const Case& c : cases) {
        Candidates got = scanMorkCells(c.text);
        EXPECT_EQ(got.addresses, c.want) << c.text;
        EXPECT_EQ(got.markers, c.markers) << c.text;
    }
}

TEST(MailrcAliases, EveryAddressOnTheLine) {
    struct Case {
        std::string text;
        Strings want;
        bool otherNeedsDot = true;
    } cases[] = {
        // mailx: blanks between addresses; the alias's name is not an address.
        {"alias team ann@a.org bob@b.org  carol@c.org\n",
         {"ann@a.org", "bob@b.org", "carol@c.org"}},
        // Commas without blanks, commas with blanks, semicolons.
        {"alias t ann@a.org,bob@b.org\nalias u ann@a.org, bob@b.org;carol@c.org\n",
         {"ann@a.org", "bob@b.org", "ann@a.org", "bob@b.org", "carol@c.org"}},
        // Quotes and angle brackets are not part of an address.
        {"alias ann \"Ann Example <ann@a.org>\" 'bob@b.org' <carol@c.org>\n",
         {"ann@a.org", "bob@b.org", "carol@c.org"}},
        // A name that looks like an address is still the name; parts without "@." are skipped.
        {"alias me@here.org real@there.org nobody localonly@host\n", {"real@there.org"}},
        // Lines that are not aliases, a CR LF line and a last line without a line feed.
        {"set ask\r\nalias x a@b.c\r\n# comment d@e.f\nalias y g@h.i", {"a@b.c", "g@h.i"}},
        // "<otheremail:" parts: up to ">", separated by ";" or ","; the text after ">" ignored.
        {"note z <otheremail:p@q.r;s@t.u> v@w.x\n", {"p@q.r", "s@t.u"}},
        // On an alias line the alias's addresses stop where "<otheremail:" begins.
        {"alias z a@b.c <otheremail:d@e.f>\n", {"a@b.c", "d@e.f"}},
        // Control bytes in the other addresses are separators.
        {"x <otheremail:a@b.c\x01"
         "d@e.f>\n",
         {"a@b.c", "d@e.f"}},
        // Whether a "." must follow the "@" in the other addresses is the policy's.
        {"x <otheremail:a@localhost,b@c.d>\n", {"b@c.d"}, true},
        {"x <otheremail:a@localhost,b@c.d>\n", {"a@localhost", "b@c.d"}, false},
    };
    for (const Case& c : cases) {
        Candidates got = scanMailrcAliases(c.text, c.otherNeedsDot);
        EXPECT_EQ(got.addresses, c.want) << c.text;
    }
    EXPECT_EQ(scanMailrcAliases("alias a x@y.z\nalias b\nunalias c\n").markers, 3);
}

TEST(OperaContacts, MailLines) {
    const std::string adr = "Opera Hotlist version 2.0\nOptions: encoding = utf8, version=3\n\n"
                            "#CONTACT\n\tID=11\n\tNAME=Ann\n\tMAIL=Ann@Example.ORG\n\n"
                            "#CONTACT\n\tID=12\n\tNAME=Bob\n\tMAIL=bob@localhost\r\n\n"
                            "#CONTACT\n\tID=13\n\tMAIL=a@b.c\x02\x02"
                            "d@e.f\n"
                            "#CONTACT\n\tID=14\n\tMAIL=last@line.org";
    Candidates got = scanOperaContacts(adr);
    // Unchanged case; no "." skipped; the unterminated last line is not examined.
    EXPECT_EQ(got.addresses, (Strings{"Ann@Example.ORG", "a@b.c", "d@e.f"}));
    EXPECT_EQ(got.markers, 4);
    EXPECT_EQ(scanOperaContacts(adr + "\n").addresses.back(), "last@line.org");
}

TEST(MozillaRegistry, ProfilesAndCutFiles) {
    const std::string bytes = registry({{"/home/u/.mozilla/default/abc.slt", "CurrentProfile"},
                                        {"/home/u/.mozilla/work/def.slt", "Work"}});
    std::vector<RegistryProfile> got = scanMozillaRegistry(bytes);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].folder, "/home/u/.mozilla/default/abc.slt");
    EXPECT_EQ(got[0].name, "CurrentProfile");
    EXPECT_EQ(got[1].name, "Work");
    // Cut anywhere: never more than the whole file gives, and whole entries only.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        std::vector<RegistryProfile> part = scanMozillaRegistry(bytes.substr(0, cut));
        ASSERT_LE(part.size(), 2u) << cut;
        for (size_t i = 0; i < part.size(); ++i) {
            EXPECT_EQ(part[i].folder, got[i].folder) << cut;
            EXPECT_EQ(part[i].name, got[i].name) << cut;
        }
    }
    // Cut inside the +10 and the +33 offsets of the second entry.
    const size_t second = bytes.rfind("directory");
    EXPECT_EQ(scanMozillaRegistry(bytes.substr(0, second + 5)).size(), 1u);
    EXPECT_EQ(scanMozillaRegistry(bytes.substr(0, second + 10)).size(), 1u);
    const size_t folderEnd = bytes.find('\0', second + 10);
    EXPECT_EQ(scanMozillaRegistry(bytes.substr(0, folderEnd + 20)).size(), 1u);
    EXPECT_EQ(scanMozillaRegistry(bytes.substr(0, folderEnd + 33)).size(), 1u);
    // An empty folder text ends the scan.
    EXPECT_TRUE(scanMozillaRegistry(registry({{"", "A"}, {"/x", "B"}})).empty());
}

TEST(ClawsBooks, IndexBookGroupsAndEntities) {
    std::vector<ClawsBook> index =
        parseClawsIndex(clawsIndex({{"Address book", "addrbook-000001.xml"},
                                    {"Tom &amp; Jerry", "addrbook-000002.xml"},
                                    {"evil", "../../etc/passwd"},
                                    {"evil2", "/etc/passwd"}}));
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].file, "addrbook-000001.xml");
    EXPECT_EQ(index[1].name, "Tom & Jerry");

    const std::string book =
        clawsBook("Address book",
                  {{"Ann", {"Ann@Example.org", "ann&#64;work.example"}},
                   {"Bob &amp; Co", {"bob&amp;co@b.example", "no-at-sign", ""}},
                   {"Quote", {"&quot;q&quot;@x.example"}}},
                  {"Friends", "Family"});
    bool isBook = false;
    Candidates got = scanClawsBook(book, isBook);
    EXPECT_TRUE(isBook);
    EXPECT_EQ(got.addresses, (Strings{"Ann@Example.org", "ann@work.example", "bob&co@b.example",
                                      "\"q\"@x.example"}));
    EXPECT_EQ(got.lists, 2);
    EXPECT_EQ(got.skipped, 2);
    // The index is no address book.
    scanClawsBook(clawsIndex({{"a", "b.xml"}}), isBook);
    EXPECT_FALSE(isBook);
    // A ">" inside an attribute value does not end the tag.
    Candidates quoted = scanClawsBook(
        "<address-book name=\"a>b\"><person><address email=\"x@y.z\" remarks=\"1>2\"/></person>"
        "</address-book>",
        isBook);
    EXPECT_EQ(quoted.addresses, (Strings{"x@y.z"}));
}

TEST_F(HomeTest, ThunderbirdAbookWithAList) {
    const std::string path = home + "/abook.sqlite";
    makeAbook(
        path,
        {{"ann@a.example", "ann.second@a.example"}, {"Bob@B.example", ""}, {"not-an-address", ""}},
        {"Team"});
    Candidates got;
    ASSERT_EQ(readThunderbirdAbook(path, got), AbookRead::Ok);
    EXPECT_EQ(got.addresses, (Strings{"ann@a.example", "ann.second@a.example", "Bob@B.example"}));
    EXPECT_EQ(got.lists, 1);
    EXPECT_EQ(got.skipped, 1);

    // WAL mode as Thunderbird may leave it.
    const std::string wal = home + "/abook-1.sqlite";
    makeAbook(wal, {{"w@a.example", ""}}, {}, true);
    Candidates fromWal;
    EXPECT_EQ(readThunderbirdAbook(wal, fromWal), AbookRead::Ok);
    EXPECT_EQ(fromWal.addresses, (Strings{"w@a.example"}));

    // Another SQLite file is not an address book; garbage and a cut file are unreadable.
    const std::string other = home + "/other.sqlite";
    {
        sqlite3* db = nullptr;
        sqlite3_open(other.c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    Candidates none;
    EXPECT_EQ(readThunderbirdAbook(other, none), AbookRead::NotAbook);
    writeFile(home + "/garbage.sqlite", std::string(4096, 'x'));
    EXPECT_EQ(readThunderbirdAbook(home + "/garbage.sqlite", none), AbookRead::Unreadable);
    const std::string whole = testsupport::slurp(path);
    writeFile(home + "/cut.sqlite", whole.substr(0, whole.size() / 2));
    EXPECT_NE(readThunderbirdAbook(home + "/cut.sqlite", none), AbookRead::Ok);
    // A view in the schema is refused before any query.
    const std::string viewed = home + "/viewed.sqlite";
    makeAbook(viewed, {{"v@a.example", ""}});
    {
        sqlite3* db = nullptr;
        sqlite3_open(viewed.c_str(), &db);
        sqlite3_exec(db, "CREATE VIEW v AS SELECT * FROM properties", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    EXPECT_EQ(readThunderbirdAbook(viewed, none), AbookRead::NotAbook);
    // A link is not followed.
    ASSERT_EQ(::symlink(path.c_str(), (home + "/link.sqlite").c_str()), 0);
    EXPECT_EQ(readThunderbirdAbook(home + "/link.sqlite", none), AbookRead::Unreadable);
    EXPECT_TRUE(none.addresses.empty());
}

TEST_F(HomeTest, OnlyRegularFilesAreRead) {
    const std::string text = home + "/book.mab";
    writeFile(text, mork({"a@b.c"}));
    std::string out;
    EXPECT_EQ(readAddressBookFile(text, kMaxAddressBookBytes, out), BookRead::Ok);
    EXPECT_EQ(readAddressBookFile(text, 10, out), BookRead::TooLarge);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(::symlink(text.c_str(), (home + "/link.mab").c_str()), 0);
    EXPECT_EQ(readAddressBookFile(home + "/link.mab", kMaxAddressBookBytes, out),
              BookRead::NotFile);
    // A FIFO would block a reader: it is refused without being opened for long.
    ASSERT_EQ(::mkfifo((home + "/fifo.mab").c_str(), 0600), 0);
    EXPECT_EQ(readAddressBookFile(home + "/fifo.mab", kMaxAddressBookBytes, out),
              BookRead::NotFile);
    EXPECT_EQ(readAddressBookFile(home, kMaxAddressBookBytes, out), BookRead::NotFile);
    EXPECT_EQ(readAddressBookFile(home + "/none", kMaxAddressBookBytes, out), BookRead::Missing);
    writeFile(home + "/empty.mab", "");
    EXPECT_EQ(readAddressBookFile(home + "/empty.mab", kMaxAddressBookBytes, out), BookRead::Empty);
    // A profile's books: regular files only, sorted; links and FIFOs left out.
    EXPECT_EQ(profileAddressBooks(home), (Strings{home + "/book.mab", home + "/empty.mab"}));
}

// --- Targets, counts and texts ---------------------------------------------------------------

TEST(ImportTexts, Summary) {
    ImportTexts t;
    EXPECT_EQ(importStatusText(t, SummaryRule::NewAndDuplicate, 5, 0),
              "Imported [5] new [0] duplicate addresses");
    EXPECT_EQ(importStatusText(t, SummaryRule::NewAndDuplicate, 1, 0),
              "Imported [1] new [0] duplicate address");
    EXPECT_EQ(importStatusText(t, SummaryRule::NewAndDuplicate, 0, 3),
              "Imported [0] new [3] duplicate address");
    EXPECT_EQ(importStatusText(t, SummaryRule::NewAndDuplicate, 0, 0), "No Addresses Imported");
    EXPECT_EQ(importStatusText(t, SummaryRule::SuccessfullyImported, 2, 0),
              "Successfully imported 2 new addresses");
    EXPECT_EQ(importStatusText(t, SummaryRule::SuccessfullyImported, 0, 0),
              "No Addresses Imported");
    // Nothing from named books: the first four, quoted, long names cut, then how many more.
    EXPECT_EQ(importStatusText(t, SummaryRule::NewAndDuplicate, 0, 0, {"~/.mailrc"}),
              "No Addresses Imported from \"~/.mailrc\"");
    EXPECT_EQ(importStatusText(t, SummaryRule::SuccessfullyImported, 0, 0,
                               {"A", "B", "C", std::string(70, 'd'), "E", "F"}),
              "No Addresses Imported from \"A\", \"B\", \"C\", \"" + std::string(57, 'd') +
                  "...\" and 2 more");
    // A long name is cut before a UTF-8 sequence, never inside one.
    const std::string umlauts = std::string(56, 'u') + "\xC3\xBC\xC3\xBC" + std::string(10, 'x');
    EXPECT_EQ(importStatusText(t, SummaryRule::NewAndDuplicate, 0, 0, {umlauts}),
              "No Addresses Imported from \"" + std::string(56, 'u') + "...\"");
    // Names play no part once something was imported.
    EXPECT_EQ(importStatusText(t, SummaryRule::NewAndDuplicate, 1, 0, {"A"}),
              "Imported [1] new [0] duplicate address");
    // A name is never taken for a format.
    EXPECT_EQ(importStatusText(t, SummaryRule::NewAndDuplicate, 0, 0, {"%s%n%d"}),
              "No Addresses Imported from \"%s%n%d\"");
}

TEST_F(HomeTest, AllAccountsGetEveryAddress) {
    writeFile(home + "/.mailrc", "alias five a1@x.example a2@x.example a3@x.example\n"
                                 "alias more A4@X.example, a5@x.example\n");
    CSentrelAdb db;
    Recorder sink;
    AddressBookImport import(db, sink, policy());
    ASSERT_EQ(import.ImportEudora(), 1);
    EXPECT_EQ(sink.last(), "Imported [5] new [0] duplicate addresses");
    for (const char* account : {"alice", "bob", "carol"}) {
        std::vector<Stored> got = stored(account);
        // Unchanged case for this reader; class 0, tag 3.
        EXPECT_EQ(texts(got), (Strings{"A4@X.example", "a1@x.example", "a2@x.example",
                                       "a3@x.example", "a5@x.example"}))
            << account;
        for (const Stored& s : got)
            EXPECT_EQ(s, (Stored{s.text, 0, 3}));
    }
    // Only the first account's pass counts and steps; the bar ends full.
    EXPECT_EQ(import.counts().stepped, 5);
    EXPECT_EQ(import.counts().added, 5);
    EXPECT_EQ(sink.rangeHigh, 2); // two "alias " lines
    EXPECT_EQ(sink.position, 2);
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(sink.asides, 1);

    // Again: every address is a duplicate now.
    ASSERT_EQ(import.ImportEudora(), 1);
    EXPECT_EQ(sink.last(), "Imported [0] new [5] duplicate address");
}

TEST_F(HomeTest, OneNewOneAccountAndNothing) {
    writeFile(home + "/.mailrc", "alias one Only@One.example\n");
    CSentrelAdb db;
    Recorder sink;
    AddressBookImport one(db, sink, policy(ImportTargets::OneAccount, "bob"));
    ASSERT_EQ(one.ImportEudora(), 1);
    EXPECT_EQ(sink.last(), "Imported [1] new [0] duplicate address");
    EXPECT_EQ(texts(stored("bob")), (Strings{"Only@One.example"}));
    EXPECT_TRUE(stored("alice").empty());

    // Nothing found: the text names the file that was read.
    writeFile(home + "/.mailrc", "set hold\n");
    ASSERT_EQ(one.ImportEudora(), 1);
    EXPECT_EQ(sink.last(), "No Addresses Imported from \"~/.mailrc\"");
    // A book without markers: the bar still ends full.
    EXPECT_EQ(sink.rangeHigh, 1);
    EXPECT_EQ(sink.position, 1);
}

TEST_F(HomeTest, TheSameAddressTwiceIsADuplicate) {
    const std::string profile = makeThunderbird(home, {{"default", true}})[0];
    makeAbook(profile + "/abook.sqlite",
              {{"Twice@Example.org", "twice@example.org"}, {"once@example.org", ""}});
    CSentrelAdb db;
    Recorder sink;
    AddressBookImport import(db, sink, policy(ImportTargets::OneAccount, "alice"));
    ASSERT_EQ(import.ImportWAB(), 1);
    // Outlook Express stores lower case, so the second spelling is the same address.
    EXPECT_EQ(sink.last(), "Imported [2] new [1] duplicate addresses");
    EXPECT_EQ(texts(stored("alice")), (Strings{"once@example.org", "twice@example.org"}));
}

TEST_F(HomeTest, CaseRuleBySource) {
    const std::string profile = makeThunderbird(home, {{"default", true}})[0];
    makeAbook(profile + "/abook.sqlite", {{"Ann@Example.ORG", ""}});
    makeClaws(home, {{"Address book", clawsBook("Address book", {{"Bob", {"Bob@Example.ORG"}}})}});
    writeFile(home + "/.mailrc", "alias c Carol@Example.ORG\n");
    makeDir(home + "/.opera");
    writeFile(home + "/.opera/contacts.adr", "#CONTACT\n\tMAIL=Dan@Example.ORG\n");
    writeFile(profile + "/history.mab", mork({"Eve@Example.ORG"}));

    struct Case {
        const char* name;
        std::function<int(AddressBookImport&)> run;
        const char* want;
    } cases[] = {
        {"outlook express", [](AddressBookImport& i) { return i.ImportWAB(); }, "ann@example.org"},
        {"outlook", [](AddressBookImport& i) { return i.ImportOutlook(true); }, "bob@example.org"},
        {"eudora", [](AddressBookImport& i) { return i.ImportEudora(); }, "Carol@Example.ORG"},
        {"opera", [](AddressBookImport& i) { return i.ImportOpera(); }, "Dan@Example.ORG"},
        {"netscape", [](AddressBookImport& i) { return i.ImportNetscape("Default Profile"); },
         "Eve@Example.ORG"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string account = "case" + std::to_string(++n);
        ruvutils::EmailAccount a;
        a.accountName = account.c_str();
        accounts.add(a);
        CSentrelAdb db;
        Recorder sink;
        AddressBookImport import(db, sink, policy(ImportTargets::OneAccount, account));
        ASSERT_EQ(c.run(import), 1) << c.name << ": " << sink.last();
        Strings got = texts(stored(account));
        EXPECT_NE(std::find(got.begin(), got.end(), c.want), got.end()) << c.name;
    }
}

TEST_F(HomeTest, ADatabaseThatDoesNotOpenStopsTheImport) {
    writeFile(home + "/.mailrc", "alias x a@b.example c@d.example\n");
    breakDatabase("bob");
    CSentrelAdb db;
    Recorder sink;
    AddressBookImport import(db, sink, policy());
    EXPECT_EQ(import.ImportEudora(), 0);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "Failed loading bob@home.example Email account!");
    EXPECT_EQ(sink.messages[0].caption, "Veltrane Mailvane 2005");
    EXPECT_TRUE(import.counts().stopped);
    // What was persisted before stays; the account after the failure was not reached.
    EXPECT_EQ(texts(stored("alice")), (Strings{"a@b.example", "c@d.example"}));
    EXPECT_TRUE(stored("carol").empty());

    // One account: the short text. Opera with all accounts: the text in the status.
    Recorder one;
    AddressBookImport single(db, one, policy(ImportTargets::OneAccount, "bob"));
    EXPECT_EQ(single.ImportEudora(), 0);
    ASSERT_EQ(one.messages.size(), 1u);
    EXPECT_EQ(one.messages[0].text, "Failed loading email Account");

    makeDir(home + "/.opera");
    writeFile(home + "/.opera/contacts.adr", "#CONTACT\n\tMAIL=o@p.example\n");
    Recorder opera;
    AddressBookImport all(db, opera, policy());
    EXPECT_EQ(all.ImportOpera(), 0);
    EXPECT_TRUE(opera.messages.empty());
    EXPECT_EQ(opera.last(), "Failed loading bob@home.example Email account!");
}

// A transaction that cannot be written (another writer holds the file past the busy
// time-out): the import stops there and says so; nothing of that account's pass is stored,
// the accounts before it keep theirs, the ones after it are not reached.
TEST_F(HomeTest, ATransactionThatFailsStopsTheImport) {
    writeFile(home + "/.mailrc", "alias x a@b.example c@d.example\n");
    for (const char* account : {"alice", "bob"}) {
        CSentrelAdb made;
        ASSERT_EQ(ruvadb::loadAddressBook(made, account), 1);
        ruvadb::CloseAdb(made);
    }
    // The busy time-out's waits are counted, not slept (the gate watches no file here).
    testsupport::BusyGate& gate = testsupport::BusyGate::get();
    gate.install(env.root() + "/unwatched.db", 1, 0);
    auto holdWriter = [](const std::string& account) {
        sqlite3* other = nullptr;
        EXPECT_EQ(sqlite3_open(ruvadb::adbPathFor(account).c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        return other;
    };
    auto release = [](sqlite3* other) {
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    };

    sqlite3* bob = holdWriter("bob");
    CSentrelAdb db;
    Recorder sink;
    AddressBookImport import(db, sink, policy());
    EXPECT_EQ(import.ImportEudora(), 0);
    release(bob);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "Failed writing to bob@home.example Email account!");
    EXPECT_TRUE(import.counts().stopped);
    EXPECT_EQ(import.counts().added, 2); // alice's pass was committed
    EXPECT_EQ(texts(stored("alice")), (Strings{"a@b.example", "c@d.example"}));
    EXPECT_TRUE(stored("bob").empty());
    EXPECT_TRUE(stored("carol").empty());

    // The first account fails: nothing counts, the bar goes back to its start.
    sqlite3* alice = holdWriter("alice");
    writeFile(home + "/.mailrc", "alias y e@f.example\n");
    Recorder first;
    AddressBookImport again(db, first, policy(ImportTargets::OneAccount, "alice"));
    EXPECT_EQ(again.ImportEudora(), 0);
    release(alice);
    gate.remove();
    ASSERT_EQ(first.messages.size(), 1u);
    EXPECT_EQ(first.messages[0].text, "Failed writing to email Account");
    EXPECT_EQ(again.counts().added, 0);
    EXPECT_EQ(again.counts().stepped, 0);
    EXPECT_EQ(first.position, 0);
    EXPECT_EQ(texts(stored("alice")), (Strings{"a@b.example", "c@d.example"}));
}

// 30,000 contacts: each account's addresses go in with one transaction, on a thread of its
// own; every call of the sink stays on the caller's thread, and the position it is shown
// only grows.
TEST_F(HomeTest, ALargeImportIsOneTransactionPerAccountOffTheCallersThread) {
    constexpr int kContacts = 30000;
    std::string adr = "Opera Hotlist version 2.0\n\n";
    for (int i = 0; i < kContacts; ++i)
        adr += "#CONTACT\n\tNAME=P " + std::to_string(i) + "\n\tMAIL=p" + std::to_string(i) +
               "@big.example\n\n";
    adr += "#CONTACT\n\tMAIL=p7@big.example\n\n"; // the same address again
    makeDir(home + "/.opera");
    writeFile(home + "/.opera/contacts.adr", adr);
    std::vector<uint32_t> before;
    for (const char* account : {"alice", "bob", "carol"}) {
        CSentrelAdb made;
        ASSERT_EQ(ruvadb::loadAddressBook(made, account), 1);
        ruvadb::CloseAdb(made);
        before.push_back(changeCounter(ruvadb::adbPathFor(account)));
    }
    CSentrelAdb db;
    Recorder sink;
    sink.threaded = true;
    AddressBookImport import(db, sink, policy());
    ASSERT_EQ(import.ImportOpera(), 1);
    EXPECT_EQ(sink.last(), "Imported [30000] new [1] duplicate addresses");
    EXPECT_EQ(sink.offThread, 0);
    EXPECT_EQ(sink.asides, 1);
    ASSERT_FALSE(sink.seen.empty());
    EXPECT_TRUE(std::is_sorted(sink.seen.begin(), sink.seen.end()));
    EXPECT_LE(sink.seen.back(), kContacts);
    EXPECT_EQ(import.counts().stepped, kContacts);
    EXPECT_EQ(sink.rangeHigh, kContacts + 1);
    EXPECT_EQ(sink.position, kContacts + 1); // the bar ends full
    int n = 0;
    for (const char* account : {"alice", "bob", "carol"}) {
        EXPECT_EQ(changeCounter(ruvadb::adbPathFor(account)), before[n++] + 1) << account;
        EXPECT_EQ(stored(account).size(), static_cast<size_t>(kContacts)) << account;
    }
}

TEST_F(HomeTest, OutlookExpressTexts) {
    CSentrelAdb db;
    Recorder sink;
    AddressBookImport import(db, sink, policy());
    // No profile: the "Cant find" box, no icon, the status caption.
    EXPECT_EQ(import.ImportWAB(), 0);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "Cant find your default address book to import!");
    EXPECT_EQ(sink.messages[0].caption, "Veltrane Mailvane 2005 Import Status");
    EXPECT_EQ(sink.messages[0].icon, platform::Icon::None);
    // A profile whose only book is unreadable: the error box and "Import Failed".
    const std::string profile = makeThunderbird(home, {{"default", true}})[0];
    writeFile(profile + "/abook.sqlite", std::string(2048, 'z'));
    sink.messages.clear();
    EXPECT_EQ(import.ImportWAB(), 0);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "Unable to import the Thunderbird Address Book");
    EXPECT_EQ(sink.messages[0].caption, "Veltrane Mailvane 2005 Import Error");
    EXPECT_EQ(sink.last(), "Import Failed");
    EXPECT_TRUE(stored("alice").empty());
}

TEST_F(HomeTest, OutlookTexts) {
    CSentrelAdb db;
    Recorder sink;
    AddressBookImport import(db, sink, policy());
    EXPECT_EQ(import.ImportOutlook(true), 0);
    EXPECT_EQ(sink.last(), "Unable to open the Claws Mail address books");
    // A Claws Mail folder without an index: nothing to read and nothing to choose from.
    makeDir(home + "/.claws-mail");
    for (bool every : {true, false}) {
        EXPECT_EQ(import.ImportOutlook(every), 0);
        EXPECT_EQ(sink.last(), "Cannot Find the Claws Mail Address Book Index");
    }
    EXPECT_TRUE(sink.offered.empty());
    const std::string dir = makeClaws(
        home, {{"Address book", clawsBook("Address book", {{"A", {"A@B.example"}}}, {"Group"})}});
    // The chooser cancelled.
    EXPECT_EQ(import.ImportOutlook(false), 0);
    EXPECT_EQ(sink.last(), "User aborted import");
    EXPECT_EQ(sink.offered, (Strings{"Address book"}));
    EXPECT_EQ(import.ImportOutlookBook(dir + "/addrbook--index.xml"), 0);
    EXPECT_EQ(sink.last(), "Selected book is not a Claws Mail address book");
    EXPECT_EQ(import.ImportOutlookBook(dir + "/missing.xml"), 0);
    EXPECT_EQ(sink.last(), "Unable to read the Claws Mail address books");
    EXPECT_EQ(import.ImportOutlook(true), 1);
    EXPECT_EQ(sink.last(), "Imported [1] new [0] duplicate address");
    EXPECT_EQ(import.counts().lists, 1);
    EXPECT_EQ(texts(stored("carol")), (Strings{"a@b.example"}));
    // One account: a database that does not open is said in the status.
    breakDatabase("dave");
    Recorder one;
    AddressBookImport single(db, one, policy(ImportTargets::OneAccount, "dave"));
    EXPECT_EQ(single.ImportOutlook(true), 0);
    EXPECT_EQ(one.last(), "Failed loading email Account");
    EXPECT_TRUE(one.messages.empty());
}

// Claws Mail as a fresh install leaves it: the index's first book ("Common addresses") is
// empty, the user's contact is in "Personal addresses". Every book of the index is read.
TEST_F(HomeTest, EveryClawsBookOfTheIndexIsRead) {
    const std::string dir =
        makeClaws(home, {{"Common addresses", clawsBook("Common addresses", {})},
                         {"Personal addresses",
                          clawsBook("Personal addresses", {{"Pat", {"Pat@Friends.example"}}})}});
    CSentrelAdb db;
    Recorder sink;
    AddressBookImport import(db, sink, policy(ImportTargets::OneAccount, "alice"));
    ASSERT_EQ(import.ImportOutlook(true), 1);
    EXPECT_EQ(sink.last(), "Imported [1] new [0] duplicate address");
    EXPECT_EQ(import.counts().books, 2);
    EXPECT_EQ(import.counts().bookNames, (Strings{"Common addresses", "Personal addresses"}));
    EXPECT_EQ(texts(stored("alice")), (Strings{"pat@friends.example"}));
    EXPECT_EQ(sink.position, sink.rangeHigh); // the bar ends full

    // Nothing in any book: the text names the books that were read.
    writeFile(dir + "/addrbook-000002.xml", clawsBook("Personal addresses", {}));
    ASSERT_EQ(import.ImportOutlook(true), 1);
    EXPECT_EQ(sink.last(),
              "No Addresses Imported from \"Common addresses\", \"Personal addresses\"");

    // A book the index names whose file is gone, and a file that is no book, are passed over;
    // the books that read are imported.
    writeFile(dir + "/addrbook--index.xml", clawsIndex({{"Gone", "addrbook-000009.xml"},
                                                        {"Not a book", "addrbook--index.xml"},
                                                        {"Common addresses", "addrbook-000001.xml"},
                                                        {"Work", "addrbook-000003.xml"}}));
    writeFile(dir + "/addrbook-000003.xml", clawsBook("Work", {{"Wu", {"wu@work.example"}}}));
    ASSERT_EQ(import.ImportOutlook(true), 1);
    EXPECT_EQ(sink.last(), "Imported [1] new [0] duplicate address");
    EXPECT_EQ(import.counts().bookNames, (Strings{"Common addresses", "Work"}));
    EXPECT_EQ(import.counts().skipped, 2);
    EXPECT_EQ(texts(stored("alice")), (Strings{"pat@friends.example", "wu@work.example"}));
}

TEST_F(HomeTest, ChooseABookByItsName) {
    makeClaws(home, {{"First", clawsBook("First", {{"A", {"first@claws.example"}}})},
                     {"Tom &amp; Jerry", clawsBook("Second", {{"B", {"Second@Claws.example"}}})}});
    CSentrelAdb db;
    Recorder sink;
    sink.choice = 1;
    AddressBookImport import(db, sink, policy(ImportTargets::OneAccount, "alice"));
    EXPECT_EQ(import.ImportOutlook(false), 1);
    EXPECT_EQ(sink.chooserTitle, "Choose an Address Book");
    // The books by their names in the index, never by their files.
    EXPECT_EQ(sink.offered, (Strings{"First", "Tom & Jerry"}));
    EXPECT_EQ(sink.last(), "Imported [1] new [0] duplicate address");
    EXPECT_EQ(texts(stored("alice")), (Strings{"second@claws.example"}));
    // An answer that is not one of the books counts as none.
    sink.choice = 7;
    EXPECT_EQ(import.ImportOutlook(false), 0);
    EXPECT_EQ(sink.last(), "User aborted import");
}

TEST_F(HomeTest, NetscapeProfilesAndTotals) {
    const std::vector<std::string> folders =
        makeThunderbird(home, {{"default", false}, {"Work", true}});
    // An old Mozilla profile registered as the current one.
    makeDir(home + "/.mozilla");
    const std::string old = home + "/.mozilla/old.slt";
    makeDir(old);
    writeFile(home + "/.mozilla/appreg", registry({{old, "CurrentProfile"}, {old, "Legacy"}}));
    writeFile(old + "/abook.mab", mork({"m1@old.example", "m2@old.example"}));
    writeFile(old + "/history.mab", mork({"m2@old.example", "m3@old.example", "m4@nodot"}));
    makeAbook(old + "/abook-1.sqlite", {{"s1@old.example", ""}});
    makeAbook(folders[1] + "/abook.sqlite", {{"w1@work.example", ""}});

    CSentrelAdb db;
    Recorder sink;
    AddressBookImport import(db, sink, policy());
    Strings combo{"Default Profile"};
    EXPECT_EQ(import.GetNetscapeProfiles(combo), 1);
    // "default" begins "Default Profile"; the current profile is not listed by its name.
    EXPECT_EQ(combo, (Strings{"Default Profile", "Work", "Legacy"}));

    // The registry's "CurrentProfile" is the default when profiles.ini names none as such...
    EXPECT_EQ(netscapeProfileFolder("legacy"), old);
    ASSERT_EQ(import.ImportNetscape("Legacy"), 1);
    // ...totals over the three books, counted over the first account only; every account
    // gets every address.
    EXPECT_EQ(sink.last(), "Imported [4] new [1] duplicate addresses");
    EXPECT_EQ(import.counts().books, 3);
    for (const char* account : {"alice", "bob", "carol"})
        EXPECT_EQ(texts(stored(account)), (Strings{"m1@old.example", "m2@old.example",
                                                   "m3@old.example", "s1@old.example"}));
    // Netscape steps for new and duplicate alike.
    EXPECT_EQ(import.counts().stepped, 5);

    // "Default Profile": profiles.ini's default here.
    ASSERT_EQ(import.ImportNetscape("Default Profile"), 1);
    EXPECT_EQ(sink.last(), "Imported [1] new [0] duplicate address");
    EXPECT_EQ(import.ImportNetscape("Nobody"), 0);
    EXPECT_EQ(sink.last(), "No valid Address Book found");
    EXPECT_EQ(import.ImportNetscape("default"), 0); // a profile without books
    EXPECT_EQ(sink.last(), "No valid Address Book found");
}

TEST_F(HomeTest, DefaultProfileIsTheCurrentProfile) {
    makeDir(home + "/.mozilla");
    const std::string cur = home + "/.mozilla/cur.slt", other = home + "/.mozilla/other.slt";
    makeDir(cur);
    makeDir(other);
    writeFile(home + "/.mozilla/appreg", registry({{other, "Other"}, {cur, "CurrentProfile"}}));
    writeFile(cur + "/abook.mab", mork({"current@profile.example"}));
    writeFile(other + "/abook.mab", mork({"other@profile.example"}));
    CSentrelAdb db;
    Recorder sink;
    AddressBookImport import(db, sink, policy(ImportTargets::OneAccount, "alice"));
    ASSERT_EQ(import.ImportNetscape("default profile"), 1);
    EXPECT_EQ(texts(stored("alice")), (Strings{"current@profile.example"}));
}

TEST_F(HomeTest, OperaTexts) {
    CSentrelAdb db;
    Recorder sink;
    AddressBookImport import(db, sink, policy());
    EXPECT_EQ(import.ImportOpera(), 0);
    EXPECT_EQ(sink.last(), "No Addresses Found");
    makeDir(home + "/.opera");
    writeFile(home + "/.opera/contacts.adr", "#CONTACT\n\tMAIL=nodot@localhost\n");
    EXPECT_EQ(import.ImportOpera(), 1);
    EXPECT_EQ(sink.last(), "No Addresses Imported from \"~/.opera/contacts.adr\"");
    ::unsetenv("HOME");
    EXPECT_EQ(import.ImportOpera(), 0);
    EXPECT_EQ(sink.last(), "No Addresses Found");
}

// The set-up wizard's differences are policy: every candidate counts, the other summary.
TEST_F(HomeTest, AnotherPolicyCountsAsItSays) {
    writeFile(home + "/.mailrc", "alias x a@b.example c@d.example\n"
                                 "note <otheremail:e@localhost>\n");
    {
        CSentrelAdb db;
        ASSERT_EQ(ruvadb::loadAddressBook(db, "alice"), 1);
        ASSERT_EQ(
            db.InsertAddress("a@b.example", ruvadb::ADB_APPROVED_ADDRESS, ruvadb::ADB_TAG_MANUAL),
            ruvadb::ADB_SUCCESS);
        ruvadb::CloseAdb(db);
    }
    ImportPolicy p = policy();
    SourceRules& eudora = p.rulesFor(ImportSource::Eudora);
    eudora.counting = CountRule::AllAsImported;
    eudora.stepping = StepRule::PerCounted;
    eudora.summary = SummaryRule::SuccessfullyImported;
    eudora.otherEmailNeedsDot = false;
    CSentrelAdb db;
    Recorder sink;
    AddressBookImport import(db, sink, p);
    ASSERT_EQ(import.ImportEudora(), 1);
    EXPECT_EQ(sink.last(), "Successfully imported 3 new addresses");
    EXPECT_EQ(import.counts().stepped, 3);
    // The entry that was there keeps its tag.
    for (const Stored& s : stored("alice"))
        EXPECT_EQ(s.tag, s.text == "a@b.example" ? 0 : 3) << s.text;
}

// --- Seeded mutation runs --------------------------------------------------------------------

namespace {

// Mutates a sample a bounded number of times: byte flips, cuts, inserted markers, copies.
// Each reader must come back without a fault and within its caps.
template <typename Check>
void mutate(const std::string& sample, const Strings& words, unsigned seed, int rounds,
            Check&& check) {
    std::mt19937 rng(seed);
    for (int round = 0; round < rounds; ++round) {
        std::string s = sample;
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits && !s.empty(); ++e) {
            const size_t at = rng() % (s.size() + 1);
            switch (rng() % 6) {
            case 0:
                if (at < s.size())
                    s[at] = static_cast<char>(rng());
                break;
            case 1:
                s.resize(at);
                break;
            case 2:
                s.insert(at, words[rng() % words.size()]);
                break;
            case 3:
                if (at < s.size())
                    s.erase(at, 1 + rng() % 16);
                break;
            case 4: {
                const size_t from = rng() % s.size();
                s.insert(at, s.substr(from, 1 + rng() % 64));
                break;
            }
            default:
                s.insert(at, 1, "\0()\\=@.\n<>\"&;"[rng() % 14]);
                break;
            }
        }
        check(s);
    }
}

void candidatesSane(const Candidates& c) {
    ASSERT_LE(c.addresses.size(), kMaxCandidates);
    for (const std::string& a : c.addresses) {
        ASSERT_FALSE(a.empty());
        ASSERT_LE(a.size(), kMaxCandidateBytes);
        ASSERT_NE(a.find('@'), std::string::npos);
    }
}

} // namespace

TEST(MutationRun, Mork) {
    mutate(mork({"a@b.c", "d\\)e@f.g", "h@i"}), {"(", ")", "\\)", "=", "@.", "(A=x@y.z)"}, 1101,
           20000, [](const std::string& s) { candidatesSane(scanMorkCells(s)); });
}

TEST(MutationRun, MailrcAliases) {
    mutate("alias a x@y.z, \"Q <q@r.s>\"\n<otheremail:m@n.o;p@q.r>\nalias b c@d.e",
           {"alias ", "<otheremail:", ">", ",", "@."}, 1102, 20000, [](const std::string& s) {
               candidatesSane(scanMailrcAliases(s, true));
               candidatesSane(scanMailrcAliases(s, false));
           });
}

TEST(MutationRun, OperaContacts) {
    mutate("#CONTACT\n\tMAIL=a@b.c\n#CONTACT\n\tMAIL=d@e.f\x02\x02g@h.i\n",
           {"#CONTACT", "MAIL=", "\n", "@."}, 1103, 20000,
           [](const std::string& s) { candidatesSane(scanOperaContacts(s)); });
}

TEST(MutationRun, MozillaRegistry) {
    mutate(registry({{"/a/b", "CurrentProfile"}, {"/c/d", "Work"}}),
           {"directory", std::string(1, '\0')}, 1104, 20000, [](const std::string& s) {
               std::vector<RegistryProfile> got = scanMozillaRegistry(s);
               ASSERT_LE(got.size(), kMaxBooksPerSource);
               for (const RegistryProfile& p : got)
                   ASSERT_FALSE(p.folder.empty());
           });
}

TEST(MutationRun, ClawsBooks) {
    const std::string book = clawsBook("B", {{"A &amp; B", {"a@b.c", "d&#64;e.f"}}}, {"G"});
    const std::string index = clawsIndex({{"B", "addrbook-000001.xml"}});
    mutate(book + index, {"<", ">", "\"", "&#", "&amp;", "<group>", "</group>", "email=\""}, 1105,
           10000, [](const std::string& s) {
               bool isBook = false;
               candidatesSane(scanClawsBook(s, isBook));
               for (const ClawsBook& b : parseClawsIndex(s))
                   ASSERT_EQ(b.file.find('/'), std::string::npos);
           });
}

TEST_F(HomeTest, MutationRunAbook) {
    const std::string path = home + "/abook.sqlite";
    makeAbook(path, {{"a@b.example", "c@d.example"}, {"e@f.example", ""}}, {"L"});
    const std::string sample = testsupport::slurp(path);
    const std::string mutated = home + "/m.sqlite";
    mutate(sample, {std::string(4, '\0'), std::string(4, '\xff'), "PrimaryEmail"}, 1106, 1000,
           [&](const std::string& s) {
               writeFile(mutated, s);
               Candidates c;
               readThunderbirdAbook(mutated, c);
               candidatesSane(c);
           });
}
