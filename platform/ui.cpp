// ui - the headless and scripted user-interface services.
#include "platform/ui.h"

#include <syslog.h>

#include "platform/log.h"

namespace platform {
namespace {

std::mutex& uiLock() {
    static std::mutex m;
    return m;
}

std::unique_ptr<UiServices>& current() {
    static std::unique_ptr<UiServices> u = std::make_unique<HeadlessUi>();
    return u;
}

const char* answerName(Answer a) {
    switch (a) {
    case Answer::Ok:
        return "Ok";
    case Answer::Cancel:
        return "Cancel";
    case Answer::Yes:
        return "Yes";
    case Answer::No:
        return "No";
    case Answer::Retry:
        return "Retry";
    }
    return "?";
}

Answer headlessAnswer(Buttons b) {
    switch (b) {
    case Buttons::Ok:
        return Answer::Ok;
    case Buttons::YesNo:
    case Buttons::YesNoCancel:
        return Answer::No;
    case Buttons::OkCancel:
    case Buttons::RetryCancel:
        return Answer::Cancel;
    }
    return Answer::Cancel;
}

} // namespace

Answer HeadlessUi::messageBox(const MessageBoxRequest& r) {
    Answer a = headlessAnswer(r.buttons);
    syslogLine(LOG_NOTICE, "no user interface: \"" + r.caption + "\": \"" + r.text + "\" answered " +
                               answerName(a));
    return a;
}

std::optional<std::string> HeadlessUi::chooseFile(const FileChooserRequest&) { return std::nullopt; }
bool HeadlessUi::openUrl(const std::string&) { return false; }
void HeadlessUi::showHelp(const std::string&) {}
void HeadlessUi::playSound(const std::string&) {}
void HeadlessUi::progress(const ProgressUpdate&) {}

void ScriptedUi::queueAnswer(Answer a) {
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

std::vector<MessageBoxRequest> ScriptedUi::messageBoxes() const {
    std::lock_guard<std::mutex> g(lock_);
    return boxes_;
}

void ScriptedUi::record(std::string line) { calls_.push_back(std::move(line)); }

Answer ScriptedUi::messageBox(const MessageBoxRequest& r) {
    std::lock_guard<std::mutex> g(lock_);
    record("messageBox: " + r.caption + ": " + r.text);
    boxes_.push_back(r);
    if (answers_.empty())
        return headlessAnswer(r.buttons);
    Answer a = answers_.front();
    answers_.pop_front();
    return a;
}

std::optional<std::string> ScriptedUi::chooseFile(const FileChooserRequest& r) {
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

void ScriptedUi::progress(const ProgressUpdate& u) {
    std::lock_guard<std::mutex> g(lock_);
    switch (u.kind) {
    case ProgressUpdate::Kind::Begin:
        record("progress: begin: " + u.title + ": " + std::to_string(u.maximum));
        break;
    case ProgressUpdate::Kind::Step:
        record("progress: step");
        break;
    case ProgressUpdate::Kind::Status:
        record("progress: status: " + u.status);
        break;
    case ProgressUpdate::Kind::End:
        record("progress: end");
        break;
    }
}

UiServices& ui() {
    std::lock_guard<std::mutex> g(uiLock());
    return *current();
}

std::unique_ptr<UiServices> setUi(std::unique_ptr<UiServices> services) {
    std::lock_guard<std::mutex> g(uiLock());
    if (!services)
        services = std::make_unique<HeadlessUi>();
    std::swap(services, current());
    return services;
}

} // namespace platform
