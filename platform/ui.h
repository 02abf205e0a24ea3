// ui - the user-interface services the system asks for (message boxes,
// confirmations, file choosers, URLs, help, sound, progress), behind one
// interface so that code never calls a toolkit directly.
//
// Three implementations: the GUI one lives with the dialogs (the only place
// that draws); HeadlessUi logs every request and answers No/Cancel, which is
// what a process without a tray program gets; ScriptedUi answers what a test
// queued and records every call.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };
enum class Icon { None, Information, Warning, Error, Question };
enum class Answer { Ok, Cancel, Yes, No, Retry };

struct MessageBoxRequest {
    std::string text;
    std::string caption;
    Buttons buttons = Buttons::Ok;
    Icon icon = Icon::None;
    bool systemModal = false;
};

struct FileChooserRequest {
    std::string title;
    bool save = false;          // a save dialog, else an open dialog
    std::string filter;         // e.g. "White list (*.bwl)|*.bwl"
    std::string defaultName;
    std::string folder;
};

struct ProgressUpdate {
    enum class Kind { Begin, Step, Status, End } kind = Kind::Step;
    std::string title;  // Begin
    int maximum = 0;    // Begin
    std::string status; // Status
};

class UiServices {
public:
    virtual ~UiServices() = default;
    virtual Answer messageBox(const MessageBoxRequest& request) = 0;
    virtual std::optional<std::string> chooseFile(const FileChooserRequest& request) = 0;
    virtual bool openUrl(const std::string& url) = 0;
    virtual void showHelp(const std::string& topic) = 0;
    virtual void playSound(const std::string& path) = 0;
    virtual void progress(const ProgressUpdate& update) = 0;

    // A Yes/No question; true only for Yes.
    bool confirm(const std::string& text, const std::string& caption) {
        return messageBox({text, caption, Buttons::YesNo, Icon::Question, false}) == Answer::Yes;
    }
};

// Logs each request; answers No to questions, Cancel to the rest, Ok to a
// plain message (it has only one button); chooses no file, opens nothing.
class HeadlessUi : public UiServices {
public:
    Answer messageBox(const MessageBoxRequest& request) override;
    std::optional<std::string> chooseFile(const FileChooserRequest& request) override;
    bool openUrl(const std::string& url) override;
    void showHelp(const std::string& topic) override;
    void playSound(const std::string& path) override;
    void progress(const ProgressUpdate& update) override;
};

// Answers from queues a test fills; an empty queue answers as HeadlessUi.
// Every call is recorded as one line ("messageBox: <caption>: <text>", ...).
class ScriptedUi : public UiServices {
public:
    void queueAnswer(Answer a);
    void queueFile(std::optional<std::string> path);
    std::vector<std::string> calls() const;
    std::vector<MessageBoxRequest> messageBoxes() const;

    Answer messageBox(const MessageBoxRequest& request) override;
    std::optional<std::string> chooseFile(const FileChooserRequest& request) override;
    bool openUrl(const std::string& url) override;
    void showHelp(const std::string& topic) override;
    void playSound(const std::string& path) override;
    void progress(const ProgressUpdate& update) override;

private:
    mutable std::mutex lock_; // guards everything below
    std::deque<Answer> answers_;
    std::deque<std::optional<std::string>> files_;
    std::vector<std::string> calls_;
    std::vector<MessageBoxRequest> boxes_;
    HeadlessUi fallback_;
    void record(std::string line);
};

// The process's services: HeadlessUi until a program installs its own.
UiServices& ui();
// Installs services for the process (null restores HeadlessUi); returns the old ones.
std::unique_ptr<UiServices> setUi(std::unique_ptr<UiServices> services);

} // namespace platform
