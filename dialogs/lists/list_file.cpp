// list_file - white and black list files: format, export and import (see list_file.h).
#include "dialogs/lists/list_file.h"

#include <arpa/inet.h>

#include <cstdio>
#include <memory>

#include "platform/files.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "ruvutils/text.h"

namespace ruvgui {

using ruvadb::CSentrelAdb;

std::string_view listKeyword(int cls) {
    for (const ListKeyword& k : kListKeywords)
        if (k.cls == cls)
            return k.keyword;
    return {};
}

const ListKeyword* matchListKeyword(std::string_view keyword) {
    for (const ListKeyword& k : kListKeywords)
        if (ruvutils::startsWithNoCase(keyword, k.keyword))
            return &k;
    return nullptr;
}

bool listIpNumber(std::string_view text, uint32_t& ip) {
    ip = 0;
    size_t dots = 0;
    for (char c : text)
        dots += c == '.';
    if (dots != 3 || text.size() >= INET_ADDRSTRLEN)
        return false;
    char buffer[INET_ADDRSTRLEN] = {};
    text.copy(buffer, text.size());
    in_addr address{};
    if (inet_pton(AF_INET, buffer, &address) != 1)
        return false;
    ip = ntohl(address.s_addr);
    return true;
}

ListLine parseListLine(std::string_view line, ListEntry& entry) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return ListLine::NoColon;
    std::string_view keyword = line.substr(colon + 1);
    keyword = keyword.substr(0, keyword.find(':'));
    const ListKeyword* k = matchListKeyword(keyword);
    if (!k)
        return ListLine::NoKeyword;
    const std::string_view text = line.substr(0, colon);
    uint32_t ip = 0;
    if (text.find('@') == std::string_view::npos && !listIpNumber(text, ip))
        return ListLine::BadText;
    entry.text.assign(text);
    entry.cls = k->cls;
    entry.tag = k->tag;
    entry.ip = ip;
    return ListLine::Entry;
}

// --- Export ----------------------------------------------------------------------------------

std::string exportPathFor(std::string_view chosen) {
    std::string path(chosen);
    // Only the file's own name counts: a dot in a folder's name adds nothing.
    const size_t slash = path.rfind('/');
    const std::string_view name =
        std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.find(".bwl") == std::string_view::npos && name.find('.') == std::string_view::npos)
        path += ".bwl";
    return path;
}

bool listFileText(CSentrelAdb& db, std::string& text) {
    text.clear();
    db.Rewind();
    for (;;) {
        char buffer[1024];
        size_t length = sizeof buffer;
        ruvadb::ADB_AUTHORIZATION_CLASS cls{};
        const ruvadb::ADB_ERROR r = db.GetNextAddress(buffer, length, cls, nullptr, nullptr);
        if (r == ruvadb::ADB_NO_MORE_ENTRIES)
            return true;
        if (r != ruvadb::ADB_SUCCESS)
            return false;
        text.append(buffer, length);
        text += ':';
        text += listKeyword(cls);
        text += ":\r\n";
    }
}

namespace {

void message(ListSink& sink, std::string text, std::string caption, platform::Icon icon) {
    platform::MessageBoxRequest request;
    request.text = std::move(text);
    request.caption = std::move(caption);
    request.icon = icon;
    sink.showMessage(request);
}

} // namespace

int exportListFile(CSentrelAdb& db, std::string_view chosen, ListSink& sink) {
    const std::string path = exportPathFor(chosen);
    std::string text;
    if (!listFileText(db, text)) {
        ruvutils::logWrite("list export: the address database could not be read whole\n");
        message(sink, kExportWriteFailed, kListCaption, platform::Icon::Error);
        return 0;
    }
    if (!platform::writeFileAtomic(path, text)) {
        ruvutils::logWrite("list export: cannot write %s", path.c_str());
        message(sink, kExportCreateFailed, kListCaption, platform::Icon::Error);
        return 0;
    }
    message(sink, kExportDone, kListCaption, platform::Icon::Information);
    return 1;
}

int chooseAndExportListFile(CSentrelAdb& db, ListSink& sink) {
    platform::FileChooserRequest request;
    request.title = kExportTitle;
    request.save = true;
    request.filter = kExportFilter;
    std::string folder;
    if (ruvutils::getSentrelPath(folder))
        request.folder = folder;
    const std::optional<std::string> chosen = platform::ui().chooseFile(request);
    if (!chosen || chosen->empty())
        return 0;
    return exportListFile(db, *chosen, sink);
}

// --- Import ----------------------------------------------------------------------------------

std::string importSummary(int added, int duplicates) {
    if (added == 0 && duplicates == 0)
        return kImportNothing;
    char text[128];
    std::snprintf(text, sizeof text, kImportSummary, added, duplicates, added > 1 ? "es" : "");
    return text;
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads the next line of f without its end (LF or CR LF). tooLong: the line was longer than
// kListMaxLineBytes (line then holds its start only). False at the end of the file.
bool readLine(std::FILE* f, std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    int c = std::getc(f);
    if (c == EOF)
        return false;
    size_t length = 0;
    for (; c != EOF && c != '\n'; c = std::getc(f)) {
        ++length;
        if (line.size() < kListMaxLineBytes + 2)
            line += static_cast<char>(c);
    }
    if (length == line.size() && !line.empty() && line.back() == '\r') {
        line.pop_back();
        --length;
    }
    tooLong = length > kListMaxLineBytes;
    return true;
}

int countLines(std::FILE* f) {
    std::rewind(f);
    std::string line;
    bool tooLong = false;
    int count = 0;
    while (readLine(f, line, tooLong))
        count += !tooLong && line.find(':') != std::string::npos;
    return count;
}

// Reads every line of f into db. counts gets this reading's figures.
void readInto(std::FILE* f, CSentrelAdb& db, ListSink& sink, ListImportCounts& counts) {
    std::rewind(f);
    std::string line;
    bool tooLong = false;
    ListEntry entry;
    while (readLine(f, line, tooLong)) {
        if (tooLong) {
            ++counts.tooLong;
            continue;
        }
        const ListLine kind = parseListLine(line, entry);
        if (kind == ListLine::NoColon)
            continue;
        if (kind != ListLine::Entry) {
            ++counts.skipped;
            continue;
        }
        sink.step();
        const ruvadb::ADB_ERROR r = db.InsertAddress(entry.text, entry.cls, entry.tag, entry.ip);
        if (r == ruvadb::ADB_SUCCESS) {
            ++counts.added;
            sink.step();
        } else if (r == ruvadb::ADB_ALREADY_PRESENT) {
            ++counts.duplicates;
        } else {
            ++counts.skipped;
        }
    }
}

void logSkipped(const std::string& path, const ListImportCounts& counts) {
    if (counts.tooLong)
        ruvutils::logWrite("list import: %d line(s) of %s longer than %zu characters skipped",
                           counts.tooLong, path.c_str(), kListMaxLineBytes);
    if (counts.skipped)
        ruvutils::logWrite("list import: %d line(s) of %s skipped (keyword or entry not usable)",
                           counts.skipped, path.c_str());
}

// Opens the file and starts the report; null (reported) when it does not open.
File openList(const std::string& path, ListSink& sink, int& lines) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        ruvutils::logWrite("list import: cannot open %s", path.c_str());
        sink.setStatus(kImportFailed);
        char text[4200];
        std::snprintf(text, sizeof text, kImportOpenFailed, path.c_str());
        message(sink, text, kImportErrorCaption, platform::Icon::Error);
        return nullptr;
    }
    sink.setStatus(kImportLoading);
    sink.setPosition(0);
    sink.setStep(1);
    lines = countLines(f.get());
    sink.setRange(0, lines);
    return f;
}

void closeDatabase(CSentrelAdb& db) {
    db.Synchronize();
    db.Persist();
    ruvadb::CloseAdb(db);
}

} // namespace

int importListFile(const std::string& path, CSentrelAdb& db, ListSink& sink,
                   ListImportCounts* counts) {
    ListImportCounts mine;
    File f = openList(path, sink, mine.lines);
    if (!f) {
        if (counts)
            *counts = mine;
        return 0;
    }
    readInto(f.get(), db, sink, mine);
    f.reset();
    closeDatabase(db);
    logSkipped(path, mine);
    sink.setStatus(importSummary(mine.added, mine.duplicates));
    sink.setPosition(mine.lines);
    if (counts)
        *counts = mine;
    return 1;
}

int importListFileAll(const std::string& path, CSentrelAdb& db,
                      const ruvutils::EmailAccountSet& accounts, ListSink& sink,
                      ListImportCounts* counts) {
    ListImportCounts first;
    File f = openList(path, sink, first.lines);
    if (!f) {
        if (counts)
            *counts = first;
        return 0;
    }
    bool isFirst = true;
    for (const ruvutils::EmailAccount& account : accounts) {
        const std::string_view name(account.accountName.data(), account.accountName.size());
        if (!ruvadb::loadAddressBook(db, name)) {
            ruvutils::logWrite("list import: the address database of %.*s does not open",
                               static_cast<int>(name.size()), name.data());
            message(sink, kImportAccountFailed, kListCaption, platform::Icon::Error);
            if (counts)
                *counts = first;
            return 0;
        }
        ListImportCounts these;
        readInto(f.get(), db, sink, these);
        closeDatabase(db);
        logSkipped(path, these);
        if (isFirst) {
            these.lines = first.lines;
            first = these;
            isFirst = false;
        }
    }
    sink.setStatus(importSummary(first.added, first.duplicates));
    sink.setPosition(first.lines);
    if (counts)
        *counts = first;
    return 1;
}

int importListFileAll(const std::string& path, CSentrelAdb& db, ListSink& sink,
                      ListImportCounts* counts) {
    ruvutils::EmailAccountSet accounts;
    ruvutils::loadAccountSet(accounts);
    return importListFileAll(path, db, accounts, sink, counts);
}

} // namespace ruvgui
