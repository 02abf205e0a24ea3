// sync_mail_peer_test - the sync mail: its header and parts, names that may not stand in it,
// and sync points of several sizes sent through the SMTP test server and read back by
// Python's email package; SendAutoSync sends only sync points of the AutoSync folder.
#include "sync/sync_mail.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "ruvutils/account.h"
#include "ruvutils/log.h"
#include "support/peers.h"
#include "support/scripted_ui.h"
#include "support/tempenv.h"
#include "sync/base64_codec.h"
#include "sync/ruvsync.h"
#include "sync/sync_point.h"
#include "sync/sync_send.h"

using namespace ruvutils;

namespace {

using testsupport::Peers;
using testsupport::PeersOptions;

constexpr const char* kName = "Home.20260417120000.3.OFFICE.csd";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        out.push_back(text.substr(start, end - start));
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}

TEST(SyncMail, HeaderAndParts) {
    ruvsync::SyncMail m;
    ASSERT_TRUE(ruvsync::composeSyncMail(kName, "owner@example.test", "TWFu", 1776427200, m));
    EXPECT_EQ(m.subject, std::string("Mailvane Synchronization - (") + kName + ")");
    auto h = lines(m.header);
    ASSERT_EQ(h.size(), 14u);
    EXPECT_EQ(h[0], std::string("X-RUV-Syncronization:") + kName);
    EXPECT_EQ(h[1], "To: owner@example.test");
    EXPECT_EQ(h[2], "From: owner@example.test");
    EXPECT_EQ(h[3].rfind("Date: ", 0), 0u);
    EXPECT_EQ(h[4].rfind("Message-ID: <", 0), 0u);
    EXPECT_NE(h[4].find("@example.test>"), std::string::npos);
    EXPECT_EQ(h[5], "Auto-Submitted: auto-generated");
    EXPECT_EQ(h[6], "MIME-Version: 1.0");
    EXPECT_EQ(h[7], "Content-Type: multipart/mixed;");
    EXPECT_EQ(h[8], "   boundary=\"----=_NextPart_000_000A_01C304D4.BC543940\"");
    EXPECT_EQ(h[9], "Importance: Normal");
    EXPECT_EQ(h[10], "Status: RO");
    EXPECT_EQ(h[11], "");
    EXPECT_EQ(h[12], "This is a multi-part message in MIME format.");
    EXPECT_EQ(h[13], "");
    EXPECT_EQ(m.body.rfind("------=_NextPart_000_000A_01C304D4.BC543940\r\n", 0), 0u);
    EXPECT_NE(m.body.find("\r\nDO NOT REPLY TO THIS EMAIL,\r\n"), std::string::npos);
    EXPECT_NE(m.body.find(std::string("  filename=\"") + kName +
                          "\"\r\n\r\nTWFu\r\n\r\n"
                          "------=_NextPart_000_000A_"
                          "01C304D4.BC543940--\r\n"),
              std::string::npos);
    for (char c : m.header + m.body)
        EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80);
}

TEST(SyncMail, NamesAndAddressesThatCannotStandInIt) {
    ruvsync::SyncMail m;
    for (const char* name :
         {"", ".", "..", "../x", "a/b", "a\\b", "a\"b", "a b", "a\r\nBcc: x", "\x7f"})
        EXPECT_FALSE(ruvsync::composeSyncMail(name, "owner@example.test", "TWFu", 0, m)) << name;
    EXPECT_FALSE(ruvsync::composeSyncMail(std::string(256, 'a'), "owner@example.test", "", 0, m));
    EXPECT_TRUE(ruvsync::composeSyncMail(std::string(255, 'a'), "owner@example.test", "", 0, m));
    for (const char* address :
         {"", "owner", "owner@example.test\r\nBcc: x@example.test", "<owner@example.test>"})
        EXPECT_FALSE(ruvsync::composeSyncMail(kName, address, "TWFu", 0, m)) << address;
}

// Sync points of several sizes go out and are read back whole by Python's email package.
TEST(SyncMail, SentMailsAreReadBackByPython) {
    testsupport::TempEnv env;
    auto ui = std::make_unique<testsupport::ScriptedUi>();
    auto oldUi = platform::setUi(std::move(ui));
    Peers peers(PeersOptions{.smtp = true});
    EmailAccount a;
    a.accountName = "Home";
    a.emailAddress = "owner@example.test";
    a.smtpServer = toCi(peers.host());
    a.smtpPort = toCi(std::to_string(peers.smtpPort()));

    std::mt19937 rng(7);
    const std::vector<size_t> sizes = {1, 3, 57, 58, 1380, 1380 + 308 * 5, 40000};
    std::vector<std::string> blobs;
    for (size_t size : sizes) {
        std::string blob(size, '\0');
        for (char& b : blob)
            b = static_cast<char>(rng() & 0xff);
        blob[0] = '.'; // a line of the attachment never begins with a dot, but the file may
        blobs.push_back(blob);
        ASSERT_EQ(ruvsync::sendSyncMail(blob, kName, a), 1) << size;
    }
    auto received = peers.smtpReceived();
    ASSERT_EQ(received.size(), sizes.size());
    const std::string dir = env.root();
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_TRUE(received[i].accepted);
        std::ofstream(dir + "/" + std::to_string(i) + ".eml", std::ios::binary) << received[i].data;
        std::ofstream(dir + "/" + std::to_string(i) + ".bin", std::ios::binary) << blobs[i];
    }
    const std::string script = dir + "/read.py";
    std::ofstream(script)
        << "import email, email.policy, email.utils, sys\n"
           "d, n, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
           "for i in range(n):\n"
           "    m = email.message_from_bytes(open(f'{d}/{i}.eml', 'rb').read(),\n"
           "                                 policy=email.policy.default)\n"
           "    assert not m.defects, (i, m.defects)\n"
           "    assert m['Subject'] == f'Mailvane Synchronization - ({name})', m['Subject']\n"
           "    assert m['X-RUV-Syncronization'] == name\n"
           "    assert m['From'].addresses[0].addr_spec == 'owner@example.test'\n"
           "    assert m['To'].addresses[0].addr_spec == 'owner@example.test'\n"
           "    assert email.utils.parsedate_to_datetime(str(m['Date'])) is not None\n"
           "    assert m['Message-ID'].startswith('<') and m['Message-ID'].endswith('>')\n"
           "    assert m['Auto-Submitted'] == 'auto-generated'\n"
           "    assert m.get_content_type() == 'multipart/mixed'\n"
           "    parts = list(m.iter_attachments())\n"
           "    assert len(parts) == 1, len(parts)\n"
           "    att = parts[0]\n"
           "    assert att.get_filename() == name\n"
           "    assert att.get_content_type() == 'application/octet-stream'\n"
           "    assert att.get_content() == open(f'{d}/{i}.bin', 'rb').read(), i\n"
           "    text = m.get_body(preferencelist=('plain',)).get_content()\n"
           "    assert 'DO NOT REPLY TO THIS EMAIL,' in text\n";
    std::string cmd = "/usr/bin/python3 '" + script + "' '" + dir + "' " +
                      std::to_string(sizes.size()) + " " + kName;
    int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    platform::setUi(std::move(oldUi));
}

TEST(SyncMail, AnUnsendableNameIsRefusedBeforeConnecting) {
    testsupport::TempEnv env;
    EmailAccount a;
    a.emailAddress = "owner@example.test";
    a.smtpServer = "127.0.0.1";
    a.smtpPort = "1"; // nothing listens: a connection would fail otherwise
    EXPECT_EQ(ruvsync::sendSyncMail("data", "../x", a), 0);
    EXPECT_NE(testsupport::slurp(userLogPath()).find("ERROR DETAIL: The sync point's name"),
              std::string::npos);
}

// The attachment's part of a received mail: from its file name on.
std::string attachmentPart(const std::string& mail) {
    size_t at = mail.find("filename=");
    return at == std::string::npos ? std::string() : mail.substr(at);
}

TEST(SyncMail, SendAutoSyncSendsTheNamedPointOfTheAutoSyncFolder) {
    testsupport::TempEnv env;
    auto oldUi = platform::setUi(std::make_unique<testsupport::ScriptedUi>());
    Peers peers(PeersOptions{.smtp = true});
    EmailAccount a;
    a.accountName = "Home";
    a.emailAddress = "owner@example.test";
    a.smtpServer = toCi(peers.host());
    a.smtpPort = toCi(std::to_string(peers.smtpPort()));
    const std::string folder = ruvsync::autoSyncFolder();
    ASSERT_FALSE(folder.empty());
    std::string point(5000, '\0');
    for (size_t i = 0; i < point.size(); ++i)
        point[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(folder + "/" + kName, std::ios::binary) << point;

    // A path is cut to its name, with either separator; the file is the AutoSync folder's.
    EXPECT_EQ(SendAutoSync("Home", (std::string("C:\\elsewhere\\") + kName).c_str(), a), 1);
    EXPECT_EQ(SendAutoSync("Home", (std::string("/elsewhere/") + kName).c_str(), a), 1);
    ASSERT_EQ(ruvsync::sendSyncMail(point, kName, a), 1);
    // Not sync point names, or no such point: nothing is read or sent.
    std::ofstream(env.root() + "/x", std::ios::binary) << "outside";
    for (const char* file : {"../x", "x", "", "Home.20260417120000.4.OFFICE.csd"})
        EXPECT_EQ(SendAutoSync("Home", file, a), 0) << file;
    EXPECT_EQ(SendAutoSync("Home", nullptr, a), 0);

    auto received = peers.smtpReceived();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_FALSE(attachmentPart(received[2].data).empty());
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(received[i].accepted);
        EXPECT_EQ(attachmentPart(received[i].data), attachmentPart(received[2].data)) << i;
    }
    platform::setUi(std::move(oldUi));
}

TEST(SyncMail, ReadAutoSyncFileDataReadsRegularFilesWhole) {
    testsupport::TempEnv env;
    const std::string file = env.root() + "/point";
    std::ofstream(file, std::ios::binary) << std::string("a\0b", 3);
    unsigned long size = 9;
    void* data = ruvsync::ReadAutoSyncFileData(file.c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 3ul);
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), std::string("a\0b", 3));
    std::free(data);
    // A folder, a missing file, a symbolic link: nothing.
    ASSERT_EQ(::symlink(file.c_str(), (file + ".link").c_str()), 0);
    for (std::string bad : {env.root(), file + ".missing", file + ".link"}) {
        EXPECT_EQ(ruvsync::ReadAutoSyncFileData(bad.c_str(), &size), nullptr) << bad;
        EXPECT_EQ(size, 0ul);
        EXPECT_NE(dwNyrSyncError, 0u);
    }
}

} // namespace
