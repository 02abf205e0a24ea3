// list_sink - where the list imports and exports report: the status text, the progress bar,
// message boxes, a choice among a few names, the short pauses between steps, and the work
// that may take long.
//
// The dialogs implement it on their controls; the set-up wizard and tests implement their
// own. Every method has a default: nothing shown, message boxes through platform::ui(),
// no choice made, pauses skipped (a window that shows its status long enough to be read
// pauses itself), long work run at once on the caller's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui.h"

namespace ruvgui {

// The caption of the list messages.
inline constexpr const char* kListCaption = "Veltrane Mailvane 2005";

class ListSink {
public:
    virtual ~ListSink() = default;
    // The status line.
    virtual void setStatus(std::string_view text) {}
    // The progress bar: its range, position and step, and one step.
    virtual void setRange(int low, int high) {}
    virtual void setPosition(int position) {}
    virtual void setStep(int step) {}
    virtual void step() {}
    // A message box (one button).
    virtual void showMessage(const platform::MessageBoxRequest& request) {
        platform::ui().messageBox(request);
    }
    // A wait that lets the user read the status (the dialogs wait 1,000 ms).
    virtual void pause(std::chrono::milliseconds length) {}
    // One of names chosen by the user (its index), or nothing (cancelled, or no one to ask).
    virtual std::optional<size_t> chooseOne(const std::string& title, const std::string& prompt,
                                            const std::vector<std::string>& names) {
        return std::nullopt;
    }
    // Runs work to its end. A sink with a window runs it on a thread of its own and keeps the
    // window answering meanwhile, showing position() on the progress bar as it changes; so
    // work must touch neither the sink nor any window, and position must be safe to call
    // from the sink's thread while work runs. The default runs work here.
    virtual void runAside(const std::function<void()>& work, const std::function<int()>& position) {
        work();
    }
};

} // namespace ruvgui
