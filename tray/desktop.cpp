// desktop - looking for a display before the toolkit starts.
#include "tray/desktop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <X11/Xlib.h>

#include "platform/log.h"
#include "platform/unique_fd.h"

namespace tray {
namespace {

// How much of a name from the environment a line shows.
constexpr size_t kShownName = 100;

std::string quoted(std::string_view name) {
    return "\"" + platform::printable(name, kShownName) + "\"";
}

const char* variable(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

struct Backends {
    bool wayland = false;
    bool x11 = false;
    bool other = false; // a backend this check does not know (broadway, ...)
};

// The backends GTK may try: all of them, or those GDK_BACKEND lists ("*" is any).
Backends allowedBackends() {
    const char* list = variable("GDK_BACKEND");
    if (!list)
        return {true, true, false};
    Backends b;
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (name == "*")
            b.wayland = b.x11 = true;
        else if (name == "wayland")
            b.wayland = true;
        else if (name == "x11")
            b.x11 = true;
        else if (!name.empty())
            b.other = true;
    }
    return b;
}

// Whether a Wayland compositor takes a connection (as libwayland finds it); why not.
bool waylandAnswers(std::string& why) {
    if (variable("WAYLAND_SOCKET"))
        return true; // a connection handed over by the compositor: GTK uses it
    const char* named = variable("WAYLAND_DISPLAY");
    const std::string name = named ? named : "wayland-0";
    std::string path = name;
    if (name.front() != '/') {
        const char* runtime = variable("XDG_RUNTIME_DIR");
        if (!runtime) {
            why = named ? "WAYLAND_DISPLAY is set but XDG_RUNTIME_DIR is not"
                        : "WAYLAND_DISPLAY is not set";
            return false;
        }
        path = std::string(runtime) + "/" + name;
    }
    why = named ? "the Wayland display " + quoted(name) + " cannot be reached"
                : "WAYLAND_DISPLAY is not set";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return false;
    // A compositor whose queue of connections is full is there all the same.
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
           errno == EAGAIN;
}

// Whether the X server DISPLAY names takes a connection; why not.
bool xAnswers(std::string& why) {
    const char* name = variable("DISPLAY");
    if (!name) {
        why = "DISPLAY is not set";
        return false;
    }
    if (::Display* x = XOpenDisplay(name)) {
        XCloseDisplay(x);
        return true;
    }
    why = "the X display " + quoted(name) + " cannot be opened";
    return false;
}

} // namespace

std::string noDesktopReason() {
    const Backends allowed = allowedBackends();
    if (allowed.other)
        return {}; // a backend we cannot ask for ourselves: the toolkit judges
    std::vector<std::string> why;
    std::string one;
    if (allowed.wayland) {
        if (waylandAnswers(one))
            return {};
        why.push_back(one);
    }
    if (allowed.x11) {
        if (xAnswers(one))
            return {};
        why.push_back(one);
    }
    if (const char* list = variable("GDK_BACKEND"))
        why.push_back("GDK_BACKEND is " + quoted(list));
    std::string reason = "no display to open (";
    for (size_t i = 0; i < why.size(); ++i)
        reason += (i ? ", " : "") + why[i];
    return reason + ")";
}

std::string noDesktopLine(const std::string& reason) {
    return "Ruv32 cannot start: " + reason + "; Ruv32 needs a desktop session";
}

int refuseWithoutDesktop(const std::string& reason) {
    const std::string line = noDesktopLine(reason);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    platform::reportError(line); // syslog and the diagnostic log
    return 1;
}

} // namespace tray
