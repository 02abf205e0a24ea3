// aside_work - long work on a thread of its own with the window answering (see aside_work.h).
#include "dialogs/aside_work.h"

#include <atomic>
#include <system_error>
#include <thread>

#include <wx/choicdlg.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "dialogs/dialog_base.h"
#include "ruvutils/log.h"

namespace ruvgui {

namespace {

// Held in front of the window's own handlers while the work runs. A click on one of the
// buttons that end the window, or Escape, is kept (the first one only) and given back to the
// window once the work has ended; a close is refused.
class HoldBack : public wxEvtHandler {
public:
    explicit HoldBack(const std::vector<int>& later) : later_(later) {
        Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
            if (e.GetKeyCode() != WXK_ESCAPE) {
                e.Skip();
                return;
            }
            keep(e);
        });
        Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
            for (int id : later_)
                if (e.GetId() == id) {
                    keep(e);
                    return;
                }
            e.Skip();
        });
        Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& e) {
            if (e.CanVeto())
                e.Veto();
            else
                e.Skip();
        });
    }
    ~HoldBack() override { delete kept_; }

    // The kept event, now the caller's.
    wxEvent* release() {
        wxEvent* e = kept_;
        kept_ = nullptr;
        return e;
    }

private:
    void keep(const wxEvent& e) {
        if (!kept_)
            kept_ = e.Clone();
    }
    const std::vector<int>& later_;
    wxEvent* kept_ = nullptr;
};

// Disables every enabled control below parent but labels, group boxes, bars, read-only
// fields and the buttons whose clicks wait (later); remembers them.
void disableControls(wxWindow& parent, const std::vector<int>& later,
                     std::vector<wxWindow*>& disabled) {
    for (wxWindow* child : parent.GetChildren()) {
        if (child->IsTopLevel())
            continue; // a dialog of its own
        auto* edit = dynamic_cast<wxTextCtrl*>(child);
        bool passive = dynamic_cast<wxStaticText*>(child) || dynamic_cast<wxStaticBox*>(child) ||
                       dynamic_cast<wxGauge*>(child) || (edit && !edit->IsEditable());
        for (int id : later)
            passive = passive || child->GetId() == id;
        if (!passive && child->IsThisEnabled()) {
            child->Disable();
            disabled.push_back(child);
        }
        disableControls(*child, later, disabled);
    }
}

// Calls tick on every timer event and ends the loop once the work is done.
class Poll : public wxTimer {
public:
    Poll(wxEventLoopBase& loop, const std::atomic<bool>& done, const std::function<void()>& tick)
        : loop_(loop), done_(done), tick_(tick) {}
    void Notify() override {
        tick_();
        // Only the loop that runs now may be ended; a loop started above it (none is expected)
        // ends first, and the next tick ends this one.
        if (done_.load() && loop_.IsRunning())
            loop_.Exit();
    }

private:
    wxEventLoopBase& loop_;
    const std::atomic<bool>& done_;
    const std::function<void()>& tick_;
};

} // namespace

bool runWhileAnswering(wxWindow& window, const std::function<void()>& work,
                       const std::function<void()>& tick, const std::vector<int>& later) {
    wxWindow* top = wxGetTopLevelParent(&window);
    if (!top)
        top = &window;
    wxWindow* focus = wxWindow::FindFocus();
    std::vector<wxWindow*> disabled;
    disableControls(*top, later, disabled);
    HoldBack holdBack(later);
    top->PushEventHandler(&holdBack);

    std::atomic<bool> done{false};
    bool threw = false; // written by the work's thread, read after it was joined
    auto guarded = [&] {
        try {
            work();
        } catch (...) {
            threw = true;
        }
        done.store(true);
    };
    std::thread worker;
    try {
        worker = std::thread([&] {
            guarded();
            wxWakeUpIdle();
        });
    } catch (const std::system_error&) {
        // No thread to be had: the work runs here, the window waits for it.
        guarded();
    }
    if (worker.joinable()) {
        wxGUIEventLoop loop;
        Poll poll(loop, done, tick);
        poll.Start(kTickMs);
        loop.Run();
        poll.Stop();
        worker.join();
    }

    top->PopEventHandler(false);
    for (wxWindow* w : disabled)
        w->Enable();
    if (focus && focus->IsEnabled() && wxGetTopLevelParent(focus) == top)
        focus->SetFocus();
    tick();
    // The click or Escape that waited reaches the window after the caller's own steps.
    if (wxEvent* kept = holdBack.release()) {
        wxWindow* target = top;
        if (kept->GetEventType() == wxEVT_BUTTON)
            if (wxWindow* button = top->FindWindow(kept->GetId()))
                target = button;
        target->GetEventHandler()->QueueEvent(kept);
    }
    if (threw)
        ruvutils::logWrite("long work of a window ended with an exception\n");
    return !threw;
}

std::optional<size_t> chooseOneOf(wxWindow* parent, const std::string& title,
                                  const std::string& prompt,
                                  const std::vector<std::string>& names) {
    if (names.empty())
        return std::nullopt;
    wxArrayString choices;
    for (const std::string& n : names)
        choices.Add(fromBytes(n));
    wxSingleChoiceDialog chooser(parent, fromBytes(prompt), fromBytes(title), choices);
    // Room for a few names and the whole title.
    chooser.SetSize(chooser.FromDIP(wxSize(360, 300)));
    chooser.CentreOnParent();
    chooser.SetSelection(0);
    if (chooser.ShowModal() != wxID_OK)
        return std::nullopt;
    const int chosen = chooser.GetSelection();
    if (chosen < 0 || static_cast<size_t>(chosen) >= names.size())
        return std::nullopt;
    return static_cast<size_t>(chosen);
}

} // namespace ruvgui
