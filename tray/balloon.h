// balloon - whether the desktop shows balloon texts: a desktop notification service
// (org.freedesktop.Notifications) owns its name on the user's session bus, or the bus can
// start one (an activatable name). Without a session bus address (DBUS_SESSION_BUS_ADDRESS,
// else $XDG_RUNTIME_DIR/bus) nothing is started to find one: the answer is no.
#pragma once

namespace tray {

bool notificationServiceAvailable();

} // namespace tray
