// maintenance - what the main window does to keep the installation in order, apart from
// any window: the provider check through libLayerSetup.so, the purge of the data files and
// the quarantine reminder's arithmetic.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tray {

// --- The layered provider -----------------------------------------------------------------

inline constexpr const char* kLayerSetupLibrary = "libLayerSetup.so";

// What a listing found. Before a listing: not on top false, not installed true, own 0.
struct ProviderListing {
    bool notOnTop = false;
    bool notInstalled = true;
    long own = 0; // catalogue number of the system's own line
};

// The listing callback libLayerSetup.so calls once per line ("<number> - <name>";
// context: a ProviderListing). A line without '-' is ignored; a line with "Veltrane" is
// the system's own (its number kept, both flags cleared); any other line with a number
// above the own number kept so far marks the provider not on top. Always 0.
extern "C" int ProviderListLine(char* line, void* context);

// Each loads the library from folder (checked, library_loader.h), calls it and unloads it;
// a missing or refused library or export does nothing (logged) and gives 0.
// The listing into listing: 1 when both exports were found and it ran.
int CheckLayeredProvider(const std::string& folder, ProviderListing& listing);
// Installs the layer; on 1 from the library, the HKLM marker key is created. 1 when the
// export was found.
int InstallLayeredProvider(const std::string& folder);
// Removes the layer, then the marker key whatever the result. 1 when the export was found.
int RemoveLayeredProvider(const std::string& folder);

// --- The mail programs' menu entries -------------------------------------------------------

// What the quiet start does for a mail program installed after the install: its menu entry
// is started through ruv-run when the install asked for it (tools/ruvinstall/mail_entries.h,
// keepOnQuietStart); what was done and left alone goes to the log, with the programs now
// protected from their menu entries.
void KeepMailProgramEntries(const std::string& programFolder);

// --- The purge ------------------------------------------------------------------------------

// Deletes the regular files directly in folder whose names end in ".RFA", ".QDB", ".msgs",
// ".uidl", ".mhtml" and ".log" (compared without case, as the original file patterns were),
// in that order. The delete queues (".del") stay, so that mail the user deleted is never
// served again; address databases, settings, the account list, folders and links stay.
// A file that cannot be deleted stays (logged). 1, or 0 when the folder cannot be read.
int purgeFolder(const std::string& folder);
// purgeFolder on the data folder: 0 when there is none.
int PurgeDataFiles();

// --- The reminder ---------------------------------------------------------------------------

inline constexpr const char* kReminderTitle = "Veltrane Mailvane 2005 Quarantine Database Reminder";

// Whether the reminder is due: interval days (0 = 365 days) after last, compared as the
// unsigned numbers the time was stored as.
bool reminderDue(time_t now, time_t last, int days);
// The reminder's text for the time since last.
std::string reminderText(time_t now, time_t last);

} // namespace tray
