// outward_doors - doors (engine/outward.h) for tests: one whose filtering-run launcher is a
// function, and guards that install a door or timings for one test and put back the ones
// before.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "engine/outward.h"
#include "engine/session/session.h"

namespace testsupport {

// Starts runs through launch (null: the base class's answer, no run).
class LauncherDoor : public engine::Outward {
public:
    using Launch = std::function<int(engine::SENTRELCONTEXT& session)>;
    explicit LauncherDoor(Launch launch = nullptr) : launch_(std::move(launch)) {}
    int launchFilteringRun(engine::SENTRELCONTEXT& session) override {
        return launch_ ? launch_(session) : Outward::launchFilteringRun(session);
    }

private:
    Launch launch_;
};

// Installs a door that launches runs through launch; returns the one installed before.
inline std::shared_ptr<engine::Outward> installLauncher(LauncherDoor::Launch launch) {
    return engine::installOutward(std::make_shared<LauncherDoor>(std::move(launch)));
}

// Installs door while it lives; the door installed before comes back at its end.
class DoorGuard {
public:
    explicit DoorGuard(std::shared_ptr<engine::Outward> door)
        : before_(engine::installOutward(std::move(door))) {}
    ~DoorGuard() { engine::installOutward(std::move(before_)); }
    DoorGuard(const DoorGuard&) = delete;
    DoorGuard& operator=(const DoorGuard&) = delete;

private:
    std::shared_ptr<engine::Outward> before_;
};

// Changes the timings in force (change gets them); returns the ones before.
inline engine::Timings changeTimings(const std::function<void(engine::Timings&)>& change) {
    engine::Timings next = engine::timings();
    change(next);
    return engine::setTimings(next);
}

// Changes the timings while it lives (change gets the ones in force); the ones before come
// back at its end.
class TimingsGuard {
public:
    explicit TimingsGuard(const std::function<void(engine::Timings&)>& change)
        : before_(changeTimings(change)) {}
    ~TimingsGuard() { engine::setTimings(before_); }
    TimingsGuard(const TimingsGuard&) = delete;
    TimingsGuard& operator=(const TimingsGuard&) = delete;

private:
    engine::Timings before_;
};

} // namespace testsupport
