// Ruv32 without a desktop session: the display looked for before the toolkit starts (no
// DISPLAY, a DISPLAY naming no X server, a Wayland socket that answers or not, GDK_BACKEND),
// and Ruv32 run as a process in each case without a display: one line on standard error
// that says why, the same line in the diagnostic log and syslog, exit code 1, and nothing
// of the toolkit (no assertion, no GLib warning).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "ruvutils/log.h"
#include "support/syslog_capture.h"
#include "support/tempenv.h"
#include "tray/desktop.h"

namespace {

// Sets (or, with nullopt, removes) an environment variable for a scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// An X display number that no server holds: neither its socket nor its lock file is there.
std::string freeXDisplay() {
    for (int n = 937; n < 1000; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        if (::access(socket.c_str(), F_OK) != 0 && ::access(lock.c_str(), F_OK) != 0)
            return ":" + std::to_string(n);
    }
    ADD_FAILURE() << "no free X display number";
    return ":999";
}

// A Unix socket that listens at path, as a compositor's does.
platform::UniqueFd listenAt(const std::string& path) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 4) != 0) {
        ADD_FAILURE() << "cannot listen at " << path;
        return {};
    }
    return fd;
}

class NoDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        // A runtime folder of our own: no compositor's "wayland-0" from the machine.
        runtime_ = env_.root() + "/xdg";
        ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    }

    std::string runtime() const { return runtime_; }
    std::string diagnosticLog() const { return testsupport::slurp(ruvutils::diagnosticLogPath()); }

    testsupport::TempEnv env_;
    std::string runtime_;
    ScopedVariable xdg_{"XDG_RUNTIME_DIR", std::nullopt};
    ScopedVariable display_{"DISPLAY", std::nullopt};
    ScopedVariable wayland_{"WAYLAND_DISPLAY", std::nullopt};
    ScopedVariable waylandSocket_{"WAYLAND_SOCKET", std::nullopt};
    ScopedVariable backend_{"GDK_BACKEND", std::nullopt};
};

// --- The display looked for -------------------------------------------------------------------

TEST_F(NoDesktop, WhatCountsAsADisplay) {
    const std::string noX = freeXDisplay();
    const std::string compositor = runtime() + "/wayland-test";
    platform::UniqueFd listening = listenAt(compositor);
    const std::string gone = runtime() + "/wayland-gone"; // a socket file nobody listens on
    { platform::UniqueFd closed = listenAt(gone); }

    struct Case {
        const char* what;
        std::optional<std::string> display, wayland, backend;
        bool runtimeSet;
        std::string reason; // "" when a display is there
    };
    const std::vector<Case> cases = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, true,
         "no display to open (WAYLAND_DISPLAY is not set, DISPLAY is not set)"},
        {"no runtime folder either", std::nullopt, std::nullopt, std::nullopt, false,
         "no display to open (WAYLAND_DISPLAY is not set, DISPLAY is not set)"},
        {"an X display with no server", noX, std::nullopt, std::nullopt, true,
         "no display to open (WAYLAND_DISPLAY is not set, the X display \"" + noX +
             "\" cannot be opened)"},
        {"an empty DISPLAY", "", std::nullopt, std::nullopt, true,
         "no display to open (WAYLAND_DISPLAY is not set, DISPLAY is not set)"},
        {"a Wayland socket that answers", std::nullopt, "wayland-test", std::nullopt, true, ""},
        {"the same by its whole path", std::nullopt, compositor, std::nullopt, true, ""},
        {"a Wayland socket that answers, and a dead X display", noX, "wayland-test",
         std::nullopt, true, ""},
        {"a Wayland name without a runtime folder", std::nullopt, "wayland-test", std::nullopt,
         false,
         "no display to open (WAYLAND_DISPLAY is set but XDG_RUNTIME_DIR is not, DISPLAY is "
         "not set)"},
        {"a Wayland socket nobody listens on", std::nullopt, "wayland-gone", std::nullopt, true,
         "no display to open (the Wayland display \"wayland-gone\" cannot be reached, DISPLAY "
         "is not set)"},
        {"a Wayland name with no socket", std::nullopt, "wayland-\x1b[none", std::nullopt, true,
         "no display to open (the Wayland display \"wayland-\\x1B[none\" cannot be reached, "
         "DISPLAY is not set)"},
        {"GDK_BACKEND rules Wayland out", std::nullopt, "wayland-test", "x11", true,
         "no display to open (DISPLAY is not set, GDK_BACKEND is \"x11\")"},
        {"GDK_BACKEND names Wayland", std::nullopt, "wayland-test", "wayland", true, ""},
        {"GDK_BACKEND lists both", std::nullopt, "wayland-test", "x11,wayland", true, ""},
        {"GDK_BACKEND any", std::nullopt, "wayland-test", "*", true, ""},
        {"GDK_BACKEND names a backend not looked for", std::nullopt, std::nullopt, "broadway",
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedVariable display("DISPLAY", c.display);
        ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
        ScopedVariable backend("GDK_BACKEND", c.backend);
        ScopedVariable xdg("XDG_RUNTIME_DIR",
                           c.runtimeSet ? std::optional<std::string>(runtime()) : std::nullopt);
        EXPECT_EQ(tray::noDesktopReason(), c.reason);
    }

    // A connection handed over by the compositor is taken as there, and not touched.
    ScopedVariable handed("WAYLAND_SOCKET", "7");
    EXPECT_EQ(tray::noDesktopReason(), "");
}

// The one line goes to standard error, the diagnostic log and syslog; the code is 1.
TEST_F(NoDesktop, TheLineGoesToStandardErrorTheLogAndSyslog) {
    testsupport::SyslogCapture syslog;
    const std::string reason = "no display to open (WAYLAND_DISPLAY is not set, DISPLAY is "
                               "not set)";
    const std::string line = "Ruv32 cannot start: " + reason + "; Ruv32 needs a desktop session";
    EXPECT_EQ(tray::noDesktopLine(reason), line);

    const std::string errPath = env_.root() + "/stderr";
    std::fflush(stderr);
    const platform::UniqueFd saved(::dup(STDERR_FILENO));
    {
        platform::UniqueFd file(
            ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
        ASSERT_EQ(::dup2(file.get(), STDERR_FILENO), STDERR_FILENO);
    }
    const int code = tray::refuseWithoutDesktop(reason);
    std::fflush(stderr);
    ASSERT_EQ(::dup2(saved.get(), STDERR_FILENO), STDERR_FILENO);

    EXPECT_EQ(code, 1);
    EXPECT_EQ(testsupport::slurp(errPath), line + "\n");
    EXPECT_NE(diagnosticLog().find(line + "\n"), std::string::npos) << diagnosticLog();
    EXPECT_EQ(syslog.lines(), std::vector<std::string>{line});
}

// --- Ruv32 run without a display --------------------------------------------------------------

std::string binary(const std::string& path) {
    const char* b = std::getenv("RUV_BINARY_DIR");
    return std::string(b ? b : ".") + "/" + path;
}

struct Ended {
    std::optional<platform::ExitStatus> status;
    std::string out, err;
};

// Runs Ruv32 with args and the environment given, to its end (at most 30 s).
Ended runRuv32(const std::string& folder, std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> setEnv,
               std::vector<std::string> unsetEnv) {
    Ended e;
    const std::string outPath = folder + "/ruv32.out", errPath = folder + "/ruv32.err";
    platform::UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::UniqueFd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnOptions o;
    o.program = binary("bin/Ruv32");
    args.insert(args.begin(), "Ruv32");
    o.args = args;
    o.setEnv = std::move(setEnv);
    o.setEnv.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    o.unsetEnv = std::move(unsetEnv);
    o.stdoutFd = out.get();
    o.stderrFd = err.get();
    auto child = platform::spawnProcess(o);
    if (!child) {
        ADD_FAILURE() << "Ruv32 did not start";
        return e;
    }
    e.status = child->waitExit(30000);
    if (!e.status) {
        child->kill(SIGKILL);
        (void)child->waitExit(5000);
    }
    e.out = testsupport::slurp(outPath);
    e.err = testsupport::slurp(errPath);
    return e;
}

TEST_F(NoDesktop, Ruv32SaysWhyAndEndsWithCode1) {
    const std::string noX = freeXDisplay();
    const std::string unset = "no display to open (WAYLAND_DISPLAY is not set, DISPLAY is not set)";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::optional<std::string> display;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no DISPLAY", {}, std::nullopt, unset},
        {"no DISPLAY, quiet start", {"-q"}, std::nullopt, unset},
        {"a DISPLAY with no server", {}, noX,
         "no display to open (WAYLAND_DISPLAY is not set, the X display \"" + noX +
             "\" cannot be opened)"},
        {"a DISPLAY with no server, quiet start", {"-q"}, noX,
         "no display to open (WAYLAND_DISPLAY is not set, the X display \"" + noX +
             "\" cannot be opened)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = diagnosticLog();
        std::vector<std::pair<std::string, std::string>> set = {{"XDG_RUNTIME_DIR", runtime()}};
        std::vector<std::string> unsetVars = {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "GDK_BACKEND"};
        if (c.display)
            set.push_back({"DISPLAY", *c.display});
        else
            unsetVars.push_back("DISPLAY");
        const Ended e = runRuv32(env_.root(), c.args, set, unsetVars);
        const std::string line = tray::noDesktopLine(c.reason);
        ASSERT_TRUE(e.status);
        EXPECT_TRUE(e.status->exited);
        EXPECT_EQ(e.status->code, 1);
        EXPECT_EQ(e.err, line + "\n") << "one line, and nothing of the toolkit";
        EXPECT_EQ(e.out, "");
        const std::string after = diagnosticLog();
        ASSERT_GE(after.size(), before.size());
        const std::string added = after.substr(before.size());
        EXPECT_NE(added.find(line + "\n"), std::string::npos) << added;
    }
}

} // namespace
