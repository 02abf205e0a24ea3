// server_lists - the lists of the update site: addresses, index, texts, downloads and imports
// (see server_lists.h).
#include "dialogs/lists/server_lists.h"

#include <cctype>
#include <cstdio>

#include "dialogs/lists/list_file.h"
#include "platform/registry.h"
#include "ruvutils/account.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"

namespace ruvgui {

using ruvadb::CSentrelAdb;

// --- Index -----------------------------------------------------------------------------------

bool usableListName(std::string_view name) {
    if (name.empty() || name.size() > kServerListMaxName)
        return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

std::string percentEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

namespace {

bool isBlankOrControl(unsigned char c) {
    return c <= 0x20 || c == 0x7F;
}

// The size at the end of the line that ends at lineEnd (the position of its "\n").
std::string sizeOf(std::string_view text, size_t from, size_t lineEnd) {
    size_t end = lineEnd;
    while (end > from && isBlankOrControl(static_cast<unsigned char>(text[end - 1])))
        --end;
    if (end == from)
        return {};
    const unsigned char last = static_cast<unsigned char>(text[end - 1]);
    if (!std::isalnum(last))
        return std::string(1, static_cast<char>(last));
    size_t start = end - 1;
    while (start > from && std::isalnum(static_cast<unsigned char>(text[start - 1])))
        --start;
    if (start > from)
        --start; // the one character before the run
    std::string size(text.substr(start, end - start));
    if (size.size() > kServerListMaxName)
        size.resize(kServerListMaxName);
    return size;
}

void scan(std::string_view text, std::string_view extension, bool black,
          std::vector<ServerList>& rows) {
    std::string marker(extension);
    marker += "</A>";
    size_t bound = 0; // where the backward search for a name stops
    for (size_t at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, bound)) {
        const size_t gt = text.rfind('>', at);
        const size_t nextBound = at + 5;
        if (gt != std::string_view::npos && gt >= bound) {
            const std::string_view name = text.substr(gt + 1, at - gt - 1);
            if (usableListName(name)) {
                ServerList row;
                row.name = std::string(name);
                row.black = black;
                const size_t newline = text.find('\n', at);
                if (newline != std::string_view::npos)
                    row.size = sizeOf(text, at + marker.size(), newline);
                rows.push_back(std::move(row));
            } else {
                ruvutils::logWrite("server lists: a list name of the index is not used "
                                   "(%zu bytes)",
                                   name.size());
            }
        }
        bound = nextBound;
    }
}

} // namespace

ServerIndex parseServerIndex(std::string_view text) {
    ServerIndex index;
    scan(text, ".bbl", true, index.black);
    scan(text, ".bwl", false, index.white);
    return index;
}

// --- Addresses -------------------------------------------------------------------------------

std::string updateSite() {
    std::string site = ruvutils::settings::textOf(ruvutils::settings::kUpdateSite);
    if (site.empty())
        site = std::string(ruvutils::settings::kUpdateSite.text);
    while (!site.empty() && site.back() == '/')
        site.pop_back();
    return site;
}

std::string indexAddress() {
    std::string address = ruvutils::settings::textOf(ruvutils::settings::kListUrl);
    if (!address.empty() && address.size() <= 260)
        return address;
    return updateSite() + "/" + kListFolder + "/" + kIndexFile;
}

std::string listFolder() {
    return updateSite() + "/" + kListFolder;
}

std::string listAddress(std::string_view folder, const ServerList& list) {
    std::string address(folder);
    address += "/";
    address += percentEncode(list.name);
    address += list.black ? ".bbl" : ".bwl";
    return address;
}

// --- One list's text -------------------------------------------------------------------------

int parseListText(std::string_view text, CSentrelAdb& db, ruvadb::ADB_IMPORT_TAG tag,
                  ListSink& sink) {
    int count = 0;
    int skipped = 0;
    ListEntry entry;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string_view::npos;
         start = end + 1, end = text.find('\n', start)) {
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        if (colon > kListMaxLineBytes || parseListLine(line, entry) != ListLine::Entry) {
            ++skipped;
            continue;
        }
        const ruvadb::ADB_ERROR r = db.InsertAddress(entry.text, entry.cls, tag, entry.ip);
        if (r == ruvadb::ADB_SUCCESS || r == ruvadb::ADB_ALREADY_PRESENT)
            ++count;
        else
            ++skipped;
    }
    if (skipped)
        ruvutils::logWrite("server lists: %d line(s) of a list skipped", skipped);
    if (count) {
        char status[64];
        std::snprintf(status, sizeof status, kStatusAdded, count);
        sink.setStatus(status);
        sink.pause(std::chrono::milliseconds(1000));
    }
    return count;
}

// --- Downloads -------------------------------------------------------------------------------

namespace {

void limit(CNyrSession& session, const ServerListLimits& limits, size_t maxBytes) {
    session.connectTimeout = limits.connectTimeout;
    session.transferTimeout = limits.transferTimeout;
    session.maxBytes = maxBytes;
}

} // namespace

int fetchServerLists(ServerIndex& index, ListSink& sink, const ServerListLimits& limits) {
    index = {};
    const std::string address = indexAddress();
    CNyrSession session(&sink);
    limit(session, limits, kIndexMaxBytes);
    sink.setStatus(kStatusRetrieving);
    if (!session.sendRequest(address)) { // the session showed the error
        session.Close();
        sink.setStatus(kStatusIndexFailed);
        return 0;
    }
    session.Close();
    const std::string body = session.getResponse();
    sink.setStatus(kStatusLoading);
    index = parseServerIndex(body);
    sink.setStatus(index.empty() ? kStatusNoLists : kStatusDisplayed);
    return 1;
}

int importServerLists(std::string_view base, const std::vector<ServerList>& white,
                      const std::vector<ServerList>& black, CSentrelAdb& db, ListSink& sink,
                      const ServerListLimits& limits) {
    int read = 0;
    auto one = [&](const ServerList& list, bool isBlack) {
        ServerList named = list;
        named.black = isBlack;
        if (!usableListName(named.name)) {
            ruvutils::logWrite("server lists: a list name is not used\n");
            return;
        }
        const std::string address = listAddress(base, named);
        CNyrSession session(&sink);
        limit(session, limits, kListMaxBytes);
        sink.step();
        sink.setStatus(isBlack ? "Retrieving Black List from server...."
                               : "Retrieving White List from server....");
        if (!session.sendRequest(address)) {
            session.Close();
            sink.setStatus(isBlack ? "Failed retrieving Black List from server...."
                                   : "Failed retrieving White List from server....");
            sink.pause(std::chrono::milliseconds(1000));
            return;
        }
        session.Close();
        sink.setStatus(isBlack ? "Importing Black List...." : "Importing White List....");
        const std::string body = session.getResponse();
        sink.step();
        parseListText(body, db, isBlack ? ruvadb::ADB_TAG_BLOCK_LIST : ruvadb::ADB_TAG_ALLOW_LIST,
                      sink);
        ++read;
    };
    for (const ServerList& list : white)
        one(list, false);
    for (const ServerList& list : black)
        one(list, true);
    return read;
}

int importChosenServerLists(std::string_view accountName, const std::vector<ServerList>& white,
                            const std::vector<ServerList>& black, ListSink& sink,
                            const ServerListLimits& limits) {
    const int rows = static_cast<int>(white.size() + black.size());
    if (rows == 0) {
        sink.setStatus(kStatusNoneSelected);
        return 0;
    }
    const std::string folder = listFolder();
    CSentrelAdb db;
    auto closeDb = [&] {
        db.Synchronize();
        db.Persist();
        ruvadb::CloseAdb(db);
    };
    if (!accountName.empty()) {
        if (!ruvadb::loadAddressBook(db, accountName)) {
            sink.setStatus(kStatusAccountFailed);
            return 0;
        }
        sink.setStep(1);
        sink.setRange(0, 2 * rows);
        sink.setPosition(0);
        importServerLists(folder, white, black, db, sink, limits);
        closeDb();
        return 1;
    }
    ruvutils::EmailAccountSet accounts;
    ruvutils::loadAccountSet(accounts);
    sink.setStep(1);
    sink.setRange(0, 2 * static_cast<int>(accounts.accounts.size()) * rows);
    sink.setPosition(0);
    for (const ruvutils::EmailAccount& account : accounts) {
        const std::string_view name(account.accountName.data(), account.accountName.size());
        if (!ruvadb::loadAddressBook(db, name)) {
            sink.setStatus(kStatusAccountFailed);
            sink.pause(std::chrono::milliseconds(1000));
            platform::MessageBoxRequest request;
            request.text = kAccountFailedMessage;
            request.caption = kListCaption;
            request.icon = platform::Icon::Error;
            sink.showMessage(request);
            return 0;
        }
        importServerLists(folder, white, black, db, sink, limits);
        closeDb();
    }
    return 1;
}

} // namespace ruvgui
