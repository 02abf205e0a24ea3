// balloon - the notification service looked for on the session bus (GDBus).
#include "tray/balloon.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include <gio/gio.h>

#include "platform/log.h"
#include "ruvutils/log.h"

namespace tray {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr int kCallMs = 2000;

// The session bus's address, never one that would make GIO launch a bus.
std::string sessionBusAddress() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a)
        return a;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (!run || *run != '/')
        return {};
    const std::string socket = std::string(run) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return {};
    return "unix:path=" + socket;
}

GVariant* callBus(GDBusConnection* bus, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
    if (error) {
        ruvutils::logWrite("Session bus %s: %s\n", method,
                           platform::printable(error->message).c_str());
        g_error_free(error);
    }
    return reply;
}

} // namespace

bool notificationServiceAvailable() {
    const std::string address = sessionBusAddress();
    if (address.empty())
        return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        ruvutils::logWrite("No session bus: %s\n",
                           platform::printable(error ? error->message : "unknown").c_str());
        if (error)
            g_error_free(error);
        return false;
    }
    bool found = false;
    if (GVariant* owned = callBus(bus, "NameHasOwner", g_variant_new("(s)", kService))) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        found = has;
        g_variant_unref(owned);
    }
    if (!found)
        if (GVariant* names = callBus(bus, "ListActivatableNames", nullptr)) {
            GVariantIter* iter = nullptr;
            const gchar* name = nullptr;
            g_variant_get(names, "(as)", &iter);
            while (g_variant_iter_loop(iter, "&s", &name))
                if (std::string(name) == kService)
                    found = true;
            g_variant_iter_free(iter);
            g_variant_unref(names);
        }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return found;
}

} // namespace tray
