// syslog_capture - the syslog lines (events) that the code under test sends while a capture
// lives; one capture at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace testsupport {

class SyslogCapture {
public:
    SyslogCapture() {
        {
            std::lock_guard<std::mutex> g(lock());
            kept().clear();
        }
        platform::setSyslogObserverForTest(&keep);
    }
    ~SyslogCapture() { platform::setSyslogObserverForTest(nullptr); }
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    void clear() {
        std::lock_guard<std::mutex> g(lock());
        kept().clear();
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(lock());
        return kept();
    }
    // Whether a line holding text was sent.
    bool said(const std::string& text) const {
        std::lock_guard<std::mutex> g(lock());
        for (const std::string& line : kept())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& kept() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void keep(std::string_view line) {
        std::lock_guard<std::mutex> g(lock());
        kept().emplace_back(line);
    }
};

} // namespace testsupport
