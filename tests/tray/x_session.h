// x_session - what the tests that run Ruv32 as a process share: helper programs run to their
// end (xdotool, import), polling, the X windows of other processes found by title and class
// (the icon in the tray host, popup menus), screenshots of a part of the screen, and the
// peers of a desktop session: a private X server with openbox, the tray host, and a private
// D-Bus session bus with the fake notification service.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <list>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"

// Last: Xlib defines names (None, Status) that headers before it may use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace xsession {

using namespace std::chrono_literals;

// Files of the build and the source tree (CTest names them; read once, so that a test may
// clear the environment of the programs it starts after a first use).
inline std::string binary(const std::string& path) {
    static const std::string root =
        std::getenv("RUV_BINARY_DIR") ? std::getenv("RUV_BINARY_DIR") : ".";
    return root + "/" + path;
}

inline std::string source(const std::string& path) {
    static const std::string root =
        std::getenv("RUV_SOURCE_DIR") ? std::getenv("RUV_SOURCE_DIR") : ".";
    return root + "/" + path;
}

// Where the screenshots go: <build>/gui-shots.
inline std::string shots() {
    const std::string dir = binary("gui-shots");
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

// Runs a helper program (found in /usr/bin) to its end; its standard output.
inline std::string run(std::vector<std::string> args) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return {};
    platform::UniqueFd readEnd(p[0]), writeEnd(p[1]);
    platform::SpawnOptions o;
    o.program = args[0].front() == '/' ? args[0] : "/usr/bin/" + args[0];
    o.args = args;
    o.stdoutFd = writeEnd.get();
    auto child = platform::spawnProcess(o);
    writeEnd.reset();
    std::string out;
    char buf[4096];
    for (ssize_t n; child && (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    if (child)
        (void)child->waitExit(10000);
    return out;
}

template <class F> bool waitFor(F done, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Reads a line from fd within the time; "" when none came.
inline std::string readLine(int fd, std::chrono::milliseconds limit = 10000ms) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char c[256];
        const ssize_t n = ::read(fd, c, sizeof c);
        if (n <= 0)
            return {};
        line.append(c, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

// One connection to the display of DISPLAY, opened at first use and closed with the session
// (a later session's X server is another display).
inline ::Display*& displaySlot() {
    static ::Display* x = nullptr;
    return x;
}
inline ::Display* display() {
    ::Display*& x = displaySlot();
    if (!x)
        x = XOpenDisplay(nullptr);
    return x;
}
inline void closeDisplay() {
    if (::Display*& x = displaySlot()) {
        XCloseDisplay(x);
        x = nullptr;
    }
}

// Every viewable window below root for which keep(window, attributes, class, title) holds.
template <class F> std::vector<::Window> findWindows(F keep) {
    ::Display* x = display();
    std::vector<::Window> found;
    if (!x)
        return found;
    std::vector<std::pair<::Window, std::string>> todo{{DefaultRootWindow(x), ""}};
    while (!todo.empty()) {
        auto [w, inherited] = todo.back();
        todo.pop_back();
        std::string cls = inherited;
        XClassHint hint{};
        if (XGetClassHint(x, w, &hint)) {
            cls = hint.res_class ? hint.res_class : "";
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        std::string title;
        char* name = nullptr;
        if (XFetchName(x, w, &name) && name) {
            title = name;
            XFree(name);
        }
        XWindowAttributes at{};
        if (XGetWindowAttributes(x, w, &at) && at.map_state == IsViewable &&
            keep(w, at, cls, title))
            found.push_back(w);
        ::Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(x, w, &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i)
                todo.push_back({children[i], cls});
            if (children)
                XFree(children);
        }
    }
    return found;
}

// The viewable top-level windows with that title (their X ids).
inline std::vector<::Window> windowsTitled(const std::string& wanted) {
    return findWindows([&](::Window, const XWindowAttributes&, const std::string&,
                           const std::string& title) { return title == wanted; });
}

// Where a window is on the screen, and its size.
struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};
inline Box boxOf(::Window w) {
    ::Display* x = display();
    XWindowAttributes at{};
    Box b;
    if (!x || !XGetWindowAttributes(x, w, &at))
        return b;
    ::Window child;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &b.x, &b.y, &child);
    b.w = at.width;
    b.h = at.height;
    return b;
}

// The icons embedded in the tray host: small windows inside trayer's.
inline std::vector<::Window> trayIcons() {
    return findWindows(
        [](::Window, const XWindowAttributes& at, const std::string& cls, const std::string&) {
            return cls == "Trayer" || cls == "trayer"
                       ? at.width >= 8 && at.width <= 48 && at.height >= 8 && at.height <= 48
                       : false;
        });
}

// Popup menus: unmanaged windows larger than an icon.
inline std::vector<::Window> popups() {
    return findWindows(
        [](::Window, const XWindowAttributes& at, const std::string&, const std::string&) {
            return at.override_redirect && at.width > 100 && at.height > 100;
        });
}

// Saves that part of the screen as <folder>/<name>.png.
inline void shotOfScreen(Box b, const std::string& folder, const std::string& name) {
    run({"import", "-window", "root", "-crop",
         std::to_string(b.w) + "x" + std::to_string(b.h) + "+" + std::to_string(b.x) + "+" +
             std::to_string(b.y),
         "+repage", folder + "/" + name + ".png"});
}

// The viewable windows whose title is exactly that, as xdotool finds them.
inline std::vector<std::string> searchTitle(const std::string& title) {
    std::string pattern = "^";
    for (char c : title) {
        if (std::strchr("\\.^$|()[]{}*+?", c))
            pattern += '\\';
        pattern += c;
    }
    pattern += '$';
    std::vector<std::string> ids;
    std::istringstream out(run({"xdotool", "search", "--onlyvisible", "--name", pattern}));
    for (std::string id; out >> id;)
        ids.push_back(id);
    return ids;
}

// Waits until the window has kept its place and size for a few polls (drawn, placed).
inline void settle(::Window w) {
    Box placed = boxOf(w);
    for (int same = 0; same < 5;) {
        std::this_thread::sleep_for(20ms);
        const Box now = boxOf(w);
        same = now.x == placed.x && now.y == placed.y && now.w == placed.w && now.h == placed.h
                   ? same + 1
                   : 0;
        placed = now;
    }
}

// Right-clicks the first icon in the tray host and waits for the popup menu; false when there
// is no icon or no menu.
inline bool openTrayMenu() {
    // A click the icon was not ready for (just embedded, a window closing, a progress icon
    // of a filtering run beside it) is clicked again, on the icons as they are then, each
    // time waiting longer for the menu.
    std::vector<::Window> menu;
    int attempt = 0;
    for (auto wait = 2000ms; wait <= 16000ms; wait *= 2, ++attempt) {
        std::vector<::Window> icons;
        if (!waitFor([&] { return !(icons = trayIcons()).empty(); }))
            return false;
        const Box icon = boxOf(icons[static_cast<size_t>(attempt) % icons.size()]);
        run({"xdotool", "mousemove", std::to_string(icon.x + icon.w / 2),
             std::to_string(icon.y + icon.h / 2), "click", "3"});
        if (waitFor([&] { return !(menu = popups()).empty(); }, wait)) {
            settle(menu.front());
            return true;
        }
    }
    return false;
}

// The processes of a desktop session that a test starts, ended (TERM, then KILL) in the
// reverse order when it goes.
class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        closeDisplay();
        for (auto it = running_.rbegin(); it != running_.rend(); ++it)
            if (*it) {
                (*it)->kill(SIGTERM);
                if (!(*it)->waitExit(3000)) {
                    (*it)->kill(SIGKILL);
                    (void)(*it)->waitExit(3000);
                }
            }
    }

    // A private X server (Xvfb, the display number it picks) with openbox; sets DISPLAY.
    bool startDisplay() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            return false;
        platform::UniqueFd readEnd(p[0]), writeEnd(p[1]);
        platform::SpawnOptions o;
        o.program = "/usr/bin/Xvfb";
        o.args = {"Xvfb", "-displayfd",   "3",       "-nolisten", "tcp", "-screen",
                  "0",    "1280x1024x24", "-noreset"};
        o.inheritFds = {writeEnd.get()};
        o.newSession = true;
        quiet(o);
        if (!keep(platform::spawnProcess(o)))
            return false;
        writeEnd.reset();
        const std::string number = readLine(readEnd.get(), 20000ms);
        if (number.empty())
            return false;
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        platform::SpawnOptions w;
        w.program = "/usr/bin/openbox";
        w.args = {"openbox", "--sm-disable"};
        w.newSession = true;
        quiet(w);
        if (!keep(platform::spawnProcess(w)))
            return false;
        // openbox announces itself on the root window.
        return waitFor([] {
            ::Display* x = display();
            if (!x)
                return false;
            const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
            Atom type;
            int format;
            unsigned long items = 0, after;
            unsigned char* data = nullptr;
            const bool there =
                XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type,
                                   &format, &items, &after, &data) == Success &&
                items == 1;
            if (data)
                XFree(data);
            return there;
        });
    }

    // A tray host (trayer) across the top right of the screen, for the icon.
    bool startTrayHost() {
        platform::SpawnOptions t;
        t.program = "/usr/bin/trayer";
        t.args = {"trayer", "--edge",        "top",   "--align",      "right",    "--widthtype",
                  "pixel",  "--width",       "120",   "--heighttype", "pixel",    "--height",
                  "32",     "--transparent", "false", "--tint",       "0xcccccc", "--SetDockType",
                  "false"};
        quiet(t);
        return keep(platform::spawnProcess(t));
    }

    // A private session bus whose only service folder is services (listening on
    // <folder>/bus); sets DBUS_SESSION_BUS_ADDRESS.
    bool startBus(const std::string& folder, const std::string& services) {
        const std::string conf = folder + "/bus.conf";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                               "Configuration 1.0//EN\" "
                               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type>"
                               "<listen>unix:path="
                            << folder << "/bus</listen><servicedir>" << services
                            << "</servicedir><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow send_destination=\"*\" "
                               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                               "own=\"*\"/></policy></busconfig>\n";
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            return false;
        platform::UniqueFd readEnd(p[0]), writeEnd(p[1]);
        platform::SpawnOptions o;
        o.program = "/usr/bin/dbus-daemon";
        o.args = {"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"};
        o.stdoutFd = writeEnd.get();
        if (!keep(platform::spawnProcess(o)))
            return false;
        writeEnd.reset();
        const std::string address = readLine(readEnd.get());
        if (address.empty())
            return false;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        busOut_ = std::move(readEnd);
        return true;
    }

    // The fake notification service (tests/tray/fake_notifications.py) on the session bus,
    // recording each Notify into record; false (errors in errors) when it does not come up.
    bool startNotifications(const std::string& record, const std::string& errors) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            return false;
        platform::UniqueFd readEnd(p[0]), writeEnd(p[1]);
        platform::SpawnOptions o;
        o.program = "/usr/bin/python3";
        o.args = {"python3", source("tests/tray/fake_notifications.py"), record};
        o.stdoutFd = writeEnd.get();
        platform::UniqueFd err(::open(errors.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        o.stderrFd = err.get();
        if (!keep(platform::spawnProcess(o)))
            return false;
        writeEnd.reset();
        return readLine(readEnd.get()) == "ready";
    }

private:
    static void quiet(platform::SpawnOptions& o) {
        static const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        o.stdoutFd = devnull;
        o.stderrFd = devnull;
    }
    bool keep(std::optional<platform::ChildProcess> c) {
        if (!c)
            return false;
        running_.push_back(std::move(c));
        return true;
    }

    std::list<std::optional<platform::ChildProcess>> running_;
    platform::UniqueFd busOut_;
};

} // namespace xsession
