// tray_icon - the animated icon's model, its wx view and the host's table of indicators.
#include "dialogs/tray_icon.h"

#include <algorithm>
#include <sys/stat.h>

#include <wx/bmpbndl.h>
#include <wx/notifmsg.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include "dialogs/dialog_base.h"
#include "platform/paths.h"

namespace ruvgui {

// --- TrayIcon --------------------------------------------------------------------------------

TrayIcon::TrayIcon(int records, int framesPerRecord, TrayView& view)
    : view_(view), framesPerRecord_(std::max(2, framesPerRecord)) {
    records_.resize(static_cast<size_t>(std::max(1, records)));
    for (Record& r : records_) {
        r.frames.assign(static_cast<size_t>(framesPerRecord_), Frame{});
        for (Frame& f : r.frames)
            f.ms = 500;
    }
}

TrayIcon::~TrayIcon() {
    remove();
}

void TrayIcon::setFrame(int icon, int frame, int picture, int ms) {
    if (!valid(icon) || frame < 0 || frame >= framesPerRecord_)
        return;
    Record& r = records_[static_cast<size_t>(icon)];
    r.frames[static_cast<size_t>(frame)] = {picture, ms};
    r.highest = std::max(r.highest, frame);
}

void TrayIcon::setMode(int icon, int mode) {
    if (!valid(icon))
        return;
    Record& r = records_[static_cast<size_t>(icon)];
    r.mode = mode;
    if (mode == 3) {
        r.frames[1] = {kBlankFrame, r.frames[0].ms};
        r.highest = 1;
    }
}

void TrayIcon::setFrameTimes(int icon, int ms) {
    if (!valid(icon))
        return;
    for (Frame& f : records_[static_cast<size_t>(icon)].frames)
        f.ms = ms;
}

TrayNotice TrayIcon::notice(TrayNotice::Op op) const {
    TrayNotice n;
    n.op = op;
    n.picture = currentPicture();
    return n;
}

void TrayIcon::setTip(int icon, std::string_view text) {
    if (!valid(icon))
        return;
    Record& r = records_[static_cast<size_t>(icon)];
    r.tip = cutUtf8(text, 255);
    if (!shown_)
        return;
    TrayNotice n = notice(TrayNotice::Op::Modify);
    n.withTip = true;
    n.tip = cutUtf8(r.tip, 127);
    view_.notify(n);
}

void TrayIcon::showBalloon(int icon, std::string_view text) {
    if (!valid(icon))
        return;
    Record& r = records_[static_cast<size_t>(icon)];
    r.tip = cutUtf8(text, 255);
    if (!shown_)
        return;
    TrayNotice n = notice(TrayNotice::Op::Modify);
    n.withTip = true; // an empty tooltip
    n.balloon = true;
    n.infoTitle = cutUtf8(balloonTitle_, 63);
    n.infoText = cutUtf8(r.tip, 255);
    view_.notify(n);
}

void TrayIcon::setBalloonTitle(std::string_view text) {
    balloonTitle_ = cutUtf8(text, 259);
}

void TrayIcon::show(int icon, int mode) {
    if (icon != -1) {
        if (!valid(icon))
            return;
        current_ = icon;
    }
    if (mode != 0)
        setMode(current_, mode);
    const Record& r = records_[static_cast<size_t>(current_)];
    const TrayNotice::Op op = r.mode == 2 ? TrayNotice::Op::Delete
                              : shown_    ? TrayNotice::Op::Modify
                                          : TrayNotice::Op::Add;
    view_.notify(notice(op));
    shown_ = r.mode != 2;
    if (r.mode == 3 || r.mode == 4)
        view_.startTimer(kTrayTimerId, r.frames[0].ms);
}

void TrayIcon::nextFrame(int icon) {
    if (!valid(icon))
        return;
    Record& r = records_[static_cast<size_t>(icon)];
    ++r.current;
    if (r.current > r.highest || r.current >= framesPerRecord_)
        r.current = 0;
}

void TrayIcon::onTimer(int id) {
    if (id != kTrayTimerId)
        return;
    view_.stopTimer(kTrayTimerId);
    nextFrame(current_);
    show(current_, 0);
}

void TrayIcon::remove() {
    if (!shown_)
        return;
    view_.stopTimer(kTrayTimerId);
    TrayNotice n;
    n.op = TrayNotice::Op::Delete;
    view_.notify(n);
    shown_ = false;
}

int TrayIcon::currentFrame(int icon) const {
    return valid(icon) ? records_[static_cast<size_t>(icon)].current : 0;
}

int TrayIcon::currentPicture() const {
    const Record& r = records_[static_cast<size_t>(current_)];
    return r.frames[static_cast<size_t>(r.current)].picture;
}

int TrayIcon::mode(int icon) const {
    return valid(icon) ? records_[static_cast<size_t>(icon)].mode : 0;
}

const std::string& TrayIcon::tip(int icon) const {
    static const std::string none;
    return valid(icon) ? records_[static_cast<size_t>(icon)].tip : none;
}

const std::vector<int>& progressFrames() {
    static const std::vector<int> frames = {2030, 2023, 2024, 2025, 2026, 2027, 2028, 2029};
    return frames;
}

std::string artFolder() {
    // Installed: the program folder's "art"; in the build tree: the sources'.
    const std::string program = platform::programDir();
    struct stat st {};
    if (!program.empty() && ::stat((program + "/art").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return program + "/art";
    return RUVGUI_ART_SOURCE;
}

// --- WxTrayView ------------------------------------------------------------------------------

struct WxTrayView::Impl {
    wxTaskBarIcon icon;
    wxTimer timer;
    std::map<int, wxBitmapBundle> pictures;

    const wxBitmapBundle& picture(int id) {
        auto it = pictures.find(id);
        if (it != pictures.end())
            return it->second;
        wxVector<wxBitmap> sizes;
        if (id > 0)
            for (int size : {16, 24, 32, 48}) {
                wxBitmap b;
                wxLogNull quiet; // a missing picture leaves the frame blank
                if (b.LoadFile(wxString::FromUTF8(artFolder() + "/frame-" + std::to_string(id) +
                                                  "-" + std::to_string(size) + ".png"),
                               wxBITMAP_TYPE_PNG))
                    sizes.push_back(b);
            }
        if (sizes.empty()) { // the blank picture: fully transparent
            wxImage blank(32, 32);
            blank.InitAlpha();
            std::fill_n(blank.GetAlpha(), 32 * 32, 0);
            sizes.push_back(wxBitmap(blank));
        }
        return pictures[id] = wxBitmapBundle::FromBitmaps(sizes);
    }
};

WxTrayView::WxTrayView(bool timers) : impl_(std::make_unique<Impl>()), timers_(timers) {
    impl_->timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
        if (model_)
            model_->onTimer(kTrayTimerId);
    });
}

WxTrayView::~WxTrayView() {
    impl_->timer.Stop();
    if (impl_->icon.IsIconInstalled())
        impl_->icon.RemoveIcon();
}

bool WxTrayView::notify(const TrayNotice& n) {
    if (n.op == TrayNotice::Op::Delete) {
        picture_ = kNoPicture;
        tooltip_.clear();
        return !impl_->icon.IsIconInstalled() || impl_->icon.RemoveIcon();
    }
    picture_ = n.picture;
    picturesShown_.insert(n.picture);
    if (n.withTip)
        tooltip_ = n.tip;
    const bool ok = impl_->icon.SetIcon(impl_->picture(n.picture), fromBytes(tooltip_));
    if (n.balloon) {
        balloons_.emplace_back(n.infoTitle, n.infoText);
        wxNotificationMessage note(n.infoTitle.empty() ? wxString(kCaption)
                                                       : fromBytes(n.infoTitle),
                                   fromBytes(n.infoText));
        note.SetFlags(wxICON_INFORMATION);
        note.Show(wxNotificationMessage::Timeout_Auto); // no desktop notification service: none
    }
    return ok;
}

void WxTrayView::startTimer(int id, int ms) {
    if (id == kTrayTimerId && timers_)
        impl_->timer.StartOnce(std::max(ms, 1));
}

void WxTrayView::stopTimer(int id) {
    if (id == kTrayTimerId)
        impl_->timer.Stop();
}

bool WxTrayView::installed() const {
    return impl_->icon.IsIconInstalled();
}

// --- ProgressIndicators ----------------------------------------------------------------------

struct ProgressIndicators::Entry {
    WxTrayView view{false};
    std::unique_ptr<TrayIcon> icon;
    bool balloons = false;
};

ProgressIndicators::ProgressIndicators() = default;
ProgressIndicators::~ProgressIndicators() = default;

void ProgressIndicators::begin(uint64_t run, std::string_view title, bool balloons) {
    auto e = std::make_unique<Entry>();
    e->balloons = balloons;
    e->icon = std::make_unique<TrayIcon>(1, 8, e->view);
    e->view.setModel(e->icon.get());
    const std::vector<int>& frames = progressFrames();
    for (int f = 0; f < 8; ++f)
        e->icon->setFrame(0, f, frames[static_cast<size_t>(f)], 500);
    e->icon->setMode(0, 4);
    e->icon->setFrameTimes(0, 150);
    e->icon->setBalloonTitle(title);
    e->icon->show(0, 0);
    std::lock_guard<std::mutex> g(lock_);
    runs_[run] = std::move(e);
}

void ProgressIndicators::status(uint64_t run, std::string_view text) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = runs_.find(run);
    if (it == runs_.end())
        return;
    const std::string message = cutUtf8(text, 259);
    if (it->second->balloons)
        it->second->icon->showBalloon(0, message);
    else
        it->second->icon->setTip(0, message);
}

void ProgressIndicators::step(uint64_t run) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = runs_.find(run);
    if (it == runs_.end())
        return;
    it->second->icon->nextFrame(0);
    it->second->icon->show(0, 0);
}

void ProgressIndicators::end(uint64_t run) {
    std::unique_ptr<Entry> gone;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = runs_.find(run);
        if (it == runs_.end())
            return;
        gone = std::move(it->second);
        runs_.erase(it);
    }
    gone->icon.reset(); // removes the icon
}

size_t ProgressIndicators::count() const {
    std::lock_guard<std::mutex> g(lock_);
    return runs_.size();
}

TrayIcon* ProgressIndicators::icon(uint64_t run) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = runs_.find(run);
    return it == runs_.end() ? nullptr : it->second->icon.get();
}

WxTrayView* ProgressIndicators::view(uint64_t run) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = runs_.find(run);
    return it == runs_.end() ? nullptr : &it->second->view;
}

} // namespace ruvgui
