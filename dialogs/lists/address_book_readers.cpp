// address_book_readers - the readers of the mail programs' address books: bytes or a path in,
// candidate addresses out. No database and no window here; see address_books.h.
#include "dialogs/lists/address_books.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sql_statement.h"
#include "ruvutils/log.h"
#include "ruvutils/probes.h"
#include "ruvutils/text.h"

namespace ruvgui {

using platform::shown;
using ruvutils::logWrite;

void Candidates::append(const Candidates& other) {
    for (const std::string& a : other.addresses) {
        if (addresses.size() >= kMaxCandidates) {
            truncated = true;
            break;
        }
        addresses.push_back(a);
    }
    books.insert(books.end(), other.books.begin(), other.books.end());
    markers += other.markers;
    lists += other.lists;
    skipped += other.skipped;
    truncated = truncated || other.truncated;
}

namespace {

// Adds a candidate text within the caps; false once the cap is reached.
bool take(Candidates& out, std::string_view text) {
    if (text.size() > kMaxCandidateBytes) {
        ++out.skipped;
        return true;
    }
    if (out.addresses.size() >= kMaxCandidates) {
        out.truncated = true;
        return false;
    }
    out.addresses.emplace_back(text);
    return true;
}

size_t countOf(std::string_view text, std::string_view marker) {
    size_t n = 0;
    for (size_t p = text.find(marker); p != std::string_view::npos;
         p = text.find(marker, p + marker.size()))
        ++n;
    return n;
}

int clampCount(size_t n) {
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
}

// "@" with a "." somewhere after it.
bool atThenDot(std::string_view s) {
    size_t at = s.find('@');
    return at != std::string_view::npos && s.find('.', at + 1) != std::string_view::npos;
}

bool hasControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Calls f(line) for each line that a line feed ends (a CR before it dropped); the text after
// the last line feed is not a line.
template <typename F> void forEachEndedLine(std::string_view text, F&& f) {
    size_t pos = 0;
    for (;;) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            return;
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!f(line))
            return;
        pos = end + 1;
    }
}

// Every line, the last one also without a line feed.
template <typename F> void forEachLine(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!f(line))
            return;
        pos = end + 1;
    }
}

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == ';';
}

// One part of an address list without the quotes and angle brackets around it.
std::string_view unwrapped(std::string_view part) {
    auto wrap = [](char c) { return c == '"' || c == '\'' || c == '<' || c == '>'; };
    while (!part.empty() && wrap(part.front()))
        part.remove_prefix(1);
    while (!part.empty() && wrap(part.back()))
        part.remove_suffix(1);
    // "Name<addr>" written without a blank: the address is what the brackets hold.
    size_t lt = part.find('<');
    if (lt != std::string_view::npos)
        part = part.substr(lt + 1);
    size_t gt = part.find('>');
    if (gt != std::string_view::npos)
        part = part.substr(0, gt);
    return part;
}

// Splits text at separators and takes each part that passes accept. False at the cap.
template <typename A> bool takeParts(Candidates& out, std::string_view text, A&& accept) {
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && isSeparator(text[pos]))
            ++pos;
        size_t end = pos;
        while (end < text.size() && !isSeparator(text[end]))
            ++end;
        if (end > pos) {
            std::string_view part = unwrapped(text.substr(pos, end - pos));
            if (!part.empty() && !hasControl(part) && accept(part) && !take(out, part))
                return false;
        }
        pos = end;
    }
    return true;
}

} // namespace

// --- Reading a file --------------------------------------------------------------------------

BookRead readAddressBookFile(const std::string& path, size_t cap, std::string& out) {
    out.clear();
    if (path.empty())
        return BookRead::Missing;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? BookRead::Missing : BookRead::Failed;
    if (!S_ISREG(st.st_mode))
        return BookRead::NotFile;
    // O_NONBLOCK: a FIFO put in place after the lstat does not block the open; O_NOFOLLOW: nor
    // does a link put there.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return errno == ELOOP ? BookRead::NotFile
                              : (errno == ENOENT ? BookRead::Missing : BookRead::Failed);
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    if (::fstat(fd, &st) != 0)
        return BookRead::Failed;
    if (!S_ISREG(st.st_mode))
        return BookRead::NotFile;
    if (static_cast<unsigned long long>(st.st_size) > cap)
        return BookRead::TooLarge;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.clear();
            return BookRead::Failed;
        }
        if (n == 0)
            break;
        if (out.size() + static_cast<size_t>(n) > cap) {
            out.clear();
            return BookRead::TooLarge;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out.empty() ? BookRead::Empty : BookRead::Ok;
}

// --- Mork ------------------------------------------------------------------------------------

Candidates scanMorkCells(std::string_view text) {
    Candidates out;
    out.markers = clampCount(countOf(text, "@"));
    size_t from = 0;
    while (from < text.size()) {
        const size_t open = text.find('(', from);
        if (open == std::string_view::npos)
            break;
        // The cell's end: the first ")" after its "(" that no backslash escapes.
        size_t close = open + 1;
        for (;;) {
            close = text.find(')', close);
            if (close == std::string_view::npos || text[close - 1] != '\\')
                break;
            ++close;
        }
        if (close == std::string_view::npos)
            break;
        std::string_view cell = text.substr(open + 1, close - open - 1);
        size_t eq = cell.find('=');
        if (eq != std::string_view::npos) {
            std::string_view value = cell.substr(eq + 1);
            if (!value.empty() && atThenDot(value)) {
                if (hasControl(value))
                    ++out.skipped;
                else if (!take(out, value))
                    break;
            }
        }
        from = close + 1;
    }
    return out;
}

// --- mailx aliases ---------------------------------------------------------------------------

Candidates scanMailrcAliases(std::string_view text, bool otherEmailNeedsDot) {
    static constexpr std::string_view kAlias = "alias ";
    static constexpr std::string_view kOther = "<otheremail:";
    Candidates out;
    out.markers = clampCount(countOf(text, kAlias));
    forEachLine(text, [&](std::string_view line) {
        // The "<otheremail:" part is read on its own; an alias's addresses stop before it.
        const size_t other = line.find(kOther);
        std::string_view head = line.substr(0, other);
        const size_t alias = head.find(kAlias);
        if (alias != std::string_view::npos) {
            std::string_view rest = head.substr(alias + kAlias.size());
            // The alias's name, then its addresses.
            size_t p = 0;
            while (p < rest.size() && (rest[p] == ' ' || rest[p] == '\t'))
                ++p;
            while (p < rest.size() && rest[p] != ' ' && rest[p] != '\t')
                ++p;
            if (!takeParts(out, rest.substr(p), atThenDot))
                return false;
        }
        if (other != std::string_view::npos) {
            std::string_view part = line.substr(other + kOther.size());
            part = part.substr(0, part.find('>'));
            std::string cleaned(part);
            for (char& c : cleaned) {
                const unsigned char u = static_cast<unsigned char>(c);
                if (c == ',' || c == ';' || u < 0x20 || u > 0x7F)
                    c = ' ';
            }
            auto accept = [&](std::string_view s) {
                return otherEmailNeedsDot ? atThenDot(s) : s.find('@') != std::string_view::npos;
            };
            if (!takeParts(out, cleaned, accept))
                return false;
        }
        return true;
    });
    return out;
}

// --- Opera -----------------------------------------------------------------------------------

Candidates scanOperaContacts(std::string_view text) {
    static constexpr std::string_view kMail = "MAIL=";
    Candidates out;
    out.markers = clampCount(countOf(text, "#CONTACT"));
    forEachEndedLine(text, [&](std::string_view line) {
        const size_t m = line.find(kMail);
        if (m == std::string_view::npos)
            return true;
        std::string_view value = ruvutils::trimView(line.substr(m + kMail.size()));
        if (value.find('@') == std::string_view::npos || value.find('.') == std::string_view::npos)
            return true;
        // Several addresses are kept apart by control bytes; each is taken.
        size_t pos = 0;
        while (pos <= value.size()) {
            size_t end = pos;
            while (end < value.size() && static_cast<unsigned char>(value[end]) >= 0x20)
                ++end;
            std::string_view one = ruvutils::trimView(value.substr(pos, end - pos));
            if (one.find('@') != std::string_view::npos &&
                one.find('.') != std::string_view::npos && !take(out, one))
                return false;
            pos = end + 1;
        }
        return true;
    });
    return out;
}

// --- The old Mozilla registry ----------------------------------------------------------------

std::vector<RegistryProfile> scanMozillaRegistry(std::string_view bytes) {
    static constexpr std::string_view kDirectory = "directory";
    std::vector<RegistryProfile> out;
    // Zero-terminated text at p, or nullopt when p is past the end or no zero follows.
    auto textAt = [&](size_t p, size_t& zero) -> std::optional<std::string_view> {
        if (p >= bytes.size())
            return std::nullopt;
        zero = bytes.find('\0', p);
        if (zero == std::string_view::npos)
            return std::nullopt;
        return bytes.substr(p, zero - p);
    };
    size_t pos = 0;
    while (pos + 10 <= bytes.size() && out.size() < kMaxBooksPerSource) {
        const size_t hit = bytes.find(kDirectory, pos);
        if (hit == std::string_view::npos || hit + 10 > bytes.size())
            break;
        size_t folderZero = 0;
        auto folder = textAt(hit + 10, folderZero);
        if (!folder || folder->empty())
            break;
        size_t nameZero = 0;
        auto name = textAt(folderZero + 33, nameZero);
        if (!name)
            break;
        if (!hasControl(*folder) && !hasControl(*name))
            out.push_back({std::string(*folder), std::string(*name)});
        pos = nameZero + 1;
    }
    return out;
}

// --- Claws Mail ------------------------------------------------------------------------------

namespace {

// XML character references and the five entities; anything else stays as written.
std::string decodeEntities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        const size_t semi = s.find(';', i);
        if (semi == std::string_view::npos || semi - i > 10) {
            out += s[i];
            continue;
        }
        std::string_view name = s.substr(i + 1, semi - i - 1);
        char c = 0;
        if (name == "amp")
            c = '&';
        else if (name == "lt")
            c = '<';
        else if (name == "gt")
            c = '>';
        else if (name == "quot")
            c = '"';
        else if (name == "apos")
            c = '\'';
        else if (name.size() > 1 && name[0] == '#') {
            unsigned long v = 0;
            bool hex = name[1] == 'x' || name[1] == 'X';
            std::string_view digits = name.substr(hex ? 2 : 1);
            bool ok = !digits.empty();
            for (char d : digits) {
                int dv = (d >= '0' && d <= '9')          ? d - '0'
                         : (hex && d >= 'a' && d <= 'f') ? d - 'a' + 10
                         : (hex && d >= 'A' && d <= 'F') ? d - 'A' + 10
                                                         : -1;
                if (dv < 0) {
                    ok = false;
                    break;
                }
                v = v * (hex ? 16 : 10) + static_cast<unsigned long>(dv);
            }
            // Only ASCII is kept as a byte; an address never needs more.
            if (ok && v > 0 && v < 0x80)
                c = static_cast<char>(v);
        }
        if (c == 0) {
            out += s[i];
            continue;
        }
        out += c;
        i = semi;
    }
    return out;
}

struct XmlTag {
    std::string_view name; // without "/" ("/person" for an end tag)
    std::string_view attributes;
    bool selfClosing = false;
};

// The next tag at or after pos; false when none is whole.
bool nextTag(std::string_view text, size_t& pos, XmlTag& tag) {
    for (;;) {
        const size_t lt = text.find('<', pos);
        if (lt == std::string_view::npos)
            return false;
        // Comments and declarations are skipped whole.
        if (text.substr(lt, 4) == "<!--") {
            const size_t end = text.find("-->", lt + 4);
            if (end == std::string_view::npos)
                return false;
            pos = end + 3;
            continue;
        }
        // A ">" inside a quoted attribute value does not end the tag.
        size_t gt = lt + 1;
        char quote = 0;
        for (; gt < text.size(); ++gt) {
            const char c = text[gt];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (gt >= text.size())
            return false;
        std::string_view inner = text.substr(lt + 1, gt - lt - 1);
        pos = gt + 1;
        if (inner.empty() || inner[0] == '?' || inner[0] == '!')
            continue;
        tag.selfClosing = inner.back() == '/';
        if (tag.selfClosing)
            inner.remove_suffix(1);
        size_t n = 0;
        while (n < inner.size() && !ruvutils::isTrimSpace(inner[n]))
            ++n;
        tag.name = inner.substr(0, n);
        tag.attributes = inner.substr(n);
        return true;
    }
}

// The decoded value of attribute name (double or single quotes); nullopt when absent.
std::optional<std::string> attribute(std::string_view attrs, std::string_view name) {
    size_t pos = 0;
    while (pos < attrs.size()) {
        while (pos < attrs.size() && ruvutils::isTrimSpace(attrs[pos]))
            ++pos;
        const size_t eq = attrs.find('=', pos);
        if (eq == std::string_view::npos)
            return std::nullopt;
        std::string_view key = ruvutils::trimView(attrs.substr(pos, eq - pos));
        size_t v = eq + 1;
        while (v < attrs.size() && ruvutils::isTrimSpace(attrs[v]))
            ++v;
        if (v >= attrs.size() || (attrs[v] != '"' && attrs[v] != '\''))
            return std::nullopt;
        const size_t end = attrs.find(attrs[v], v + 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        if (key == name)
            return decodeEntities(attrs.substr(v + 1, end - v - 1));
        pos = end + 1;
    }
    return std::nullopt;
}

bool plainFileName(std::string_view s) {
    return !s.empty() && s.size() <= 255 && s != "." && s != ".." &&
           s.find('/') == std::string_view::npos && !hasControl(s);
}

} // namespace

std::vector<ClawsBook> parseClawsIndex(std::string_view text) {
    std::vector<ClawsBook> out;
    size_t pos = 0;
    XmlTag tag;
    while (out.size() < kMaxBooksPerSource && nextTag(text, pos, tag)) {
        if (tag.name != "book")
            continue;
        auto file = attribute(tag.attributes, "file");
        if (!file || !plainFileName(*file)) {
            logWrite("address book import: a book of the index without a plain file name "
                     "skipped\n");
            continue;
        }
        auto name = attribute(tag.attributes, "name");
        std::string shownName = name ? std::string(ruvutils::trimView(*name)) : std::string();
        if (shownName.empty() || hasControl(shownName))
            shownName = *file;
        out.push_back({std::move(shownName), *file});
    }
    return out;
}

Candidates scanClawsBook(std::string_view text, bool& isBook) {
    Candidates out;
    isBook = false;
    size_t pos = 0;
    XmlTag tag;
    int groupDepth = 0;
    while (nextTag(text, pos, tag)) {
        if (tag.name == "address-book") {
            isBook = true;
        } else if (tag.name == "group") {
            ++out.lists;
            if (!tag.selfClosing)
                ++groupDepth;
        } else if (tag.name == "/group") {
            if (groupDepth > 0)
                --groupDepth;
        } else if (tag.name == "address" && isBook && groupDepth == 0) {
            ++out.markers;
            auto email = attribute(tag.attributes, "email");
            std::string_view e = email ? ruvutils::trimView(*email) : std::string_view();
            if (e.empty() || e.find('@') == std::string_view::npos || hasControl(e) ||
                e.find(' ') != std::string_view::npos) {
                ++out.skipped;
                continue;
            }
            if (!take(out, e))
                break;
        }
    }
    if (!isBook)
        out = Candidates{};
    return out;
}

// --- Thunderbird abook.sqlite ----------------------------------------------------------------

namespace {

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

std::string fileUri(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri + "?mode=ro&immutable=1";
}

bool tableHasColumns(sqlite3* db, const char* table, std::initializer_list<std::string_view> want) {
    platform::Stmt s(db, "SELECT name FROM pragma_table_info(?1)");
    s.bind(1, std::string_view(table));
    std::vector<std::string> have;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
        have.emplace_back(s.columnText(0));
    if (rc != SQLITE_DONE)
        return false;
    for (std::string_view w : want)
        if (std::find(have.begin(), have.end(), w) == have.end())
            return false;
    return true;
}

} // namespace

AbookRead readThunderbirdAbook(const std::string& path, Candidates& out) {
    // The file itself: a regular file, no link, within the cap, an SQLite header.
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        logWrite("address book import: [%s] is not a regular file\n", shown(path).c_str());
        return AbookRead::Unreadable;
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxAbookBytes || st.st_size < 512) {
        logWrite("address book import: [%s] refused: %lld bytes\n", shown(path).c_str(),
                 static_cast<long long>(st.st_size));
        return AbookRead::Unreadable;
    }
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        char head[16] = {};
        const bool ok = fd >= 0 && ::pread(fd, head, sizeof head, 0) == sizeof head &&
                        std::memcmp(head, "SQLite format 3", 16) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok) {
            logWrite("address book import: [%s] is not an SQLite file\n", shown(path).c_str());
            return AbookRead::Unreadable;
        }
    }
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(fileUri(path).c_str(), &raw,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        logWrite("address book import: [%s] cannot be opened: %s\n", shown(path).c_str(),
                 raw ? sqlite3_errmsg(raw) : "out of memory");
        return AbookRead::Unreadable;
    }
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, 1 << 20);
    for (const char* pragma :
         {"PRAGMA mmap_size=0", "PRAGMA cell_size_check=ON", "PRAGMA query_only=ON"}) {
        if (sqlite3_exec(raw, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
            logWrite("address book import: [%s] cannot be read: %s\n", shown(path).c_str(),
                     sqlite3_errmsg(raw));
            return AbookRead::Unreadable;
        }
    }
    // The schema first: a properties table with card, name and value; only tables and
    // indexes (no view or trigger is ever run, and none is expected).
    {
        platform::Stmt s(raw, "SELECT count(*) FROM sqlite_master WHERE type NOT IN (?1, ?2)");
        s.bind(1, std::string_view("table")).bind(2, std::string_view("index"));
        if (s.step() != SQLITE_ROW) {
            logWrite("address book import: [%s] cannot be read: %s\n", shown(path).c_str(),
                     sqlite3_errmsg(raw));
            return AbookRead::Unreadable;
        }
        if (s.columnInt(0) != 0) {
            logWrite("address book import: [%s] holds views or triggers; refused\n",
                     shown(path).c_str());
            return AbookRead::NotAbook;
        }
    }
    if (!tableHasColumns(raw, "properties", {"card", "name", "value"})) {
        logWrite("address book import: [%s] is not an address book\n", shown(path).c_str());
        return AbookRead::NotAbook;
    }
    {
        platform::Stmt s(raw, "PRAGMA quick_check(1)");
        if (s.step() != SQLITE_ROW || s.columnText(0) != "ok") {
            logWrite("address book import: [%s] fails its integrity check\n", shown(path).c_str());
            return AbookRead::Unreadable;
        }
    }
    Candidates found;
    if (tableHasColumns(raw, "lists", {"uid"})) {
        platform::Stmt s(raw, "SELECT count(*) FROM lists");
        if (s.step() == SQLITE_ROW)
            found.lists = clampCount(static_cast<size_t>(std::max<int64_t>(0, s.columnInt(0))));
    }
    platform::Stmt s(raw, "SELECT value FROM properties WHERE name = ?1 OR name = ?2 "
                          "ORDER BY rowid");
    s.bind(1, std::string_view("PrimaryEmail")).bind(2, std::string_view("SecondEmail"));
    int step;
    while ((step = s.step()) == SQLITE_ROW) {
        ++found.markers;
        std::string_view v =
            s.columnType(0) == SQLITE_TEXT ? ruvutils::trimView(s.columnText(0)) : "";
        if (v.empty())
            continue; // an empty second address is no entry
        if (v.find('@') == std::string_view::npos || hasControl(v) ||
            v.find(' ') != std::string_view::npos) {
            ++found.skipped;
            continue;
        }
        if (!take(found, v))
            break;
    }
    if (step != SQLITE_DONE && step != SQLITE_ROW) {
        logWrite("address book import: [%s] cannot be read whole: %s\n", shown(path).c_str(),
                 sqlite3_errmsg(raw));
        return AbookRead::Unreadable;
    }
    out.append(found);
    return AbookRead::Ok;
}

// --- Profiles and their books ----------------------------------------------------------------

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isProfileBookName(std::string_view name) {
    return (name.substr(0, 5) == "abook" && endsWith(name, ".sqlite")) || endsWith(name, ".mab");
}

bool isRegularNoLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolderNoLink(const std::string& path) {
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::vector<std::string> profileAddressBooks(const std::string& folder) {
    std::vector<std::string> names;
    if (folder.empty())
        return {};
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return {};
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!isProfileBookName(name) || !plainFileName(name))
            continue;
        if (isRegularNoLink(platform::joinPath(folder, std::string(name))))
            names.emplace_back(name);
        if (names.size() > 4 * kMaxBooksPerSource)
            break;
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    if (names.size() > kMaxBooksPerSource)
        names.resize(kMaxBooksPerSource);
    std::vector<std::string> out;
    for (const std::string& n : names)
        out.push_back(platform::joinPath(folder, n));
    return out;
}

bool readProfileBook(const std::string& path, Candidates& out) {
    if (endsWith(path, ".sqlite")) {
        if (readThunderbirdAbook(path, out) != AbookRead::Ok)
            return false;
        out.books.push_back(profileBookName(path));
        return true;
    }
    std::string text;
    BookRead r = readAddressBookFile(path, kMaxAddressBookBytes, text);
    if (r != BookRead::Ok) {
        if (r != BookRead::Empty)
            logWrite("address book import: [%s] cannot be read (%d)\n", shown(path).c_str(),
                     static_cast<int>(r));
        return false;
    }
    out.append(scanMorkCells(text));
    out.books.push_back(profileBookName(path));
    return true;
}

std::string profileBookName(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    if (file == "abook.sqlite" || file == "abook.mab")
        return "Personal Address Book";
    if (file == "history.sqlite" || file == "history.mab")
        return "Collected Addresses";
    return file;
}

std::string homeRelative(const std::string& path) {
    const std::string home = ruvutils::mailprobes::homeDir();
    if (!home.empty() && home != "/" && path.size() > home.size() &&
        path.compare(0, home.size(), home) == 0 && path[home.size()] == '/')
        return "~" + path.substr(home.size());
    return path;
}

// --- Where each choice reads -----------------------------------------------------------------

std::string defaultAddressBookLocation() {
    std::vector<ruvutils::mailprobes::ThunderbirdProfile> profiles =
        ruvutils::mailprobes::listThunderbirdProfiles();
    for (const auto& p : profiles)
        if (p.isDefault)
            return p.path;
    return profiles.empty() ? std::string() : profiles.front().path;
}

std::string clawsAddressBookFolder() {
    const std::string claws = ruvutils::mailprobes::clawsMailDir();
    if (claws.empty())
        return {};
    const std::string sub = platform::joinPath(claws, "addrbook");
    if (isFolderNoLink(sub) && isRegularNoLink(platform::joinPath(sub, "addrbook--index.xml")))
        return sub;
    return claws;
}

std::vector<ClawsBook> clawsBooks() {
    const std::string folder = clawsAddressBookFolder();
    if (folder.empty())
        return {};
    std::string index;
    if (readAddressBookFile(platform::joinPath(folder, "addrbook--index.xml"), kMaxAddressBookBytes,
                            index) != BookRead::Ok)
        return {};
    return parseClawsIndex(index);
}

std::string mozillaRegistryPath() {
    const std::string home = ruvutils::mailprobes::homeDir();
    return home.empty() ? std::string() : platform::joinPath(home, ".mozilla/appreg");
}

std::string operaContactsPath() {
    const std::string home = ruvutils::mailprobes::homeDir();
    return home.empty() ? std::string() : platform::joinPath(home, ".opera/contacts.adr");
}

std::vector<NetscapeProfile> listNetscapeProfiles() {
    std::vector<NetscapeProfile> out;
    for (const auto& p : ruvutils::mailprobes::listThunderbirdProfiles())
        out.push_back({p.name, p.path, p.isDefault});
    std::string bytes;
    if (readAddressBookFile(mozillaRegistryPath(), kMaxAddressBookBytes, bytes) == BookRead::Ok) {
        for (RegistryProfile& r : scanMozillaRegistry(bytes)) {
            const bool current = ruvutils::equalsNoCase(r.name, "CurrentProfile");
            out.push_back({std::move(r.name), std::move(r.folder), current});
        }
    }
    return out;
}

std::string netscapeProfileFolder(std::string_view chosen) {
    const bool wantDefault = ruvutils::equalsNoCase(chosen, "Default Profile");
    std::vector<NetscapeProfile> profiles = listNetscapeProfiles();
    for (const NetscapeProfile& p : profiles) {
        if (wantDefault ? p.isDefault : ruvutils::equalsNoCase(p.name, chosen))
            return p.folder;
    }
    // Without a marked default, the default profile is the first one found.
    if (wantDefault && !profiles.empty())
        return profiles.front().folder;
    return {};
}

} // namespace ruvgui
