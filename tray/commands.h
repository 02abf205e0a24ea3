// commands - the tray program's command numbers, the wx ids they travel under, and the four
// variants of the tray menu (menu 133).
//
// The command numbers (32771-32782, and 57670 for Help) are the commands' identity: the
// second instance posts 32771, the handlers are chosen by them. wx takes no menu id above
// 0x7FFF (it asserts), so each command travels in wx under the id of this one table.
//
// Menu variants, chosen by protection and synchronisation:
//   variant  protection  sync   protection item            "Synchronize Now!"
//   0        off         off    "&Enable Mailvane" 32775   greyed
//   1        on          off    "&Disable Mailvane" 32776  greyed
//   2        off         on     "&Enable Mailvane" 32775   enabled
//   3        on          on     "&Disable Mailvane" 32776  enabled
// Every variant lists, in order: "&Veltrane Mailvane 2005" (32777), a separator,
// "&Configure Mailvane" (32771), the protection item, a separator, "Display &Authentication
// Database" (32782), "Display &Quarantine Database" (32781), a separator, "Synchronize Now!"
// (32780), a separator, "E&xit" (32772).
#pragma once

#include <string>
#include <vector>

namespace tray {

enum Command : int {
    kCmdConfigure = 32771,
    kCmdExit = 32772,
    kCmdEnable = 32775,
    kCmdDisable = 32776,
    kCmdAbout = 32777,
    kCmdSyncNow = 32780,
    kCmdQuarantine = 32781,
    kCmdAuthentication = 32782,
    kCmdHelp = 57670,
};

// The window message a command arrives in from another process (its wParam: the command).
inline constexpr unsigned kWmCommand = 0x0111;

// The wx id a command travels under; 0 for a number that is not a command.
int wxIdOf(int command);
// The command of a wx id; 0 for an id that is not one of the table's.
int commandOf(int wxId);
// Every command of the table, in the table's order.
const std::vector<int>& commands();

struct MenuItem {
    int command = 0; // 0: a separator
    std::string label;
    bool enabled = true;
};

// The variant for the two flags (see the table above).
int menuVariant(bool protectionOn, bool syncOn);
// The items of a variant; a number outside 0..3 gives variant 0.
std::vector<MenuItem> menuItems(int variant);

} // namespace tray
