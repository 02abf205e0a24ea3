// list_sink - where the list imports and exports report: the status text, the progress bar,
// message boxes and the short pauses between steps.
//
// The dialogs implement it on their controls; the set-up wizard and tests implement their
// own. Every method has a default: nothing shown, message boxes through platform::ui(),
// pauses skipped (a window that shows its status long enough to be read pauses itself).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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
};

} // namespace ruvgui
