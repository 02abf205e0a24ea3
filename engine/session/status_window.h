// status_window - the Activity list of the debug mode: what a filtering run is
// doing, line by line.
//
// The engine runs inside mail programs and never draws; this object keeps the
// lines (at most 1000 of at most 128 characters; the oldest goes first) and
// the open/closed state. The window that shows them belongs to the GUI
// process, which reads them from here or over its endpoint. While the window
// is closed, lines go nowhere. Lines never carry secrets: they are redacted
// like log lines.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace engine {

class StatusWindow {
public:
    static constexpr size_t kMaxLines = 1000;
    static constexpr size_t kMaxLineChars = 128;

    // What the window passes on to the process that draws it (the tray program, through
    // the GUI client): every show() as Opened (the drawing side reopens a window the user
    // closed), every line kept as Line (line), and every tab selected while open as Tab
    // (tab, 0 or 1; passed on even when it is the one selected already, since the user may
    // have turned the drawn window to the other). Called after the change, without the
    // lock; it must not wait.
    enum class Event { Opened, Line, Tab };
    using Forward = std::function<void(Event event, std::string_view line, int tab)>;
    void setForward(Forward forward);

    // Opens the window when it is closed; nothing when it is open.
    void show();
    // Closing drops the lines; a later show() starts afresh.
    void close();
    bool isOpen() const;
    // 0 Activity, 1 Blocked; ignored while closed or for another index.
    void selectTab(int index);
    int selectedTab() const;

    // Appends one line (cut at kMaxLineChars) to the Activity list when open.
    void append(std::string_view line);
    std::vector<std::string> activityLines() const;

private:
    mutable std::mutex lock_; // guards everything below
    bool open_ = false;
    int tab_ = 0;
    std::deque<std::string> lines_;
    Forward forward_;
};

// The one status window of this process.
StatusWindow& statusWindow();

// True when the HKLM product key's "Debug" value is present and not 0.
bool debugModeOn();

} // namespace engine

// printf-style line to the Activity list (at most 128 characters).
void activityLog(engine::StatusWindow* window, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
