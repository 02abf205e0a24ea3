// mailer_fixture - what the alert mailer's tests (scripted servers and real peers) stand
// on: the account and SMTP dialogs answered by the test, a scripted UI, and the events
// reported while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/outward.h"
#include "platform/ui.h"
#include "ruvutils/account.h"
#include "support/scripted_ui.h"
#include "support/syslog_capture.h"
#include "support/tempenv.h"

namespace mailertest {

class RecordingDialogs : public engine::Outward {
public:
    int emailCalls = 0;
    int smtpCalls = 0;
    std::function<int(ruvutils::EmailAccount&)> onEmail;
    std::function<int(ruvutils::EmailAccount&)> onSmtp;
    int showEmailConfigDialog(ruvutils::EmailAccount& a) override {
        ++emailCalls;
        return onEmail ? onEmail(a) : 0;
    }
    int showSMTPConfigDialog(ruvutils::EmailAccount& a) override {
        ++smtpCalls;
        return onSmtp ? onSmtp(a) : 0;
    }
};

class MailerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto scripted = std::make_unique<testsupport::ScriptedUi>();
        ui = scripted.get();
        oldUi = platform::setUi(std::move(scripted));
        auto d = std::make_shared<RecordingDialogs>();
        dialogs = d.get();
        oldDialogs = engine::installOutward(std::move(d));
        syslog.clear();
    }
    void TearDown() override {
        engine::installOutward(std::move(oldDialogs));
        platform::setUi(std::move(oldUi));
    }

    // The events reported since the test began.
    std::vector<std::string> eventLines() const { return syslog.lines(); }

    testsupport::SyslogCapture syslog;
    testsupport::TempEnv env;
    testsupport::ScriptedUi* ui = nullptr;
    RecordingDialogs* dialogs = nullptr;
    std::unique_ptr<platform::UiServices> oldUi;
    std::shared_ptr<engine::Outward> oldDialogs;
};

} // namespace mailertest
