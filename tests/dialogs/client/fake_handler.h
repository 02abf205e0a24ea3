// fake_handler - a RequestHandler for tests: answers it is given, every call recorded as
// one line, and a wait for the lines to arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialogs/client/request_server.h"

namespace testsupport {

class FakeHandler : public ruvgui::client::RequestHandler {
public:
    // What the account dialogs do to the account and answer.
    std::function<int(ruvutils::EmailAccount&, const ruvgui::client::RequestContext&)> onAccount =
        [](ruvutils::EmailAccount&, const ruvgui::client::RequestContext&) { return 0; };
    int errorAnswer = 2;
    platform::Answer boxAnswer = platform::Answer::Ok;

    int emailConfigDialog(ruvutils::EmailAccount& a,
                          const ruvgui::client::RequestContext& c) override {
        record("email " + std::string(a.pop3Account.c_str()));
        return onAccount(a, c);
    }
    int smtpConfigDialog(ruvutils::EmailAccount& a,
                         const ruvgui::client::RequestContext& c) override {
        record("smtp " + std::string(a.pop3Account.c_str()));
        return onAccount(a, c);
    }
    int smtpErrorDialog(const std::string& detail, const ruvgui::client::RequestContext&) override {
        record("error " + detail);
        return errorAnswer;
    }
    platform::Answer messageBox(const platform::MessageBoxRequest& r,
                                const ruvgui::client::RequestContext&) override {
        record("box " + r.caption + ": " + r.text);
        return boxAnswer;
    }
    void progressBegin(uint64_t id, const ruvgui::client::ProgressStart& s) override {
        record(std::to_string(id) + " begin " + (s.dialogMode ? "dialog" : "tray") +
               (s.balloons ? " balloons" : ""));
    }
    void progressTitle(uint64_t id, const std::string& t) override {
        record(std::to_string(id) + " title " + t);
    }
    void progressStatus(uint64_t id, const std::string& t) override {
        record(std::to_string(id) + " status " + t);
    }
    void progressMax(uint64_t id, int max) override {
        record(std::to_string(id) + " max " + std::to_string(max));
    }
    void progressStep(uint64_t id) override { record(std::to_string(id) + " step"); }
    void progressEnd(uint64_t id) override { record(std::to_string(id) + " end"); }
    void statusOpen() override { record("status open"); }
    void statusLine(const std::string& line) override { record("line " + line); }
    void statusTab(int tab) override { record("tab " + std::to_string(tab)); }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    // Waits until count calls were recorded (at most 5 s); the calls then.
    std::vector<std::string> waitFor(size_t count) const {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait_for(g, std::chrono::seconds(5), [&] { return calls_.size() >= count; });
        return calls_;
    }

private:
    void record(std::string line) {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back(std::move(line));
        changed_.notify_all();
    }
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// A thread that runs tasks in order, as a GUI toolkit's event loop runs what is posted to
// it: the RequestServer's dispatch for tests whose handler waits.
class TaskThread {
public:
    TaskThread() : thread_([this] { loop(); }) {}
    ~TaskThread() {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    ruvgui::client::RequestServer::Dispatch dispatch() {
        return [this](std::function<void()> task) {
            std::lock_guard<std::mutex> g(lock_);
            tasks_.push_back(std::move(task));
            wake_.notify_all();
        };
    }

private:
    void loop() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            wake_.wait(g, [&] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty())
                return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            g.unlock();
            task();
            g.lock();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace testsupport
