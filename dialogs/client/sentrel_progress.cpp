// sentrel_progress - the run's side of the progress indicator.
#include "dialogs/client/sentrel_progress.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "dialogs/client/wire.h"
#include "platform/request_socket.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/log.h"

using namespace ruvutils;
using namespace ruvadb;

namespace ruvgui::client {
namespace {

void keep(char (&buffer)[260], std::string_view text) {
    const std::string cut = cutUtf8(text, kMaxProgressText);
    std::memcpy(buffer, cut.data(), cut.size());
    buffer[cut.size()] = '\0';
}

} // namespace

SentrelProgress::SentrelProgress(bool dialogMode) : dialogMode_(dialogMode) {
    if (!dialogMode_) {
        CSentrelAdb adb;
        bool captioned = false;
        if (adb.getProgressType(captioned) == ADB_SUCCESS)
            balloons_ = captioned;
    }
    auto c = platform::RequestConnection::connect(kDialogHostName);
    if (!c)
        return; // no tray program: nothing is shown
    connection_ = std::make_unique<platform::RequestConnection>(std::move(*c));
    WireWriter w;
    w.u8(dialogMode_ ? 1 : 0);
    w.u8(balloons_ ? 1 : 0);
    send(static_cast<unsigned>(RequestKind::ProgressBegin), w.bytes());
}

SentrelProgress::~SentrelProgress() {
    send(static_cast<unsigned>(RequestKind::ProgressEnd), std::string());
    if (dropped_ > 0)
        logWrite("The tray program lagged: %lu progress notices were dropped\n", dropped_);
    // Closing the connection removes the indicator even when the end was dropped.
}

void SentrelProgress::setTitle(const char* title) {
    if (dialogMode_)
        return;
    keep(title_, title ? title : "");
    WireWriter w;
    w.text(title_);
    send(static_cast<unsigned>(RequestKind::ProgressTitle), w.bytes());
}

void SentrelProgress::statusMessage(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format ? format : "", ap);
    va_end(ap);
    keep(message_, text);
    WireWriter w;
    w.text(message_);
    send(static_cast<unsigned>(RequestKind::ProgressStatus), w.bytes());
}

void SentrelProgress::setMax(int max) {
    if (!dialogMode_)
        return;
    WireWriter w;
    w.i32(max);
    send(static_cast<unsigned>(RequestKind::ProgressMax), w.bytes());
}

void SentrelProgress::increment() {
    send(static_cast<unsigned>(RequestKind::ProgressStep), std::string());
}

void SentrelProgress::send(unsigned kind, const std::string& payload) {
    if (!connection_)
        return;
    switch (connection_->send(kind, payload)) {
    case platform::RequestConnection::SendResult::Sent:
        return;
    case platform::RequestConnection::SendResult::WouldBlock:
    case platform::RequestConnection::SendResult::TooLarge:
        ++dropped_;
        return;
    case platform::RequestConnection::SendResult::Closed:
        connection_.reset(); // the tray program went away: nothing more is shown
        return;
    }
}

} // namespace ruvgui::client
