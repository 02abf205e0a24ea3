// help - the help book. nyrHelp (ruvgui.h) opens it at a topic file: the HKLM value "RUV
// Users Guide" of the product key names the book (a wxHtmlHelp project, .hhp or .zip; ours is
// dialogs/help/ruvhelp.hhp, a page per topic file the dialogs and the tray program open).
// A missing key or value shows a stop box; a book that cannot be read shows nothing.
#pragma once

#include <wx/html/helpctrl.h>

#include "dialogs/ruvgui.h"

namespace ruvgui {

// The process's help viewer once a book was opened, else null (tests read its page).
RUVGUI_EXPORT wxHtmlHelpController* helpViewer();

} // namespace ruvgui
