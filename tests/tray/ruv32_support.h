// ruv32_support - what the tests that run Ruv32 as a process on the private X server share:
// helper programs run to their end (xdotool, import), polls with a time limit, top-level
// windows found by title (through Xlib and as xdotool finds them), the tray host's icons and
// popup menus, screenshots of a screen area, and the main window's state.
//
// Include it last: Xlib defines names (None, Status) that other headers use.
#pragma once

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dialogs/ruvgui.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/gui/gui_harness.h"
#include "support/run_program.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ruv32test {

using namespace std::chrono_literals;

// A file of the build tree (CTest sets RUV_BINARY_DIR).
inline std::string binary(const std::string& path) {
    const char* b = std::getenv("RUV_BINARY_DIR");
    return std::string(b ? b : ".") + "/" + path;
}

// A tray host (trayer) across the top right of the screen, for the icon: what to spawn.
inline platform::SpawnOptions trayHost() {
    platform::SpawnOptions t;
    t.program = "/usr/bin/trayer";
    t.args = {"trayer", "--edge",        "top",   "--align",      "right",    "--widthtype",
              "pixel",  "--width",       "120",   "--heighttype", "pixel",    "--height",
              "32",     "--transparent", "false", "--tint",       "0xcccccc", "--SetDockType",
              "false"};
    return t;
}

// Runs a helper program (in /usr/bin) to its end; its standard output.
inline std::string run(std::vector<std::string> args) {
    return testsupport::runProgram("/usr/bin/" + args[0], args).out;
}

// Polls done every 20 ms until it holds (true) or limit passes (false).
template <class F> inline bool waitFor(F done, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One connection to the display of DISPLAY, opened at first use; closeDisplay() before the
// X server goes, so that a later one (another test's) gets a connection of its own.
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

// The viewable top-level windows with that title (their X ids).
inline std::vector<::Window> windowsTitled(const std::string& title) {
    ::Display* x = display();
    std::vector<::Window> found;
    std::vector<::Window> todo{DefaultRootWindow(x)};
    while (!todo.empty()) {
        ::Window w = todo.back();
        todo.pop_back();
        char* name = nullptr;
        if (XFetchName(x, w, &name) && name) {
            XWindowAttributes at{};
            if (title == name && XGetWindowAttributes(x, w, &at) && at.map_state == IsViewable)
                found.push_back(w);
            XFree(name);
        }
        ::Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(x, w, &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i)
                todo.push_back(children[i]);
            if (children)
                XFree(children);
        }
    }
    return found;
}

// Where a window is on the screen, and its size.
struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};
inline Box boxOf(::Window w) {
    ::Display* x = display();
    XWindowAttributes at{};
    Box b;
    if (!XGetWindowAttributes(x, w, &at))
        return b;
    ::Window child;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &b.x, &b.y, &child);
    b.w = at.width;
    b.h = at.height;
    return b;
}

// Every viewable window below root for which keep(window, attributes, class) holds.
template <class F> inline std::vector<::Window> findWindows(F keep) {
    ::Display* x = display();
    std::vector<::Window> found;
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
        XWindowAttributes at{};
        if (XGetWindowAttributes(x, w, &at) && at.map_state == IsViewable && keep(w, at, cls))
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

// The icons embedded in the tray host: small windows inside trayer's.
inline std::vector<::Window> trayIcons() {
    return findWindows([](::Window, const XWindowAttributes& at, const std::string& cls) {
        return cls == "Trayer" || cls == "trayer"
                   ? at.width >= 8 && at.width <= 48 && at.height >= 8 && at.height <= 48
                   : false;
    });
}

// Popup menus: unmanaged windows larger than an icon.
inline std::vector<::Window> popups() {
    return findWindows([](::Window, const XWindowAttributes& at, const std::string&) {
        return at.override_redirect && at.width > 100 && at.height > 100;
    });
}

inline void shotOfScreen(Box b, const std::string& name) {
    run({"import", "-window", "root", "-crop",
         std::to_string(b.w) + "x" + std::to_string(b.h) + "+" + std::to_string(b.x) + "+" +
             std::to_string(b.y),
         "+repage", guitest::shotFolder() + "/" + name + ".png"});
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

// Waits until the window has kept its place and size for a few polls (drawn, placed), five
// seconds at most.
inline void settle(::Window w) {
    Box placed = boxOf(w);
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (int same = 0; same < 5 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
        const Box now = boxOf(w);
        same = now.x == placed.x && now.y == placed.y && now.w == placed.w && now.h == placed.h
                   ? same + 1
                   : 0;
        placed = now;
    }
}

inline bool mainWindowShown() {
    return !windowsTitled(ruvgui::kMainWindowTitle).empty();
}

} // namespace ruv32test
