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
#include "tray/x_session.h" // last: Xlib

using namespace std::chrono_literals;

namespace {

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
        if (saved_.empty())
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
    }

    // A private session bus whose only service folder is ours.
    void startBus() { ASSERT_TRUE(desktop.startBus(env.root(), services)) << "no session bus"; }

    void startService() {
        ASSERT_TRUE(desktop.startNotifications(record, env.root() + "/service.err"))
            << testsupport::slurp(env.root() + "/service.err");
    }

    testsupport::TempEnv env;
    std::string services, record;
    xsession::Session desktop;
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
    desktop.stopNotifications();
    EXPECT_FALSE(tray::notificationServiceAvailable()) << "gone with its owner";
}

TEST_F(SessionBus, AServiceTheBusCanStartGivesBalloons) {
    std::ofstream(services + "/org.freedesktop.Notifications.service")
        << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/usr/bin/python3 "
        << xsession::source("tests/tray/fake_notifications.py") << " " << record << "\n";
    startBus();
    EXPECT_TRUE(tray::notificationServiceAvailable());
    EXPECT_FALSE(std::ifstream(record).good()) << "asking started nothing";
}

} // namespace
