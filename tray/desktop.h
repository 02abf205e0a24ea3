// desktop - whether Ruv32 has a desktop session to draw on, asked before the toolkit starts.
//
// A toolkit that cannot open a display fails inside its own start: it asserts, warns, tries
// to show a box it has no screen for, ends with 255 and says nothing a user can act on. So
// main() asks first, the way GTK will look for a display, and without one ends with one
// line that says why (standard error, the diagnostic log and syslog) and exit code 1.
//
// A display is there when one of the backends GTK may use answers:
//   - Wayland: the compositor's socket, WAYLAND_DISPLAY (default "wayland-0"), a name in
//     XDG_RUNTIME_DIR or an absolute path, accepts a connection; or WAYLAND_SOCKET hands
//     one over (not touched here);
//   - X11: DISPLAY is set and the X server it names accepts the connection.
// GDK_BACKEND, when set, limits the backends as GTK reads it; a list that names neither
// "x11", "wayland" nor "*" is left to the toolkit to judge.
#pragma once

#include <string>

namespace tray {

// "" when a display can be opened; else why not ("no display to open (...)"), every name
// from the environment shown printable.
std::string noDesktopReason();

// The line for that reason: "Ruv32 cannot start: <reason>; Ruv32 needs a desktop session".
std::string noDesktopLine(const std::string& reason);

// Writes noDesktopLine(reason) to standard error, the diagnostic log and syslog; the exit
// code (1).
int refuseWithoutDesktop(const std::string& reason);

} // namespace tray
