// Ruv32 in a Wayland session without X: a headless compositor (weston) on a runtime folder
// of the test's own, WAYLAND_DISPLAY set and no DISPLAY. The look for a display before the
// toolkit starts finds the compositor, and Ruv32 starts: the toolkit comes up and the tray
// program serves the engine's requests.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "dialogs/client/wire.h"
#include "platform/process.h"
#include "platform/request_socket.h"
#include "platform/unique_fd.h"
#include "ruvadb/ruvadb.h"
#include "support/tempenv.h"

using namespace std::chrono_literals;

namespace {

std::string binary(const std::string& path) {
    const char* b = std::getenv("RUV_BINARY_DIR");
    return std::string(b ? b : ".") + "/" + path;
}

// Polls done every 20 ms until it holds (true) or limit passes (false).
template <class F> bool waitFor(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool accepts(const std::string& path) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof a.sun_path)
        return false;
    path.copy(a.sun_path, path.size());
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A child ended when the test ends.
struct Running {
    std::optional<platform::ChildProcess> child;
    ~Running() {
        if (child && !child->waitExit(0)) {
            child->kill(SIGKILL);
            (void)child->waitExit(5000);
        }
    }
};

TEST(WaylandSession, Ruv32StartsWithoutX) {
    testsupport::TempEnv env;
    {
        ruvadb::CSentrelAdb store; // a passcode: no set-up wizard
        ASSERT_EQ(store.SetPassword("secret1"), ruvadb::ADB_SUCCESS);
        ASSERT_EQ(store.SetAuthenticationControl(ruvadb::ADB_PROTECTION_ON), ruvadb::ADB_SUCCESS);
    }
    const std::string runtime = env.root() + "/xdg";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const std::string socketName = "wayland-ruv";
    const std::vector<std::string> noX = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET",
                                          "GDK_BACKEND", "DBUS_SESSION_BUS_ADDRESS"};

    Running compositor;
    {
        const std::string outPath = env.root() + "/weston.out";
        platform::UniqueFd out(
            ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        platform::SpawnOptions o;
        o.program = "/usr/bin/weston";
        o.args = {"weston", "--backend=headless-backend.so", "--socket=" + socketName,
                  "--idle-time=0", "--no-config"};
        o.setEnv = {{"XDG_RUNTIME_DIR", runtime}};
        o.unsetEnv = noX;
        o.stdoutFd = out.get();
        o.stderrFd = out.get();
        o.newSession = true;
        compositor.child = platform::spawnProcess(o);
        ASSERT_TRUE(compositor.child);
        ASSERT_TRUE(waitFor([&] { return accepts(runtime + "/" + socketName); }, 20s))
            << testsupport::slurp(outPath);
    }

    Running tray;
    const std::string errPath = env.root() + "/ruv32.err";
    {
        platform::UniqueFd err(
            ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        platform::SpawnOptions o;
        o.program = binary("bin/Ruv32");
        o.args = {"Ruv32", "-q"};
        o.setEnv = {{"XDG_RUNTIME_DIR", runtime},
                    {"WAYLAND_DISPLAY", socketName},
                    {"ASAN_OPTIONS", "detect_leaks=0"},
                    {"NO_AT_BRIDGE", "1"}};
        o.unsetEnv = noX;
        o.stdoutFd = err.get();
        o.stderrFd = err.get();
        tray.child = platform::spawnProcess(o);
        ASSERT_TRUE(tray.child);
    }
    // The dialog host listens once the toolkit is up and the application has started.
    std::optional<platform::ExitStatus> ended;
    const bool serving = waitFor(
        [&] {
            if (platform::RequestConnection::connect(ruvgui::client::kDialogHostName))
                return true;
            ended = tray.child->waitExit(0);
            return ended.has_value();
        },
        30s);
    const std::string said = testsupport::slurp(errPath);
    ASSERT_FALSE(ended) << "Ruv32 ended with " << ended->code << ":\n" << said;
    EXPECT_TRUE(serving) << said;
    EXPECT_FALSE(tray.child->waitExit(0)) << "it runs on\n" << said;
    EXPECT_EQ(said.find("cannot start"), std::string::npos) << said;
}

} // namespace
