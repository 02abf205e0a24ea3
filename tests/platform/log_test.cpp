// Redaction of passwords and AUTH exchanges, and the log file itself.
#include "platform/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/tempenv.h"

namespace {

struct Case {
    const char* in;
    const char* want;
};

TEST(Redact, LoginLinesLoseTheirSecrets) {
    const Case cases[] = {
        {"PASS hunter2\r\n", "PASS ********\r\n"},
        {"pass hunter2", "pass ********"},
        {"  Pass   two words here", "  Pass   ********"},
        {"Sent: PASS hunter2", "Sent: PASS ********"},
        {"AUTH PLAIN AGFsaWNlAHNlY3JldA==", "AUTH PLAIN ********"},
        {"auth login YWxpY2U=", "auth login ********"},
        {"AUTH LOGIN", "AUTH LOGIN"},
        {"AUTH NTLM", "AUTH NTLM"},
        {"APOP alice c4c9334bac560ecc979e58001b3e22fb", "APOP alice ********"},
        {"USER alice\r\nPASS s3cr3t\r\nSTAT\r\n", "USER alice\r\nPASS ********\r\nSTAT\r\n"},
        {"PASS", "PASS"},
        {"PASS ", "PASS "},
        {"Bypass the proxy", "Bypass the proxy"},
        {"+OK Logged in.", "+OK Logged in."},
        {"PASSWORD reset", "PASSWORD reset"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::redact(c.in), c.want) << c.in;
}

TEST(Redact, RegisteredSecretsAndTheirBase64AreMaskedEverywhere) {
    platform::clearSecrets();
    platform::addSecret("correct horse");
    // base64("correct horse") = Y29ycmVjdCBob3JzZQ==
    EXPECT_EQ(platform::redact("334 ok\r\nY29ycmVjdCBob3JzZQ==\r\n"), "334 ok\r\n********\r\n");
    EXPECT_EQ(platform::redact("the correct horse ran"), "the ******** ran");
    // Too short to register: it would mask ordinary text.
    platform::addSecret("ab");
    EXPECT_EQ(platform::redact("abc"), "abc");
    platform::clearSecrets();
    EXPECT_EQ(platform::redact("the correct horse ran"), "the correct horse ran");
}

TEST(Redact, HexDumpShowsNoSecret) {
    platform::clearSecrets();
    platform::addSecret("Zebra-42");
    std::string dump = platform::hexDump("USER bob\r\nPASS Zebra-42\r\nAUTH PLAIN Zm9vYmFy\r\nZebra-42");
    EXPECT_EQ(dump.find("Zebra"), std::string::npos);
    EXPECT_EQ(dump.find("Zm9v"), std::string::npos);
    // "Zebra-42" in hex, as a dump of the raw bytes would show it.
    EXPECT_EQ(dump.find("5a 65 62 72 61"), std::string::npos);
    EXPECT_NE(dump.find("USER bob"), std::string::npos);
    platform::clearSecrets();
}

// The dump's layout: offset, sixteen bytes in hex, the printable ones.
TEST(Redact, HexDumpLayout) {
    EXPECT_EQ(platform::hexDump(""), "");
    EXPECT_EQ(platform::hexDump(std::string("0123456789abcdefXY\x01\xff", 20)),
              "00000000  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef\n"
              "00000010  58 59 01 ff                                      XY..\n");
    std::string long_(0x123, 'z');
    const std::string dump = platform::hexDump(long_);
    EXPECT_NE(dump.find("\n00000120  7a 7a 7a    "), std::string::npos);
    EXPECT_EQ(dump.size(), (0x123 / 16) * 76 + 10 + 48 + 1 + 3 + 1);
}

TEST(Printable, CleansOutsideText) {
    EXPECT_EQ(platform::printable("a\r\nb\x01\xff"), "a\\r\\nb\\x01\\xFF");
    EXPECT_EQ(platform::printable(std::string(600, 'x'), 10), std::string(10, 'x') + "...");
}

TEST(LogFile, WritesRedactedLinesToA0600File) {
    testsupport::TempEnv env;
    std::string path = env.data() + "/t.log";
    {
        platform::LogFile f(path);
        f.write("USER a");
        f.write("PASS topsecret\n");
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::slurp(path), "USER a\nPASS ********\n");
}

TEST(LogFile, RotatesPastItsCap) {
    testsupport::TempEnv env;
    std::string path = env.data() + "/r.log";
    platform::LogFile f(path, 100);
    for (int i = 0; i < 20; ++i)
        f.write("0123456789");
    EXPECT_LE(testsupport::slurp(path).size(), 111u);
    EXPECT_FALSE(testsupport::slurp(path + ".1").empty());
}

} // namespace
