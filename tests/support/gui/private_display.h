// private_display - a private X server for tests: Xvfb on the display number it picks itself,
// with openbox on it; the caller holds both processes and ends them.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace guitest {

struct PrivateDisplay {
    std::optional<platform::ChildProcess> server;        // Xvfb
    std::optional<platform::ChildProcess> windowManager; // openbox
    bool windowManagerUp = false;                        // openbox announced itself
};

// The line a child writes on fd, without its newline; empty when none comes within limit.
inline std::string readLineFrom(int fd, std::chrono::milliseconds limit) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd pf{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return {};
        text.append(buf, static_cast<size_t>(n));
    }
    text.resize(text.find('\n'));
    return text;
}

// Starts Xvfb (its output to /dev/null), sets DISPLAY to the display it picked, starts openbox
// there and waits up to 10 s for it to announce itself on the root window
// (_NET_SUPPORTING_WM_CHECK). False when no X server runs; d.server then holds nothing.
inline bool startPrivateDisplay(PrivateDisplay& d) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return false;
    platform::UniqueFd readEnd(p[0]), writeEnd(p[1]);
    const platform::UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    platform::SpawnOptions o;
    o.program = "/usr/bin/Xvfb";
    o.args = {"Xvfb", "-displayfd",   "3",       "-nolisten", "tcp", "-screen",
              "0",    "1280x1024x24", "-noreset"};
    o.inheritFds = {writeEnd.get()};
    o.newSession = true;
    o.stdoutFd = devnull.get();
    o.stderrFd = devnull.get();
    d.server = platform::spawnProcess(o);
    writeEnd.reset();
    if (!d.server)
        return false;
    // Xvfb writes the display number once it accepts connections.
    const std::string number = readLineFrom(readEnd.get(), std::chrono::seconds(20));
    if (number.empty()) {
        d.server->kill(SIGKILL);
        (void)d.server->waitExit(3000);
        d.server.reset();
        return false;
    }
    const std::string display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);

    platform::SpawnOptions w;
    w.program = "/usr/bin/openbox";
    w.args = {"openbox", "--sm-disable"};
    w.setEnv = {{"DISPLAY", display}};
    w.newSession = true;
    w.stdoutFd = devnull.get();
    w.stderrFd = devnull.get();
    d.windowManager = platform::spawnProcess(w);
    if (!d.windowManager)
        return true;
    ::Display* x = XOpenDisplay(nullptr);
    if (!x)
        return true;
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!d.windowManagerUp && std::chrono::steady_clock::now() < until) {
        Atom type;
        int format;
        unsigned long items = 0, after;
        unsigned char* data = nullptr;
        d.windowManagerUp =
            XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type,
                               &format, &items, &after, &data) == Success &&
            items == 1;
        if (data)
            XFree(data);
        if (!d.windowManagerUp) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 20);
        }
    }
    XCloseDisplay(x);
    return true;
}

} // namespace guitest
