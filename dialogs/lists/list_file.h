// list_file - white and black list files: the format, the export of an address database and
// the import of a file into one account or into every account.
//
// Format. Text of 8-bit characters, one entry per line, lines ended by CR LF (the reader also
// takes LF alone, and a last line without an end):
//     <entry text>:<keyword>:
// The keyword gives the class and, when read from a file, the import tag:
//     allow_exact   0 allowed address            tag 1 (white list)
//     allow_domain  1 allowed domain             tag 1
//     allow_list    2 allowed distribution list  tag 1
//     block_exact   3 blocked address            tag 2 (black list)
//     block_domain  4 blocked domain             tag 2
// Keywords are compared without regard to case over their own length, in that order, so
// "ALLOW_EXACT" and "allow_exactly" both read as allow_exact. ".bwl" names a white list and
// ".bbl" a black list; the reader does not look at the name: each line's keyword decides.
//
// Entry texts. A text with an "@" is an address or a domain (IPv4 number 0). A text without
// one must be a dotted IPv4 address: exactly three dots and accepted by inet_pton; any other
// text is skipped. The database works the stored number out from the text itself.
//
// Bounds. A line (without its end) longer than kListMaxLineBytes is skipped and counted; the
// lines after it are read. Entries reach the database only through CSentrelAdb (bound
// parameters), which refuses texts it cannot store (counted as skipped).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dialogs/lists/list_sink.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"

namespace ruvgui {

inline constexpr size_t kListMaxLineBytes = 255;

struct ListKeyword {
    std::string_view keyword;
    ruvadb::ADB_AUTHORIZATION_CLASS cls;
    ruvadb::ADB_IMPORT_TAG tag; // the tag of an entry read from a file
};

inline constexpr std::array<ListKeyword, 5> kListKeywords = {{
    {"allow_exact", ruvadb::ADB_APPROVED_ADDRESS, ruvadb::ADB_TAG_ALLOW_LIST},
    {"allow_domain", ruvadb::ADB_APPROVED_DOMAIN, ruvadb::ADB_TAG_ALLOW_LIST},
    {"allow_list", ruvadb::ADB_APPROVED_LIST, ruvadb::ADB_TAG_ALLOW_LIST},
    {"block_exact", ruvadb::ADB_BLOCKED_ADDRESS, ruvadb::ADB_TAG_BLOCK_LIST},
    {"block_domain", ruvadb::ADB_BLOCKED_DOMAIN, ruvadb::ADB_TAG_BLOCK_LIST},
}};

// The keyword of a class; "" for a class out of range.
std::string_view listKeyword(int cls);

// The first keyword of the table that keyword begins with (ASCII case ignored); null when none.
const ListKeyword* matchListKeyword(std::string_view keyword);

// One line of a list file, its end already removed.
enum class ListLine {
    Entry,     // entry filled
    NoColon,   // skipped: no colon
    NoKeyword, // skipped: the keyword is none of the table
    BadText,   // skipped: neither an "@" nor a dotted IPv4 address
};
struct ListEntry {
    std::string text;
    ruvadb::ADB_AUTHORIZATION_CLASS cls = ruvadb::ADB_APPROVED_ADDRESS;
    ruvadb::ADB_IMPORT_TAG tag = ruvadb::ADB_TAG_ALLOW_LIST; // the keyword's file tag
    uint32_t ip = 0; // the dotted address's number (first field most significant), else 0
};
ListLine parseListLine(std::string_view line, ListEntry& entry);

// The IPv4 number of an entry text that has no "@": exactly three dots and inet_pton accepts
// it. False for any other text.
bool listIpNumber(std::string_view text, uint32_t& ip);

// --- Export ----------------------------------------------------------------------------------

// The texts of the export.
inline constexpr const char* kExportTitle = "Save White / Black List File";
inline constexpr const char* kExportFilter = "White Lists (*.bwl)|*.bwl|Black Lists (*.bbl)|*.bbl";
inline constexpr const char* kExportCreateFailed =
    "Cannot create Veltrane Mailvane 2005 Export file";
inline constexpr const char* kExportWriteFailed =
    "Failed writing Veltrane Mailvane 2005 Export file";
inline constexpr const char* kExportDone = "Veltrane Mailvane 2005 Export completed";

// The path the export writes for the name the user chose: ".bwl" is appended when the file's
// name (after the last "/") holds neither ".bwl" nor any dot.
std::string exportPathFor(std::string_view chosen);

// The list file text of every entry of db, in its sort order (the walk is restarted first).
// False when the walk failed (text holds what was read).
bool listFileText(ruvadb::CSentrelAdb& db, std::string& text);

// Writes db as a list file at exportPathFor(chosen) (replaced whole: a new file renamed over
// the old one) and reports through sink: "Veltrane Mailvane 2005 Export completed"
// (information) or one of the two failures (error). 1 written, 0 not.
int exportListFile(ruvadb::CSentrelAdb& db, std::string_view chosen, ListSink& sink);

// The export as the editor's Export button runs it: the save-file chooser of platform::ui()
// (title, filters, the data folder), then exportListFile. 0 when the user cancelled.
int chooseAndExportListFile(ruvadb::CSentrelAdb& db, ListSink& sink);

// --- Import ----------------------------------------------------------------------------------

inline constexpr const char* kImportLoading = "Loading address list";
inline constexpr const char* kImportFailed = "Import failed.";
inline constexpr const char* kImportOpenFailed = "Failed to open file:\n%s";
inline constexpr const char* kImportErrorCaption = "Veltrane Mailvane 2005 Import Error";
inline constexpr const char* kImportSummary = "Imported [%d] new [%d] duplicate address%s";
inline constexpr const char* kImportNothing = "No Addresses Imported";
inline constexpr const char* kImportAccountFailed = "Failed loading email Account";

struct ListImportCounts {
    int added = 0;      // new entries (with all accounts: the first account's)
    int duplicates = 0; // entries already there (the first account's)
    int tooLong = 0;    // lines longer than kListMaxLineBytes (per reading of the file)
    int skipped = 0;    // other lines skipped: no colon, no keyword, bad text, refused
    int lines = 0;      // lines that hold a colon (the progress range)
};

// The summary status of an import: "No Addresses Imported" or "Imported [n] new [d] duplicate
// address(es)".
std::string importSummary(int added, int duplicates);

// Imports the list file at path into the address database open on db (one account), then
// synchronises, persists and closes it. Reports through sink as the import dialog shows it.
// 1 when the file was read, 0 when it could not be opened.
int importListFile(const std::string& path, ruvadb::CSentrelAdb& db, ListSink& sink,
                   ListImportCounts* counts = nullptr);

// Imports the list file into every account of accounts, in order, each opened on db in turn
// (loadAddressBook) and synchronised, persisted and closed after its reading. An account that
// does not open shows "Failed loading email Account" and ends the import without a summary
// (result 0). An empty set reports "No Addresses Imported".
int importListFileAll(const std::string& path, ruvadb::CSentrelAdb& db,
                      const ruvutils::EmailAccountSet& accounts, ListSink& sink,
                      ListImportCounts* counts = nullptr);
// The same over the stored account list (loadAccountSet).
int importListFileAll(const std::string& path, ruvadb::CSentrelAdb& db, ListSink& sink,
                      ListImportCounts* counts = nullptr);

} // namespace ruvgui
