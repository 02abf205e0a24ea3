// scripted_ui - user-interface services a test scripts: answers it queued,
// every call recorded.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace testsupport {

// Answers from queues a test fills; an empty queue answers as HeadlessUi.
// Every call is recorded as one line ("messageBox: <caption>: <text>", ...).
class ScriptedUi : public platform::UiServices {
public:
    void queueAnswer(platform::Answer a);
    void queueFile(std::optional<std::string> path);
    std::vector<std::string> calls() const;
    std::vector<platform::MessageBoxRequest> messageBoxes() const;

    platform::Answer messageBox(const platform::MessageBoxRequest& request) override;
    std::optional<std::string> chooseFile(const platform::FileChooserRequest& request) override;
    bool openUrl(const std::string& url) override;
    void showHelp(const std::string& topic) override;
    void playSound(const std::string& path) override;
    void progress(const platform::ProgressUpdate& update) override;

private:
    mutable std::mutex lock_; // guards everything below
    std::deque<platform::Answer> answers_;
    std::deque<std::optional<std::string>> files_;
    std::vector<std::string> calls_;
    std::vector<platform::MessageBoxRequest> boxes_;
    void record(std::string line);
};

} // namespace testsupport
