// account - one configured mail account, and the account list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ruvutils/cistring.h"

// One configured mail account. Ports are decimal text, flags "0" or "1".
// smtpAuthMode: 0 none, 1 secure password authentication, 2 as POP3, 3 own account.
class EmailAccount {
public:
    cistring pop3Server;
    cistring pop3Account;
    cistring pop3Port = "110";
    cistring pop3Authenticate = "0";
    cistring pop3AuthType = "0";
    cistring pop3Ssl = "0";
    std::string pop3Password; // secret: never logged, never on a command line
    cistring pop3WebMail = "0";
    cistring smtpServer;
    std::string smtpPassword; // secret
    cistring smtpAccount;
    cistring emailAddress;
    cistring smtpPort = "25";
    cistring smtpAuthenticate = "0";
    cistring smtpAuthType = "0";
    cistring smtpSsl = "0";
    cistring smtpAuthMode = "0";
    cistring accountName;
    cistring displayName;
    cistring application;
    bool autoUpdate = false;
    bool enabled = true;
    bool keepDisabled = false;

    // Complete: POP3 server, POP3 user, e-mail address, SMTP server and account name set.
    bool isComplete() const;
    void clear();
    // Removes the account's temporary files (quarantine, challenge, list, unique-id,
    // delete-queue and cache files) from the data folder.
    void removeTempFiles() const;
};

// The list of accounts. Lookups give null when none matches. ip is an IPv4
// address in network byte order (in_addr.s_addr); a server name matches when
// any address it resolves to equals ip.
class EmailAccountSet {
public:
    std::vector<EmailAccount> accounts;

    EmailAccount* findByAccountName(const cistring& name);
    EmailAccount* findByNameAndIP(const cistring& pop3User, uint32_t ip);
    EmailAccount* findByIP(uint32_t ip);
    EmailAccount* findByNameAndSMTPIP(const cistring& pop3User, uint32_t ip);
    EmailAccount* findBySMTPIP(uint32_t ip);

    // The entry with the same account name and application, or null.
    EmailAccount* locate(const EmailAccount& like);
    void add(const EmailAccount& a) { accounts.push_back(a); }
    void reset() { accounts.clear(); }
    size_t _size() const { return accounts.size(); }
    auto begin() { return accounts.begin(); }
    auto end() { return accounts.end(); }
    auto begin() const { return accounts.begin(); }
    auto end() const { return accounts.end(); }
};
