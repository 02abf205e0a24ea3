// mail_entries - the menu entries of the mail programs, started through ruv-run.
//
// A mail program started from its menu entry would run without the socket front. For each
// installed mail program that reads POP3 (found by the desktop file names below, in the
// applications folders of XDG_DATA_DIRS, default /usr/local/share:/usr/share), a copy of
// its entry goes under the same file name into a folder that comes before it, so that the
// desktop starts the copy:
//   - a user: $XDG_DATA_HOME/applications (default ~/.local/share/applications);
//   - root: the first XDG_DATA_DIRS folder's applications, and only for an entry found in
//     a later folder.
// The copy is the entry line for line (groups, keys, localized keys and comments kept)
// except that
//   - every Exec line, of the main group and of every [Desktop Action ...] group, starts
//     with the absolute path of ruv-run (quoted by the Desktop Entry Exec rules when it
//     needs to be);
//   - DBusActivatable=true becomes false (a launcher would otherwise start the program
//     over D-Bus, past the Exec line);
//   - the main group ends with a comment, our mark X-Veltrane-Mailvane-Installed=true (the
//     mark of every file the install writes) and X-Veltrane-Mailvane-Wraps=<the entry it
//     was made from>.
// TryExec stays as it is. A file of that name without our mark (the user's own copy) is
// never changed: it is reported with how to start its program protected by hand. Our copy
// is written again when the entry it was made from has changed, and removed when that
// entry is gone or can no longer be wrapped. Removing (the uninstall) takes away every
// file of the folder carrying both our mark and the Wraps key, and nothing else: the
// program's own entry is used again.
//
// An entry is left alone, with the reason, when it cannot be read as a desktop file (not
// UTF-8, a line that is no group, key or comment, a key outside a group, a group or key
// twice, no [Desktop Entry] group first, larger than 256 KiB), is no application, is
// hidden, has no Exec line that can be read, or starts its program in a sandbox the front
// cannot enter (Flatpak, Snap). No shell is involved anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailentries {

inline constexpr const char* kMark = "X-Veltrane-Mailvane-Installed=true";
inline constexpr const char* kWrapsKey = "X-Veltrane-Mailvane-Wraps";
// The HKLM value (under the product key, REG_DWORD 1) by which the install asks the tray
// program's quiet start to keep the entries of mail programs installed later.
inline constexpr const char* kKeepValue = "Mail Program Entries";

// The desktop file names of the mail programs that read POP3.
const std::vector<std::string_view>& mailProgramEntryNames();

struct Places {
    std::vector<std::string> systemFolders; // "<dir>/applications" of XDG_DATA_DIRS, in order
    std::string target;                     // where the copies go
    bool systemWide = false;                // target is systemFolders[0]
};
// The places for this process's user and environment (see above).
Places placesFromEnvironment();

struct Report {
    std::vector<std::string> protectedPrograms; // names of the programs started protected
    std::vector<std::string> lines;             // what was done or left alone, and why
    bool ok = true;                             // false: a copy could not be written or removed
};

// Writes or refreshes the copies for ruvRun (an absolute path).
Report wrapEntries(const Places& places, const std::string& ruvRun);
// Removes our copies.
Report unwrapEntries(const Places& places);

// The sentence for the user: which programs are protected from their menu entries, and
// that one started another way is not.
std::string summary(const Report& report, const std::string& ruvRun);

// --- The pieces, for the tests -------------------------------------------------------------

// The copy of an entry's text (see above); nullopt with why when it is left alone. name
// receives the entry's Name.
std::optional<std::string> wrappedEntry(std::string_view text, const std::string& ruvRun,
                                        const std::string& source, std::string* why,
                                        std::string* name = nullptr);

// An Exec value as written in the file, split into its arguments by the Desktop Entry
// rules (the string escapes, then double quotes with \", \`, \$ and \\ inside); field
// codes are kept as they stand. nullopt when it cannot be read (an unterminated quote, a
// quote inside an argument, nothing to run).
std::optional<std::vector<std::string>> execArguments(std::string_view value);

// One argument as written in an Exec value: quoted when it holds a reserved character,
// '%' doubled, then escaped as a string value.
std::string execArgument(const std::string& argument);

// --- The install and the tray program's quiet start ----------------------------------------

// ruv-run of the install whose program folder this is: <prefix>/bin/ruv-run for
// <prefix>/lib/veltrane-mailvane.
std::string ruvRunOf(const std::string& programFolder);

// Sets (unless it is set already) or removes the HKLM value kKeepValue. False when the hive
// cannot be written.
bool setKeepEntries(bool on);

// What the quiet start does: nothing (nullopt) unless the install asked for it (kKeepValue).
// Then, when the program folder is this user's own (an install he made), wrapEntries for the
// install's ruv-run; otherwise a report that says so and changes nothing (a system-wide
// install keeps the entries when it runs again as root, so that no user's folder holds a
// copy its uninstall cannot reach).
std::optional<Report> keepOnQuietStart(const std::string& programFolder);

} // namespace mailentries
