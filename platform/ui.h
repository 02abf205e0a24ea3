// ui - the user-interface services the system asks for (message boxes,
// confirmations, file choosers, URLs, help, sound, progress), behind one
// interface so that code never calls a toolkit directly.
//
// The GUI implementation lives with the dialogs (the only place that draws);
// HeadlessUi logs every request and answers No/Cancel, which is what a process
// without a tray program gets. Tests script their own (tests/support/scripted_ui.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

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
    bool save = false;  // a save dialog, else an open dialog
    std::string filter; // e.g. "White list (*.bwl)|*.bwl"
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

// What HeadlessUi answers a message box with these buttons.
Answer headlessAnswer(Buttons buttons);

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

// Message boxes through a function of another copy of this library in the process (a
// library loaded at run time answers with its host's boxes); an answer out of range counts
// as none (headlessAnswer). The rest is HeadlessUi's.
class ForwardingMessageBoxUi : public HeadlessUi {
public:
    explicit ForwardingMessageBoxUi(int (*messageBox)(const MessageBoxRequest*))
        : messageBox_(messageBox) {}
    Answer messageBox(const MessageBoxRequest& request) override {
        const int answer = messageBox_(&request);
        if (answer < static_cast<int>(Answer::Ok) || answer > static_cast<int>(Answer::Retry))
            return headlessAnswer(request.buttons);
        return static_cast<Answer>(answer);
    }

private:
    int (*messageBox_)(const MessageBoxRequest*);
};

// The process's services: HeadlessUi until a program installs its own.
UiServices& ui();
// Installs services for the process (null restores HeadlessUi); returns the old ones.
std::unique_ptr<UiServices> setUi(std::unique_ptr<UiServices> services);

} // namespace platform
