// status_window - the Activity list of the debug mode.
#include "engine/session/status_window.h"

#include <cstdarg>
#include <cstdio>

#include "platform/log.h"
#include "platform/registry.h"
#include "ruvutils/settings_catalog.h"

namespace engine {

void StatusWindow::setForward(Forward forward) {
    std::lock_guard<std::mutex> g(lock_);
    forward_ = std::move(forward);
}

void StatusWindow::show() {
    Forward forward;
    {
        std::lock_guard<std::mutex> g(lock_);
        forward = forward_;
        if (!open_) {
            open_ = true;
            tab_ = 0;
            lines_.clear();
        }
    }
    if (forward)
        forward(Event::Opened, std::string_view(), 0);
}

void StatusWindow::close() {
    std::lock_guard<std::mutex> g(lock_);
    open_ = false;
    lines_.clear();
}

bool StatusWindow::isOpen() const {
    std::lock_guard<std::mutex> g(lock_);
    return open_;
}

void StatusWindow::selectTab(int index) {
    Forward forward;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!open_ || (index != 0 && index != 1))
            return;
        tab_ = index;
        forward = forward_;
    }
    if (forward)
        forward(Event::Tab, std::string_view(), index);
}

int StatusWindow::selectedTab() const {
    std::lock_guard<std::mutex> g(lock_);
    return tab_;
}

void StatusWindow::append(std::string_view line) {
    Forward forward;
    std::string text;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!open_)
            return;
        text = platform::redact(line.substr(0, kMaxLineChars));
        if (text.size() > kMaxLineChars)
            text.resize(kMaxLineChars);
        while (lines_.size() >= kMaxLines)
            lines_.pop_front();
        lines_.push_back(text);
        forward = forward_;
    }
    if (forward)
        forward(Event::Line, text, 0);
}

std::vector<std::string> StatusWindow::activityLines() const {
    std::lock_guard<std::mutex> g(lock_);
    return std::vector<std::string>(lines_.begin(), lines_.end());
}

StatusWindow& statusWindow() {
    static StatusWindow* w = new StatusWindow; // lives as long as the process
    return *w;
}

bool debugModeOn() {
    platform::RegKey key;
    const ruvutils::settings::Setting& debug = ruvutils::settings::kDebug;
    if (key.open(debug.hive, debug.key, platform::RegAccess::Read) != platform::kRegSuccess)
        return false;
    uint32_t v = 0;
    return key.getDword(debug.value, v) == platform::kRegSuccess && v != 0;
}

} // namespace engine

void activityLog(engine::StatusWindow* window, const char* format, ...) {
    if (!window || !window->isOpen())
        return;
    char line[engine::StatusWindow::kMaxLineChars + 1];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    window->append(line);
}
