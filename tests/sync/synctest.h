// synctest - what the synchronisation tests share: a computer of the user (its own data
// folder, hive and name), the account, its data files, and looks at the data folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "support/tempenv.h"
#include "sync/settings_store.h"
#include "sync/sync_point.h"

namespace synctest {

using namespace ruvutils;
using namespace ruvadb;

inline constexpr const char* kPassword = "pop3-secret";

// An account as the account list keeps it after the first accepted login.
inline EmailAccount account(const char* name = "Home", const char* password = kPassword) {
    EmailAccount a;
    a.accountName = name;
    a.pop3Server = "127.0.0.1";
    a.pop3Account = "user";
    a.emailAddress = "Home.User@Example.ORG";
    a.smtpServer = "127.0.0.1";
    a.pop3Password = password;
    return a;
}

inline void saveAccounts(const std::vector<EmailAccount>& accounts) {
    EmailAccountSet set;
    for (const EmailAccount& a : accounts)
        set.add(a);
    ASSERT_TRUE(saveAccountSet(set));
}

// One of the user's computers: folders of its own below the test's folder (named as the
// computer unless folder is given: a clone has another installation under the same name) and
// a name. use() makes it the computer this process is.
class Computer {
public:
    Computer(const testsupport::TempEnv& env, std::string name, const std::string& folder = "")
        : root_(env.root() + "/" + (folder.empty() ? name : folder)), name_(std::move(name)) {
        for (const char* sub : {"", "/data", "/hive", "/run"})
            ::mkdir((root_ + sub).c_str(), 0700);
    }
    ~Computer() { ::unsetenv("RUV_COMPUTER_NAME"); }

    void use() const {
        ::setenv("RUV_DATA_DIR", (root_ + "/data").c_str(), 1);
        ::setenv("RUV_HIVE_DIR", (root_ + "/hive").c_str(), 1);
        ::setenv("RUV_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
        ::setenv("RUV_COMPUTER_NAME", name_.c_str(), 1);
    }
    std::string data() const { return root_ + "/data"; }
    std::string autoSync() const { return root_ + "/data/AutoSync"; }
    const std::string& name() const { return name_; }

private:
    std::string root_;
    std::string name_;
};

inline void addEntries(const char* accountName, const std::vector<std::string>& texts,
                       ADB_AUTHORIZATION_CLASS cls = ADB_APPROVED_ADDRESS) {
    CSentrelAdb db;
    ASSERT_EQ(loadAddressBook(db, accountName), 1);
    for (const std::string& t : texts)
        ASSERT_EQ(db.InsertAddress(t, cls, ADB_TAG_MANUAL), ADB_SUCCESS) << t;
}

// Entry text to class of an account's address database.
inline std::map<std::string, int> entries(const char* accountName) {
    std::map<std::string, int> out;
    CSentrelAdb db;
    EXPECT_EQ(loadAddressBook(db, accountName), 1);
    char text[1024];
    for (;;) {
        size_t length = sizeof text;
        ADB_AUTHORIZATION_CLASS cls{};
        if (db.GetNextAddress(text, length, cls, nullptr, nullptr) != ADB_SUCCESS)
            break;
        out[text] = cls;
    }
    return out;
}

inline MessageRecord record(const char* uid, const char* sender, MessageRecord::Disposition d) {
    MessageRecord r(uid, sender, "subject");
    r.disposition(d);
    r.messageFile = "/elsewhere/cache.mhtml";
    return r;
}

// A file's bytes in a form that failure messages can show: size and hash.
inline std::string summary(const std::string& bytes) {
    return std::to_string(bytes.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>{}(bytes));
}

// Every file of a folder tree (size and hash of its bytes), but the logs.
inline void listTree(const std::string& dir, const std::string& prefix,
                     std::map<std::string, std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name.rfind("Mailvane", 0) == 0)
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            listTree(path, prefix + name + "/", out);
        else
            out[prefix + name] = summary(testsupport::slurp(path));
    }
    ::closedir(d);
}

inline std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    listTree(dir, "", out);
    return out;
}

// The data folder's files outside AutoSync.
inline std::map<std::string, std::string> dataFiles(const std::string& data) {
    std::map<std::string, std::string> out = tree(data);
    for (auto it = out.begin(); it != out.end();)
        it = it->first.rfind("AutoSync/", 0) == 0 ? out.erase(it) : std::next(it);
    return out;
}

// The diagnostic log's text.
inline std::string logText() {
    return testsupport::slurp(diagnosticLogPath());
}

} // namespace synctest
