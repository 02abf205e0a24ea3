// address_book_fixtures - small address books of each mail program's format, written by the
// tests themselves: a Thunderbird home with profiles and abook.sqlite, Mork text, an old
// Mozilla registry file, Claws Mail books, mailx aliases and Opera contacts.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace abfixtures {

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void makeDir(const std::string& path) {
    ::mkdir(path.c_str(), 0700);
}

// One card of a Thunderbird address book.
struct Card {
    std::string primary;
    std::string second; // "" : none
};

// abook.sqlite as Thunderbird 78 and later writes it: properties(card, name, value), lists,
// list_cards. walMode writes it in the WAL journal mode, as Thunderbird may leave it.
inline void makeAbook(const std::string& path, const std::vector<Card>& cards,
                      const std::vector<std::string>& lists = {}, bool walMode = false) {
    ::unlink(path.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("abook fixture: cannot create " + path);
    auto exec = [&](const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string e = err ? err : "?";
            sqlite3_free(err);
            sqlite3_close(db);
            throw std::runtime_error("abook fixture: " + e);
        }
    };
    exec("CREATE TABLE properties (card TEXT, name TEXT, value TEXT);"
         "CREATE TABLE lists (uid TEXT PRIMARY KEY, name TEXT, nickName TEXT, description TEXT);"
         "CREATE TABLE list_cards (list TEXT, card TEXT, PRIMARY KEY(list, card));"
         "CREATE INDEX properties_card ON properties(card);"
         "CREATE INDEX properties_name ON properties(name);");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO properties VALUES (?1, ?2, ?3)", -1, &st, nullptr);
    auto row = [&](const std::string& card, const char* name, const std::string& value) {
        sqlite3_bind_text(st, 1, card.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 3, value.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    };
    int n = 0;
    for (const Card& c : cards) {
        std::string uid = "card-" + std::to_string(++n);
        row(uid, "DisplayName", "Person " + std::to_string(n));
        row(uid, "PrimaryEmail", c.primary);
        if (!c.second.empty())
            row(uid, "SecondEmail", c.second);
    }
    sqlite3_finalize(st);
    n = 0;
    for (const std::string& l : lists)
        exec("INSERT INTO lists VALUES ('list-" + std::to_string(++n) + "', '" + l + "', '', '')");
    if (walMode)
        exec("PRAGMA journal_mode=WAL");
    sqlite3_close(db);
}

// A Thunderbird home: ~/.thunderbird/profiles.ini naming the profiles, each folder made.
// Returns the profiles' folders in order.
inline std::vector<std::string>
makeThunderbird(const std::string& home,
                const std::vector<std::pair<std::string, bool>>& profiles) {
    const std::string tb = home + "/.thunderbird";
    makeDir(tb);
    std::string ini = "[General]\nStartWithLastProfile=1\n\n";
    std::vector<std::string> folders;
    int i = 0;
    for (const auto& [name, isDefault] : profiles) {
        const std::string rel = "p" + std::to_string(i) + "." + name;
        makeDir(tb + "/" + rel);
        folders.push_back(tb + "/" + rel);
        ini += "[Profile" + std::to_string(i++) + "]\nName=" + name +
               "\nIsRelative=1\nPath=" + rel + "\n" + (isDefault ? "Default=1\n" : "") + "\n";
    }
    writeFile(tb + "/profiles.ini", ini);
    return folders;
}

// A Mork address book holding the given values as cells of one row.
inline std::string mork(const std::vector<std::string>& values) {
    std::string text = "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n"
                       "< <(a=c)> // (f=iso-8859-1)\n"
                       "  (B8=Custom3)(B9=Custom4)(BA=Notes)(BB=LastModifiedDate)(BC=RecordKey)\n"
                       "  (80=PrimaryEmail)(81=SecondEmail)(82=DisplayName)>\n"
                       "<(90=Ann Example)";
    int n = 0x91;
    char id[8];
    for (const std::string& v : values) {
        std::snprintf(id, sizeof id, "%X", n++);
        text += "(" + std::string(id) + "=" + v + ")";
    }
    text += ">\n{1:^80 {(k^BF:c)(s=9)} \n  [1(^80^91)(^82^90)]}\n";
    return text;
}

// The bytes of an old Mozilla registry file with the given (folder, name) profiles, laid out
// as the "directory" scan reads it.
inline std::string registry(const std::vector<std::pair<std::string, std::string>>& profiles) {
    std::string bytes("REGISTRY\x01\x00\x02\x00", 12);
    bytes += std::string(40, '\x07');
    for (const auto& [folder, name] : profiles) {
        bytes += "directory";
        bytes += '\0';
        bytes += folder;
        bytes += '\0';
        bytes += std::string(32, '\x05');
        bytes += name;
        bytes += '\0';
        bytes += std::string(16, '\x03');
    }
    return bytes;
}

// Claws Mail's address-book index and one book.
inline std::string clawsIndex(const std::vector<std::pair<std::string, std::string>>& books) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<addressbook>\n  <book_list>\n";
    for (const auto& [name, file] : books)
        text += "    <book name=\"" + name + "\" file=\"" + file + "\" />\n";
    return text + "  </book_list>\n  <vcard_list />\n  <jpilot_list />\n  <ldap_list />\n"
                  "</addressbook>\n";
}

struct ClawsPerson {
    std::string name;
    std::vector<std::string> emails;
};

inline std::string clawsBook(const std::string& title, const std::vector<ClawsPerson>& people,
                             const std::vector<std::string>& groups = {}) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<address-book name=\"" + title + "\" >\n";
    int uid = 100;
    for (const ClawsPerson& p : people) {
        text += "  <person uid=\"" + std::to_string(++uid) +
                "\" first-name=\"\" last-name=\"\" "
                "nick-name=\"\" cn=\"" +
                p.name + "\" >\n    <address-list>\n";
        for (const std::string& e : p.emails)
            text += "      <address uid=\"" + std::to_string(++uid) + "\" alias=\"\" email=\"" + e +
                    "\" remarks=\"\" />\n";
        text += "    </address-list>\n    <attribute-list />\n  </person>\n";
    }
    for (const std::string& g : groups)
        text += "  <group uid=\"" + std::to_string(++uid) + "\" name=\"" + g +
                "\" remarks=\"\" >\n    <member-list>\n      <member pid=\"101\" eid=\"102\" />\n"
                "    </member-list>\n  </group>\n";
    return text + "</address-book>\n";
}

// A Claws Mail home: ~/.claws-mail/addrbook with the index and the books.
inline std::string makeClaws(const std::string& home,
                             const std::vector<std::pair<std::string, std::string>>& books) {
    makeDir(home + "/.claws-mail");
    const std::string dir = home + "/.claws-mail/addrbook";
    makeDir(dir);
    std::vector<std::pair<std::string, std::string>> index;
    int n = 0;
    for (const auto& [name, text] : books) {
        char file[64];
        std::snprintf(file, sizeof file, "addrbook-%06d.xml", ++n);
        writeFile(dir + "/" + file, text);
        index.emplace_back(name, file);
    }
    writeFile(dir + "/addrbook--index.xml", clawsIndex(index));
    return dir;
}

} // namespace abfixtures
