// Whether the desktop shows balloon texts, asked of a private D-Bus session bus: no bus, a
// bus without a notification service, a service that owns its name (which then receives the
// progress indicator's balloons), and one the bus could start. The main window offers the
// captioned style only when the answer is yes.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/tempenv.h"
#include "tray/balloon.h"

using namespace std::chrono_literals;

namespace {

std::string source(const std::string& path) {
    const char* s = std::getenv("RUV_SOURCE_DIR");
    return std::string(s ? s : ".") + "/" + path;
}

// Reads a line from fd within the time; "" when none came.
std::string readLine(int fd, std::chrono::milliseconds limit = 10000ms) {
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

class SessionBus : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ =
            std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", env.runtime().c_str(), 1); // no "bus" there
        services = env.root() + "/services";
        ASSERT_EQ(::mkdir(services.c_str(), 0700), 0);
        record = env.root() + "/notes.jsonl";
    }
    void TearDown() override {
        for (auto* c : {&service, &bus})
            if (*c) {
                (*c)->kill(SIGTERM);
                (void)(*c)->waitExit(5000);
            }
        if (saved_.empty())
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
    }

    // A private session bus whose only service folder is ours.
    void startBus() {
        const std::string conf = env.root() + "/bus.conf";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                               "Configuration 1.0//EN\" "
                               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type>"
                               "<listen>unix:path="
                            << env.root() << "/bus</listen><servicedir>" << services
                            << "</servicedir><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow send_destination=\"*\" "
                               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                               "own=\"*\"/></policy></busconfig>\n";
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        platform::UniqueFd readEnd(p[0]), writeEnd(p[1]);
        platform::SpawnOptions o;
        o.program = "/usr/bin/dbus-daemon";
        o.args = {"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"};
        o.stdoutFd = writeEnd.get();
        bus = platform::spawnProcess(o);
        ASSERT_TRUE(bus);
        writeEnd.reset();
        const std::string address = readLine(readEnd.get());
        ASSERT_FALSE(address.empty()) << "the bus gave no address";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        busOut = std::move(readEnd);
    }

    void startService() {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        platform::UniqueFd readEnd(p[0]), writeEnd(p[1]);
        platform::SpawnOptions o;
        o.program = "/usr/bin/python3";
        o.args = {"python3", source("tests/tray/fake_notifications.py"), record};
        o.stdoutFd = writeEnd.get();
        platform::UniqueFd errors(
            ::open((env.root() + "/service.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        o.stderrFd = errors.get();
        service = platform::spawnProcess(o);
        ASSERT_TRUE(service);
        writeEnd.reset();
        ASSERT_EQ(readLine(readEnd.get()), "ready")
            << testsupport::slurp(env.root() + "/service.err");
    }

    testsupport::TempEnv env;
    std::string services, record;
    std::optional<platform::ChildProcess> bus, service;
    platform::UniqueFd busOut;
    std::string saved_;
};

TEST_F(SessionBus, NoBusNoBalloons) {
    EXPECT_FALSE(tray::notificationServiceAvailable());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + env.root() + "/nobody").c_str(), 1);
    EXPECT_FALSE(tray::notificationServiceAvailable());
}

TEST_F(SessionBus, ABusWithoutTheServiceHasNoBalloons) {
    startBus();
    EXPECT_FALSE(tray::notificationServiceAvailable());
}

TEST_F(SessionBus, AServiceOwningItsNameGivesBalloons) {
    startBus();
    startService();
    EXPECT_TRUE(tray::notificationServiceAvailable());
    service->kill(SIGTERM);
    (void)service->waitExit(5000);
    service.reset();
    EXPECT_FALSE(tray::notificationServiceAvailable()) << "gone with its owner";
}

TEST_F(SessionBus, AServiceTheBusCanStartGivesBalloons) {
    std::ofstream(services + "/org.freedesktop.Notifications.service")
        << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/usr/bin/python3 "
        << source("tests/tray/fake_notifications.py") << " " << record << "\n";
    startBus();
    EXPECT_TRUE(tray::notificationServiceAvailable());
    EXPECT_FALSE(std::ifstream(record).good()) << "asking started nothing";
}

} // namespace
