// Tests of events: manual and auto reset, initial state, time-outs, named
// events shared between processes, and events a child inherits.
#include "platform/event.h"

#include "platform/process.h"
#include "support/tempenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using platform::Event;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Unnamed and named events behave alike in one process; each case runs both.
std::optional<Event> makeEvent(bool named, Event::Reset reset, bool initiallySet) {
    if (named)
        return Event::createNamed("acctVeltraneMailvaneProxy", reset, initiallySet);
    return Event::create(reset, initiallySet);
}

class EventKinds : public ::testing::TestWithParam<bool> {
protected:
    testsupport::TempEnv env_;
};

} // namespace

TEST_P(EventKinds, ManualResetStaysSignalledUntilReset) {
    auto e = makeEvent(GetParam(), Event::Reset::Manual, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->resetType(), Event::Reset::Manual);
    EXPECT_EQ(e->wait(0), Event::WaitResult::TimedOut);
    EXPECT_TRUE(e->set());
    EXPECT_TRUE(e->set()); // setting a signalled event changes nothing
    EXPECT_EQ(e->wait(0), Event::WaitResult::Signalled);
    EXPECT_EQ(e->wait(0), Event::WaitResult::Signalled);
    EXPECT_TRUE(e->reset());
    EXPECT_EQ(e->wait(0), Event::WaitResult::TimedOut);
    EXPECT_TRUE(e->reset()); // resetting an unsignalled event is fine
}

TEST_P(EventKinds, AutoResetReleasesOneWaitPerSignal) {
    auto e = makeEvent(GetParam(), Event::Reset::Auto, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->resetType(), Event::Reset::Auto);
    EXPECT_TRUE(e->set());
    EXPECT_TRUE(e->set()); // two sets before a wait are one signal
    EXPECT_EQ(e->wait(0), Event::WaitResult::Signalled);
    EXPECT_EQ(e->wait(0), Event::WaitResult::TimedOut);
    EXPECT_TRUE(e->set());
    EXPECT_TRUE(e->reset());
    EXPECT_EQ(e->wait(0), Event::WaitResult::TimedOut);
}

TEST_P(EventKinds, InitialStateIsHonoured) {
    struct Case {
        Event::Reset reset;
        bool initiallySet;
    };
    const Case cases[] = {{Event::Reset::Manual, false},
                          {Event::Reset::Manual, true},
                          {Event::Reset::Auto, false},
                          {Event::Reset::Auto, true}};
    for (const auto& c : cases) {
        auto e = makeEvent(GetParam(), c.reset, c.initiallySet);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->wait(0),
                  c.initiallySet ? Event::WaitResult::Signalled : Event::WaitResult::TimedOut);
    }
}

TEST_P(EventKinds, WaitTimeOutIsHonoured) {
    auto e = makeEvent(GetParam(), Event::Reset::Manual, false);
    ASSERT_TRUE(e);
    auto start = Clock::now();
    EXPECT_EQ(e->wait(120), Event::WaitResult::TimedOut);
    long long took = msSince(start);
    EXPECT_GE(took, 120);
    EXPECT_LT(took, 1000);
}

TEST_P(EventKinds, SetFromAnotherThreadWakesAWaiter) {
    auto e = makeEvent(GetParam(), Event::Reset::Auto, false);
    ASSERT_TRUE(e);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        e->set();
    });
    auto start = Clock::now();
    EXPECT_EQ(e->wait(Event::kInfinite), Event::WaitResult::Signalled);
    EXPECT_LT(msSince(start), 4000);
    setter.join();
    EXPECT_EQ(e->wait(0), Event::WaitResult::TimedOut); // the wait consumed it
}

TEST_P(EventKinds, AutoResetWakesExactlyOneOfTwoWaiters) {
    auto e = makeEvent(GetParam(), Event::Reset::Auto, false);
    ASSERT_TRUE(e);
    std::atomic<int> woken{0};
    auto waiter = [&] {
        if (e->wait(3000) == Event::WaitResult::Signalled)
            ++woken;
    };
    std::thread t1(waiter), t2(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e->set();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(woken.load(), 1);
    e->set();
    t1.join();
    t2.join();
    EXPECT_EQ(woken.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, EventKinds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST(NamedEvent, OpenNeedsAnExistingEventAndTakesTheCreatorsType) {
    testsupport::TempEnv env;
    Event::Error err = Event::Error::None;
    EXPECT_FALSE(Event::openNamed("acctVeltraneMailvaneProxy", &err));
    EXPECT_EQ(err, Event::Error::NotFound);

    bool existed = true;
    auto creator =
        Event::createNamed("acctVeltraneMailvaneProxy", Event::Reset::Manual, false, &existed);
    ASSERT_TRUE(creator);
    EXPECT_FALSE(existed);
    auto second =
        Event::createNamed("acctVeltraneMailvaneProxy", Event::Reset::Auto, true, &existed);
    ASSERT_TRUE(second);
    EXPECT_TRUE(existed);
    EXPECT_EQ(second->resetType(), Event::Reset::Manual);     // the creator's type
    EXPECT_EQ(creator->wait(0), Event::WaitResult::TimedOut); // and state
    auto opener = Event::openNamed("acctVeltraneMailvaneProxy", &err);
    ASSERT_TRUE(opener);
    EXPECT_EQ(opener->resetType(), Event::Reset::Manual);

    opener->set();
    EXPECT_EQ(creator->wait(0), Event::WaitResult::Signalled);
    EXPECT_EQ(second->wait(0), Event::WaitResult::Signalled);
    creator->reset();
    EXPECT_EQ(opener->wait(0), Event::WaitResult::TimedOut);
}

TEST(NamedEvent, TheLastCloseEndsTheEventAndANewOneStartsFresh) {
    testsupport::TempEnv env;
    {
        auto e = Event::createNamed("ev", Event::Reset::Manual, true);
        ASSERT_TRUE(e);
        EXPECT_TRUE(fs::exists(env.runtime() + "/ev.evt"));
    }
    EXPECT_FALSE(fs::exists(env.runtime() + "/ev.evt"));
    EXPECT_FALSE(Event::openNamed("ev"));
    bool existed = true;
    auto e = Event::createNamed("ev", Event::Reset::Auto, false, &existed);
    ASSERT_TRUE(e);
    EXPECT_FALSE(existed);
    EXPECT_EQ(e->resetType(), Event::Reset::Auto);
    EXPECT_EQ(e->wait(0), Event::WaitResult::TimedOut);
}

TEST(NamedEvent, AnEventLeftByAKilledHolderIsRecreatedFresh) {
    testsupport::TempEnv env;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        static std::optional<Event> e;
        e = Event::createNamed("ev", Event::Reset::Manual, true);
        char c = e ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    ::kill(child, SIGKILL);
    int st;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(fs::exists(env.runtime() + "/ev.evt")); // left behind
    EXPECT_FALSE(Event::openNamed("ev"));
    bool existed = true;
    auto e = Event::createNamed("ev", Event::Reset::Auto, false, &existed);
    ASSERT_TRUE(e);
    EXPECT_FALSE(existed);
    EXPECT_EQ(e->resetType(), Event::Reset::Auto);
    EXPECT_EQ(e->wait(0), Event::WaitResult::TimedOut);
}

TEST(Event, HandlesAreCloseOnExec) {
    testsupport::TempEnv env;
    auto named = Event::createNamed("ev", Event::Reset::Manual, false);
    auto unnamed = Event::create(Event::Reset::Auto, false);
    ASSERT_TRUE(named && unnamed);
    EXPECT_TRUE(::fcntl(named->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(unnamed->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(NamedEvent, InvalidNamesAreRefusedAndOddNamesStayInTheFolder) {
    testsupport::TempEnv env;
    Event::Error err = Event::Error::None;
    EXPECT_FALSE(Event::createNamed("", Event::Reset::Manual, false, nullptr, &err));
    EXPECT_EQ(err, Event::Error::InvalidName);
    EXPECT_FALSE(Event::openNamed(std::string(260, 'e'), &err));
    EXPECT_EQ(err, Event::Error::InvalidName);
    auto odd = Event::createNamed("../../x/..", Event::Reset::Manual, false);
    ASSERT_TRUE(odd);
    for (const auto& e : fs::directory_iterator(env.root()))
        EXPECT_NE(e.path().filename(), "x");
    size_t inFolder = 0;
    for (const auto& e : fs::directory_iterator(env.runtime())) {
        (void)e;
        ++inFolder;
    }
    EXPECT_EQ(inFolder, 2u); // the FIFO and its guard
}

TEST(NamedEvent, ASetFromAnotherProcessWakesTheWaiter) {
    testsupport::TempEnv env;
    auto e = Event::createNamed("acctVeltraneMailvaneProxy", Event::Reset::Manual, false);
    ASSERT_TRUE(e);
    pid_t child = ::fork();
    if (child == 0) {
        auto opened = Event::openNamed("acctVeltraneMailvaneProxy");
        ::usleep(100 * 1000);
        ::_exit(opened && opened->set() ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    auto start = Clock::now();
    EXPECT_EQ(e->wait(10000), Event::WaitResult::Signalled);
    EXPECT_LT(msSince(start), 9000);
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The event outlived the child's handle: it is ours, still signalled.
    EXPECT_EQ(e->wait(0), Event::WaitResult::Signalled);
}

// Run only as the child of InheritedEventsCanBeSetByAChild.
TEST(EventChild, DISABLED_SetInherited) {
    ASSERT_NE(std::getenv("RUV_KOBJ_CHILD"), nullptr);
    // fd 3: a named manual-reset event; fd 4: an unnamed auto-reset one.
    EXPECT_FALSE(Event::adoptInherited(3, Event::Reset::Auto)); // wrong type
    auto named = Event::adoptInherited(3, Event::Reset::Manual);
    auto unnamed = Event::adoptInherited(4, Event::Reset::Auto);
    ASSERT_TRUE(named && unnamed);
    EXPECT_TRUE(named->set());
    EXPECT_TRUE(unnamed->set());
    EXPECT_FALSE(Event::adoptInherited(1, Event::Reset::Auto)); // not an event
}

TEST(NamedEvent, InheritedEventsCanBeSetByAChild) {
    testsupport::TempEnv env;
    auto named = Event::createNamed("acctVeltraneMailvaneProxy", Event::Reset::Manual, false);
    auto unnamed = Event::create(Event::Reset::Auto, false);
    ASSERT_TRUE(named && unnamed);
    platform::SpawnOptions o;
    o.program = fs::read_symlink("/proc/self/exe").string();
    o.args = {o.program, "--gtest_filter=EventChild.DISABLED_SetInherited",
              "--gtest_also_run_disabled_tests"};
    o.inheritFds = {named->fd(), unnamed->fd()};
    o.setEnv = {{"RUV_KOBJ_CHILD", "event"}};
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    o.stdoutFd = devnull;
    auto child = platform::spawnProcess(o);
    ::close(devnull);
    ASSERT_TRUE(child);
    EXPECT_EQ(named->wait(60000), Event::WaitResult::Signalled);
    EXPECT_EQ(unnamed->wait(60000), Event::WaitResult::Signalled);
    auto status = child->waitExit(60000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
}
