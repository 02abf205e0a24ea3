// gui_main - the main of every GUI test program: a private X server and window manager, wx
// started once, then the tests.
#include "support/gui/gui_harness.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/image.h>
#include <wx/modalhook.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "dialogs/wx_leak_suppressions.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/gui/private_display.h"

namespace guitest {
namespace {

// --- The private display ---------------------------------------------------------------------

class Display {
public:
    // Starts Xvfb and openbox; false (with a line on stderr) when they cannot run.
    bool start() {
        if (const char* d = std::getenv("RUV_GUI_DISPLAY"); d && *d) {
            ::setenv("DISPLAY", d, 1);
            return true;
        }
        if (!startPrivateDisplay(d_)) {
            std::fprintf(stderr, "gui tests: cannot start Xvfb\n");
            return false;
        }
        return true;
    }

    void stop() {
        for (auto* c : {&d_.windowManager, &d_.server})
            if (*c) {
                (*c)->kill(SIGTERM);
                if (!(*c)->waitExit(3000)) {
                    (*c)->kill(SIGKILL);
                    (void)(*c)->waitExit(3000);
                }
            }
    }

private:
    PrivateDisplay d_;
};

// --- Scripted modal runs ---------------------------------------------------------------------

struct Nested {
    std::function<bool(wxDialog*)> match;
    std::function<void(wxDialog&)> script;
};

std::deque<Nested>& nested() {
    static std::deque<Nested> q;
    return q;
}

// --- The watchdog ----------------------------------------------------------------------------

// The watchdog of one scripted run ends the dialogs still open once the run has made no
// progress for its time. Progress is a dialog opening or ending and a script starting or
// ending. The time a script runs does not count: a script is the test's own code, and a
// dialog it is still driving (through a shot's redrawing, say, which serves the toolkit's
// events and so the watchdog's timer) is not one left open. A time that runs out while a
// script runs is counted afresh from the script's end.
class Watchdog {
public:
    Watchdog(int ms, std::function<void()> expired) : ms_(ms), expired_(std::move(expired)) {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            if (scriptsRunning() == 0)
                expired_();
        });
        active().push_back(this);
        timer_.StartOnce(ms_);
    }
    ~Watchdog() {
        timer_.Stop();
        std::erase(active(), this);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Something happened: every running watchdog counts its time from now.
    static void progress() {
        for (Watchdog* w : active())
            w->timer_.StartOnce(w->ms_);
    }

    // A script runs while one of these lives.
    class Script {
    public:
        Script() {
            ++scriptsRunning();
            progress();
        }
        ~Script() {
            --scriptsRunning();
            progress();
        }
        Script(const Script&) = delete;
        Script& operator=(const Script&) = delete;
    };

private:
    static std::vector<Watchdog*>& active() {
        static std::vector<Watchdog*> list;
        return list;
    }
    static int& scriptsRunning() {
        static int n = 0;
        return n;
    }

    int ms_;
    std::function<void()> expired_;
    wxTimer timer_;
};

// Lets the dialog under test and the scripted ones run; answers every other one Cancel.
class StrictHook : public wxModalDialogHook {
public:
    explicit StrictHook(wxDialog* under) : under_(under) { Register(); }
    ~StrictHook() override { Unregister(); }

protected:
    int Enter(wxDialog* d) override {
        Watchdog::progress();
        // A dialog already let in is let in again: a message box's ShowModal passes the hook
        // once for itself and once for its base class.
        if (auto it = running_.find(d); it != running_.end()) {
            ++it->second;
            return wxID_NONE;
        }
        if (d == under_) {
            running_[d] = 1;
            return wxID_NONE;
        }
        if (!nested().empty() && nested().front().match(d)) {
            auto script = nested().front().script;
            nested().pop_front();
            d->CallAfter([d, script] {
                Watchdog::Script running;
                settle();
                script(*d);
            });
            running_[d] = 1;
            return wxID_NONE;
        }
        std::string what = d->GetTitle().utf8_str().data();
        if (auto* box = dynamic_cast<wxGenericMessageDialog*>(d))
            what += ": " + boxMessage(*box);
        ADD_FAILURE() << "unexpected modal dialog: " << what;
        return wxID_CANCEL;
    }
    void Exit(wxDialog* d) override {
        Watchdog::progress();
        if (auto it = running_.find(d); it != running_.end() && --it->second == 0)
            running_.erase(it);
    }

private:
    wxDialog* under_;
    std::map<wxDialog*, int> running_; // dialogs let in, by how often their run passed the hook
};

} // namespace

void queueNested(std::function<bool(wxDialog*)> match, std::function<void(wxDialog&)> script) {
    nested().push_back({std::move(match), std::move(script)});
}

size_t nestedLeft() {
    return nested().size();
}

// Runs what the toolkit's main loop has ready (events, timers, drawing), waiting for nothing.
void iterate() {
    using IterationFn = int (*)(void*, int);
    static auto iteration =
        reinterpret_cast<IterationFn>(::dlsym(RTLD_DEFAULT, "g_main_context_iteration"));
    if (iteration)
        while (iteration(nullptr, 0)) {
        }
    wxTheApp->Yield(true);
}

void settle(int rounds) {
    for (int i = 0; i < rounds; ++i)
        iterate();
}

void runWithHook(std::function<void()> body, int watchdogMs) {
    StrictHook strict(nullptr);
    Watchdog watchdog(watchdogMs, [watchdogMs] {
        ADD_FAILURE() << "dialogs still open after " << watchdogMs << " ms";
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* d = wxDynamicCast(w, wxDialog); d && d->IsModal())
                d->EndModal(wxID_CANCEL);
    });
    body();
}

int runScripted(wxDialog& dialog, std::function<void()> script, int watchdogMs) {
    StrictHook strict(&dialog);
    Watchdog watchdog(watchdogMs, [&dialog, watchdogMs] {
        ADD_FAILURE() << "dialog \"" << dialog.GetTitle().utf8_str().data()
                      << "\" still open after " << watchdogMs << " ms";
        // Inner modal dialogs first, then the one under test.
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* d = wxDynamicCast(w, wxDialog); d && d != &dialog && d->IsModal())
                d->EndModal(wxID_CANCEL);
        if (dialog.IsModal())
            dialog.EndModal(-1);
    });
    dialog.CallAfter([script] {
        Watchdog::Script running;
        settle();
        script();
    });
    return dialog.ShowModal();
}

void press(wxWindow& parent, int id) {
    wxWindow* w = control(parent, id);
    if (!w)
        return;
    if (!w->IsEnabled()) {
        ADD_FAILURE() << "press on a disabled control: " << id;
        return;
    }
    wxCommandEvent e(wxEVT_BUTTON, id);
    e.SetEventObject(w);
    w->GetEventHandler()->ProcessEvent(e);
}

void clickRadio(wxWindow& parent, int id) {
    auto* r = control<wxRadioButton>(parent, id);
    if (!r)
        return;
    if (!r->IsEnabled()) {
        ADD_FAILURE() << "click on a disabled radio button: " << id;
        return;
    }
    r->SetValue(true);
    wxCommandEvent e(wxEVT_RADIOBUTTON, id);
    e.SetInt(1);
    e.SetEventObject(r);
    r->GetEventHandler()->ProcessEvent(e);
}

void setChecked(wxWindow& parent, int id, bool on) {
    auto* c = control<wxCheckBox>(parent, id);
    if (!c)
        return;
    if (!c->IsEnabled()) {
        ADD_FAILURE() << "click on a disabled check box: " << id;
        return;
    }
    c->SetValue(on);
    wxCommandEvent e(wxEVT_CHECKBOX, id);
    e.SetInt(on);
    e.SetEventObject(c);
    c->GetEventHandler()->ProcessEvent(e);
}

void choose(wxWindow& parent, int id, int index) {
    wxWindow* w = control(parent, id);
    if (!w)
        return;
    wxEventType type = wxEVT_CHOICE;
    if (auto* ch = dynamic_cast<wxChoice*>(w)) {
        ch->SetSelection(index);
        if (dynamic_cast<wxComboBox*>(w))
            type = wxEVT_COMBOBOX;
    } else {
        ADD_FAILURE() << "not a choice: " << id;
        return;
    }
    wxCommandEvent e(type, id);
    e.SetInt(index);
    e.SetEventObject(w);
    w->GetEventHandler()->ProcessEvent(e);
}

void enterText(wxWindow& parent, int id, const std::string& utf8) {
    if (auto* t = control<wxTextCtrl>(parent, id)) {
        if (!t->IsEnabled() || !t->IsEditable())
            ADD_FAILURE() << "typing into a control that takes no typing: " << id;
        t->SetValue(wxString::FromUTF8(utf8)); // sends the change event
    }
}

std::string textOf(wxWindow& parent, int id) {
    wxWindow* w = control(parent, id);
    if (!w)
        return {};
    wxString s;
    if (auto* t = dynamic_cast<wxTextCtrl*>(w))
        s = t->GetValue();
    else if (auto* c = dynamic_cast<wxControl*>(w))
        s = c->GetLabelText();
    else
        s = w->GetLabel();
    return std::string(s.utf8_str().data());
}

bool isEnabled(wxWindow& parent, int id) {
    wxWindow* w = control(parent, id);
    return w && w->IsEnabled();
}

bool isChecked(wxWindow& parent, int id) {
    auto* c = control<wxCheckBox>(parent, id);
    return c && c->GetValue();
}

bool radioOn(wxWindow& parent, int id) {
    auto* r = control<wxRadioButton>(parent, id);
    return r && r->GetValue();
}

void typeKeys(wxWindow& parent, int id, const std::string& ascii) {
    wxWindow* w = control(parent, id);
    if (!w)
        return;
    w->SetFocus();
    settle();
    wxUIActionSimulator sim;
    sim.Text(ascii.c_str());
    settle();
}

std::string shotFolder() {
    const char* b = std::getenv("RUV_BINARY_DIR");
    std::string dir = std::string(b && *b ? b : ".") + "/gui-shots";
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

namespace {

// The rectangle of the window's frame on the screen as the X server has it (the window
// manager's frame and caption included), once the window is mapped; nullopt while it is not.
// Asked of the server itself on a connection of our own: the toolkit's idea of a window's
// place lags behind the window manager's moves. The toolkit's window id is looked up in GTK,
// which is in the process already (wx runs on it), so the tests need no GTK headers.
std::optional<wxRect> frameOnScreen(wxWindow& window) {
    using GetWindowFn = void* (*)(void*);
    using GetXidFn = unsigned long (*)(void*);
    static auto getWindow =
        reinterpret_cast<GetWindowFn>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static auto getXid =
        reinterpret_cast<GetXidFn>(::dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    static ::Display* x = XOpenDisplay(nullptr);
    void* widget = window.GetHandle();
    void* gdkWindow = widget && getWindow ? getWindow(widget) : nullptr;
    if (!x || !gdkWindow || !getXid)
        return std::nullopt;
    const ::Window id = getXid(gdkWindow);
    XWindowAttributes at{};
    if (!XGetWindowAttributes(x, id, &at) || at.map_state != IsViewable)
        return std::nullopt;
    int rootX = 0, rootY = 0;
    ::Window child;
    if (!XTranslateCoordinates(x, id, DefaultRootWindow(x), 0, 0, &rootX, &rootY, &child))
        return std::nullopt;
    long left = 0, right = 0, top = 0, bottom = 0;
    static const Atom extents = XInternAtom(x, "_NET_FRAME_EXTENTS", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, id, extents, 0, 4, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data && items == 4) {
        const long* v = reinterpret_cast<const long*>(data);
        left = v[0];
        right = v[1];
        top = v[2];
        bottom = v[3];
    } else if (!std::getenv("RUV_GUI_DISPLAY")) {
        if (data)
            XFree(data);
        return std::nullopt; // not framed yet
    }
    if (data)
        XFree(data);
    return wxRect(rootX - left, rootY - top, at.width + left + right, at.height + top + bottom);
}

// Asks the window manager to bring the window to the front and focus it, as a pager does
// (source 2): openbox places a window that was mapped without user input below the active
// one, so a dialog a script opens could be hidden for its shot.
void activate(wxWindow& window) {
    using GetWindowFn = void* (*)(void*);
    using GetXidFn = unsigned long (*)(void*);
    static auto getWindow =
        reinterpret_cast<GetWindowFn>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static auto getXid =
        reinterpret_cast<GetXidFn>(::dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    static ::Display* x = XOpenDisplay(nullptr);
    void* widget = window.GetHandle();
    void* gdkWindow = widget && getWindow ? getWindow(widget) : nullptr;
    if (!x || !gdkWindow || !getXid)
        return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = getXid(gdkWindow);
    e.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &e);
    XFlush(x);
}

} // namespace

std::optional<wxRect> placedFrame(wxWindow& window) {
    // On the screen, framed, and in the same place twice running (the window manager has
    // placed it).
    std::optional<wxRect> frame, before;
    for (int i = 0; i < 400; ++i) {
        iterate();
        wxMilliSleep(5);
        before = frame;
        frame = frameOnScreen(window);
        if (frame && before && *frame == *before)
            return frame;
    }
    return std::nullopt;
}

bool shot(wxWindow& window, const std::string& name) {
    window.Raise();
    activate(window);
    window.Update();
    // Placed, then a little time to draw.
    std::optional<wxRect> frame = placedFrame(window);
    if (!frame) {
        ADD_FAILURE() << "window not on the screen for its shot: " << name;
        return false;
    }
    window.Refresh();
    for (int i = 0; i < 20; ++i) {
        window.Update();
        iterate();
        wxMilliSleep(5);
    }
    frame = frameOnScreen(window);
    wxRect r = frame.value_or(window.GetScreenRect());
    r.Intersect(wxRect(wxPoint(0, 0), wxGetDisplaySize()));
    if (r.IsEmpty())
        return false;
    // The pixels as the X server has them (not through the toolkit, which may keep a copy).
    static ::Display* x = XOpenDisplay(nullptr);
    if (!x)
        return false;
    XImage* image = XGetImage(x, DefaultRootWindow(x), r.x, r.y, static_cast<unsigned>(r.width),
                              static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    if (!image)
        return false;
    wxImage out(r.width, r.height);
    for (int py = 0; py < r.height; ++py)
        for (int px = 0; px < r.width; ++px) {
            const unsigned long p = XGetPixel(image, px, py);
            out.SetRGB(px, py, (p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff);
        }
    XDestroyImage(image);
    return out.SaveFile(wxString::FromUTF8(shotFolder() + "/" + name + ".png"), wxBITMAP_TYPE_PNG);
}

std::string boxMessage(wxGenericMessageDialog& box) {
    return std::string(box.GetMessage().utf8_str().data());
}

std::string boxCaption(wxGenericMessageDialog& box) {
    return std::string(box.GetTitle().utf8_str().data());
}

ExpectBox::ExpectBox(std::string text, int answer, std::string caption)
    : text_(std::move(text)), caption_(std::move(caption)), answer_(answer) {}

int ExpectBox::OnInvoked(wxGenericMessageDialog* box) const {
    EXPECT_EQ(boxMessage(*box), text_);
    EXPECT_EQ(boxCaption(*box), caption_);
    return answer_;
}

} // namespace guitest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("NO_AT_BRIDGE", "1", 1); // no accessibility bus
    ::setenv("GDK_BACKEND", "x11", 1);
    guitest::Display display;
    if (!display.start())
        return 1;

    wxSetAssertHandler([](const wxString& file, int line, const wxString& func,
                          const wxString& cond, const wxString& msg) {
        ADD_FAILURE_AT(file.utf8_str().data(), line)
            << "wx assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data() << " "
            << msg.utf8_str().data();
    });
    int wxArgc = 1;
    char arg0[] = "gui_test";
    char* wxArgv[] = {arg0, nullptr};
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "gui tests: wx cannot start on %s\n", std::getenv("DISPLAY"));
        display.stop();
        return 1;
    }
    wxInitAllImageHandlers();
    const int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    display.stop();
    return rc;
}
