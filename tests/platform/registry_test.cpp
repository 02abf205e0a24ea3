// registry_test - the registry hives: values, names, keys, handles, processes and damaged files.
#include "platform/registry.h"

#include "platform/log.h"
#include "support/as_nobody.h"
#include "support/sqlite_busy_gate.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

// Lines the registry sent to syslog while a test watched.
std::string& capturedLog() {
    static std::string s;
    return s;
}

// Watches from now on: capturedLog() is emptied, then gets each line the registry sends.
void watchLog() {
    capturedLog().clear();
    platform::setSyslogObserverForTest(
        [](std::string_view line) { capturedLog() += std::string(line) + "\n"; });
}

constexpr const char* kProduct = "SOFTWARE\\Veltrane\\VeltraneMailvane";

std::vector<uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

void writeBytes(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Starts this test program again running only RegistryChild.Run, which does
// what the RUV_REG_CHILD text says. The child sees the same folders.
pid_t spawnChild(const std::string& op) {
    std::string filter = "--gtest_filter=RegistryChild.Run";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "RUV_REG_CHILD=", 14) != 0)
            env.emplace_back(*e);
    env.push_back("RUV_REG_CHILD=" + op);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// The child's exit code; -1 when it did not end within the time or crashed. The time only
// catches a child that hangs: the writers' hundreds of synced commits can take minutes on a
// machine whose disk is busy with builds, so it stays just below the test's own time-out.
int waitChild(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(540)) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t end = s.find(sep, pos);
        out.push_back(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos)
            return out;
        pos = end + 1;
    }
}

} // namespace

// Not a test of its own: the body of the child processes started above.
//   write|<prefix>|<count>|<go file>   after <go file> appears, writes DWORD
//                                      <prefix><i> = i into HKCU Software\Race,
//                                      opening the key anew for each value
//   deletetree|<path>                  deletes the HKCU key <path> with its subkeys
TEST(RegistryChild, Run) {
    const char* op = std::getenv("RUV_REG_CHILD");
    if (!op)
        GTEST_SKIP() << "runs only as a child of the other tests";
    auto args = split(op, '|');
    if (args[0] == "write") {
        ASSERT_EQ(args.size(), 4u);
        int count = std::atoi(args[2].c_str());
        for (int i = 0; i < 10000 && !exists(args[3]); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < count; ++i) {
            RegKey key;
            RegStatus s = i % 2 ? key.open(Hive::CurrentUser, "Software\\Race")
                                : key.create(Hive::CurrentUser, "Software\\Race");
            ASSERT_EQ(s, kRegSuccess) << i;
            ASSERT_EQ(key.setDword(args[1] + std::to_string(i), static_cast<uint32_t>(i)),
                      kRegSuccess);
        }
    } else if (args[0] == "deletetree") {
        ASSERT_EQ(args.size(), 2u);
        RegKey root;
        ASSERT_EQ(root.open(Hive::CurrentUser, ""), kRegSuccess);
        ASSERT_EQ(root.deleteTree(args[1]), kRegSuccess);
    } else {
        FAIL() << "unknown child operation " << op;
    }
}

TEST(Registry, HivesAreSeparateFilesOfMode0600) {
    testsupport::TempEnv env;
    const struct {
        Hive hive;
        std::string file;
    } hives[] = {{Hive::LocalMachine, env.hklm() + "/hklm.db"},
                 {Hive::CurrentUser, env.hive() + "/hkcu.db"},
                 {Hive::ClassesRoot, env.hive() + "/hkcr.db"}};
    uint32_t n = 1;
    for (const auto& h : hives) {
        EXPECT_EQ(hivePath(h.hive), h.file);
        RegKey key;
        ASSERT_EQ(key.create(h.hive, kProduct), kRegSuccess);
        ASSERT_EQ(key.setDword("Which", n++), kRegSuccess);
        struct stat st;
        ASSERT_EQ(::stat(h.file.c_str(), &st), 0) << h.file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << h.file;
    }
    n = 1;
    for (const auto& h : hives) {
        RegKey key;
        uint32_t v = 0;
        ASSERT_EQ(key.open(h.hive, kProduct, RegAccess::Read), kRegSuccess);
        ASSERT_EQ(key.getDword("Which", v), kRegSuccess);
        EXPECT_EQ(v, n++);
    }
}

TEST(Registry, EachTypeRoundTripsWithExactSize) {
    testsupport::TempEnv env;
    RegKey key;
    ASSERT_EQ(key.create(Hive::CurrentUser, kProduct), kRegSuccess);
    const std::string binary("\x00\x01\xff\x00\x80z", 6);
    const struct {
        const char* name;
        RegType type;
        std::string given;  // bytes handed to setValue
        std::string stored; // bytes read back
    } cases[] = {
        {"text", kRegSz, "Office PC", "Office PC"},
        {"text given with its NUL", kRegSz, std::string("abc\0", 4), "abc"},
        {"text given with two NULs", kRegSz, std::string("abc\0\0", 5), "abc"},
        {"empty text", kRegSz, "", ""},
        {"lone NUL is empty text", kRegSz, std::string("\0", 1), ""},
        {"expandable", kRegExpandSz, "%HOME%\\x", "%HOME%\\x"},
        {"dword", kRegDword, std::string("\x78\x56\x34\x12", 4),
         std::string("\x78\x56\x34\x12", 4)},
        {"binary", kRegBinary, binary, binary},
        {"binary ending in NUL keeps it", kRegBinary, std::string("ab\0", 3),
         std::string("ab\0", 3)},
        {"empty binary", kRegBinary, "", ""},
        {"qword", kRegQword, std::string(8, '\x11'), std::string(8, '\x11')},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(
            key.setValue(c.name, c.type, c.given.data(), static_cast<uint32_t>(c.given.size())),
            kRegSuccess)
            << c.name;
    }
    for (const auto& c : cases) {
        RegType type = kRegNone;
        uint32_t size = 12345;
        ASSERT_EQ(key.queryValue(c.name, &type, nullptr, &size), kRegSuccess) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(size, c.stored.size()) << c.name;
        std::vector<uint8_t> data;
        ASSERT_EQ(key.queryValue(c.name, type, data), kRegSuccess) << c.name;
        EXPECT_EQ(data, bytesOf(c.stored)) << c.name;
    }
    uint32_t dword = 0;
    ASSERT_EQ(key.getDword("dword", dword), kRegSuccess);
    EXPECT_EQ(dword, 0x12345678u);
    std::vector<uint8_t> bin;
    ASSERT_EQ(key.getBinary("binary", bin), kRegSuccess);
    EXPECT_EQ(bin, bytesOf(binary));
}

TEST(Registry, ConvenienceCallsStoreTheDocumentedBytes) {
    testsupport::TempEnv env;
    RegKey key;
    ASSERT_EQ(key.create(Hive::CurrentUser, kProduct), kRegSuccess);
    ASSERT_EQ(key.setDword("SmtpMaxRcpt", 0xA1B2C3D4u), kRegSuccess);
    ASSERT_EQ(key.setString("Check Point", "abc"), kRegSuccess);
    RegType type = kRegNone;
    std::vector<uint8_t> data;
    ASSERT_EQ(key.queryValue("SmtpMaxRcpt", type, data), kRegSuccess);
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(data, (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
    ASSERT_EQ(key.queryValue("Check Point", type, data), kRegSuccess);
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(data, bytesOf("abc"));

    // Asking for another type than the stored one.
    uint32_t v = 0;
    std::string s;
    EXPECT_EQ(key.getDword("Check Point", v), kRegUnsupportedType);
    EXPECT_EQ(key.getString("SmtpMaxRcpt", s), kRegUnsupportedType);
    EXPECT_EQ(key.getBinary("Check Point", data), kRegUnsupportedType);
    const char three[] = {1, 2, 3};
    ASSERT_EQ(key.setValue("short", kRegBinary, three, 3), kRegSuccess);
    EXPECT_EQ(key.getDword("short", v), kRegUnsupportedType);
    EXPECT_EQ(key.setString("not text", "x", kRegBinary), kRegInvalidParameter);
}

TEST(Registry, SmallBufferGivesMoreDataAndTheNeededSize) {
    testsupport::TempEnv env;
    RegKey key;
    ASSERT_EQ(key.create(Hive::CurrentUser, kProduct), kRegSuccess);
    ASSERT_EQ(key.setString("ListURL", "hello"), kRegSuccess);

    char buf[16];
    std::memset(buf, '#', sizeof buf);
    RegType type = kRegNone;
    uint32_t size = 2;
    EXPECT_EQ(key.queryValue("ListURL", &type, buf, &size), kRegMoreData);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(std::string(buf, 4), "####") << "buffer untouched";

    size = 5; // exactly the text: no room for a NUL, none written
    EXPECT_EQ(key.queryValue("ListURL", nullptr, buf, &size), kRegSuccess);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(buf, 6), "hello#");

    size = sizeof buf; // room: a NUL follows, the size still counts the text only
    EXPECT_EQ(key.queryValue("ListURL", nullptr, buf, &size), kRegSuccess);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(buf, "hello");

    EXPECT_EQ(key.queryValue("ListURL", nullptr, buf, nullptr), kRegInvalidParameter);

    // The text getter wants room for the text and its NUL.
    ASSERT_EQ(key.setString("Check Point", "abc"), kRegSuccess);
    std::memset(buf, '#', sizeof buf);
    uint32_t length = 0;
    EXPECT_EQ(key.getStringInto("Check Point", buf, 3, &length), kRegMoreData);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(key.getStringInto("Check Point", buf, 4, &length), kRegSuccess);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(key.getStringInto("Check Point", nullptr, 0, &length), kRegMoreData);
    EXPECT_EQ(length, 3u);
}

TEST(Registry, MissingValueDiffersFromEmptyValue) {
    testsupport::TempEnv env;
    RegKey key;
    ASSERT_EQ(key.create(Hive::CurrentUser, kProduct), kRegSuccess);
    ASSERT_EQ(key.setString("Last Sync Email", ""), kRegSuccess);
    ASSERT_EQ(key.setBinary("Blob", nullptr, 0), kRegSuccess);

    uint32_t size = 99;
    EXPECT_EQ(key.queryValue("Last Sync Email", nullptr, nullptr, &size), kRegSuccess);
    EXPECT_EQ(size, 0u);
    std::string text = "junk";
    EXPECT_EQ(key.getString("Last Sync Email", text), kRegSuccess);
    EXPECT_EQ(text, "");
    char buf[4] = "zz";
    EXPECT_EQ(key.getStringInto("Last Sync Email", buf, sizeof buf), kRegSuccess);
    EXPECT_STREQ(buf, "");
    std::vector<uint8_t> data{1};
    EXPECT_EQ(key.getBinary("Blob", data), kRegSuccess);
    EXPECT_TRUE(data.empty());

    EXPECT_EQ(key.queryValue("Missing", nullptr, nullptr, &size), kRegNotFound);
    EXPECT_EQ(key.getString("Missing", text), kRegNotFound);
    EXPECT_EQ(key.deleteValue("Missing"), kRegNotFound);

    // The default value (empty name) is a value like any other.
    EXPECT_EQ(key.getString("", text), kRegNotFound);
    ASSERT_EQ(key.setString("", "WAB32.DLL"), kRegSuccess);
    EXPECT_EQ(key.getString("", text), kRegSuccess);
    EXPECT_EQ(text, "WAB32.DLL");

    ASSERT_EQ(key.deleteValue("Last Sync Email"), kRegSuccess);
    EXPECT_EQ(key.getString("Last Sync Email", text), kRegNotFound);
}

TEST(Registry, NamesIgnoreCaseAndKeepTheirFirstCase) {
    testsupport::TempEnv env;
    RegKey key;
    RegDisposition d;
    ASSERT_EQ(key.create(Hive::CurrentUser, "Software\\Veltrane\\SyncPoints", RegAccess::All, &d),
              kRegSuccess);
    EXPECT_EQ(d, RegDisposition::CreatedNew);
    ASSERT_EQ(key.setDword("Sync Now", 1), kRegSuccess);
    ASSERT_EQ(key.setDword("SYNC NOW", 2), kRegSuccess); // the same value

    RegKey other;
    ASSERT_EQ(other.create(Hive::CurrentUser, "SOFTWARE\\veltrane\\syncpoints", RegAccess::All, &d),
              kRegSuccess);
    EXPECT_EQ(d, RegDisposition::OpenedExisting);
    uint32_t v = 0;
    ASSERT_EQ(other.getDword("sync now", v), kRegSuccess);
    EXPECT_EQ(v, 2u);
    std::vector<std::string> names;
    ASSERT_EQ(other.valueNames(names), kRegSuccess);
    EXPECT_EQ(names, std::vector<std::string>{"Sync Now"});

    RegKey veltrane;
    ASSERT_EQ(veltrane.open(Hive::CurrentUser, "software\\VELTRANE"), kRegSuccess);
    ASSERT_EQ(veltrane.subkeyNames(names), kRegSuccess);
    EXPECT_EQ(names, std::vector<std::string>{"SyncPoints"});

    // Only ASCII letters fold: these are two names.
    ASSERT_EQ(key.setDword("\xC3\x84", 1), kRegSuccess); // "Ä"
    ASSERT_EQ(key.setDword("\xC3\xA4", 2), kRegSuccess); // "ä"
    ASSERT_EQ(key.getDword("\xC3\x84", v), kRegSuccess);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(key.getDword("\xC3\xA4", v), kRegSuccess);
    EXPECT_EQ(v, 2u);
}

TEST(Registry, PathSeparatorsAreHandled) {
    testsupport::TempEnv env;
    RegKey key;
    ASSERT_EQ(key.create(Hive::CurrentUser, "A\\B"), kRegSuccess);
    ASSERT_EQ(key.setDword("here", 7), kRegSuccess);
    for (const char* path : {"A\\B", "\\A\\B", "A\\B\\", "A\\\\B", "\\\\A\\\\\\B\\\\", "a\\b"}) {
        RegKey k;
        uint32_t v = 0;
        ASSERT_EQ(k.open(Hive::CurrentUser, path), kRegSuccess) << path;
        EXPECT_EQ(k.getDword("here", v), kRegSuccess) << path;
        EXPECT_EQ(v, 7u) << path;
    }
    RegKey root;
    std::vector<std::string> names;
    ASSERT_EQ(root.open(Hive::CurrentUser, ""), kRegSuccess);
    ASSERT_EQ(root.subkeyNames(names), kRegSuccess);
    EXPECT_EQ(names, std::vector<std::string>{"A"});

    // "/" is part of a name; "" and "\" open the same key again.
    RegKey slash;
    ASSERT_EQ(slash.create(key, "x/y"), kRegSuccess);
    ASSERT_EQ(key.subkeyNames(names), kRegSuccess);
    EXPECT_EQ(names, std::vector<std::string>{"x/y"});
    RegKey x;
    EXPECT_EQ(x.open(key, "x"), kRegNotFound);
    for (const char* same : {"", "\\"}) {
        RegKey again;
        uint32_t v = 0;
        ASSERT_EQ(again.open(key, same), kRegSuccess);
        EXPECT_EQ(again.getDword("here", v), kRegSuccess);
    }
}

TEST(Registry, OpenNeverCreates) {
    testsupport::TempEnv env;
    RegKey key;
    EXPECT_EQ(key.open(Hive::CurrentUser, kProduct), kRegNotFound);
    EXPECT_FALSE(key.isOpen());
    EXPECT_FALSE(exists(env.hive() + "/hkcu.db")) << "no hive file made by an open";
    EXPECT_EQ(key.open(Hive::LocalMachine, "", RegAccess::Read), kRegNotFound);

    RegKey product;
    RegDisposition d;
    ASSERT_EQ(product.create(Hive::CurrentUser, kProduct, RegAccess::All, &d), kRegSuccess);
    EXPECT_EQ(d, RegDisposition::CreatedNew);
    EXPECT_EQ(key.open(Hive::CurrentUser, std::string(kProduct) + "\\SyncPoints"), kRegNotFound);
    EXPECT_EQ(key.open(product, "SyncPoints\\Account"), kRegNotFound);
    std::vector<std::string> names;
    ASSERT_EQ(product.subkeyNames(names), kRegSuccess);
    EXPECT_TRUE(names.empty());

    // create makes every missing level and tells which it did.
    RegKey deep;
    ASSERT_EQ(deep.create(product, "SyncPoints\\acct\\OFFICE-PC", RegAccess::All, &d), kRegSuccess);
    EXPECT_EQ(d, RegDisposition::CreatedNew);
    ASSERT_EQ(deep.create(product, "SyncPoints\\acct\\office-pc", RegAccess::All, &d), kRegSuccess);
    EXPECT_EQ(d, RegDisposition::OpenedExisting);
    ASSERT_EQ(key.open(Hive::CurrentUser, std::string(kProduct) + "\\SyncPoints\\acct"),
              kRegSuccess);

    // A key can open a subkey into itself.
    ASSERT_EQ(key.open(key, "office-pc"), kRegSuccess);
    ASSERT_EQ(key.setDword("Count", 3), kRegSuccess);
    uint32_t v = 0;
    ASSERT_EQ(deep.getDword("Count", v), kRegSuccess);
    EXPECT_EQ(v, 3u);
}

TEST(Registry, ReadHandlesAndClosedHandlesCannotWrite) {
    testsupport::TempEnv env;
    RegKey all;
    ASSERT_EQ(all.create(Hive::CurrentUser, kProduct), kRegSuccess);
    ASSERT_EQ(all.setDword("Debug", 0), kRegSuccess);
    ASSERT_EQ(all.create(all, "Sub"), kRegSuccess);
    RegKey ro;
    ASSERT_EQ(ro.open(Hive::CurrentUser, kProduct, RegAccess::Read), kRegSuccess);
    EXPECT_EQ(ro.access(), RegAccess::Read);
    uint32_t v = 1;
    EXPECT_EQ(ro.getDword("Debug", v), kRegSuccess);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(ro.setDword("Debug", 1), kRegAccessDenied);
    EXPECT_EQ(ro.deleteValue("Debug"), kRegAccessDenied);
    EXPECT_EQ(ro.deleteKey("Sub"), kRegAccessDenied);
    EXPECT_EQ(ro.deleteTree("Sub"), kRegAccessDenied);
    EXPECT_EQ(ro.getDword("Debug", v), kRegSuccess);

    RegKey closed;
    std::string name;
    EXPECT_EQ(closed.setDword("x", 1), kRegInvalidHandle);
    EXPECT_EQ(closed.getDword("x", v), kRegInvalidHandle);
    EXPECT_EQ(closed.enumKey(0, name), kRegInvalidHandle);
    EXPECT_EQ(closed.deleteTree(""), kRegInvalidHandle);
    RegKey child;
    EXPECT_EQ(child.open(closed, "x"), kRegInvalidHandle);
    EXPECT_EQ(child.create(closed, "x"), kRegInvalidHandle);

    // Moving hands the key over.
    RegKey moved(std::move(ro));
    EXPECT_FALSE(ro.isOpen());
    EXPECT_EQ(moved.getDword("Debug", v), kRegSuccess);
    moved.close();
    EXPECT_EQ(moved.getDword("Debug", v), kRegInvalidHandle);
}

TEST(Registry, EnumerationOrders) {
    testsupport::TempEnv env;
    RegKey key;
    ASSERT_EQ(key.create(Hive::CurrentUser, "SOFTWARE\\Veltrane\\VeltraneMailvane\\Accounts"),
              kRegSuccess);
    for (const char* sub : {"SmtpPorts", "imapPorts", "PopPorts", "Bob"}) {
        RegKey k;
        ASSERT_EQ(k.create(key, sub), kRegSuccess);
    }
    std::vector<std::string> byIndex;
    std::string name;
    RegStatus s;
    uint32_t i = 0;
    while ((s = key.enumKey(i++, name)) == kRegSuccess)
        byIndex.push_back(name);
    EXPECT_EQ(s, kRegNoMoreItems);
    const std::vector<std::string> keysWanted{"Bob", "imapPorts", "PopPorts", "SmtpPorts"};
    EXPECT_EQ(byIndex, keysWanted);
    std::vector<std::string> names;
    ASSERT_EQ(key.subkeyNames(names), kRegSuccess);
    EXPECT_EQ(names, keysWanted);

    // Values come in the order they were first written; a rewrite keeps the place.
    RegKey ports;
    ASSERT_EQ(ports.open(key, "PopPorts"), kRegSuccess);
    for (const char* port : {"995", "110", "1110"})
        ASSERT_EQ(ports.setDword(port, 1), kRegSuccess);
    ASSERT_EQ(ports.setString("110", "now text"), kRegSuccess);
    byIndex.clear();
    std::vector<RegType> types;
    RegType type;
    i = 0;
    while ((s = ports.enumValue(i++, name, &type)) == kRegSuccess) {
        byIndex.push_back(name);
        types.push_back(type);
    }
    EXPECT_EQ(s, kRegNoMoreItems);
    EXPECT_EQ(byIndex, (std::vector<std::string>{"995", "110", "1110"}));
    EXPECT_EQ(types, (std::vector<RegType>{kRegDword, kRegSz, kRegDword}));
    ASSERT_EQ(ports.deleteValue("995"), kRegSuccess);
    ASSERT_EQ(ports.setDword("25", 1), kRegSuccess);
    ASSERT_EQ(ports.valueNames(names), kRegSuccess);
    EXPECT_EQ(names, (std::vector<std::string>{"110", "1110", "25"}));
    EXPECT_EQ(ports.enumValue(3, name), kRegNoMoreItems);

    // Deleting while enumerating from the first again, as the upgrade does.
    while (key.enumKey(0, name) == kRegSuccess)
        ASSERT_EQ(key.deleteTree(name), kRegSuccess);
    ASSERT_EQ(key.subkeyNames(names), kRegSuccess);
    EXPECT_TRUE(names.empty());
}

TEST(Registry, DeletingValuesKeysAndTrees) {
    testsupport::TempEnv env;
    RegKey product;
    ASSERT_EQ(product.create(Hive::CurrentUser, kProduct), kRegSuccess);
    RegKey acct;
    ASSERT_EQ(acct.create(product, "mail.example.com[joe]"), kRegSuccess);
    ASSERT_EQ(acct.setDword("Count", 4), kRegSuccess);
    RegKey pc;
    ASSERT_EQ(pc.create(acct, "OFFICE\\deeper\\still"), kRegSuccess);
    ASSERT_EQ(pc.setString("Last Check Point", "x.asd"), kRegSuccess);
    RegKey office;
    ASSERT_EQ(office.open(acct, "OFFICE"), kRegSuccess);

    // A key with subkeys is not deleted by deleteKey.
    EXPECT_EQ(product.deleteKey("mail.example.com[joe]"), kRegAccessDenied);
    uint32_t v = 0;
    EXPECT_EQ(acct.getDword("Count", v), kRegSuccess);
    EXPECT_EQ(product.deleteKey("no such key"), kRegNotFound);
    EXPECT_EQ(product.deleteTree("no such key"), kRegNotFound);

    // A leaf goes with deleteKey, also through its own handle ("").
    EXPECT_EQ(pc.deleteKey(""), kRegSuccess);
    std::string text;
    EXPECT_EQ(pc.getString("Last Check Point", text), kRegNotFound);
    EXPECT_EQ(office.deleteKey("DEEPER"), kRegSuccess);

    // deleteTree takes every level and every value.
    ASSERT_EQ(pc.create(office, "a\\b\\c"), kRegSuccess);
    ASSERT_EQ(pc.setDword("deep", 1), kRegSuccess);
    EXPECT_EQ(product.deleteTree("MAIL.example.com[joe]"), kRegSuccess);
    RegKey probe;
    EXPECT_EQ(probe.open(product, "mail.example.com[joe]"), kRegNotFound);
    EXPECT_EQ(probe.open(product, "mail.example.com[joe]\\OFFICE\\a\\b\\c"), kRegNotFound);
    // Handles of deleted keys fail cleanly.
    std::string name;
    RegKey sub;
    EXPECT_EQ(acct.getDword("Count", v), kRegNotFound);
    EXPECT_EQ(acct.setDword("Count", 5), kRegNotFound);
    EXPECT_EQ(acct.deleteValue("Count"), kRegNotFound);
    EXPECT_EQ(acct.enumKey(0, name), kRegNotFound);
    EXPECT_EQ(acct.enumValue(0, name), kRegNotFound);
    EXPECT_EQ(sub.create(acct, "again"), kRegNotFound);
    EXPECT_EQ(sub.open(acct, ""), kRegNotFound);
    EXPECT_EQ(pc.getDword("deep", v), kRegNotFound);
    std::vector<std::string> names;
    EXPECT_EQ(office.subkeyNames(names), kRegNotFound);

    // deleteTree("") empties a key but keeps it; a root cannot be deleted.
    ASSERT_EQ(product.setDword("RUV ADB Sync", 1), kRegSuccess);
    ASSERT_EQ(sub.create(product, "Accounts\\PopPorts"), kRegSuccess);
    EXPECT_EQ(product.deleteTree(""), kRegSuccess);
    EXPECT_EQ(product.getDword("RUV ADB Sync", v), kRegNotFound);
    ASSERT_EQ(product.subkeyNames(names), kRegSuccess);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(probe.open(Hive::CurrentUser, kProduct), kRegSuccess);
    RegKey root;
    ASSERT_EQ(root.open(Hive::CurrentUser, ""), kRegSuccess);
    EXPECT_EQ(root.deleteKey(""), kRegAccessDenied);
}

TEST(Registry, HandleOfAKeyDeletedByAnotherProcessStaysDead) {
    testsupport::TempEnv env;
    RegKey acct;
    ASSERT_EQ(acct.create(Hive::CurrentUser, "Software\\SyncPoints\\acct"), kRegSuccess);
    ASSERT_EQ(acct.setDword("Enable", 1), kRegSuccess);
    RegKey pc;
    ASSERT_EQ(pc.create(acct, "HOME-PC"), kRegSuccess);

    pid_t child = spawnChild("deletetree|Software\\SyncPoints\\ACCT");
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitChild(child), 0);

    uint32_t v = 0;
    std::string name;
    RegKey k;
    EXPECT_EQ(acct.getDword("Enable", v), kRegNotFound);
    EXPECT_EQ(acct.setDword("Enable", 1), kRegNotFound);
    EXPECT_EQ(acct.enumKey(0, name), kRegNotFound);
    EXPECT_EQ(pc.setDword("Count", 1), kRegNotFound);
    EXPECT_EQ(k.create(pc, "x"), kRegNotFound);

    // A new key of the same path is another key: the old handles stay dead.
    RegKey again;
    ASSERT_EQ(again.create(Hive::CurrentUser, "Software\\SyncPoints\\acct\\HOME-PC"), kRegSuccess);
    EXPECT_EQ(acct.setDword("Enable", 1), kRegNotFound);
    EXPECT_EQ(pc.setDword("Count", 1), kRegNotFound);
    EXPECT_EQ(again.setDword("Count", 1), kRegSuccess);
}

TEST(Registry, TwoProcessesWritingOneKeyLoseNothing) {
    testsupport::TempEnv env;
    constexpr int kCount = 300;
    const std::string go = env.root() + "/go";
    pid_t a = spawnChild("write|a|" + std::to_string(kCount) + "|" + go);
    pid_t b = spawnChild("write|b|" + std::to_string(kCount) + "|" + go);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    writeBytes(go, "go");
    EXPECT_EQ(waitChild(a), 0);
    EXPECT_EQ(waitChild(b), 0);

    RegKey key;
    ASSERT_EQ(key.open(Hive::CurrentUser, "Software\\Race", RegAccess::Read), kRegSuccess);
    std::vector<std::string> names;
    ASSERT_EQ(key.valueNames(names), kRegSuccess);
    EXPECT_EQ(names.size(), 2u * kCount);
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < kCount; ++i) {
            uint32_t v = 0xFFFFFFFF;
            ASSERT_EQ(key.getDword(prefix + std::to_string(i), v), kRegSuccess) << prefix << i;
            EXPECT_EQ(v, static_cast<uint32_t>(i));
        }
    }
}

namespace {

using testsupport::BusyGate;

// A good hive at the user's hive path, with Software\Race v = 7, as a file that
// this process has not opened yet (another inode than the one it made).
std::string hiveNotYetOpened() {
    {
        RegKey key;
        EXPECT_EQ(key.create(Hive::CurrentUser, "Software\\Race"), kRegSuccess);
        EXPECT_EQ(key.setDword("v", 7), kRegSuccess);
    }
    const std::string path = hivePath(Hive::CurrentUser);
    std::string bytes = testsupport::slurp(path);
    ::unlink(path.c_str());
    writeBytes(path, bytes);
    return path;
}

} // namespace

// Another process writing the hive holds it locked now and then (for longer
// than one wait on a loaded machine): whichever read of a process's first use
// of the hive meets that lock, the hive is used once it is free, and a busy
// hive is never taken for a damaged one.
TEST(Registry, HiveBusyWhileFirstOpenedIsWaitedForNotRefused) {
    for (int shutAt = 1; shutAt <= 4; ++shutAt) {
        SCOPED_TRACE("locked from the shared lock number " + std::to_string(shutAt));
        testsupport::TempEnv env;
        const std::string path = hiveNotYetOpened();
        const std::string bytes = testsupport::slurp(path);
        watchLog();
        // Longer than one busy time-out of the registry, shorter than all its tries.
        BusyGate::get().install(path, shutAt, 12000);
        RegKey key;
        RegStatus opened = key.open(Hive::CurrentUser, "Software\\Race", RegAccess::Read);
        uint32_t v = 0;
        RegStatus read = opened == kRegSuccess ? key.getDword("v", v) : opened;
        int refused = BusyGate::get().refused();
        BusyGate::get().remove();
        platform::setSyslogObserverForTest(nullptr);
        EXPECT_GT(refused, 0) << "the gate never met a read";
        EXPECT_EQ(opened, kRegSuccess) << capturedLog();
        EXPECT_EQ(read, kRegSuccess) << capturedLog();
        EXPECT_EQ(v, 7u);
        EXPECT_EQ(capturedLog().find("refused"), std::string::npos) << capturedLog();
        EXPECT_EQ(testsupport::slurp(path), bytes) << "the file is left as it was";
    }
}

// Another process writes the hive in quick succession and frees it only for
// moments between its transactions: a process waiting to read it gets in at
// one of them.
TEST(Registry, HiveFreedOnlyForMomentsIsReached) {
    testsupport::TempEnv env;
    const std::string path = hiveNotYetOpened();
    watchLog();
    BusyGate::get().install(path, 1, 0);
    BusyGate::get().freeFor(2, 50);
    RegKey key;
    RegStatus opened = key.open(Hive::CurrentUser, "Software\\Race", RegAccess::Read);
    int refused = BusyGate::get().refused();
    BusyGate::get().remove();
    platform::setSyslogObserverForTest(nullptr);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(opened, kRegSuccess) << capturedLog();
    EXPECT_EQ(capturedLog(), "");
}

// A hive that stays locked past every try is reported busy (not damaged), and
// works at the next use once it is free.
TEST(Registry, HiveLockedPastEveryTryIsBusyThenWorks) {
    testsupport::TempEnv env;
    const std::string path = hiveNotYetOpened();
    watchLog();
    BusyGate::get().install(path, 1, 0);
    RegKey key;
    EXPECT_EQ(key.open(Hive::CurrentUser, "Software\\Race", RegAccess::Read), kRegBusy);
    EXPECT_FALSE(key.isOpen());
    BusyGate::get().open();
    EXPECT_EQ(key.open(Hive::CurrentUser, "Software\\Race", RegAccess::Read), kRegSuccess);
    uint32_t v = 0;
    EXPECT_EQ(key.getDword("v", v), kRegSuccess);
    EXPECT_EQ(v, 7u);
    BusyGate::get().remove();
    platform::setSyslogObserverForTest(nullptr);
    std::string log = capturedLog();
    EXPECT_NE(log.find("registry: hive " + path + ": still locked"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
}

TEST(Registry, ThreadsOfOneProcessShareAHive) {
    testsupport::TempEnv env;
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kEach; ++i) {
                RegKey key;
                if (key.create(Hive::CurrentUser, "Software\\Threads\\t" + std::to_string(t)) !=
                        kRegSuccess ||
                    key.setDword("v" + std::to_string(i), static_cast<uint32_t>(i)) != kRegSuccess)
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0);
        RegKey key;
        std::vector<std::string> names;
        ASSERT_EQ(key.open(Hive::CurrentUser, "Software\\Threads\\t" + std::to_string(t)),
                  kRegSuccess);
        ASSERT_EQ(key.valueNames(names), kRegSuccess);
        EXPECT_EQ(names.size(), static_cast<size_t>(kEach));
    }
}

TEST(Registry, ForkedChildUsesItsOwnConnection) {
    testsupport::TempEnv env;
    RegKey key;
    ASSERT_EQ(key.create(Hive::CurrentUser, kProduct), kRegSuccess);
    ASSERT_EQ(key.setDword("parent", 1), kRegSuccess);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The inherited handle and a new one both work in the child.
        RegKey other;
        bool ok = key.setDword("child", 2) == kRegSuccess &&
                  other.create(Hive::CurrentUser, "Software\\FromChild") == kRegSuccess &&
                  other.setDword("x", 3) == kRegSuccess;
        ::_exit(ok ? 0 : 1);
    }
    ASSERT_EQ(waitChild(pid), 0);
    uint32_t v = 0;
    ASSERT_EQ(key.getDword("child", v), kRegSuccess);
    EXPECT_EQ(v, 2u);
    ASSERT_EQ(key.setDword("parent", 4), kRegSuccess);
    RegKey other;
    ASSERT_EQ(other.open(Hive::CurrentUser, "software\\fromchild"), kRegSuccess);
    ASSERT_EQ(other.getDword("x", v), kRegSuccess);
    EXPECT_EQ(v, 3u);
}

TEST(Registry, NamesThatLookLikeSqlAreJustNames) {
    testsupport::TempEnv env;
    RegKey key;
    ASSERT_EQ(key.create(Hive::CurrentUser, "Software\\O'Brien \"quoted\""), kRegSuccess);
    const std::vector<std::string> names{"%",
                                         "_",
                                         "a_c",
                                         "abc",
                                         "a%",
                                         "ax",
                                         "it's",
                                         "say \"hi\"",
                                         "x'; DROP TABLE vals; --",
                                         "') OR 1=1 --",
                                         "\\\\",
                                         "*",
                                         "[a-z]"};
    // "\\\\" is not a key path here: value names may hold backslashes.
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(key.setDword(names[i], static_cast<uint32_t>(i)), kRegSuccess) << names[i];
    std::vector<std::string> listed;
    ASSERT_EQ(key.valueNames(listed), kRegSuccess);
    EXPECT_EQ(listed, names);
    for (size_t i = 0; i < names.size(); ++i) {
        uint32_t v = 999;
        ASSERT_EQ(key.getDword(names[i], v), kRegSuccess) << names[i];
        EXPECT_EQ(v, i) << names[i];
    }
    // Deleting "%" and "a_c" removes those two only (no pattern matching).
    ASSERT_EQ(key.deleteValue("%"), kRegSuccess);
    ASSERT_EQ(key.deleteValue("a_c"), kRegSuccess);
    ASSERT_EQ(key.valueNames(listed), kRegSuccess);
    EXPECT_EQ(listed.size(), names.size() - 2);
    uint32_t v = 0;
    EXPECT_EQ(key.getDword("abc", v), kRegSuccess);
    EXPECT_EQ(key.getDword("_", v), kRegSuccess);

    // Keys likewise; deleting a tree named "a%" leaves "ab" and "a%b".
    for (const char* sub : {"a%", "ab", "a%b", "a_", "Robert'); DROP TABLE keys;--"}) {
        RegKey k;
        ASSERT_EQ(k.create(key, std::string(sub) + "\\inner"), kRegSuccess) << sub;
    }
    ASSERT_EQ(key.deleteTree("a%"), kRegSuccess);
    ASSERT_EQ(key.deleteTree("a_"), kRegSuccess);
    std::vector<std::string> subs;
    ASSERT_EQ(key.subkeyNames(subs), kRegSuccess);
    EXPECT_EQ(subs, (std::vector<std::string>{"a%b", "ab", "Robert'); DROP TABLE keys;--"}));
    RegKey k;
    EXPECT_EQ(k.open(Hive::CurrentUser, "software\\o'brien \"QUOTED\"\\ab\\inner"), kRegSuccess);
}

TEST(Registry, ExpandableTextsExpandOnRequest) {
    testsupport::TempEnv env;
    ::setenv("RUV_TEST_APPDATA", "/home/u/.appdata", 1);
    RegKey key;
    ASSERT_EQ(
        key.create(Hive::CurrentUser,
                   "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"),
        kRegSuccess);
    const std::string raw = "%RUV_TEST_APPDATA%\\Mozilla";
    ASSERT_EQ(key.setString("AppData", raw, kRegExpandSz), kRegSuccess);
    ASSERT_EQ(key.setString("Plain", raw), kRegSuccess);
    std::string text;
    ASSERT_EQ(key.getString("AppData", text), kRegSuccess);
    EXPECT_EQ(text, raw) << "getString does not expand";
    ASSERT_EQ(key.getExpandedString("AppData", text), kRegSuccess);
    EXPECT_EQ(text, "/home/u/.appdata\\Mozilla");
    ASSERT_EQ(key.getExpandedString("Plain", text), kRegSuccess);
    EXPECT_EQ(text, raw) << "REG_SZ is never expanded";
    ::unsetenv("RUV_TEST_APPDATA");

    ::setenv("RUV_TEST_X", "x", 1);
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"%RUV_TEST_X%", "x"},
        {"a%RUV_TEST_X%b%RUV_TEST_X%c", "axbxc"},
        {"%ruv_test_x%", "x"}, // names match without case as on Windows
        {"%RUV_TEST_UNSET_VARIABLE%", "%RUV_TEST_UNSET_VARIABLE%"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"50% and %RUV_TEST_X%", "50% and %RUV_TEST_X%"}, // "% and %" is a name, unknown
        {"%A=B%", "%A=B%"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(expandEnvironment(c.in, out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string out;
    ::setenv("RUV_TEST_X", std::string(20000, 'y').c_str(), 1);
    EXPECT_FALSE(expandEnvironment("%RUV_TEST_X%%RUV_TEST_X%", out));
    ASSERT_EQ(key.setString("Long", "%RUV_TEST_X%%RUV_TEST_X%", kRegExpandSz), kRegSuccess);
    EXPECT_EQ(key.getExpandedString("Long", text), kRegInvalidData);
    ::unsetenv("RUV_TEST_X");
}

TEST(Registry, BadNamesSizesAndTypesAreRefused) {
    testsupport::TempEnv env;
    RegKey key;
    ASSERT_EQ(key.create(Hive::CurrentUser, kProduct), kRegSuccess);
    RegKey k;
    EXPECT_EQ(k.create(key, std::string(255, 'k')), kRegSuccess);
    EXPECT_EQ(k.create(key, std::string(256, 'k')), kRegInvalidParameter);
    EXPECT_EQ(k.open(key, std::string(256, 'k')), kRegInvalidParameter);
    EXPECT_EQ(k.create(key, std::string("a\0b", 3)), kRegInvalidParameter);

    std::string deep;
    for (int i = 0; i < 509; ++i) // kProduct has 3 levels: 512 in all
        deep += "d\\";
    ASSERT_EQ(k.create(key, deep), kRegSuccess);
    RegKey below;
    EXPECT_EQ(below.create(k, "x"), kRegInvalidParameter);
    EXPECT_EQ(below.create(key, deep + "one more"), kRegInvalidParameter);
    EXPECT_EQ(below.open(key, deep + "one more"), kRegNotFound);
    EXPECT_EQ(key.deleteTree("d"), kRegSuccess);

    const uint8_t three[3] = {1, 2, 3};
    EXPECT_EQ(key.setValue("v", kRegDword, three, 3), kRegInvalidParameter);
    EXPECT_EQ(key.setValue("v", kRegBinary, nullptr, 3), kRegInvalidParameter);
    EXPECT_EQ(key.setValue(std::string("a\0b", 3), kRegBinary, three, 3), kRegInvalidParameter);
    EXPECT_EQ(key.setValue(std::string(16384, 'n'), kRegBinary, three, 3), kRegInvalidParameter);
    EXPECT_EQ(key.setValue(std::string(16383, 'n'), kRegBinary, three, 3), kRegSuccess);
    std::vector<uint8_t> big(kRegMaxValueBytes + 1, 7);
    EXPECT_EQ(key.setBinary("big", big.data(), static_cast<uint32_t>(big.size())),
              kRegInvalidParameter);
    EXPECT_EQ(key.setBinary("big", big.data(), kRegMaxValueBytes), kRegSuccess);
    std::vector<uint8_t> back;
    ASSERT_EQ(key.getBinary("big", back), kRegSuccess);
    EXPECT_EQ(back.size(), kRegMaxValueBytes);
    RegType type;
    EXPECT_EQ(key.queryValue("v", type, back), kRegNotFound) << "nothing stored by a refused call";
}

namespace {

struct DamagedCase {
    const char* what;
    // Makes the damaged hive file from a good one (or from nothing).
    std::string (*make)(const std::string& good);
};

std::string makeGoodHive(const std::string& path) {
    {
        RegKey key;
        EXPECT_EQ(key.create(Hive::CurrentUser, kProduct), kRegSuccess);
        for (int i = 0; i < 300; ++i)
            EXPECT_EQ(key.setString("value " + std::to_string(i), std::string(200, 'v')),
                      kRegSuccess);
    }
    return testsupport::slurp(path);
}

std::string otherDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    std::string tmp = path + ".other";
    EXPECT_EQ(sqlite3_open(tmp.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TABLE contacts(email TEXT); INSERT INTO contacts VALUES('a@b')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::string bytes = testsupport::slurp(tmp);
    ::unlink(tmp.c_str());
    return bytes;
}

} // namespace

TEST(Registry, DamagedOrForeignHiveFilesAreRefusedAndLeftAlone) {
    const DamagedCase cases[] = {
        {"text file",
         [](const std::string&) {
             std::string s;
             for (int i = 0; i < 300; ++i)
                 s += "this is not a registry hive\n";
             return s;
         }},
        {"short garbage", [](const std::string&) { return std::string("garbage"); }},
        {"another program's database", [](const std::string& path) { return otherDatabase(path); }},
        {"hive cut short",
         [](const std::string& path) {
             std::string good = makeGoodHive(path);
             return good.substr(0, good.size() / 2);
         }},
        {"hive with a page overwritten",
         [](const std::string& path) {
             std::string good = makeGoodHive(path);
             for (size_t i = 4096; i < 8192 && i < good.size(); ++i)
                 good[i] = static_cast<char>(i * 7);
             return good;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempEnv env;
        const std::string path = env.hive() + "/hkcu.db";
        std::string bad = c.make(path);
        ::unlink(path.c_str()); // a new file, as another program would leave it
        writeBytes(path, bad);

        watchLog();
        RegKey key;
        EXPECT_EQ(key.create(Hive::CurrentUser, kProduct), kRegBadDb);
        EXPECT_FALSE(key.isOpen());
        EXPECT_EQ(key.open(Hive::CurrentUser, kProduct), kRegBadDb);
        platform::setSyslogObserverForTest(nullptr);
        std::string log = capturedLog();
        EXPECT_NE(log.find("registry: hive " + path + ": refused"), std::string::npos) << log;
        EXPECT_EQ(log.find("refused", log.find("refused") + 1), std::string::npos)
            << "logged once: " << log;
        EXPECT_EQ(testsupport::slurp(path), bad) << "the file is left as it was";

        // Replaced by a good file, the hive works again.
        ::unlink(path.c_str());
        EXPECT_EQ(key.create(Hive::CurrentUser, kProduct), kRegSuccess);
    }
}

TEST(Registry, HiveThatCannotBeWrittenIsReadOnly) {
    if (::geteuid() == 0) {
        // Root may write any file: the test runs as nobody.
        std::string output;
        const testsupport::Rerun r = testsupport::rerunCurrentTestAsNobody(output);
        if (r == testsupport::Rerun::Unavailable)
            GTEST_SKIP() << "root may write any file, and nobody cannot run the test: " << output;
        EXPECT_EQ(r, testsupport::Rerun::Passed) << output;
        return;
    }
    testsupport::TempEnv env;
    {
        RegKey key;
        ASSERT_EQ(key.create(Hive::LocalMachine, kProduct), kRegSuccess);
        ASSERT_EQ(key.setString("CurrentVersion", "12"), kRegSuccess);
    }
    const std::string path = env.hklm() + "/hklm.db";
    // A new file (another inode) so that this process opens it afresh.
    std::string bytes = testsupport::slurp(path);
    ::unlink(path.c_str());
    writeBytes(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    RegKey key;
    EXPECT_EQ(key.open(Hive::LocalMachine, kProduct, RegAccess::All), kRegAccessDenied);
    EXPECT_EQ(key.create(Hive::LocalMachine, "Other"), kRegAccessDenied);
    ASSERT_EQ(key.open(Hive::LocalMachine, kProduct, RegAccess::Read), kRegSuccess);
    std::string text;
    ASSERT_EQ(key.getString("CurrentVersion", text), kRegSuccess);
    EXPECT_EQ(text, "12");
    EXPECT_EQ(testsupport::slurp(path), bytes);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(key.open(Hive::LocalMachine, kProduct, RegAccess::All), kRegSuccess);

    // An empty file that may not be written has no keys and cannot get any;
    // once it is writable it becomes a hive.
    const std::string cr = env.hive() + "/hkcr.db";
    writeBytes(cr, "");
    ASSERT_EQ(::chmod(cr.c_str(), 0400), 0);
    EXPECT_EQ(key.open(Hive::ClassesRoot, "", RegAccess::Read), kRegNotFound);
    EXPECT_EQ(key.create(Hive::ClassesRoot, "Eudora.Nickname"), kRegAccessDenied);
    EXPECT_EQ(testsupport::slurp(cr), "");
    ASSERT_EQ(::chmod(cr.c_str(), 0600), 0);
    EXPECT_EQ(key.create(Hive::ClassesRoot, "Eudora.Nickname"), kRegSuccess);

    // A folder that may not be written gets no hive file.
    ASSERT_EQ(::chmod(env.hive().c_str(), 0500), 0);
    ASSERT_EQ(::unlink((env.hive() + "/hkcu.db").c_str()) == 0 || errno == ENOENT, true);
    EXPECT_EQ(key.create(Hive::CurrentUser, kProduct), kRegAccessDenied);
    EXPECT_FALSE(exists(env.hive() + "/hkcu.db"));
    ASSERT_EQ(::chmod(env.hive().c_str(), 0700), 0);
}
