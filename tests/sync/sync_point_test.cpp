// The sync point file: its exact bytes, its stages, and hostile files refused whole.
#include "sync/sync_point.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <set>
#include <unistd.h>
#include <zlib.h>

#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>

#include "sync/changed_files.h"
#include "sync/sync_crypto.h"
#include "sync/sync_identity.h"
#include "synctest.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using namespace synctest;

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}
void putLe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}
std::string field(const std::string& s, size_t at) {
    return std::string(s.c_str() + at);
}

// The MAC key worked out here from the documented derivation, not through the library.
std::array<uint8_t, 32> macKey(const std::string& password, const std::string& lowerAddress) {
    std::string salt = std::string("Veltrane Mailvane sync point keys v1") + '\0' + lowerAddress;
    uint8_t master[32];
    pbkdf2_hmac_sha256(password.size(), reinterpret_cast<const uint8_t*>(password.data()), 120000,
                       salt.size(), reinterpret_cast<const uint8_t*>(salt.data()), 32, master);
    const std::string split = "Veltrane Mailvane sync point split";
    hmac_sha256_ctx ctx;
    uint8_t prk[32];
    hmac_sha256_set_key(&ctx, split.size(), reinterpret_cast<const uint8_t*>(split.data()));
    hmac_sha256_update(&ctx, 32, master);
    hmac_sha256_digest(&ctx, 32, prk);
    // HKDF-Expand, one block: HMAC(prk, info || 0x01).
    hmac_sha256_set_key(&ctx, 32, prk);
    hmac_sha256_update(&ctx, 3, reinterpret_cast<const uint8_t*>("mac"));
    uint8_t one = 1;
    hmac_sha256_update(&ctx, 1, &one);
    std::array<uint8_t, 32> key;
    hmac_sha256_digest(&ctx, 32, key.data());
    return key;
}

std::string hmac(const std::array<uint8_t, 32>& key, std::string image) {
    std::memset(image.data() + 1344, 0, 32);
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, key.size(), key.data());
    hmac_sha256_update(&ctx, image.size(), reinterpret_cast<const uint8_t*>(image.data()));
    std::string out(32, '\0');
    hmac_sha256_digest(&ctx, 32, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

// Signs a changed plain image again with the account's real key (a file from someone who
// knows the password, so that only the later checks can refuse it).
void resign(std::string& image, const char* password = kPassword) {
    std::string mac = hmac(macKey(password, "home.user@example.org"), image);
    std::memcpy(image.data() + 1344, mac.data(), 32);
}

std::string gzipOf(const std::string& data) {
    std::string path = ::testing::TempDir() + "/gz" + std::to_string(::getpid());
    gzFile gz = gzopen(path.c_str(), "wb");
    gzwrite(gz, data.data(), static_cast<unsigned>(data.size()));
    gzclose(gz);
    std::string out = testsupport::slurp(path);
    ::unlink(path.c_str());
    return out;
}

class SyncPointTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        desk.use();
        saveAccounts({account("Home"), account("Home2")});
        addEntries("Home", {"friend@example.org", "colleague@example.org"});
        addEntries("Home2", {"other@example.org"});
        QuarantineSet q;
        q.add(record("uid-1", "stranger@example.net", MessageRecord::Pending));
        ASSERT_TRUE(saveQuarantineSet(accountDataFile(toCi("Home"), ".QDB"), q));
        RFAMap rfa;
        rfa.add(toCi("stranger@example.net"), RFARecord(1000, 1));
        ASSERT_TRUE(saveRFAMap(accountDataFile(toCi("Home"), ".RFA"), rfa));
    }
    void TearDown() override {
        ruvsync::setSyncClockForTests(0);
        AutoSyncSetCompression(0);
        AutoSyncSetEncryption(0);
    }

    // A sync point made with the given stages; its name.
    std::string make(int compress, int encrypt, time_t when = 1105106709) {
        ruvsync::setSyncClockForTests(when);
        EXPECT_EQ(SetAutoSyncAccountEnabled("Home", 1), 1); // the global key comes with it
        EXPECT_EQ(AutoSyncSetCompression(compress), 1);
        EXPECT_EQ(AutoSyncSetEncryption(encrypt), 1);
        EmailAccount a = account("Home");
        char name[260] = {};
        EXPECT_EQ(CreateAutoSync("Home", name, sizeof name, 0, a), 1);
        return name;
    }

    testsupport::TempEnv env;
    Computer desk{env, "DESK"};
};

// Without a replaced function the header carries the system identity towards the POP3
// server, read through the installed identity source.
TEST_F(SyncPointTest, HeaderIdentityFromTheSystemIdentity) {
    struct PublicComputer : ruvsync::IdentitySource {
        bool routes(std::vector<ruvsync::RouteEntry>& out) override {
            out = {{0, 0, "eth0"}};
            return true;
        }
        bool addresses(std::vector<ruvsync::InterfaceAddress>& out) override {
            out = {{"eth0", 0x0764A8C6u, 0x00FFFFFFu}}; // 198.168.100.7/24, network order
            return true;
        }
        std::unique_ptr<ruvsync::HopProber> prober() override { return nullptr; }
    };
    auto before = ruvsync::installIdentitySource(std::make_shared<PublicComputer>());
    std::string name = make(0, 0, 1105106709);
    ruvsync::installIdentitySource(before);
    std::string image = testsupport::slurp(desk.autoSync() + "/" + name);
    ASSERT_GE(image.size(), 1380u);
    EXPECT_EQ(le32(image, 1316), 0x0764A8C6u);
    EXPECT_EQ(le32(image, 1320), 0x00FFFFFFu);
}

TEST_F(SyncPointTest, GoldenHeader) {
    {
        CSentrelAdb store;
        ASSERT_EQ(store.SetPassword("pass123"), ADB_SUCCESS);
        ASSERT_EQ(store.SetADBReceiptPassword("rcpt99"), ADB_SUCCESS);
        ASSERT_EQ(store.setTotalBlocked(77), ADB_SUCCESS);
    }
    setAutoSyncSystemIdentificationHook([](uint32_t* address, uint32_t* mask, uint32_t server) {
        EXPECT_EQ(server, 0x0100007Fu); // 127.0.0.1, network order
        *address = 0x0A0B0C0D;
        *mask = 0x00FFFFFF;
        return 1;
    });
    // 7 January 2005 14:05:09 UTC: January is month "00".
    std::string name = make(0, 0, 1105106709);
    setAutoSyncSystemIdentificationHook(nullptr);
    EXPECT_EQ(name, "Home.20050007140509.1.DESK.asd");
    std::string image = testsupport::slurp(desk.autoSync() + "/" + name);
    ASSERT_GE(image.size(), 1380u + 3 * 308u);

    EXPECT_EQ(le32(image, 0), 4u);
    EXPECT_EQ(le32(image, 4), 1u);
    EXPECT_EQ(le32(image, 8), 3u);
    EXPECT_EQ(le32(image, 12), 1105106709u);
    EXPECT_EQ(field(image, 16), name);
    EXPECT_EQ(field(image, 276), "Home");
    EXPECT_EQ(field(image, 536), "DESK");
    EXPECT_EQ(field(image, 796), "pass123");
    EXPECT_EQ(field(image, 1056), "rcpt99");
    EXPECT_EQ(le32(image, 1316), 0x0A0B0C0Du);
    EXPECT_EQ(le32(image, 1320), 0x00FFFFFFu);
    EXPECT_EQ(le32(image, 1324), 77u);
    // Every text field is NUL-filled after its text.
    for (size_t at : {16u, 276u, 536u, 796u, 1056u}) {
        std::string f = image.substr(at, 260);
        EXPECT_EQ(f.find_first_not_of('\0', field(image, at).size()), std::string::npos) << at;
    }
    EXPECT_EQ(image.substr(1328, 16), testsupport::slurp(desk.data() + "/syncpoint.tag"));
    EXPECT_EQ(image.substr(1344, 32), hmac(macKey(kPassword, "home.user@example.org"), image));
    EXPECT_EQ(image.substr(1376, 4), std::string(4, '\0'));

    // The records: address database, challenge file, quarantine file; then their bytes.
    const char* names[] = {"Home.adb", "Home.RFA", "Home.QDB"};
    size_t at = 1380 + 3 * 308;
    for (int i = 0; i < 3; ++i) {
        size_t r = 1380 + i * 308;
        EXPECT_EQ(field(image, r), names[i]);
        uint32_t size = le32(image, r + 260);
        EXPECT_EQ(le32(image, r + 264), 0x20u);
        uint64_t written = le32(image, r + 276) | (uint64_t{le32(image, r + 280)} << 32);
        EXPECT_GT(written, 116444736000000000ull);
        EXPECT_EQ(image.substr(r + 292, 16), std::string(16, '\0'));
        if (i > 0)
            EXPECT_EQ(image.substr(at, size),
                      testsupport::slurp(desk.data() + "/" + std::string(names[i])));
        else
            EXPECT_EQ(image.substr(at, 16), std::string("SQLite format 3\0", 16));
        at += size;
    }
    EXPECT_EQ(at, image.size());

    // Registry progress.
    char checkPoint[260];
    EXPECT_EQ(GetAutoSyncCheckPoint("Home", checkPoint, sizeof checkPoint), 1);
    EXPECT_STREQ(checkPoint, name.c_str());
    EXPECT_EQ(GetAutoSyncCount("Home"), 1ul);

    // 31 December 2005 23:59:59: December is month "11".
    EXPECT_EQ(make(0, 0, 1136073599), "Home.20051131235959.2.DESK.asd");
}

TEST_F(SyncPointTest, StagesRoundTrip) {
    struct Stage {
        int compress, encrypt;
        const char* returned;
        std::vector<const char*> left;
    };
    const Stage stages[] = {
        {0, 0, "asd", {"asd"}},
        {1, 0, "csd", {"csd"}},
        {0, 1, "esd", {"asd", "esd"}},
        {1, 1, "csd", {"csd"}},
    };
    time_t when = 1105106709;
    for (const Stage& s : stages) {
        SCOPED_TRACE(std::string("compress ") + std::to_string(s.compress) + " encrypt " +
                     std::to_string(s.encrypt));
        std::string name = make(s.compress, s.encrypt, when += 10);
        ruvsync::SyncPointName parsed;
        ASSERT_TRUE(ruvsync::parseSyncPointName(name, parsed));
        EXPECT_EQ(parsed.stage, s.returned);
        std::set<std::string> expected, found;
        for (const char* e : s.left)
            expected.insert(parsed.stem() + "." + e);
        for (const auto& [file, bytes] : tree(desk.autoSync()))
            if (file.rfind(parsed.stem(), 0) == 0)
                found.insert(file);
        EXPECT_EQ(found, expected);

        // Read twice: the reader never deletes what it was given, nor leaves stage files.
        for (int i = 0; i < 2; ++i) {
            _AutoSyncHeader header{};
            ASSERT_EQ(ReadAutoSyncHeader(name.c_str(), &header), 1);
            EXPECT_EQ(header.recordCount, 3u);
            ASSERT_NE(header.includeTable, nullptr);
            EXPECT_STREQ(header.includeTable[2].fileName, "Home.QDB");
            AutoSyncFree(header.includeTable);
        }
        ASSERT_EQ(ExtractAutoSync(name.c_str()), 1);
        EXPECT_EQ(testsupport::slurp(desk.autoSync() + "/Home.QDB"),
                  testsupport::slurp(desk.data() + "/Home.QDB"));
        EXPECT_EQ(testsupport::slurp(desk.autoSync() + "/Home.RFA"),
                  testsupport::slurp(desk.data() + "/Home.RFA"));
        CSentrelAdb copy;
        EXPECT_EQ(copy.Initialize(desk.autoSync() + "/Home.adb", false), ADB_SUCCESS);
        copy.Close();
        std::string plain = testsupport::slurp(desk.autoSync() + "/" + parsed.stem() + ".asd");
        EXPECT_EQ(le32(plain, 0), 4u);

        if (s.compress && !s.encrypt) {
            // Any gzip reader takes a .csd.
            std::string out = desk.autoSync() + "/python.out";
            std::string command =
                "python3 -c \"import gzip,sys; "
                "open(sys.argv[2],'wb').write(gzip.open(sys.argv[1]).read())\" '" +
                desk.autoSync() + "/" + name + "' '" + out + "'";
            ASSERT_EQ(std::system(command.c_str()), 0);
            EXPECT_EQ(testsupport::slurp(out), plain);
            ::unlink(out.c_str());
        }
        if (s.encrypt && !s.compress) {
            std::string esd = testsupport::slurp(desk.autoSync() + "/" + parsed.stem() + ".esd");
            EXPECT_EQ(esd.substr(0, 4), "RVSE");
            EXPECT_EQ(esd.find("friend@example.org"), std::string::npos);
        }
        // The folder and everything in it are the user's alone.
        struct stat st;
        ASSERT_EQ(::stat(desk.autoSync().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        for (const auto& [file, bytes] : tree(desk.autoSync())) {
            ASSERT_EQ(::stat((desk.autoSync() + "/" + file).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        }
        ASSERT_EQ(RemoveExtractedAutoSync(name.c_str()), 1);
        EXPECT_FALSE(platform::fileExists(desk.autoSync() + "/Home.QDB"));
        EXPECT_TRUE(platform::fileExists(desk.autoSync() + "/" + name));
    }
}

TEST_F(SyncPointTest, NothingToSendMakesNoSyncPoint) {
    EmailAccount a = account("Home");
    char name[260];
    // An address database that holds only blanks has no data, whatever the quarantine holds.
    ASSERT_TRUE(platform::writeFileAtomic(desk.data() + "/Home.adb", "    "));
    EXPECT_EQ(CountAutoSyncChangedFiles("Home", kAutoSyncAddressDatabase, 0, 0, 0), 0);
    EXPECT_EQ(CountAutoSyncChangedFiles("Home", kAutoSyncQuarantineFile, 0, 0, 0), 1);
    EXPECT_EQ(CreateAutoSync("Home", name, sizeof name, 0, a), 0);
    // Exact files only: Home counts none of Home2's.
    ::unlink((desk.data() + "/Home.adb").c_str());
    EXPECT_EQ(CountAutoSyncChangedFiles("Home", kAutoSyncAddressDatabase, 0, 0, 0), 0);
    EXPECT_EQ(CountAutoSyncChangedFiles("Home2", kAutoSyncAddressDatabase, 0, 0, 0), 1);
    // Changed since: a time after the last write counts nothing.
    EXPECT_EQ(
        CountAutoSyncChangedFiles("Home2", kAutoSyncAddressDatabase, 0, 0, ::time(nullptr) + 3600),
        0);
    // No password: no sync point.
    EmailAccount noPassword = account("Home2", "");
    EXPECT_EQ(CreateAutoSync("Home2", name, sizeof name, 0, noPassword), 0);
}

TEST_F(SyncPointTest, ADamagedDataFileIsLeftOut) {
    std::string rfa = desk.data() + "/Home.RFA";
    ASSERT_TRUE(platform::writeFileAtomic(rfa, "RRFA but not a challenge file"));
    std::string name = make(0, 0);
    _AutoSyncHeader header{};
    ASSERT_EQ(ReadAutoSyncHeader(name.c_str(), &header), 1);
    ASSERT_EQ(header.recordCount, 2u);
    EXPECT_STREQ(header.includeTable[0].fileName, "Home.adb");
    EXPECT_STREQ(header.includeTable[1].fileName, "Home.QDB");
    AutoSyncFree(header.includeTable);
    EXPECT_EQ(testsupport::slurp(rfa), "RRFA but not a challenge file");
}

TEST_F(SyncPointTest, PurgeKeepsTheNewestOfEachStage) {
    ASSERT_EQ(SetAutoSyncAccountEnabled("Home", 1), 1);
    ASSERT_EQ(SetAutoSyncPurgeItems(2), 1);
    std::string folder = desk.autoSync();
    ::mkdir(folder.c_str(), 0700);
    std::vector<std::string> csd;
    for (int i = 1; i <= 5; ++i)
        csd.push_back("Home.2005000" + std::to_string(i) + "140509." + std::to_string(i) +
                      ".DESK.csd");
    for (const std::string& n : csd)
        ASSERT_TRUE(platform::writeFileAtomic(folder + "/" + n, "x"));
    const char* kept[] = {"Home.20050001140509.1.DESK.esd", "Home2.20050001140509.1.DESK.csd",
                          "Home.20050001140509.1.DESK.csd.old", "notes.csd"};
    for (const char* n : kept)
        ASSERT_TRUE(platform::writeFileAtomic(folder + "/" + n, "x"));
    EXPECT_EQ(PurgeAutoSync("Home"), 1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(platform::fileExists(folder + "/" + csd[i]), i >= 3) << csd[i];
    for (const char* n : kept)
        EXPECT_TRUE(platform::fileExists(folder + "/" + n)) << n;
}

// --- Hostile files ---------------------------------------------------------------------------

struct Hostile {
    const char* what;
    std::function<std::string(std::string)> bytes; // from the good plain image
    const char* stage = "asd";
    const char* name = nullptr; // another file name (else the good one's, with stage)
};

TEST_F(SyncPointTest, HostileFilesAreRefusedWhole) {
    std::string goodName = make(0, 0);
    ASSERT_EQ(goodName, "Home.20050007140509.1.DESK.asd");
    std::string good = testsupport::slurp(desk.autoSync() + "/" + goodName);
    ::unlink((desk.autoSync() + "/" + goodName).c_str());
    const size_t r0 = 1380, r1 = 1380 + 308;
    auto resigned = [](std::function<void(std::string&)> change) {
        return [change](std::string image) {
            change(image);
            resign(image);
            return image;
        };
    };
    std::string bomb;
    {
        // Expands far past the largest plain file a reader takes.
        std::string path = env.root() + "/bomb.gz";
        gzFile gz = gzopen(path.c_str(), "wb9");
        std::string zeros(1 << 20, '\0');
        for (size_t i = 0; i < ruvsync::maxPlainBytes() / zeros.size() + 2; ++i)
            gzwrite(gz, zeros.data(), static_cast<unsigned>(zeros.size()));
        gzclose(gz);
        bomb = testsupport::slurp(path);
    }
    const Hostile cases[] = {
        {"truncated at 3 bytes", [](std::string s) { return s.substr(0, 3); }},
        {"truncated at 1,000 bytes", [](std::string s) { return s.substr(0, 1000); }},
        {"version 0", resigned([](std::string& s) { putLe32(s, 0, 0); })},
        {"version 5", resigned([](std::string& s) { putLe32(s, 0, 5); })},
        {"N = 0xFFFFFFFF", resigned([](std::string& s) { putLe32(s, 8, 0xFFFFFFFF); })},
        {"a size past the end",
         resigned([&](std::string& s) { putLe32(s, r0 + 260, le32(s, r0 + 260) + 1000000); })},
        {"a record named ../x", resigned([&](std::string& s) {
             std::memset(s.data() + r0, 0, 260);
             std::memcpy(s.data() + r0, "../x", 4);
         })},
        {"a record named /etc/x", resigned([&](std::string& s) {
             std::memset(s.data() + r0, 0, 260);
             std::memcpy(s.data() + r0, "/etc/x", 6);
         })},
        {"another account's file", resigned([&](std::string& s) {
             std::memset(s.data() + r0, 0, 260);
             std::memcpy(s.data() + r0, "Home2.adb", 9);
         })},
        {"a name twice",
         resigned([&](std::string& s) { std::memcpy(s.data() + r1, s.data() + r0, 260); })},
        {"an unterminated computer name",
         resigned([](std::string& s) { std::memset(s.data() + 536, 'A', 260); })},
        {"an unterminated passcode",
         resigned([](std::string& s) { std::memset(s.data() + 796, 'p', 260); })},
        {"a header naming another account",
         resigned([](std::string& s) { std::memcpy(s.data() + 276, "Home2", 6); })},
        {"a gzip without its trailer",
         [](std::string s) {
             std::string gz = gzipOf(s);
             return gz.substr(0, gz.size() - 8);
         },
         "csd"},
        {"a gzip bomb", [&](std::string) { return bomb; }, "csd"},
        {"plain bytes named .csd", [](std::string s) { return s; }, "csd"},
        {"plain bytes named .esd", [](std::string s) { return s; }, "esd"},
        {"signed with another password",
         [](std::string s) {
             resign(s, "another-password");
             return s;
         }},
        {"enciphered under another password's key",
         [](std::string s) {
             ruvsync::SyncKeys other;
             EXPECT_TRUE(ruvsync::syncKeysFor(account("Home", "another-password"), other));
             std::string sealed;
             EXPECT_TRUE(ruvsync::sealCipher(other, s, sealed));
             return sealed;
         },
         "esd"},
        {"one flipped byte of the cipher stage",
         [](std::string s) {
             ruvsync::SyncKeys keys;
             EXPECT_TRUE(ruvsync::syncKeysFor(account("Home"), keys));
             std::string sealed;
             EXPECT_TRUE(ruvsync::sealCipher(keys, s, sealed));
             sealed[sealed.size() / 2] ^= 0x40;
             return sealed;
         },
         "esd"},
        {"one flipped byte",
         [](std::string s) {
             s[s.size() - 10] ^= 0x01;
             return s;
         }},
        {"a name that is a path", [](std::string s) { return s; }, "asd",
         "Home.20050007140509.1.DESK/../x.asd"},
        {"a name of no account here", [](std::string s) { return s; }, "asd",
         "Nobody.20050007140509.1.DESK.asd"},
    };

    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = c.name ? c.name : "Home.20050007140509.1.DESK." + std::string(c.stage);
        std::string given = desk.autoSync() + "/" + name;
        std::string bytes = c.bytes(good);
        if (!c.name || std::string(c.name).find('/') == std::string::npos) {
            ASSERT_TRUE(platform::writeFileAtomic(given, bytes));
        }
        auto before = dataFiles(desk.data());
        auto beforeAutoSync = tree(desk.autoSync());
        size_t logBefore = logText().size();

        _AutoSyncHeader header{};
        EXPECT_EQ(ReadAutoSyncHeader(name.c_str(), &header), 0);
        EXPECT_EQ(header.includeTable, nullptr);
        EXPECT_EQ(ExtractAutoSync(name.c_str()), 0);
        EXPECT_EQ(CheckAutoSync("Home", name.c_str()), 0);
        EXPECT_EQ(InstallAutoSync("Home", name.c_str(), 1), 0);
        EXPECT_EQ(InstallAutoSync("Home", given.c_str(), 0), 0);

        std::string log = logText().substr(logBefore);
        EXPECT_NE(log.find("event 0x40000110"), std::string::npos) << log;
        EXPECT_EQ(dataFiles(desk.data()), before);
        EXPECT_EQ(tree(desk.autoSync()), beforeAutoSync);
        if (!c.name || std::string(c.name).find('/') == std::string::npos) {
            EXPECT_EQ(testsupport::slurp(given), bytes);
            ::unlink(given.c_str());
        }
        EXPECT_FALSE(platform::fileExists(desk.data() + "/x"));
    }
}

} // namespace
