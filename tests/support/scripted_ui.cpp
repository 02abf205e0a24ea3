// scripted_ui - user-interface services a test scripts.
#include "support/scripted_ui.h"

namespace testsupport {

void ScriptedUi::queueAnswer(platform::Answer a) {
    std::lock_guard<std::mutex> g(lock_);
    answers_.push_back(a);
}

void ScriptedUi::queueFile(std::optional<std::string> path) {
    std::lock_guard<std::mutex> g(lock_);
    files_.push_back(std::move(path));
}

std::vector<std::string> ScriptedUi::calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
}

std::vector<platform::MessageBoxRequest> ScriptedUi::messageBoxes() const {
    std::lock_guard<std::mutex> g(lock_);
    return boxes_;
}

void ScriptedUi::record(std::string line) {
    calls_.push_back(std::move(line));
}

platform::Answer ScriptedUi::messageBox(const platform::MessageBoxRequest& r) {
    std::lock_guard<std::mutex> g(lock_);
    record("messageBox: " + r.caption + ": " + r.text);
    boxes_.push_back(r);
    if (answers_.empty())
        return platform::headlessAnswer(r.buttons);
    platform::Answer a = answers_.front();
    answers_.pop_front();
    return a;
}

std::optional<std::string> ScriptedUi::chooseFile(const platform::FileChooserRequest& r) {
    std::lock_guard<std::mutex> g(lock_);
    record(std::string("chooseFile: ") + (r.save ? "save: " : "open: ") + r.title);
    if (files_.empty())
        return std::nullopt;
    auto f = files_.front();
    files_.pop_front();
    return f;
}

bool ScriptedUi::openUrl(const std::string& url) {
    std::lock_guard<std::mutex> g(lock_);
    record("openUrl: " + url);
    return true;
}

void ScriptedUi::showHelp(const std::string& topic) {
    std::lock_guard<std::mutex> g(lock_);
    record("showHelp: " + topic);
}

void ScriptedUi::playSound(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    record("playSound: " + path);
}

void ScriptedUi::progress(const platform::ProgressUpdate& u) {
    std::lock_guard<std::mutex> g(lock_);
    switch (u.kind) {
    case platform::ProgressUpdate::Kind::Begin:
        record("progress: begin: " + u.title + ": " + std::to_string(u.maximum));
        break;
    case platform::ProgressUpdate::Kind::Step:
        record("progress: step");
        break;
    case platform::ProgressUpdate::Kind::Status:
        record("progress: status: " + u.status);
        break;
    case platform::ProgressUpdate::Kind::End:
        record("progress: end");
        break;
    }
}

} // namespace testsupport
