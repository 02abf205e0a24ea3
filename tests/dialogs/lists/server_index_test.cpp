// The server lists' index, list names and addresses, and the text of a downloaded list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogs/lists/nyr_session.h"
#include "dialogs/lists/server_lists.h"
#include "platform/registry.h"
#include "ruvutils/settings_catalog.h"
#include "support/tempenv.h"

using namespace ruvgui;
using ruvadb::CSentrelAdb;

namespace {

struct Recorder : ListSink {
    std::vector<std::string> statuses;
    int pauses = 0;
    void setStatus(std::string_view text) override { statuses.emplace_back(text); }
    void pause(std::chrono::milliseconds) override { ++pauses; }
};

std::vector<std::string> names(const std::vector<ServerList>& rows) {
    std::vector<std::string> out;
    for (const ServerList& r : rows)
        out.push_back(r.name);
    return out;
}

std::vector<std::string> sizes(const std::vector<ServerList>& rows) {
    std::vector<std::string> out;
    for (const ServerList& r : rows)
        out.push_back(r.size);
    return out;
}

} // namespace

TEST(ServerIndex, NamesAndSizes) {
    const std::string index = "<HTML><BODY>\r\n"
                              "<A HREF=\"spam.bbl\">spam.bbl</A>   12K  \r\n"
                              "<A HREF=\"friends.bwl\">friends.bwl</A> 1.5M\n"
                              "<A HREF=\"x.bbl\">Big Senders.bbl</A>\t-\t\r\n"
                              "<A HREF=\"y.bwl\">no size.bwl</A>"; // no newline: no size
    const ServerIndex got = parseServerIndex(index);
    EXPECT_EQ(names(got.black), (std::vector<std::string>{"spam", "Big Senders"}));
    EXPECT_EQ(sizes(got.black), (std::vector<std::string>{" 12K", "-"}));
    EXPECT_EQ(names(got.white), (std::vector<std::string>{"friends", "no size"}));
    EXPECT_EQ(sizes(got.white), (std::vector<std::string>{".5M", ""}));
    EXPECT_TRUE(got.black[0].black);
    EXPECT_FALSE(got.white[0].black);
    EXPECT_TRUE(parseServerIndex("").empty());
    EXPECT_TRUE(parseServerIndex("spam.bbl</a> lower case is no marker .bwl").empty());
}

TEST(ServerIndex, HostileNamesAreDropped) {
    const std::string longName(260, 'n');
    const std::string fits(259, 'f');
    const std::string index = ">../../etc/passwd.bbl</A> 1K\n"
                              ">a/b.bbl</A> 1K\n"
                              ">a\\b.bbl</A> 1K\n"
                              ">..hidden.bbl</A> 1K\n"
                              ">bell\x07.bbl</A> 1K\n"
                              ">tab\tname.bwl</A> 1K\n"
                              ">.bwl</A> 1K\n" +
                              (">" + longName + ".bwl</A> 1K\n") + (">" + fits + ".bwl</A> 1K\n") +
                              ">fine name%20?#&.bbl</A> 1K\n"
                              "no angle bracket.bbl</A>\n";
    const ServerIndex got = parseServerIndex(index);
    EXPECT_EQ(names(got.black), (std::vector<std::string>{"fine name%20?#&"}));
    EXPECT_EQ(names(got.white), (std::vector<std::string>{fits}));
    // The name of a row never reaches back over the row before it.
    const ServerIndex two = parseServerIndex(">one.bbl</A>.bbl</A>\n");
    EXPECT_EQ(names(two.black), (std::vector<std::string>{"one"}));

    EXPECT_TRUE(usableListName("Spam 2005"));
    EXPECT_FALSE(usableListName(""));
    EXPECT_FALSE(usableListName("a..b"));
    EXPECT_FALSE(usableListName(std::string("a\0b", 3)));
    EXPECT_FALSE(usableListName("del\x7F"));
}

TEST(ServerIndex, Addresses) {
    testsupport::TempEnv env;
    EXPECT_EQ(percentEncode("fine name%20?#&/~-._"), "fine%20name%2520%3F%23%26%2F~-._");
    EXPECT_EQ(percentEncode("\xC3\xA4"), "%C3%A4");

    const std::string site(ruvutils::settings::kUpdateSite.text);
    ASSERT_TRUE(site.starts_with("https://"));
    EXPECT_EQ(updateSite(), site);
    EXPECT_EQ(indexAddress(), site + "/ruvupdates/ruvList.ini");
    EXPECT_EQ(listFolder(), site + "/ruvupdates");
    EXPECT_EQ(listAddress("https://h/ruvupdates", {"my list", "", false}),
              "https://h/ruvupdates/my%20list.bwl");
    EXPECT_EQ(listAddress("https://h/ruvupdates", {"q?x", "", true}),
              "https://h/ruvupdates/q%3Fx.bbl");

    platform::RegKey key;
    ASSERT_EQ(key.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
              platform::kRegSuccess);
    ASSERT_EQ(key.setString(ruvutils::settings::kUpdateSite.value, "https://mirror.test/x/"),
              platform::kRegSuccess);
    EXPECT_EQ(indexAddress(), "https://mirror.test/x/ruvupdates/ruvList.ini");
    EXPECT_EQ(listFolder(), "https://mirror.test/x/ruvupdates");
    ASSERT_EQ(key.setString(ruvutils::settings::kListUrl.value, "https://lists.test/index.html"),
              platform::kRegSuccess);
    EXPECT_EQ(indexAddress(), "https://lists.test/index.html");
    EXPECT_EQ(listFolder(), "https://mirror.test/x/ruvupdates");
    ASSERT_EQ(key.setString(ruvutils::settings::kListUrl.value, ""), platform::kRegSuccess);
    EXPECT_EQ(indexAddress(), "https://mirror.test/x/ruvupdates/ruvList.ini");
}

TEST(ServerListText, TagFromTheListAndLastLineDropped) {
    testsupport::TempEnv env;
    CSentrelAdb db;
    ASSERT_EQ(ruvadb::loadAddressBook(db, "alice"), 1);
    ASSERT_EQ(
        db.InsertAddress("old@example.com", ruvadb::ADB_APPROVED_ADDRESS, ruvadb::ADB_TAG_MANUAL),
        ruvadb::ADB_SUCCESS);
    const std::string text = "friend@example.com:allow_exact:\r\n"
                             "@bad.example:BLOCK_DOMAIN:\n"
                             "old@example.com:block_exact:\n"
                             "example.com:allow_domain:\n"
                             "9.8.7.6:block_exact:\n"
                             "9.8.7.666:block_exact:\n" +
                             std::string(256, 'x') +
                             "@e.org:block_exact:\n"
                             "no colon\n"
                             "last@example.com:block_exact:";
    Recorder sink;
    EXPECT_EQ(parseListText(text, db, ruvadb::ADB_TAG_BLOCK_LIST, sink), 4);
    EXPECT_EQ(sink.statuses, (std::vector<std::string>{"Added 4 records to the Database"}));
    EXPECT_EQ(sink.pauses, 1);

    ruvadb::ADB_IMPORT_TAG tag{};
    ASSERT_EQ(db.GetImportTag("friend@example.com", tag), ruvadb::ADB_SUCCESS);
    EXPECT_EQ(tag, ruvadb::ADB_TAG_BLOCK_LIST); // an allowing line of a black list
    ASSERT_EQ(db.GetImportTag("9.8.7.6", tag), ruvadb::ADB_SUCCESS);
    ASSERT_EQ(db.GetImportTag("old@example.com", tag), ruvadb::ADB_SUCCESS);
    EXPECT_EQ(tag, ruvadb::ADB_TAG_MANUAL);
    EXPECT_EQ(db.GetImportTag("last@example.com", tag), ruvadb::ADB_NOT_FOUND);
    EXPECT_EQ(db.GetImportTag("example.com", tag), ruvadb::ADB_NOT_FOUND);

    Recorder quiet;
    EXPECT_EQ(parseListText("nothing:here:\n", db, ruvadb::ADB_TAG_ALLOW_LIST, quiet), 0);
    EXPECT_TRUE(quiet.statuses.empty());
    EXPECT_EQ(quiet.pauses, 0);
}

TEST(NyrException, Texts) {
    const char* const want[] = {"Error: (Malformed URL Specified)",
                                "Error: (Invalid Host)",
                                "Error: (Invalid URL Specified)",
                                "Error: (User Canceled)",
                                "Error: (No Reply on URL)",
                                "Error: (URL Denied)",
                                "Error: (Out of Memory)",
                                "Error: (Invalid URL Read)",
                                "Error: (No Data)"};
    for (int code = 1; code <= 9; ++code) {
        CNyrException e(code);
        char buffer[1024];
        EXPECT_EQ(e.GetErrorMessage(buffer, sizeof buffer), 1);
        EXPECT_STREQ(buffer, want[code - 1]);
    }
    EXPECT_EQ(CNyrException(0).message(), "Error: (0)");
    EXPECT_EQ(CNyrException(12029).message(), "Error: (12029)");
    EXPECT_EQ(CNyrException(-3).message(), "Error: (-3)");
    char small[8];
    EXPECT_EQ(CNyrException(1).GetErrorMessage(small, sizeof small), 1);
    EXPECT_STREQ(small, "Error: ");
}

TEST(NyrSession, CookieTable) {
    CNyrSession s;
    std::string header;
    EXPECT_FALSE(s.cookieHeader(header));
    EXPECT_EQ(header, "");
    EXPECT_EQ(s.parseCookie("novalue"), 1); // no "=": ignored
    EXPECT_EQ(s.cookieCount, 0);
    EXPECT_EQ(s.parseCookie("id=42; Path=/; expires=Wed, 01 Jan 2031 00:00:00 GMT; domain=x"), 1);
    EXPECT_EQ(s.parseCookie("ID=99;theme=dark; flag; lang=en"), 1);
    EXPECT_EQ(s.cookieCount, 3);
    ASSERT_TRUE(s.cookieHeader(header));
    EXPECT_EQ(header, "Cookie: id=42; theme=dark; lang=en\r\n"); // a stored name keeps its value
    const std::string longName(300, 'n');
    EXPECT_EQ(s.parseCookie(longName + "=" + std::string(300, 'v')), 1);
    EXPECT_EQ(s.cookieNames[3].size(), 259u);
    EXPECT_EQ(s.cookieValues[3].size(), 259u);

    CNyrSession full;
    int last = 1;
    for (int i = 0; i < 40 && last; ++i)
        last = full.parseCookie("c" + std::to_string(i) + "=" + std::to_string(i));
    EXPECT_EQ(last, 0);
    EXPECT_EQ(full.cookieCount, 32);
    EXPECT_EQ(full.parseCookie("more=1"), 0);
    EXPECT_EQ(full.cookieCount, 32);
}

TEST(NyrSession, StateAtCreation) {
    CNyrSession s;
    EXPECT_TRUE(s.showErrors);
    EXPECT_FALSE(s.cookies);
    EXPECT_EQ(s.cookieCount, 0);
    EXPECT_EQ(s.version, "HTTP/1.1");
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.connectTimeout, std::chrono::seconds(15));
    EXPECT_EQ(s.transferTimeout, std::chrono::seconds(60));
    EXPECT_EQ(s.maxBytes, 8u << 20);
    EXPECT_EQ(kIndexMaxBytes, 1u << 20);
}
