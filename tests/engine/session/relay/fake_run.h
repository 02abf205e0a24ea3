// fake_run - a stand-in filtering run for the relay: it takes the account over from a
// closing session with the same mutex and event protocol as the real run, and fills the
// cache, the quarantine's approved records and the message list as a run would, approving
// every message (no sender check, no challenges).
//
// The hand-over: the closing session's launcher creates the account's proxy event,
// releases the session's proxy mutex, starts the run thread and waits up to 20 s for the
// event. The run takes the thread mutex and then the proxy mutex, logs into the server,
// releases the thread mutex after USER and signals the event, and keeps the proxy mutex
// to its end. In between it deletes on the server what the delete queue names, caches
// each message it has not cached yet, and at its end (after QUIT) writes the quarantine
// file, the message list and what is left of the delete queue.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/outward.h"
#include "engine/session/session.h"

namespace relay {

struct FakeRunOptions {
    // How long the run keeps the account after its work (to let a session meet it).
    std::chrono::milliseconds holdAfter{0};
    // Told "run-end <account> <approved count>" or "run-failed <account> <why>", and
    // "run-held <account> <approved count>" before a hold.
    std::function<void(const std::string&)> notify;
};

class FakeRuns {
public:
    explicit FakeRuns(FakeRunOptions options) : options_(std::move(options)) {}
    ~FakeRuns() { join(); }
    FakeRuns(const FakeRuns&) = delete;
    FakeRuns& operator=(const FakeRuns&) = delete;

    // The door to install with engine::installOutward: its runs are these.
    std::shared_ptr<engine::Outward> door();
    // Waits for every run started so far.
    void join();

private:
    int launch(engine::SENTRELCONTEXT& session);

    FakeRunOptions options_;
    std::mutex lock_; // guards runs_
    std::list<std::thread> runs_;
};

} // namespace relay
