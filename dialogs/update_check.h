// update_check - the About dialog, the "Check For Updates" dialog and the silent update check
// of the tray program.
//
// The installed version is the HKLM product-key value "CurrentVersion"; the newest one is the
// first line of <base>/ruvupdates/ruvupsell.ini, where <base> is the HKLM value "UpdateSite"
// as the install wrote it. Both hold digits: "122" is version 1.2 (the About box shows the
// first two characters with a point, the check the line's first and third characters), and
// they compare as the decimal numbers they start with.
//
// What crosses the network is bounded: the version file comes through CNyrSession (https
// only, verified, no redirect off https, connect and total time-outs) into memory and is
// taken only when it is at most kVersionFileMax bytes; only its first line is used. Without
// an update base, or with one that is not https, every check fails as a failed download and
// nothing leaves the machine. Nothing downloaded is stored or run; the one page ever opened
// is <base>/downloadUpdate.html. HKLM is only read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "dialogs/dialog_base.h"

class wxGauge;

namespace ruvgui {

// Control ids of the two dialogs.
inline constexpr int kIdAboutVersion = 1019;
inline constexpr int kIdUpdateProgress = 1124;
inline constexpr int kIdUpdateStatus = 1126;
inline constexpr int kIdUpdateNext = 1127;

inline constexpr size_t kVersionFileMax = 4096;
inline constexpr const char* kVersionFilePath = "/ruvupdates/ruvupsell.ini";
inline constexpr const char* kDownloadPagePath = "/downloadUpdate.html";

// The leading decimal number of text as the C library reads it (blanks and a sign taken,
// 0 when there is none; clamped to int).
int leadingNumber(std::string_view text);
// "CurrentVersion" read from HKLM (read access only); "" when the key or value is missing.
std::string installedVersionText();
// The update base from HKLM without trailing "/", "" when not set.
std::string updateBase();

// One fetch of the version file: downloaded is false for every failure (no base, refused,
// not 200, too large, time-out); newest the first line's leading number; line the first line.
struct VersionFetch {
    bool downloaded = false;
    int newest = 0;
    std::string line;
};
VersionFetch fetchNewestVersion();
// The bounds the fetch uses (tests shorten them).
void setUpdateTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

// The display of a version line: its first and third characters' digit values ("%d.%d").
int versionMajor(std::string_view line);
int versionMinor(std::string_view line);

class CAboutDlg : public RuvDialog {
public:
    explicit CAboutDlg(wxWindow* parent = nullptr);

protected:
    void writeControls() override;

private:
    std::string version_;
};

class CCheckUpdateDlg : public RuvDialog {
public:
    explicit CCheckUpdateDlg(wxWindow* parent = nullptr);

    // Next: runs the check, or after it opens the page (update available) and closes.
    void OnNext();
    // The check with its texts; the result is update-available.
    int RunUpdateCheck();
    // Lets the window messages that are waiting run (the texts and the bar get painted).
    void PumpMessages();

    bool updateAvailable() const { return updateAvailable_ != 0; }
    bool checkDone() const { return checkDone_ != 0; }
    const std::string& downloadPage() const { return page_; }

protected:
    void writeControls() override;

private:
    void setStatus(const std::string& text);
    void setPosition(int position);

    wxGauge* bar_ = nullptr;
    unsigned char updateAvailable_ = 0;
    unsigned char checkDone_ = 0;
    std::string page_;
};

} // namespace ruvgui
