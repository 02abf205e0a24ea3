// gui_harness - what GUI tests (*_gui_test.cpp) use to run windows under their own X server.
//
// The test program's main (gui_main.cpp, linked in place of gtest_main) starts a private
// Xvfb (-displayfd, so programs running at once never clash) with openbox as the window
// manager, so that windows have their captions as a user sees them; RUV_GUI_DISPLAY=:N runs
// the tests on that display instead (to watch them). wx is initialised once for the program;
// a wx assertion fails the running test.
//
// runScripted(dialog, script) runs a dialog modally and calls script from inside its modal
// loop once it is up; the script drives it by control id with the events a click or a
// selection sends (press, setChecked, choose, ...), and must end it. A modal dialog the
// dialog opens in turn runs the next script queued for its type (expectNested<T>); a message
// box is caught with wxTEST_DIALOG (expectBox); any other modal dialog is answered Cancel at
// once and fails the test. A watchdog ends the dialogs still open when the run has made no
// progress for its time (the test fails): progress is a dialog opening or ending and a script
// starting or ending, and the time a script runs does not count, so that a dialog a script is
// still driving on a loaded machine is never ended under it. shot(window, name) saves what the screen shows of a window,
// its frame and caption included, as <build>/gui-shots/<name>.png.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/gdicmn.h>
#include <wx/msgdlg.h> // before the generic box, which it declares the base of

#include <wx/generic/msgdlgg.h>
#include <wx/testing.h>

namespace guitest {

// Runs dialog modally with script; the modal end code (-1 when the watchdog ended it).
// watchdogMs is the watchdog's time without progress.
int runScripted(wxDialog& dialog, std::function<void()> script, int watchdogMs = 10000);

// Runs body (which opens modal dialogs itself, e.g. an opener) with the same rules: queued
// scripts drive the dialogs it opens, others are answered Cancel and fail, a watchdog.
void runWithHook(std::function<void()> body, int watchdogMs = 10000);

// The next modal dialog of type T that opens runs script (queued in order).
void queueNested(std::function<bool(wxDialog*)> match, std::function<void(wxDialog&)> script);
template <class T> void expectNested(std::function<void(T&)> script) {
    queueNested([](wxDialog* d) { return dynamic_cast<T*>(d) != nullptr; },
                [script](wxDialog& d) { script(static_cast<T&>(d)); });
}
// Nested scripts not yet used (a test checks this is 0 at its end).
size_t nestedLeft();

// Lets the toolkit draw and settle (pending events, idle, layout).
void settle(int rounds = 10);

// A control of the window by id: fails the test (and returns null) when missing or of
// another type.
template <class T = wxWindow> T* control(wxWindow& parent, int id) {
    wxWindow* w = parent.FindWindow(id);
    T* t = dynamic_cast<T*>(w);
    if (!t)
        ADD_FAILURE() << (w ? "control of another type: " : "no control: ") << id;
    return t;
}

// The events a user's action sends.
void press(wxWindow& parent, int id);               // a button click
void clickRadio(wxWindow& parent, int id);          // a radio button click (enabled ones only)
void setChecked(wxWindow& parent, int id, bool on); // a check box click that leaves it so
void choose(wxWindow& parent, int id, int index);   // a choice or combo selection
void enterText(wxWindow& parent, int id, const std::string& utf8); // as typed (one change)
std::string textOf(wxWindow& parent, int id); // an edit's or a label's text, UTF-8
bool isEnabled(wxWindow& parent, int id);
bool isChecked(wxWindow& parent, int id);
bool radioOn(wxWindow& parent, int id); // a radio button's state (fails when it is none)
// Types into the control through the X server's input (focus first).
void typeKeys(wxWindow& parent, int id, const std::string& ascii);

// The window's frame on the screen (the window manager's frame and caption included) once
// the window manager has placed it: mapped, framed and in the same place twice running;
// nullopt when it is not so within two seconds.
std::optional<wxRect> placedFrame(wxWindow& window);

// Saves the window as gui-shots/<name>.png; false when it could not.
bool shot(wxWindow& window, const std::string& name);
// Where the screenshots go.
std::string shotFolder();

// wxTEST_DIALOG expectation for a message box of the library (never shown): checks its text
// and caption and answers with wxID_OK / wxID_YES / .... To see a box, queue a nested script
// for wxGenericMessageDialog instead: it runs for real and can be shot.
class ExpectBox : public wxExpectModalBase<wxGenericMessageDialog, ExpectBox> {
public:
    ExpectBox(std::string text, int answer, std::string caption = "Veltrane Mailvane 2005");

protected:
    int OnInvoked(wxGenericMessageDialog* box) const override;

private:
    std::string text_, caption_;
    int answer_;
};

// The message and caption of a box (for nested scripts).
std::string boxMessage(wxGenericMessageDialog& box);
std::string boxCaption(wxGenericMessageDialog& box);

} // namespace guitest
