// ui - the headless user-interface services and the process's choice of services.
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

} // namespace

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
