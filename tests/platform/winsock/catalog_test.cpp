// catalog_test - the provider catalogue: install, list, remove, file format, trust, concurrency.
#include "platform/files.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/provider_ids.h"
#include "platform/winsock/trust.h"
#include "platform/winsock/wide_text.h"
#include "support/tempenv.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

using winsock::Catalog;
using winsock::CatalogEntry;
using winsock::CatalogStatus;
using winsock::LayerSpec;

constexpr GUID kGuidA1 = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr GUID kGuidA2 = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 2}};
constexpr GUID kGuidB1 = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 1}};
constexpr GUID kGuidB2 = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

LayerSpec request(const GUID& layer, const GUID& chain, const std::string& name,
                  const std::string& path = "/opt/layers/lib.so") {
    LayerSpec s;
    s.layerId = layer;
    s.chainId = chain;
    s.name = name;
    s.path = path;
    return s;
}

CatalogStatus install(const LayerSpec& s, std::string* why = nullptr) {
    return winsock::updateCatalog([&s](Catalog& c, std::string* r) { return c.installLayer(s, r); },
                                  why);
}

CatalogStatus remove(const GUID& id) {
    return winsock::updateCatalog([&id](Catalog& c, std::string*) {
        c.removeProvider(id);
        return CatalogStatus::Ok;
    });
}

std::vector<DWORD> chainOf(const CatalogEntry& e) {
    return std::vector<DWORD>(e.info.ProtocolChain.ChainEntries,
                              e.info.ProtocolChain.ChainEntries + e.chainLength());
}

std::vector<DWORD> idsOf(const Catalog& c) {
    std::vector<DWORD> ids;
    for (const CatalogEntry& e : c.entries())
        ids.push_back(e.id());
    return ids;
}

class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = env_.root() + "/catalog";
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
        ::setenv("RUV_CATALOG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("RUV_CATALOG_DIR");
        winsock::setSecureModeForTest(-1);
    }
    std::string file() const { return dir_ + "/" + winsock::kCatalogFileName; }
    Catalog load() {
        Catalog c;
        std::string why;
        EXPECT_EQ(winsock::loadCatalog(c, &why), CatalogStatus::Ok) << why;
        return c;
    }

    testsupport::TempEnv env_;
    std::string dir_;
};

TEST_F(CatalogTest, WithoutAFileTheBaseEntriesServe) {
    Catalog c = load();
    ASSERT_EQ(idsOf(c), (std::vector<DWORD>{1001, 1002, 1003, 1004}));
    for (const CatalogEntry& e : c.entries()) {
        EXPECT_EQ(e.path, winsock::kBaseProviderPath);
        EXPECT_TRUE(e.isBase());
        EXPECT_EQ(chainOf(e), std::vector<DWORD>{e.id()});
        EXPECT_TRUE(e.info.ProviderId == winsock::kBaseProviderGuid);
        EXPECT_EQ(e.info.dwServiceFlags1 & XP1_IFS_HANDLES, 0u)
            << "base handles are not descriptors";
        bool v6 = e.info.iAddressFamily == AF_INET6;
        EXPECT_EQ((e.info.dwProviderFlags & PFL_PASS_THROUGH) != 0, v6) << e.name();
    }
    ASSERT_NE(c.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP), nullptr);
    EXPECT_EQ(c.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP)->id(), 1001u);
    EXPECT_EQ(c.findTop(AF_INET, SOCK_STREAM, 0)->id(), 1001u);
    EXPECT_EQ(c.findTop(AF_INET, SOCK_DGRAM, 0)->id(), 1002u);
    EXPECT_EQ(c.findTop(AF_INET6, SOCK_STREAM, IPPROTO_TCP)->id(), 1003u);
    EXPECT_EQ(c.findTop(AF_UNIX, SOCK_STREAM, 0), nullptr);
    EXPECT_FALSE(platform::fileExists(file()));
}

TEST_F(CatalogTest, InstallPutsTheChainOnTopAndTheLayerLast) {
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    Catalog c = load();
    // Layer entry 1005 at the end, its chain 1006 just before the TCP/IPv4 base.
    EXPECT_EQ(idsOf(c), (std::vector<DWORD>{1006, 1001, 1002, 1003, 1004, 1005}));
    const CatalogEntry* layer = c.findByProvider(kGuidA1);
    const CatalogEntry* chain = c.findByProvider(kGuidA2);
    ASSERT_TRUE(layer && chain);
    EXPECT_TRUE(layer->isLayer());
    EXPECT_NE(layer->info.dwProviderFlags & PFL_HIDDEN, 0u);
    EXPECT_EQ(chainOf(*chain), (std::vector<DWORD>{1005, 1001}));
    EXPECT_EQ(chain->name(), "Layer A over Base Provider [TCP/IPv4]");
    EXPECT_EQ(chain->path, "/opt/layers/lib.so");
    EXPECT_EQ(layer->path, "/opt/layers/lib.so");
    EXPECT_EQ(c.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP), chain);
    EXPECT_EQ(c.findTop(AF_INET, SOCK_STREAM, 0), chain);
    EXPECT_EQ(c.findTop(AF_INET, SOCK_DGRAM, IPPROTO_UDP)->id(), 1002u);
    EXPECT_EQ(c.nextId(), 1007u);
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "every user's programs read the catalogue";
}

TEST_F(CatalogTest, ProvidersStackAndRemovalRepairsTheChainAbove) {
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    ASSERT_EQ(install(request(kGuidB1, kGuidB2, "Layer B")), CatalogStatus::Ok);
    Catalog c = load();
    DWORD a = c.findByProvider(kGuidA1)->id(), b = c.findByProvider(kGuidB1)->id();
    EXPECT_EQ(chainOf(*c.findByProvider(kGuidB2)), (std::vector<DWORD>{b, a, 1001}));
    EXPECT_EQ(c.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP), c.findByProvider(kGuidB2));

    ASSERT_EQ(remove(kGuidA1), CatalogStatus::Ok);
    ASSERT_EQ(remove(kGuidA2), CatalogStatus::Ok);
    c = load();
    EXPECT_EQ(c.findByProvider(kGuidA1), nullptr);
    EXPECT_EQ(chainOf(*c.findByProvider(kGuidB2)), (std::vector<DWORD>{b, 1001}));

    ASSERT_EQ(remove(kGuidB1), CatalogStatus::Ok);
    ASSERT_EQ(remove(kGuidB2), CatalogStatus::Ok);
    c = load();
    EXPECT_EQ(idsOf(c), (std::vector<DWORD>{1001, 1002, 1003, 1004}));
    EXPECT_EQ(c.nextId(), 1009u) << "ids are never handed out twice";
}

TEST_F(CatalogTest, RemovingTheLayerEntryAloneDropsChainsLeftWithoutALayer) {
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    Catalog c = load();
    EXPECT_EQ(c.removeProvider(kGuidA1), 1u);
    // [A, base] without A is no chain: it goes, and the base serves again.
    EXPECT_EQ(c.findByProvider(kGuidA2), nullptr);
    EXPECT_EQ(c.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP)->id(), 1001u);
    EXPECT_EQ(c.removeProvider(kGuidA1), 0u);
}

TEST_F(CatalogTest, InstallingAgainMovesTheLayerBackOnTopWithNewIds) {
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    ASSERT_EQ(install(request(kGuidB1, kGuidB2, "Layer B")), CatalogStatus::Ok);
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    Catalog c = load();
    int layers = 0;
    for (const CatalogEntry& e : c.entries())
        layers += e.info.ProviderId == kGuidA1 ? 1 : 0;
    EXPECT_EQ(layers, 1);
    const CatalogEntry* top = c.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD a = c.findByProvider(kGuidA1)->id(), b = c.findByProvider(kGuidB1)->id();
    EXPECT_TRUE(top->info.ProviderId == kGuidA2);
    EXPECT_EQ(chainOf(*top), (std::vector<DWORD>{a, b, 1001}));
    EXPECT_GT(a, b);
}

TEST_F(CatalogTest, RefusedInstallsChangeNothing) {
    struct Case {
        const char* what;
        LayerSpec request;
        CatalogStatus want;
    };
    LayerSpec v6 = request(kGuidA1, kGuidA2, "A");
    v6.addressFamily = AF_INET6;
    LayerSpec unix = request(kGuidA1, kGuidA2, "A");
    unix.addressFamily = AF_UNIX;
    const Case cases[] = {
        {"relative path", request(kGuidA1, kGuidA2, "A", "lib/libRuvLSP.so"),
         CatalogStatus::Invalid},
        {"bare name", request(kGuidA1, kGuidA2, "A", "libRuvLSP.so"), CatalogStatus::Invalid},
        {"empty path", request(kGuidA1, kGuidA2, "A", ""), CatalogStatus::Invalid},
        {"base pseudo path", request(kGuidA1, kGuidA2, "A", "@base"), CatalogStatus::Invalid},
        {"not UTF-8", request(kGuidA1, kGuidA2, "A", "/opt/\xff.so"), CatalogStatus::Invalid},
        {"too long", request(kGuidA1, kGuidA2, "A", "/" + std::string(4095, 'x')),
         CatalogStatus::Invalid},
        {"same GUIDs", request(kGuidA1, kGuidA1, "A"), CatalogStatus::Invalid},
        {"empty name", request(kGuidA1, kGuidA2, ""), CatalogStatus::Invalid},
        {"IPv6 passes through", v6, CatalogStatus::Invalid},
        {"no such protocol", unix, CatalogStatus::NotFound},
    };
    ASSERT_EQ(install(request(kGuidB1, kGuidB2, "Layer B")), CatalogStatus::Ok);
    std::string before = testsupport::slurp(file());
    for (const Case& c : cases) {
        Catalog in = load();
        EXPECT_EQ(in.installLayer(c.request), c.want) << c.what;
        EXPECT_EQ(in.serialize(), before) << c.what << ": the catalogue in memory changed";
        EXPECT_EQ(install(c.request), c.want) << c.what;
        EXPECT_EQ(testsupport::slurp(file()), before) << c.what << ": the file changed";
    }
}

TEST_F(CatalogTest, ChainsStopAtSevenElements) {
    Catalog c = load();
    for (BYTE i = 0; i < 6; ++i) {
        GUID layer = {0x33333333, 0, 0, {i, 0, 0, 0, 0, 0, 0, 1}};
        GUID chain = {0x33333333, 0, 0, {i, 0, 0, 0, 0, 0, 0, 2}};
        ASSERT_EQ(c.installLayer(request(layer, chain, "L")), CatalogStatus::Ok) << int(i);
    }
    EXPECT_EQ(c.findTop(AF_INET, SOCK_STREAM, IPPROTO_TCP)->chainLength(), 7);
    GUID layer = {0x44444444, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    GUID chain = {0x44444444, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
    EXPECT_EQ(c.installLayer(request(layer, chain, "L")), CatalogStatus::Invalid);
}

TEST_F(CatalogTest, EnumProtocolsAndProviderPath) {
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A", "/opt/layers/libA.so")),
              CatalogStatus::Ok);
    DWORD length = 0;
    int err = 0;
    EXPECT_EQ(WSCEnumProtocols(nullptr, nullptr, &length, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOBUFS);
    EXPECT_EQ(length, 6 * sizeof(WSAPROTOCOL_INFOW));
    std::vector<WSAPROTOCOL_INFOW> all(6);
    DWORD small = length - 1;
    EXPECT_EQ(WSCEnumProtocols(nullptr, all.data(), &small, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAENOBUFS);
    ASSERT_EQ(WSCEnumProtocols(nullptr, all.data(), &length, &err), 6);
    EXPECT_TRUE(all[0].ProviderId == kGuidA2) << "catalogue order: the chain first";
    EXPECT_TRUE(all[5].ProviderId == kGuidA1);
    EXPECT_EQ(WSCEnumProtocols(nullptr, nullptr, nullptr, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);

    int udpOnly[] = {IPPROTO_UDP, 0};
    length = static_cast<DWORD>(all.size() * sizeof(WSAPROTOCOL_INFOW));
    ASSERT_EQ(WSCEnumProtocols(udpOnly, all.data(), &length, &err), 2);
    EXPECT_EQ(all[0].iProtocol, IPPROTO_UDP);
    EXPECT_EQ(all[1].iProtocol, IPPROTO_UDP);

    GUID id = kGuidA1;
    int chars = 0;
    EXPECT_EQ(WSCGetProviderPath(&id, nullptr, &chars, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEFAULT);
    EXPECT_EQ(chars, 20) << "the path's length with its NUL";
    std::vector<WCHAR> path(static_cast<size_t>(chars));
    ASSERT_EQ(WSCGetProviderPath(&id, path.data(), &chars, &err), 0);
    EXPECT_EQ(std::u16string(path.data()), u"/opt/layers/libA.so");
    id = kGuidA2;
    ASSERT_EQ(WSCGetProviderPath(&id, path.data(), &chars, &err), 0);
    EXPECT_EQ(std::u16string(path.data()), u"/opt/layers/libA.so");
    id = winsock::kBaseProviderGuid;
    ASSERT_EQ(WSCGetProviderPath(&id, path.data(), &chars, &err), 0);
    EXPECT_EQ(std::u16string(path.data()), u"@base");
    id = kGuidB1;
    EXPECT_EQ(WSCGetProviderPath(&id, path.data(), &chars, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSAEINVAL);
}

// --- The file format ---------------------------------------------------------------

void putU32(std::string& data, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        data[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Recomputes the trailing CRC so that the validator, not the checksum, is tested.
void reseal(std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i + 4 < data.size(); ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    putU32(data, data.size() - 4, ~crc);
}

// The checksum, on every length around the steps it is made in (eight bytes, sixteen,
// sixty-four) and on a catalogue's size, is zlib's.
TEST(CatalogChecksumTest, IsZlibsCrc32) {
    std::mt19937 random(7);
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 300; ++n)
        sizes.push_back(n);
    for (size_t n : {1000, 3902, 4096, 65536 + 13})
        sizes.push_back(n);
    for (size_t n : sizes) {
        std::string data(n, '\0');
        for (char& c : data)
            c = static_cast<char>(random());
        EXPECT_EQ(winsock::catalogChecksum(data),
                  ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)))
            << n << " bytes";
    }
    // Every bit of a block counts, wherever it lies.
    std::string zeros(256, '\0');
    const uint32_t plain = winsock::catalogChecksum(zeros);
    for (size_t bit = 0; bit < zeros.size() * 8; bit += 13) {
        std::string flipped = zeros;
        flipped[bit / 8] = static_cast<char>(1 << (bit % 8));
        EXPECT_NE(winsock::catalogChecksum(flipped), plain) << bit;
    }
}

TEST_F(CatalogTest, FormatRoundTripsAndRejectsEveryDamage) {
    Catalog c;
    ASSERT_EQ(c.installLayer(request(kGuidA1, kGuidA2, "Layer \xc3\xa9")), CatalogStatus::Ok);
    const std::string good = c.serialize();
    Catalog back;
    ASSERT_EQ(Catalog::parse(good, back), CatalogStatus::Ok);
    EXPECT_EQ(back.serialize(), good);
    EXPECT_EQ(back.entries().back().name(), "Layer \xc3\xa9");

    // Entry 0 starts at 16; in a record: id at 36, chain length at 40, chain at
    // 44, the name at 116, then the path length at 628 and the path at 630.
    const size_t e0 = 16;
    const size_t path0 = static_cast<unsigned char>(good[e0 + 628]) |
                         (static_cast<unsigned char>(good[e0 + 629]) << 8);
    const size_t entry1 = e0 + 630 + path0;
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        bool reseal;
    };
    const Case cases[] = {
        {"checksum", [](std::string& d) { d[20] ^= 1; }, false},
        {"magic", [](std::string& d) { d[0] = 'X'; }, true},
        {"version", [](std::string& d) { d[4] = 2; }, true},
        {"flags", [](std::string& d) { d[6] = 1; }, true},
        {"count too large", [](std::string& d) { putU32(d, 12, 257); }, true},
        {"count beyond the data", [](std::string& d) { putU32(d, 12, 7); }, true},
        {"count short of the data", [](std::string& d) { putU32(d, 12, 5); }, true},
        {"id zero", [e0](std::string& d) { putU32(d, e0 + 36, 0); }, true},
        {"id at the counter", [e0](std::string& d) { putU32(d, e0 + 36, 1007); }, true},
        {"duplicate id", [e0](std::string& d) { putU32(d, e0 + 36, 1001); }, true},
        {"chain too long", [e0](std::string& d) { putU32(d, e0 + 40, 8); }, true},
        {"negative chain", [e0](std::string& d) { putU32(d, e0 + 40, 0xFFFFFFFF); }, true},
        {"empty chain element", [e0](std::string& d) { putU32(d, e0 + 48, 0); }, true},
        {"base not naming itself", [entry1](std::string& d) { putU32(d, entry1 + 44, 1002); },
         true},
        {"name without NUL",
         [e0](std::string& d) {
             for (size_t i = 0; i < 512; i += 2)
                 d[e0 + 116 + i] = 'x', d[e0 + 117 + i] = 0;
         },
         true},
        {"unpaired surrogate", [e0](std::string& d) { d[e0 + 116] = 0, d[e0 + 117] = '\xd8'; },
         true},
        {"relative path", [e0](std::string& d) { d[e0 + 630] = 'o'; }, true},
        {"empty path", [e0](std::string& d) { d[e0 + 628] = 0, d[e0 + 629] = 0; }, true},
        {"counter out of range", [](std::string& d) { putU32(d, 8, 0xFFFFFFFF); }, true},
        {"trailing byte", [](std::string& d) { d.insert(d.size() - 4, 1, '\0'); }, true},
    };
    for (const Case& k : cases) {
        std::string bad = good;
        k.damage(bad);
        if (k.reseal)
            reseal(bad);
        Catalog out;
        std::string why;
        EXPECT_EQ(Catalog::parse(bad, out, &why), CatalogStatus::Malformed) << k.what;
        EXPECT_FALSE(why.empty()) << k.what;
        EXPECT_EQ(out.serialize(), Catalog().serialize()) << k.what << ": out was changed";
    }
    for (size_t n = 0; n < good.size(); ++n) {
        Catalog out;
        ASSERT_EQ(Catalog::parse(good.substr(0, n), out), CatalogStatus::Malformed) << n;
    }
}

TEST_F(CatalogTest, AMalformedFileIsReportedAndNeverRewritten) {
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    std::string data = testsupport::slurp(file());
    data.resize(data.size() - 100);
    {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << data;
    }
    Catalog c;
    std::string why;
    EXPECT_EQ(winsock::loadCatalog(c, &why), CatalogStatus::Malformed);
    EXPECT_NE(why.find("malformed"), std::string::npos) << why;
    DWORD length = 0;
    int err = 0;
    EXPECT_EQ(WSCEnumProtocols(nullptr, nullptr, &length, &err), SOCKET_ERROR);
    EXPECT_EQ(err, WSANO_RECOVERY);
    EXPECT_EQ(install(request(kGuidB1, kGuidB2, "Layer B")), CatalogStatus::Malformed);
    EXPECT_EQ(remove(kGuidA1), CatalogStatus::Malformed);
    EXPECT_EQ(testsupport::slurp(file()), data);
}

// The launcher's check answers as the reading would, without making the entries: the same
// status and reason for a good file, no file, each damage and a refused folder.
TEST_F(CatalogTest, TheCheckAnswersAsTheReadingDoes) {
    auto same = [](const char* what) {
        Catalog c;
        std::string read, checked;
        const CatalogStatus loaded = winsock::loadCatalog(c, &read);
        EXPECT_EQ(winsock::checkCatalog(&checked), loaded) << what;
        EXPECT_EQ(checked, read) << what;
        return loaded;
    };
    EXPECT_EQ(same("no file"), CatalogStatus::Ok);
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    EXPECT_EQ(same("a good file"), CatalogStatus::Ok);
    const std::string good = testsupport::slurp(file());
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        {"checksum", [](std::string& d) { d[20] ^= 1; }},
        {"cut short", [](std::string& d) { d.resize(d.size() - 100); }},
        {"empty", [](std::string& d) { d.clear(); }},
        {"a byte more", [](std::string& d) { d.push_back('\0'); }},
        {"duplicate id, sealed",
         [](std::string& d) {
             putU32(d, 16 + 36, 1001);
             reseal(d);
         }},
    };
    for (const Case& k : cases) {
        std::string bad = good;
        k.damage(bad);
        ASSERT_TRUE(platform::writeFileAtomic(file(), bad, 0644)) << k.what;
        EXPECT_EQ(same(k.what), CatalogStatus::Malformed) << k.what;
    }
    ASSERT_TRUE(platform::writeFileAtomic(file(), good, 0644));
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    EXPECT_EQ(same("folder others may write"), CatalogStatus::Refused);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    ::setenv("RUV_CATALOG_DIR", "catalogue", 1);
    EXPECT_EQ(same("relative folder"), CatalogStatus::Refused);
}

// Without RUV_CATALOG_DIR the catalogue lies in the HKLM folder, which the folder check
// passes once for both (the check that found the folder opens it for the reading); a folder
// that fails the check afterwards is checked again and refused, by the reading and by the
// check alike, and taken again once it is safe.
TEST_F(CatalogTest, TheCatalogueInTheHklmFolderIsCheckedWithIt) {
    ::unsetenv("RUV_CATALOG_DIR");
    ASSERT_EQ(winsock::catalogDir(), env_.hklm());
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    auto both = [](const char* what) {
        Catalog c;
        const CatalogStatus loaded = winsock::loadCatalog(c);
        EXPECT_EQ(winsock::checkCatalog(), loaded) << what;
        if (loaded == CatalogStatus::Ok) {
            EXPECT_NE(c.findByProvider(kGuidA1), nullptr) << what;
        }
        return loaded;
    };
    EXPECT_EQ(both("a safe folder"), CatalogStatus::Ok);
    struct Case {
        const char* what;
        mode_t mode;
    };
    const Case cases[] = {
        {"world-writable", 0777},
        {"group-writable", 0770},
        {"world-writable and sticky", 01777},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(::chmod(env_.hklm().c_str(), k.mode), 0);
        EXPECT_EQ(both(k.what), CatalogStatus::Refused) << k.what;
        ASSERT_EQ(::chmod(env_.hklm().c_str(), 0700), 0);
        EXPECT_EQ(both(k.what), CatalogStatus::Ok) << k.what;
    }
}

// A provider's start takes the reading lent to it (the socket front's, made just before
// it started the provider) instead of reading the file again; with nothing lent it reads
// the file. (This program exports the lending's name as the front does.)
TEST_F(CatalogTest, AStartTakesTheLentReading) {
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    const std::string onDisk = load().serialize();
    Catalog lentOne = load();
    ASSERT_EQ(lentOne.installLayer(request(kGuidB1, kGuidB2, "Layer B", "/opt/b/lib.so")),
              CatalogStatus::Ok);
    {
        winsock::LentCatalog lent(lentOne);
        Catalog taken{Catalog::Unread{}};
        ASSERT_EQ(winsock::loadStartCatalog(taken), CatalogStatus::Ok);
        EXPECT_EQ(taken.serialize(), lentOne.serialize());
        ASSERT_NE(taken.findByProvider(kGuidB1), nullptr);
        EXPECT_EQ(taken.findByProvider(kGuidB1)->path, "/opt/b/lib.so");
    }
    Catalog read{Catalog::Unread{}};
    ASSERT_EQ(winsock::loadStartCatalog(read), CatalogStatus::Ok);
    EXPECT_EQ(read.serialize(), onDisk);
    // Nothing lent and no file: the base entries, as loadCatalog gives them.
    ASSERT_EQ(::unlink(file().c_str()), 0);
    ASSERT_EQ(winsock::loadStartCatalog(read), CatalogStatus::Ok);
    EXPECT_EQ(read.serialize(), Catalog().serialize());
}

// --- Trust ---------------------------------------------------------------------------

TEST_F(CatalogTest, ACatalogueOthersCouldWriteIsRefused) {
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
    };
    const Case cases[] = {
        {"file world-writable", file(), 0666},
        {"file group-writable", file(), 0664},
        {"folder world-writable", dir_, 0777},
        {"folder group-writable", dir_, 0770},
        {"folder world-writable and sticky", dir_, 01777},
        {"folder above world-writable", env_.root(), 0777},
    };
    for (const Case& k : cases) {
        struct stat st;
        ASSERT_EQ(::stat(k.path.c_str(), &st), 0);
        ASSERT_EQ(::chmod(k.path.c_str(), k.mode), 0);
        Catalog c;
        EXPECT_EQ(winsock::loadCatalog(c), CatalogStatus::Refused) << k.what;
        DWORD length = 0;
        int err = 0;
        EXPECT_EQ(WSCEnumProtocols(nullptr, nullptr, &length, &err), SOCKET_ERROR) << k.what;
        EXPECT_EQ(err, WSANO_RECOVERY) << k.what;
        EXPECT_EQ(install(request(kGuidB1, kGuidB2, "Layer B")), CatalogStatus::Refused) << k.what;
        ASSERT_EQ(::chmod(k.path.c_str(), st.st_mode & 07777), 0);
        EXPECT_EQ(winsock::loadCatalog(c), CatalogStatus::Ok) << k.what;
        EXPECT_EQ(c.findByProvider(kGuidB1), nullptr) << k.what;
    }
}

TEST_F(CatalogTest, ARelativeCatalogueFolderIsRefusedWithItsName) {
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    ::setenv("RUV_CATALOG_DIR", "cat", 1);
    Catalog c;
    std::string why;
    EXPECT_EQ(winsock::loadCatalog(c, &why), CatalogStatus::Refused);
    EXPECT_NE(why.find("RUV_CATALOG_DIR is not an absolute path: cat"), std::string::npos) << why;
    EXPECT_EQ(install(request(kGuidB1, kGuidB2, "Layer B"), &why), CatalogStatus::Refused);
    EXPECT_NE(why.find("RUV_CATALOG_DIR"), std::string::npos) << why;
    ::setenv("RUV_CATALOG_DIR", dir_.c_str(), 1);
    EXPECT_NE(load().findByProvider(kGuidA1), nullptr);
    EXPECT_EQ(load().findByProvider(kGuidB1), nullptr);
}

TEST_F(CatalogTest, AStickyFolderAboveIsAccepted) {
    std::string shared = env_.root() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    std::string inner = shared + "/catalog";
    ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
    ::setenv("RUV_CATALOG_DIR", inner.c_str(), 1);
    EXPECT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    EXPECT_NE(load().findByProvider(kGuidA1), nullptr);
}

TEST_F(CatalogTest, AForeignOwnedCatalogueIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    for (const std::string& path : {file(), dir_}) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        Catalog c;
        EXPECT_EQ(winsock::loadCatalog(c), CatalogStatus::Refused) << path;
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        EXPECT_EQ(winsock::loadCatalog(c), CatalogStatus::Ok) << path;
    }
}

TEST_F(CatalogTest, ALinkedCatalogueIsRefused) {
    ASSERT_EQ(install(request(kGuidA1, kGuidA2, "Layer A")), CatalogStatus::Ok);
    std::string elsewhere = env_.root() + "/elsewhere.catalog";
    ASSERT_EQ(::rename(file().c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), file().c_str()), 0);
    Catalog c;
    EXPECT_EQ(winsock::loadCatalog(c), CatalogStatus::Refused);
}

TEST_F(CatalogTest, NoEnvironmentInSetUserIdPrograms) {
    ASSERT_EQ(winsock::catalogDir(), dir_);
    winsock::setSecureModeForTest(1);
    std::string secure = winsock::catalogDir();
    EXPECT_NE(secure, dir_);
    EXPECT_EQ(secure.substr(secure.size() - 22), "/etc/veltrane-mailvane");
    winsock::setSecureModeForTest(0);
    EXPECT_EQ(winsock::catalogDir(), dir_);
}

TEST_F(CatalogTest, ProviderLibraryPathsMustBeTrusted) {
    std::string folder = env_.root() + "/libs";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::string lib = folder + "/libX.so";
    { std::ofstream(lib) << "x"; }
    ASSERT_EQ(::chmod(lib.c_str(), 0755), 0);
    std::string canonical, why;
    EXPECT_TRUE(winsock::checkProviderLibrary(lib, &canonical, &why)) << why;
    EXPECT_EQ(canonical, lib);
    EXPECT_FALSE(winsock::checkProviderLibrary("libs/libX.so", nullptr, &why));
    EXPECT_NE(why.find("not absolute"), std::string::npos) << why;
    EXPECT_FALSE(winsock::checkProviderLibrary(folder + "/missing.so", nullptr, nullptr));
    ASSERT_EQ(::chmod(lib.c_str(), 0757), 0);
    EXPECT_FALSE(winsock::checkProviderLibrary(lib, nullptr, &why));
    ASSERT_EQ(::chmod(lib.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_FALSE(winsock::checkProviderLibrary(lib, nullptr, &why));
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    // A link is followed to the real file, which must pass itself.
    std::string link = env_.root() + "/link.so";
    ASSERT_EQ(::symlink(lib.c_str(), link.c_str()), 0);
    EXPECT_TRUE(winsock::checkProviderLibrary(link, &canonical, &why)) << why;
    EXPECT_EQ(canonical, lib);
    // So is a linked folder on the way, and the name given is made canonical.
    std::string linkedFolder = env_.root() + "/linked-libs";
    ASSERT_EQ(::symlink(folder.c_str(), linkedFolder.c_str()), 0);
    for (const std::string& given :
         {linkedFolder + "/libX.so", folder + "//libX.so", folder + "/../libs/libX.so"}) {
        canonical.clear();
        EXPECT_TRUE(winsock::checkProviderLibrary(given, &canonical, &why)) << given << ": " << why;
        EXPECT_EQ(canonical, lib) << given;
    }
    ASSERT_EQ(::chmod(lib.c_str(), 0757), 0);
    EXPECT_FALSE(winsock::checkProviderLibrary(linkedFolder + "/libX.so", nullptr, &why));
    EXPECT_NE(why.find("writable"), std::string::npos) << why;
    ASSERT_EQ(::chmod(lib.c_str(), 0755), 0);
}

// --- Concurrency ----------------------------------------------------------------------

// Two installers at once: no change is lost and none comes back. Each worker
// installs and removes a provider of its own per round; a lost install makes
// its remove find nothing, a lost remove leaves an entry behind at the end.
TEST_F(CatalogTest, ConcurrentInstallsLoseNothing) {
    auto worker = [](BYTE who) {
        for (BYTE round = 0; round < 25; ++round) {
            GUID layer = {0x55555555, who, round, {1, 0, 0, 0, 0, 0, 0, 0}};
            GUID chain = {0x55555555, who, round, {2, 0, 0, 0, 0, 0, 0, 0}};
            if (install(request(layer, chain, "Layer")) != CatalogStatus::Ok)
                return 1;
            CatalogStatus removed =
                winsock::updateCatalog([&layer, &chain](Catalog& c, std::string*) {
                    size_t n = c.removeProvider(chain) + c.removeProvider(layer);
                    return n == 2 ? CatalogStatus::Ok : CatalogStatus::NotFound;
                });
            if (removed != CatalogStatus::Ok)
                return 2;
        }
        return 0;
    };
    pid_t pids[2];
    for (BYTE who = 0; who < 2; ++who) {
        pids[who] = ::fork();
        ASSERT_GE(pids[who], 0);
        if (pids[who] == 0)
            ::_exit(worker(who));
    }
    for (pid_t p : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(p, &status, 0), p);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an install failed, 2: an install was lost";
    }
    Catalog c = load();
    EXPECT_EQ(idsOf(c), (std::vector<DWORD>{1001, 1002, 1003, 1004})) << "a remove was lost";
    EXPECT_EQ(c.nextId(), 1005u + 2 * 2 * 25) << "every install got ids of its own";
}

} // namespace
