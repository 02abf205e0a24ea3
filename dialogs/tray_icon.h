// tray_icon - the progress indicator's animated notification-area icon.
//
// TrayIcon is the model: icon records, each a table of frames {picture, duration}, a mode, the
// current frame, the highest frame set and a tip; it decides what the notification area shows
// and hands each change to a TrayView. WxTrayView draws it with wxTaskBarIcon; the desktop has
// no balloons, so a balloon becomes a desktop notification. ProgressIndicators is the host's
// locked table of indicators, one per filtering run, built as the engine's indicator builds
// its tray form: eight frames (2030, then 2023 to 2029) of 150 ms, animated.
//
// Modes: 1 static, 2 hidden (removed), 3 blinking (frame 1 becomes the blank picture), 4
// animated (frames 0 to the highest set, in order). Texts are cut at UTF-8 boundaries: the
// record's tip to 255 bytes, the tooltip shown to 127, a balloon's title to 63 and its text
// to 255, the balloon title kept to 259.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dialogs/ruvgui.h"

namespace ruvgui {

inline constexpr int kBlankFrame = -1; // the fully transparent picture
inline constexpr int kNoPicture = 0;   // a frame never set
inline constexpr int kTrayTimerId = 1;

// One change of the notification-area entry.
struct TrayNotice {
    enum class Op { Add, Modify, Delete } op = Op::Add;
    int picture = kNoPicture; // a frame resource id (2023-2030), kBlankFrame or kNoPicture
    bool withTip = false;     // tip below replaces the tooltip; else the tooltip stays
    std::string tip;          // the tooltip (empty: none)
    bool balloon = false;     // show infoTitle / infoText as a balloon
    std::string infoTitle;
    std::string infoText;
};

class RUVGUI_EXPORT TrayView {
public:
    virtual ~TrayView() = default;
    // Applies a change; false when the notification area refused it (ignored by the model).
    virtual bool notify(const TrayNotice& notice) = 0;
    virtual void startTimer(int id, int ms) = 0;
    virtual void stopTimer(int id) = 0;
};

class RUVGUI_EXPORT TrayIcon {
public:
    // records icon records of framesPerRecord frames each (1 is raised to 2); view draws.
    TrayIcon(int records, int framesPerRecord, TrayView& view);
    ~TrayIcon(); // removes the icon

    void setFrame(int icon, int frame, int picture, int ms);
    void setMode(int icon, int mode);
    void setFrameTimes(int icon, int ms);
    void setTip(int icon, std::string_view text);
    void showBalloon(int icon, std::string_view text);
    void setBalloonTitle(std::string_view text);
    void show(int icon = -1, int mode = 0);
    void nextFrame(int icon);
    void onTimer(int id);
    void remove();

    bool shown() const { return shown_; }
    int currentRecord() const { return current_; }
    int currentFrame(int icon) const;
    int currentPicture() const;
    int mode(int icon) const;
    const std::string& tip(int icon) const;
    const std::string& balloonTitle() const { return balloonTitle_; }

private:
    struct Frame {
        int picture = kNoPicture;
        int ms = 1000;
    };
    struct Record {
        std::vector<Frame> frames;
        int mode = 1;
        int current = 0;
        int highest = 0;
        std::string tip;
    };
    bool valid(int icon) const { return icon >= 0 && icon < static_cast<int>(records_.size()); }
    TrayNotice notice(TrayNotice::Op op) const;

    TrayView& view_;
    int framesPerRecord_;
    int current_ = 0;
    bool shown_ = false;
    std::string balloonTitle_;
    std::vector<Record> records_;
};

// The frames of the indicator, in animation order.
RUVGUI_EXPORT const std::vector<int>& progressFrames();
// The folder of the frames' pictures (frame-<id>-<size>.png).
RUVGUI_EXPORT std::string artFolder();

// Draws a TrayIcon with wxTaskBarIcon and desktop notifications. GUI thread only.
class RUVGUI_EXPORT WxTrayView : public TrayView {
public:
    // timers false: the model's animation timer is not run, so the picture changes only when
    // the model is stepped (the progress indicators: one frame per message the run handles).
    explicit WxTrayView(bool timers = true);
    ~WxTrayView() override;
    void setModel(TrayIcon* model) { model_ = model; }
    bool notify(const TrayNotice& notice) override;
    void startTimer(int id, int ms) override;
    void stopTimer(int id) override;

    // What is shown now (tests): the picture, the tooltip, the balloons shown so far; and
    // every picture shown so far (at most the frames and the blank picture).
    int picture() const { return picture_; }
    const std::set<int>& picturesShown() const { return picturesShown_; }
    const std::string& tooltip() const { return tooltip_; }
    const std::vector<std::pair<std::string, std::string>>& balloons() const { return balloons_; }
    bool installed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    TrayIcon* model_ = nullptr;
    bool timers_;
    int picture_ = kNoPicture;
    std::set<int> picturesShown_;
    std::string tooltip_;
    std::vector<std::pair<std::string, std::string>> balloons_;
};

// The host's indicators, one per run id; every call on the GUI thread. The table itself is
// locked, so that a request server may look a run up from its own thread.
class RUVGUI_EXPORT ProgressIndicators {
public:
    ProgressIndicators();
    ~ProgressIndicators();
    // A new indicator for the run (replacing one of the same id): title for its balloons,
    // balloons true shows each status as a balloon, else as the tooltip.
    void begin(uint64_t run, std::string_view title, bool balloons);
    void status(uint64_t run, std::string_view text);
    void step(uint64_t run);
    void end(uint64_t run);
    size_t count() const;
    // The run's icon and view (tests); null when there is none.
    TrayIcon* icon(uint64_t run);
    WxTrayView* view(uint64_t run);

private:
    struct Entry;
    mutable std::mutex lock_; // guards runs_
    std::map<uint64_t, std::unique_ptr<Entry>> runs_;
};

} // namespace ruvgui
