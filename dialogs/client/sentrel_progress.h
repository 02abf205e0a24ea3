// sentrel_progress - the progress indicator a filtering run drives, as seen from the run:
// an animated icon in the notification area whose tooltip or balloon carries the status
// text (the tray form), or a small window with a status line and a bar (the dialog form).
//
// The run's process never draws: each indicator is one connection to the dialog host
// (wire.h), which shows it and removes it when the indicator ends or the connection goes.
// Nothing here waits: without a tray program the calls do nothing, and a message the host
// cannot take at once is dropped (a run never slows for its indicator).
#pragma once

#include <memory>

namespace platform {
class RequestConnection;
}

namespace ruvgui::client {

class SentrelProgress {
public:
    // The dialog form (true) or the tray form (false). The tray form shows status texts
    // as balloons or as the tooltip, as the progress type setting says.
    explicit SentrelProgress(bool dialogMode);
    // Removes the indicator.
    ~SentrelProgress();
    SentrelProgress(const SentrelProgress&) = delete;
    SentrelProgress& operator=(const SentrelProgress&) = delete;

    // Tray form only: the balloon title (at most 259 bytes).
    void setTitle(const char* title);
    // printf-style status text (at most 259 bytes): the dialog's status line, or the
    // tray icon's tooltip or balloon.
    void statusMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Dialog form only: the bar's range 0 to max (16 bits).
    void setMax(int max);
    // Dialog form: one step of the bar; tray form: the next frame of the animation.
    void increment();
    // No effect.
    void approved(unsigned long) {}
    void quarantined(unsigned long) {}
    void quarantineTotal(unsigned long) {}

    bool dialogMode() const { return dialogMode_; }
    // True: status texts show as balloons (read at construction).
    bool balloons() const { return balloons_; }
    const char* message() const { return message_; }
    const char* title() const { return title_; }
    // Whether the indicator reached a tray program.
    bool connected() const { return connection_ != nullptr; }

private:
    void send(unsigned kind, const std::string& payload);

    char message_[260] = {};
    char title_[260] = {};
    bool balloons_ = false;
    bool dialogMode_ = false;
    std::unique_ptr<platform::RequestConnection> connection_;
    unsigned long dropped_ = 0;
};

} // namespace ruvgui::client
