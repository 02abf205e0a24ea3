// aside_work - long work run on a thread of its own while a window keeps answering, and a
// choice of one name among a few; what the import dialog's and the set-up page's sinks
// (ListSink) do with a window.
//
// While the work runs:
// - the window's event loop keeps running (a nested loop): it draws, its timers fire, and
//   tick() runs on the window's thread every kTickMs to show the work's progress;
// - every control of the window but its labels, group boxes, bars, read-only fields and the
//   buttons named in `later` is disabled, so that nothing of the window starts another import
//   or ends the window in the middle of one;
// - a click on a button named in `later` (those that end the window) and Escape wait: the
//   first of them is given back to the window once the work has ended and the caller's steps
//   after it are done (queued), so a user who goes on during the work is not ignored; a close
//   of the window is vetoed;
// - the work touches no window and no wx object: wx is called on the window's thread only.
// When the work has ended, the controls get back the state they had, the focus returns, and
// tick() runs once more. The work is not to throw; an exception that leaves it all the same
// is caught on its thread (the process goes on), logged, and the call returns false.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class wxWindow;

namespace ruvgui {

inline constexpr int kTickMs = 40;

// Runs work to its end as above; false when it ended with an exception. When no thread can
// be started, work runs on the caller's thread.
bool runWhileAnswering(wxWindow& window, const std::function<void()>& work,
                       const std::function<void()>& tick, const std::vector<int>& later = {});

// A modal list of names over parent: the index of the chosen one, or nothing (Cancel).
std::optional<size_t> chooseOneOf(wxWindow* parent, const std::string& title,
                                  const std::string& prompt, const std::vector<std::string>& names);

} // namespace ruvgui
