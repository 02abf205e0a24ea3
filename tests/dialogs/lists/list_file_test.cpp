// White and black list files: the reader's table, the export and export-then-import.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dialogs/lists/list_file.h"
#include "support/tempenv.h"

using namespace ruvgui;
using ruvadb::CSentrelAdb;

namespace {

struct Recorder : ListSink {
    std::vector<std::string> statuses;
    std::vector<platform::MessageBoxRequest> messages;
    int steps = 0;
    int rangeHigh = -1;
    int position = -1;
    void setStatus(std::string_view text) override { statuses.emplace_back(text); }
    void setRange(int, int high) override { rangeHigh = high; }
    void setPosition(int p) override { position = p; }
    void step() override { ++steps; }
    void showMessage(const platform::MessageBoxRequest& r) override { messages.push_back(r); }
};

struct Entry {
    std::string text;
    int cls;
    int tag;
    uint32_t ip;
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(CSentrelAdb& db) {
    std::vector<Entry> out;
    db.Rewind();
    for (;;) {
        char buffer[1024];
        size_t length = sizeof buffer;
        ruvadb::ADB_AUTHORIZATION_CLASS cls{};
        ruvadb::ADB_IMPORT_TAG tag{};
        uint32_t ip = 0;
        if (db.GetNextAddress(buffer, length, cls, &tag, &ip) != ruvadb::ADB_SUCCESS)
            break;
        out.push_back({std::string(buffer, length), cls, tag, ip});
    }
    return out;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class ListFileTest : public ::testing::Test {
protected:
    testsupport::TempEnv env;
    std::string file() const { return env.root() + "/list.bwl"; }
    void open(CSentrelAdb& db, const char* account = "alice") {
        ASSERT_EQ(ruvadb::loadAddressBook(db, account), 1);
    }
};

} // namespace

TEST(ListFormat, KeywordsAndLines) {
    EXPECT_EQ(listKeyword(0), "allow_exact");
    EXPECT_EQ(listKeyword(4), "block_domain");
    EXPECT_EQ(listKeyword(5), "");

    struct Case {
        const char* line;
        ListLine kind;
        const char* text;
        int cls;
        int tag;
        uint32_t ip;
    };
    const Case cases[] = {
        {"bob@example.com:allow_exact:", ListLine::Entry, "bob@example.com", 0, 1, 0},
        {"bob@example.com:ALLOW_EXACT:", ListLine::Entry, "bob@example.com", 0, 1, 0},
        {"bob@example.com:allow_exactly:", ListLine::Entry, "bob@example.com", 0, 1, 0},
        {"bob@example.com:allow_exact", ListLine::Entry, "bob@example.com", 0, 1, 0},
        {"@example.com:allow_domain:", ListLine::Entry, "@example.com", 1, 1, 0},
        {"list@example.com:Allow_List:", ListLine::Entry, "list@example.com", 2, 1, 0},
        {"spam@bad.example:block_exact:", ListLine::Entry, "spam@bad.example", 3, 2, 0},
        {"@bad.example:block_domain:", ListLine::Entry, "@bad.example", 4, 2, 0},
        {"10.1.2.3:allow_exact:", ListLine::Entry, "10.1.2.3", 0, 1, 0x0A010203},
        {"192.168.0.9:block_exact:", ListLine::Entry, "192.168.0.9", 3, 2, 0xC0A80009},
        // Domains without "@" and dotted texts that are no address.
        {"example.com:allow_domain:", ListLine::BadText, "", 0, 0, 0},
        {"a.b.c.d:block_exact:", ListLine::BadText, "", 0, 0, 0},
        {"1.2.3.256:block_exact:", ListLine::BadText, "", 0, 0, 0},
        {"1.2.3.:block_exact:", ListLine::BadText, "", 0, 0, 0},
        {"1.2.3.4.5:block_exact:", ListLine::BadText, "", 0, 0, 0},
        {" 1.2.3.4:block_exact:", ListLine::BadText, "", 0, 0, 0},
        {"1.2.3.4 :block_exact:", ListLine::BadText, "", 0, 0, 0},
        {"0x1.2.3.4:block_exact:", ListLine::BadText, "", 0, 0, 0},
        {"bob@example.com:allow:", ListLine::NoKeyword, "", 0, 0, 0},
        {"bob@example.com::allow_exact:", ListLine::NoKeyword, "", 0, 0, 0},
        {"bob@example.com", ListLine::NoColon, "", 0, 0, 0},
        {"", ListLine::NoColon, "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ListEntry entry;
        ASSERT_EQ(parseListLine(c.line, entry), c.kind);
        if (c.kind != ListLine::Entry)
            continue;
        EXPECT_EQ(entry.text, c.text);
        EXPECT_EQ(entry.cls, c.cls);
        EXPECT_EQ(entry.tag, c.tag);
        EXPECT_EQ(entry.ip, c.ip);
    }
}

TEST(ListFormat, ExportPath) {
    EXPECT_EQ(exportPathFor("/d/mine"), "/d/mine.bwl");
    EXPECT_EQ(exportPathFor("/d/mine.bwl"), "/d/mine.bwl");
    EXPECT_EQ(exportPathFor("/d/mine.bbl"), "/d/mine.bbl");
    EXPECT_EQ(exportPathFor("/d/mine.txt"), "/d/mine.txt");
    EXPECT_EQ(exportPathFor("/d/my.bwl.old"), "/d/my.bwl.old");
    EXPECT_EQ(exportPathFor("/tmp/a.b/mine"), "/tmp/a.b/mine.bwl");
}

TEST(ListFormat, Summary) {
    EXPECT_EQ(importSummary(0, 0), "No Addresses Imported");
    EXPECT_EQ(importSummary(1, 0), "Imported [1] new [0] duplicate address");
    EXPECT_EQ(importSummary(2, 3), "Imported [2] new [3] duplicate addresses");
    EXPECT_EQ(importSummary(0, 4), "Imported [0] new [4] duplicate address");
}

TEST_F(ListFileTest, ReaderTable) {
    const std::string longLine = std::string(250, 'x') + "@e.org:block_exact:"; // 269 characters
    const std::string longest = std::string(241, 'y') + "@e.org:allow_exact:";  // 260 characters
    const std::string fits = std::string(236, 'z') + "@e.org:allow_exact:";     // 255 characters
    const std::string text = "bob@example.com:allow_exact:\r\n"
                             "CAROL@Example.com:ALLOW_EXACT:\n"
                             "dave@example.com:allow_exactly:\r\n" +
                             longLine + "\r\n" + longest + "\n" + fits + "\r\n" +
                             "example.com:allow_domain:\n"
                             "@bad.example:block_domain:\n"
                             "1.2.3.4:allow_exact:\n"
                             "1.2.3.999:block_exact:\n"
                             "no colon here\n"
                             "eve@example.com:nonsense:\n"
                             "bob@EXAMPLE.com:block_exact:\n"
                             "last@example.com:block_exact:";
    writeText(file(), text);

    CSentrelAdb db;
    open(db);
    Recorder sink;
    ListImportCounts counts;
    ASSERT_EQ(importListFile(file(), db, sink, &counts), 1);
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(counts.added, 7);
    EXPECT_EQ(counts.duplicates, 1); // bob again
    EXPECT_EQ(counts.tooLong, 2);
    EXPECT_EQ(counts.skipped, 3); // example.com, 1.2.3.999, nonsense
    EXPECT_EQ(counts.lines, 11);
    ASSERT_FALSE(sink.statuses.empty());
    EXPECT_EQ(sink.statuses.front(), "Loading address list");
    EXPECT_EQ(sink.statuses.back(), "Imported [7] new [1] duplicate addresses");
    EXPECT_EQ(sink.rangeHigh, 11);
    EXPECT_EQ(sink.position, 11);
    EXPECT_TRUE(sink.messages.empty());

    open(db);
    std::vector<Entry> got = entries(db);
    const std::vector<Entry> want = {
        {"1.2.3.4", 0, 1, 0x01020304},  {"@bad.example", 4, 2, 0},
        {"bob@example.com", 0, 1, 0},   {"CAROL@Example.com", 0, 1, 0},
        {"dave@example.com", 0, 1, 0},  {"last@example.com", 3, 2, 0},
        {fits.substr(0, 242), 0, 1, 0},
    };
    EXPECT_EQ(got, want);
}

TEST_F(ListFileTest, MissingFile) {
    CSentrelAdb db;
    open(db);
    Recorder sink;
    EXPECT_EQ(importListFile(env.root() + "/none.bwl", db, sink), 0);
    ASSERT_EQ(sink.statuses.size(), 1u);
    EXPECT_EQ(sink.statuses[0], "Import failed.");
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "Failed to open file:\n" + env.root() + "/none.bwl");
    EXPECT_EQ(sink.messages[0].caption, "Veltrane Mailvane 2005 Import Error");
    EXPECT_EQ(sink.messages[0].icon, platform::Icon::Error);
}

TEST_F(ListFileTest, NothingImported) {
    writeText(file(), "nothing here\r\nexample.com:allow_domain:\r\n");
    CSentrelAdb db;
    open(db);
    Recorder sink;
    ASSERT_EQ(importListFile(file(), db, sink), 1);
    EXPECT_EQ(sink.statuses.back(), "No Addresses Imported");
}

TEST_F(ListFileTest, ExportThenImportIsAllDuplicates) {
    CSentrelAdb db;
    open(db);
    ASSERT_EQ(
        db.InsertAddress("bob@example.com", ruvadb::ADB_APPROVED_ADDRESS, ruvadb::ADB_TAG_MANUAL),
        ruvadb::ADB_SUCCESS);
    ASSERT_EQ(db.InsertAddress("@example.org", ruvadb::ADB_APPROVED_DOMAIN, ruvadb::ADB_TAG_MANUAL),
              ruvadb::ADB_SUCCESS);
    ASSERT_EQ(
        db.InsertAddress("list@example.com", ruvadb::ADB_APPROVED_LIST, ruvadb::ADB_TAG_MANUAL),
        ruvadb::ADB_SUCCESS);
    ASSERT_EQ(
        db.InsertAddress("spam@bad.example", ruvadb::ADB_BLOCKED_ADDRESS, ruvadb::ADB_TAG_MANUAL),
        ruvadb::ADB_SUCCESS);
    ASSERT_EQ(db.InsertAddress("@bad.example", ruvadb::ADB_BLOCKED_DOMAIN, ruvadb::ADB_TAG_MANUAL),
              ruvadb::ADB_SUCCESS);
    ASSERT_EQ(
        db.InsertIPAddress("10.0.0.1", ruvadb::ADB_BLOCKED_ADDRESS, ruvadb::ADB_TAG_MANUAL, 0),
        ruvadb::ADB_SUCCESS);

    Recorder sink;
    ASSERT_EQ(exportListFile(db, env.root() + "/mine", sink), 1);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "Veltrane Mailvane 2005 Export completed");
    EXPECT_EQ(sink.messages[0].caption, "Veltrane Mailvane 2005");
    EXPECT_EQ(sink.messages[0].icon, platform::Icon::Information);
    const std::string written = testsupport::slurp(env.root() + "/mine.bwl");
    EXPECT_EQ(written, "10.0.0.1:block_exact:\r\n"
                       "@bad.example:block_domain:\r\n"
                       "@example.org:allow_domain:\r\n"
                       "bob@example.com:allow_exact:\r\n"
                       "list@example.com:allow_list:\r\n"
                       "spam@bad.example:block_exact:\r\n");

    ListImportCounts counts;
    ASSERT_EQ(importListFile(env.root() + "/mine.bwl", db, sink, &counts), 1);
    EXPECT_EQ(counts.added, 0);
    EXPECT_EQ(counts.duplicates, 6);
    EXPECT_EQ(sink.statuses.back(), "Imported [0] new [6] duplicate address");
}

TEST_F(ListFileTest, ExportToAFolderThatIsNotThere) {
    CSentrelAdb db;
    open(db);
    Recorder sink;
    EXPECT_EQ(exportListFile(db, env.root() + "/missing/dir/list", sink), 0);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].text, "Cannot create Veltrane Mailvane 2005 Export file");
    EXPECT_EQ(sink.messages[0].icon, platform::Icon::Error);
}

TEST_F(ListFileTest, AllAccounts) {
    writeText(file(), "bob@example.com:allow_exact:\r\n@bad.example:block_domain:\r\n");
    {
        CSentrelAdb second;
        open(second, "second");
        ASSERT_EQ(second.InsertAddress("bob@example.com", ruvadb::ADB_BLOCKED_ADDRESS,
                                       ruvadb::ADB_TAG_MANUAL),
                  ruvadb::ADB_SUCCESS);
    }
    ruvutils::EmailAccountSet accounts;
    accounts.accounts.resize(2);
    accounts.accounts[0].accountName = "first";
    accounts.accounts[1].accountName = "second";

    CSentrelAdb db;
    Recorder sink;
    ListImportCounts counts;
    ASSERT_EQ(importListFileAll(file(), db, accounts, sink, &counts), 1);
    EXPECT_EQ(counts.added, 2); // the first account's figures
    EXPECT_EQ(counts.duplicates, 0);
    EXPECT_EQ(sink.statuses.back(), "Imported [2] new [0] duplicate addresses");

    CSentrelAdb check;
    open(check, "first");
    EXPECT_EQ(entries(check).size(), 2u);
    open(check, "second");
    const std::vector<Entry> want = {{"@bad.example", 4, 2, 0}, {"bob@example.com", 3, 0, 0}};
    EXPECT_EQ(entries(check), want); // an existing entry keeps its class

    Recorder empty;
    ASSERT_EQ(importListFileAll(file(), db, ruvutils::EmailAccountSet{}, empty), 1);
    EXPECT_EQ(empty.statuses.back(), "No Addresses Imported");
}
