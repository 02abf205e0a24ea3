// commands - the command table and the tray menu's variants.
#include "tray/commands.h"

#include <array>
#include <utility>

namespace tray {
namespace {

// command number -> wx id (below 0x7FFF, apart from the dialogs' control ids)
constexpr std::array<std::pair<int, int>, 9> kTable = {{
    {kCmdConfigure, 20771},
    {kCmdExit, 20772},
    {kCmdEnable, 20775},
    {kCmdDisable, 20776},
    {kCmdAbout, 20777},
    {kCmdSyncNow, 20780},
    {kCmdQuarantine, 20781},
    {kCmdAuthentication, 20782},
    {kCmdHelp, 20790},
}};

} // namespace

int wxIdOf(int command) {
    for (const auto& [c, id] : kTable)
        if (c == command)
            return id;
    return 0;
}

int commandOf(int wxId) {
    for (const auto& [c, id] : kTable)
        if (id == wxId)
            return c;
    return 0;
}

const std::vector<int>& commands() {
    static const std::vector<int> all = [] {
        std::vector<int> v;
        for (const auto& entry : kTable)
            v.push_back(entry.first);
        return v;
    }();
    return all;
}

int menuVariant(bool protectionOn, bool syncOn) {
    return (protectionOn ? 1 : 0) + (syncOn ? 2 : 0);
}

std::vector<MenuItem> menuItems(int variant) {
    if (variant < 0 || variant > 3)
        variant = 0;
    const bool on = variant == 1 || variant == 3;
    const bool sync = variant >= 2;
    return {
        {kCmdAbout, "&Veltrane Mailvane 2005", true},
        {0, "", true},
        {kCmdConfigure, "&Configure Mailvane", true},
        on ? MenuItem{kCmdDisable, "&Disable Mailvane", true}
           : MenuItem{kCmdEnable, "&Enable Mailvane", true},
        {0, "", true},
        {kCmdAuthentication, "Display &Authentication Database", true},
        {kCmdQuarantine, "Display &Quarantine Database", true},
        {0, "", true},
        {kCmdSyncNow, "Synchronize Now!", sync},
        {0, "", true},
        {kCmdExit, "E&xit", true},
    };
}

} // namespace tray
