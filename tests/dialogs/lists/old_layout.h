// old_layout - what an older installation left, written for the upgrade's tests: an account
// under the old accounts key (identity and mail-program keys), files named by the old prefix
// (POP3 server + POP3 user) and a quarantine file whose records name their message files.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/records.h"
#include "ruvutils/settings_catalog.h"

namespace oldlayout {

struct OldAccount {
    std::string identity = "jane";
    std::string program = "Thunderbird";
    std::string server = "pop.example.test";
    std::string user = "jane";
    std::string pop3Authenticate = "0";
    bool withSmtpServer = true;
    std::string pop3Port = "110";
    std::string smtpServer = "smtp.example.test";
    std::string smtpPort = "25";
    std::string replyAddress = ""; // "": user@example.test

    std::string prefix() const { return server + user; }
};

inline platform::RegKey created(const std::string& path) {
    platform::RegKey k;
    EXPECT_EQ(k.create(platform::Hive::CurrentUser, path), platform::kRegSuccess) << path;
    return k;
}

// The account's identity and mail-program keys, as the old layout held them (its password
// enciphered with a key that is not ours).
inline void writeOldAccount(const OldAccount& o) {
    using platform::kRegSuccess;
    const std::string id = std::string(ruvutils::settings::kAccountsKey) + "\\" + o.identity;
    platform::RegKey i = created(id);
    ASSERT_EQ(i.setString("Reply Address",
                          o.replyAddress.empty() ? o.user + "@example.test" : o.replyAddress),
              kRegSuccess);
    platform::RegKey p = created(id + "\\" + o.program);
    for (const char* d :
         {"Enabled", "AutoUpdate", "Display Warning", "POP3 SSL", "POP3 Use HTTP", "SMTP SSL"})
        ASSERT_EQ(p.setDword(d, std::string(d) == "Enabled" ? 1 : 0), kRegSuccess);
    ASSERT_EQ(p.setString("POP3 Server", o.server), kRegSuccess);
    ASSERT_EQ(p.setString("POP3 Account", o.user), kRegSuccess);
    ASSERT_EQ(p.setString("POP3 Port", o.pop3Port), kRegSuccess);
    ASSERT_EQ(p.setString("POP3 Authenticate", o.pop3Authenticate), kRegSuccess);
    const uint8_t cipher[] = {0x8f, 0x12, 0x00, 0x55, 0xa0};
    ASSERT_EQ(p.setBinary("POP3 Password", cipher, sizeof cipher), kRegSuccess);
    if (o.withSmtpServer) {
        ASSERT_EQ(p.setString("SMTP Server", o.smtpServer), kRegSuccess);
    }
    ASSERT_EQ(p.setString("SMTP Port", o.smtpPort), kRegSuccess);
    ASSERT_EQ(p.setString("SMTP Authenticate", "0"), kRegSuccess);
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One record of an old quarantine file: its message file (a name without a folder is in the
// data folder) is made with text when text is not empty.
struct OldRecord {
    std::string uid = "";
    std::string messageFile = "";
    std::string text = "";
    ruvutils::MessageRecord::Disposition disposition = ruvutils::MessageRecord::Pending;
    std::string sender = "someone@elsewhere.test";
};

// Writes the quarantine file path with the records, and their message files.
inline void writeOldQuarantine(const std::string& dataFolder, const std::string& path,
                               const std::vector<OldRecord>& records) {
    ruvutils::QuarantineSet q;
    for (const OldRecord& o : records) {
        ruvutils::MessageRecord r(o.uid.c_str(), o.sender.c_str(), "");
        r.messageFile = o.messageFile.c_str();
        r.disposition(o.disposition);
        ASSERT_TRUE(q.add(r));
        if (!o.text.empty())
            writeFile(o.messageFile.find('/') == std::string::npos
                          ? dataFolder + "/" + o.messageFile
                          : o.messageFile,
                      o.text);
    }
    ASSERT_TRUE(ruvutils::saveQuarantineSet(path, q));
}

} // namespace oldlayout
