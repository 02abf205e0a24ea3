// x_session - the peers of a desktop session for the tests that run Ruv32 as a process and
// start their own (a private X server with openbox, the tray host, a private D-Bus session
// bus with the fake notification service), and the tray menu opened by a real right click;
// the window helpers are those of ruv32_support.h.
//
// Include it last: Xlib defines names (None, Status) that other headers use.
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
#include "support/gui/private_display.h"
#include "tray/ruv32_support.h"

#include <X11/Xatom.h>

namespace xsession {

using namespace std::chrono_literals;
using ruv32test::Box;
using ruv32test::boxOf;
using ruv32test::closeDisplay;
using ruv32test::display;
using ruv32test::popups;
using ruv32test::run;
using ruv32test::searchTitle;
using ruv32test::settle;
using ruv32test::trayIcons;
using ruv32test::waitFor;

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

// Reads a line from fd within the time; "" when none came.
inline std::string readLine(int fd, std::chrono::milliseconds limit = 10000ms) {
    return guitest::readLineFrom(fd, limit);
}

// Saves that part of the screen as <folder>/<name>.png.
inline void shotOfScreen(Box b, const std::string& folder, const std::string& name) {
    run({"import", "-window", "root", "-crop",
         std::to_string(b.w) + "x" + std::to_string(b.h) + "+" + std::to_string(b.x) + "+" +
             std::to_string(b.y),
         "+repage", folder + "/" + name + ".png"});
}

// Right-clicks an icon in the tray host and waits for the popup menu; false when there is no
// icon or no menu. A click the icon was not ready for (just embedded, a window closing, a
// progress icon of a filtering run beside it) is clicked again, on the icons as they are
// then, each time waiting longer for the menu.
inline bool openTrayMenu() {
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
        closeDisplay(); // a later session's X server is another display
        end(notifications_);
        for (auto it = running_.rbegin(); it != running_.rend(); ++it)
            end(*it);
    }

    // A private X server (Xvfb, the display number it picks) with openbox; sets DISPLAY.
    bool startDisplay() {
        guitest::PrivateDisplay d;
        const bool up = guitest::startPrivateDisplay(d);
        keep(std::move(d.server));
        keep(std::move(d.windowManager));
        return up && d.windowManagerUp;
    }

    // A tray host (trayer) across the top right of the screen, for the icon.
    bool startTrayHost() {
        platform::SpawnOptions t = ruv32test::trayHost();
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
        notifications_ = platform::spawnProcess(o);
        if (!notifications_)
            return false;
        writeEnd.reset();
        return readLine(readEnd.get()) == "ready";
    }
    // Ends the notification service (its name goes with it).
    void stopNotifications() { end(notifications_); }

private:
    static void end(std::optional<platform::ChildProcess>& c) {
        if (!c)
            return;
        c->kill(SIGTERM);
        if (!c->waitExit(3000)) {
            c->kill(SIGKILL);
            (void)c->waitExit(3000);
        }
        c.reset();
    }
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
    std::optional<platform::ChildProcess> notifications_;
    platform::UniqueFd busOut_;
};

} // namespace xsession
