// sync_pickup_test - a sync mail as the filtering run keeps it: the account's own attachment
// installed once, every other attachment refused with nothing written outside the AutoSync
// folder and nothing left in it, and the cases where nothing can be told yet.
#include "sync/sync_pickup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

#include "sync/base64_codec.h"
#include "sync/sync_mail.h"
#include "synctest.h"

using namespace ruvutils;

namespace {

using namespace synctest;
using ruvsync::SyncMailVerdict;

class SyncPickupTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const Computer* c : {&desk, &laptop}) {
            c->use();
            saveAccounts({account("Home"), account("Home2")});
            ASSERT_EQ(SetAutoSyncAccountEnabled("Home", 1), 1);
            ASSERT_EQ(SetAutoSyncEnabled(1), 1);
        }
    }
    void TearDown() override { ruvsync::setSyncClockForTests(0); }

    // A sync point of the desk: its name, its bytes in out.
    std::string make(std::string& bytes, const char* accountName = "Home",
                     const char* password = kPassword) {
        desk.use();
        ruvsync::setSyncClockForTests(clock += 60);
        addEntries(accountName, {"seed" + std::to_string(clock) + "@example.org"});
        EmailAccount a = account(accountName, password);
        char name[260] = {};
        EXPECT_EQ(CreateAutoSync(accountName, name, sizeof name, 0, a), 1);
        bytes = testsupport::slurp(desk.autoSync() + "/" + name);
        return name;
    }

    // The sync mail of a name and its bytes as a server hands it over.
    static std::string mail(const std::string& name, const std::string& bytes) {
        ruvsync::Base64Codec codec;
        EXPECT_TRUE(codec.encode(bytes.data(), bytes.size()));
        return mailWithText(name, std::string(codec.encodedData(), codec.encodedSize()));
    }
    static std::string mailWithText(const std::string& name, const std::string& base64) {
        ruvsync::SyncMail m;
        EXPECT_TRUE(ruvsync::composeSyncMail(name, "Home.User@Example.ORG", base64, 1776427200, m));
        return "Return-Path: <Home.User@Example.ORG>\r\nSubject: " + m.subject + "\r\n" + m.header +
               "\r\n" + m.body;
    }

    // text with every from replaced by to.
    static std::string renamed(std::string text, const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    }

    // The laptop's cache file holding text; its path.
    std::string cache(const std::string& text) {
        laptop.use();
        std::string path = laptop.data() + "/Home-y" + std::to_string(++serial) + ".mhtml";
        EXPECT_TRUE(platform::writeFileAtomic(path, text));
        return path;
    }

    testsupport::TempEnv env;
    Computer desk{env, "DESK"};
    Computer laptop{env, "LAPTOP"};
    time_t clock = 1105106709;
    int serial = 0;
};

TEST_F(SyncPickupTest, TheAccountsOwnAttachmentIsInstalledOnce) {
    desk.use();
    addEntries("Home", {"friend@example.org"});
    std::string bytes;
    const std::string name = make(bytes);
    // Home2's point stands first in the mail: Home takes its own only.
    std::string other;
    const std::string otherName = make(other, "Home2");
    const std::string text = mail(otherName, other) + mail(name, bytes);
    const std::string path = cache(text);

    const ruvsync::SyncMailPickup first = ruvsync::pickupSyncMail("Home", path.c_str(), true);
    EXPECT_EQ(first.verdict, SyncMailVerdict::Installed);
    EXPECT_EQ(first.name, name);
    EXPECT_EQ(entries("Home").count("friend@example.org"), 1u);
    char last[1024] = {};
    ASSERT_EQ(GetAutoSyncLastCheckPoint("Home", "DESK", last, sizeof last), 1);
    EXPECT_EQ(std::string(last), laptop.autoSync() + "/" + name);
    EXPECT_TRUE(tree(laptop.autoSync()).empty()) << "installed points are removed";

    // The same mail at the next run: authentic, not new, nothing changes.
    const auto before = dataFiles(laptop.data());
    const ruvsync::SyncMailPickup again = ruvsync::pickupSyncMail("Home", path.c_str(), true);
    EXPECT_EQ(again.verdict, SyncMailVerdict::Authentic);
    EXPECT_EQ(again.name, name);
    EXPECT_EQ(PickupAutoSync("Home", path.c_str()), 0);
    EXPECT_EQ(dataFiles(laptop.data()), before);
    EXPECT_TRUE(tree(laptop.autoSync()).empty());

    // Only checked (synchronisation off here): authentic, nothing installed or kept.
    std::string newer;
    const std::string newerName = make(newer);
    const std::string newerPath = cache(mail(newerName, newer));
    const ruvsync::SyncMailPickup checked =
        ruvsync::pickupSyncMail("Home", newerPath.c_str(), false);
    EXPECT_EQ(checked.verdict, SyncMailVerdict::Authentic);
    EXPECT_EQ(checked.name, newerName);
    EXPECT_TRUE(tree(laptop.autoSync()).empty());
    // The exported form installs it.
    EXPECT_EQ(PickupAutoSync("Home", newerPath.c_str()), 1);
}

TEST_F(SyncPickupTest, OnlyAuthenticPointsOfTheAccountArePickedUp) {
    std::string bytes;
    const std::string name = make(bytes);
    std::string forged;
    const std::string forgedName = make(forged, "Home", "another-password");
    std::string home2;
    const std::string home2Name = make(home2, "Home2");
    std::string broken = mail(name, bytes);
    broken.insert(broken.find("\r\n\r\n", broken.find("filename=")) + 40, "*");
    std::string truncated = mail(name, bytes.substr(0, bytes.size() / 2));

    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"signed with another password", mail(forgedName, forged)},
        {"a name that leaves the folder", renamed(mail(name, bytes), name, "../" + name)},
        {"a name of no sync point", mailWithText("Home.asd", "TWFu")},
        {"Home2's point only", mail(home2Name, home2)},
        {"broken Base64", broken},
        {"a cut sync point", truncated},
        {"no attachment", "Subject: Mailvane Synchronization - (x)\r\n\r\nhello\r\n"},
        {"an empty attachment", mailWithText(name, "")},
    };
    for (const Case& c : cases) {
        const std::string path = cache(c.text);
        const auto withCache = tree(laptop.data());
        const ruvsync::SyncMailPickup got = ruvsync::pickupSyncMail("Home", path.c_str(), true);
        EXPECT_EQ(got.verdict, SyncMailVerdict::NotAuthentic) << c.what;
        EXPECT_TRUE(got.name.empty()) << c.what;
        EXPECT_EQ(tree(laptop.data()), withCache) << c.what << ": nothing written or left";
        EXPECT_TRUE(tree(laptop.autoSync()).empty()) << c.what;
    }
}

TEST_F(SyncPickupTest, WhatCannotBeToldIsLeftAlone) {
    std::string bytes;
    const std::string name = make(bytes);
    const std::string path = cache(mail(name, bytes));
    // Synchronisation off here: the exported form does nothing.
    ASSERT_EQ(SetAutoSyncEnabled(0), 1);
    EXPECT_EQ(PickupAutoSync("Home", path.c_str()), 0);
    ASSERT_EQ(SetAutoSyncEnabled(1), 1);
    // A path without a folder, a link, a folder: not read.
    EXPECT_EQ(ruvsync::pickupSyncMail("Home", "Home-y1.mhtml", true).verdict,
              SyncMailVerdict::Unknown);
    const std::string link = laptop.data() + "/Home-link.mhtml";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(ruvsync::pickupSyncMail("Home", link.c_str(), true).verdict,
              SyncMailVerdict::Unknown);
    EXPECT_EQ(ruvsync::pickupSyncMail("Home", laptop.data().c_str(), true).verdict,
              SyncMailVerdict::Unknown);
    // No password stored here yet (no accepted login): no keys, nothing decided.
    saveAccounts({account("Home", ""), account("Home2")});
    EXPECT_EQ(ruvsync::pickupSyncMail("Home", path.c_str(), true).verdict,
              SyncMailVerdict::Unknown);
    EXPECT_TRUE(tree(laptop.autoSync()).empty());
}

// A clone of the laptop (another installation under the same computer name) mails points of
// the account: each is authentic but refused, and nothing of it stays in the AutoSync folder,
// where the laptop's own point stays.
TEST_F(SyncPickupTest, APointOfAnotherInstallationWithThisNameLeavesNothing) {
    laptop.use();
    addEntries("Home", {"own@example.org"});
    ruvsync::setSyncClockForTests(clock += 60);
    EmailAccount a = account("Home");
    char own[260] = {};
    ASSERT_EQ(CreateAutoSync("Home", own, sizeof own, 0, a), 1);
    const auto ownFolder = tree(laptop.autoSync());
    ASSERT_FALSE(ownFolder.empty());
    const std::string ownBytes = testsupport::slurp(laptop.autoSync() + "/" + own);
    const std::string ownMail = cache(mail(own, ownBytes));
    EXPECT_EQ(ruvsync::pickupSyncMail("Home", ownMail.c_str(), true).verdict,
              SyncMailVerdict::Authentic);
    EXPECT_EQ(tree(laptop.autoSync()), ownFolder) << "the laptop's own point stays";

    Computer clone{env, "LAPTOP", "LAPTOP-clone"};
    clone.use();
    saveAccounts({account("Home"), account("Home2")});
    ASSERT_EQ(SetAutoSyncAccountEnabled("Home", 1), 1);
    ASSERT_EQ(SetAutoSyncEnabled(1), 1);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("the clone's point " + std::to_string(i + 1));
        clone.use();
        const std::string address = "clone" + std::to_string(i) + "@example.org";
        addEntries("Home", {address});
        ruvsync::setSyncClockForTests(clock += 60);
        char name[260] = {};
        ASSERT_EQ(CreateAutoSync("Home", name, sizeof name, 0, a), 1);
        ASSERT_NE(std::string(name).find(".LAPTOP."), std::string::npos) << name;
        const std::string bytes = testsupport::slurp(clone.autoSync() + "/" + name);
        const std::string path = cache(mail(name, bytes));
        const ruvsync::SyncMailPickup got = ruvsync::pickupSyncMail("Home", path.c_str(), true);
        EXPECT_EQ(got.verdict, SyncMailVerdict::Authentic);
        EXPECT_EQ(tree(laptop.autoSync()), ownFolder) << "nothing of the clone's point stays";
        EXPECT_EQ(entries("Home").count(address), 0u) << "refused, not merged";
    }
}

// The attachment search on what a remote sender can put under the sync subject: one long line
// of repeated marks costs about what a plain mail of the same size costs, and the account's
// own attachment behind them is still found.
TEST(SyncAttachment, RepeatedMarksCostAboutWhatAPlainMailCosts) {
    using Clock = std::chrono::steady_clock;
    const std::string head = "Subject: Mailvane Synchronization - (x)\r\n\r\n";
    const std::string own = "Home.20250007163509.3.DESK.esd";
    const std::string part =
        "\r\nContent-Disposition: attachment; filename=\"" + own + "\"\r\n\r\nTWFu\r\n--b--\r\n";
    // Growing sizes, the search stopped at the first that costs too much: a search that
    // grows with the square of the size fails at the smallest in seconds.
    for (size_t size : {size_t{256} << 10, size_t{1} << 20, size_t{4} << 20}) {
        if (HasFailure())
            return;
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::string flood = head;
        while (flood.size() < size)
            flood += "filename=\"";
        flood += part;
        const std::string plain = head + std::string(flood.size() - head.size(), 'x');

        std::string name;
        std::string_view text;
        const auto t0 = Clock::now();
        EXPECT_FALSE(ruvsync::findSyncAttachment(plain, "Home", name, text));
        const auto t1 = Clock::now();
        EXPECT_TRUE(ruvsync::findSyncAttachment(flood, "Home", name, text));
        const auto t2 = Clock::now();
        EXPECT_EQ(name, own);
        EXPECT_EQ(text, "TWFu\r\n");
        const auto plainTime = t1 - t0;
        const auto floodTime = t2 - t1;
        EXPECT_LT(floodTime, 5 * plainTime + std::chrono::seconds(1))
            << "plain " << std::chrono::duration<double>(plainTime).count() << " s, marks "
            << std::chrono::duration<double>(floodTime).count() << " s";
        // The same marks without a name of the account anywhere: nothing, as fast.
        flood.resize(flood.size() - part.size());
        const auto t3 = Clock::now();
        EXPECT_FALSE(ruvsync::findSyncAttachment(flood, "Home", name, text));
        EXPECT_LT(Clock::now() - t3, 5 * plainTime + std::chrono::seconds(1));
    }
}

// Which names count: the account's own, on the mark's line, in any case of the mark.
TEST(SyncAttachment, OnlyTheAccountsNameOnTheMarksLineCounts) {
    const std::string own = "Home.20250007163509.3.DESK.esd";
    struct Case {
        const char* what;
        std::string message;
        bool found;
    } cases[] = {
        {"the name", "filename=\"" + own + "\"\r\n\r\nTWFu\r\n--b", true},
        {"the mark in capitals", "FILENAME=\"" + own + "\"\r\n\r\nTWFu\r\n--b", true},
        {"another account's first",
         "filename=\"Home2.20250007163509.3.DESK.esd\"\r\n\r\nQQ==\r\n"
         "--b\r\nfilename=\"" +
             own + "\"\r\n\r\nTWFu\r\n--b",
         true},
        {"the name broken by a line end", "filename=\"Home.2025000716\r\n3509.3.DESK.esd\"\r\n",
         false},
        {"no closing quote", "filename=\"" + own + "\r\n\r\nTWFu\r\n", false},
        {"no line after the name", "filename=\"" + own + "\"", false},
        {"a name too long",
         "filename=\"Home.20250007163509.3." + std::string(300, 'D') +
             ".esd\"\r\n"
             "\r\nTWFu\r\n--b",
         false},
    };
    for (const Case& c : cases) {
        std::string name;
        std::string_view text;
        EXPECT_EQ(ruvsync::findSyncAttachment(c.message, "Home", name, text), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(name, own) << c.what;
            EXPECT_EQ(text, "TWFu\r\n") << c.what;
        }
    }
}

} // namespace
