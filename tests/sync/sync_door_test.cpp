// sync_door_test - the engine's door to synchronisation: the verdict on a held sync mail with
// the point's time stamp and count, the settings it answers from, what it leaves to the door
// below it, and the library entry that refuses a host of another build.
#include "sync/sync_door.h"

#include <gtest/gtest.h>

#include "sync/base64_codec.h"
#include "sync/sync_mail.h"
#include "synctest.h"

using namespace ruvutils;

namespace {

using namespace synctest;

// The door below: counts what reaches it.
class Below : public engine::Outward {
public:
    int dialogs = 0;
    int sounds = 0;
    int showSMTPConfigDialog(EmailAccount&) override { return ++dialogs; }
    void playSound(const std::string&) override { ++sounds; }
    bool autoSyncEnabled(const EmailAccount&) override {
        ADD_FAILURE() << "synchronisation is the door's own";
        return true;
    }
};

TEST(SyncDoor, VerdictsSettingsAndTheDoorBelow) {
    testsupport::TempEnv env;
    Computer desk(env, "DESK"), laptop(env, "LAPTOP");
    for (const Computer* c : {&desk, &laptop}) {
        c->use();
        saveAccounts({account("Home")});
    }
    desk.use();
    addEntries("Home", {"friend@example.org"});
    ruvsync::setSyncClockForTests(1105106709);
    EmailAccount home = account("Home");
    char name[260] = {};
    ASSERT_EQ(CreateAutoSync("Home", name, sizeof name, 0, home), 1);
    ruvsync::setSyncClockForTests(0);
    const std::string bytes = testsupport::slurp(desk.autoSync() + "/" + name);
    ruvsync::Base64Codec codec;
    ASSERT_TRUE(codec.encode(bytes.data(), bytes.size()));
    ruvsync::SyncMail m;
    ASSERT_TRUE(ruvsync::composeSyncMail(name, "Home.User@Example.ORG",
                                         std::string(codec.encodedData(), codec.encodedSize()),
                                         1105106709, m));

    laptop.use();
    const std::string cache = laptop.data() + "/Home-y1.mhtml";
    ASSERT_TRUE(platform::writeFileAtomic(cache, "Subject: " + m.subject + "\r\n" + m.header +
                                                     "\r\n" + m.body));
    const std::string forged = laptop.data() + "/Home-y2.mhtml";
    ASSERT_TRUE(platform::writeFileAtomic(forged, "Subject: " + m.subject + "\r\n\r\nhi\r\n"));

    auto below = std::make_shared<Below>();
    ruvsync::SyncOutward door(below);
    // Off until the user and the account say on; the purge count unknown until stored.
    EXPECT_FALSE(door.autoSyncEnabled(home));
    EXPECT_EQ(door.autoSyncPurgeItems(), -1);
    ASSERT_EQ(SetAutoSyncAccountEnabled("Home", 1), 1);
    ASSERT_EQ(SetAutoSyncEnabled(1), 1);
    EXPECT_TRUE(door.autoSyncEnabled(home));
    ASSERT_EQ(SetAutoSyncPurgeItems(4), 1);
    EXPECT_EQ(door.autoSyncPurgeItems(), 4);

    ruvsync::SyncPointName parsed;
    ASSERT_TRUE(ruvsync::parseSyncPointName(name, parsed));
    const engine::SyncMailDecision checked = door.pickupSyncMail(home, cache, false);
    EXPECT_EQ(checked.verdict, engine::SyncMailVerdict::Authentic);
    EXPECT_EQ(checked.timeStamp, parsed.stamp);
    EXPECT_EQ(checked.count, 1u);
    EXPECT_EQ(door.pickupSyncMail(home, cache, true).verdict, engine::SyncMailVerdict::Installed);
    EXPECT_EQ(entries("Home").count("friend@example.org"), 1u);
    EXPECT_EQ(door.pickupSyncMail(home, cache, true).verdict, engine::SyncMailVerdict::Authentic);
    const engine::SyncMailDecision other = door.pickupSyncMail(home, forged, true);
    EXPECT_EQ(other.verdict, engine::SyncMailVerdict::NotAuthentic);
    EXPECT_TRUE(other.timeStamp.empty());

    // What is not synchronisation goes to the door below.
    EXPECT_EQ(door.showSMTPConfigDialog(home), 1);
    door.playSound("x.wav");
    EXPECT_EQ(below->sounds, 1);
}

TEST(SyncDoor, TheLibraryEntryRefusesAnotherBuild) {
    const std::shared_ptr<engine::Outward> host = std::make_shared<engine::Outward>();
    ruvsync::SyncLibraryHost h{ruvsync::kSyncLibraryVersion + 1,
                               static_cast<uint32_t>(sizeof(engine::Outward)), nullptr, &host,
                               nullptr};
    std::shared_ptr<engine::Outward> out;
    EXPECT_EQ(RuvSyncOpenDoor(&h, &out), 0);
    h.version = ruvsync::kSyncLibraryVersion;
    h.outwardSize = 1;
    EXPECT_EQ(RuvSyncOpenDoor(&h, &out), 0);
    EXPECT_FALSE(out);
    // The same build: the library's door over the host's, installed in its copy as well.
    h.outwardSize = static_cast<uint32_t>(sizeof(engine::Outward));
    EXPECT_EQ(RuvSyncOpenDoor(&h, &out), 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(engine::outward(), out);
    (void)engine::installOutward(nullptr);
}

} // namespace
