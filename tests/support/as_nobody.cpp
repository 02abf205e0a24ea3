// as_nobody - see as_nobody.h.
#include "support/as_nobody.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace testsupport {

Rerun rerunCurrentTestAsNobody(std::string& output) {
    output.clear();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (::geteuid() != 0 || !test || n <= 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        return Rerun::Unavailable;
    self[n] = 0;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return Rerun::Unavailable;
    platform::UniqueFd readEnd(p[0]), writeEnd(p[1]);
    platform::SpawnOptions o;
    o.program = "/usr/bin/setpriv";
    o.args = {"setpriv",
              "--reuid=65534",
              "--regid=65534",
              "--clear-groups",
              self,
              std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    o.unsetEnv = {"GTEST_OUTPUT"};
    o.stdoutFd = writeEnd.get();
    o.stderrFd = writeEnd.get();
    auto child = platform::spawnProcess(o);
    writeEnd.reset();
    if (!child)
        return Rerun::Unavailable;
    char buf[4096];
    for (ssize_t got; (got = ::read(readEnd.get(), buf, sizeof buf)) > 0;)
        output.append(buf, static_cast<size_t>(got));
    const auto status = child->waitExit(120000);
    // setpriv's own failure, or a program nobody may not run.
    if (status && status->exited && status->code == 127 &&
        output.find("[ RUN      ]") == std::string::npos)
        return Rerun::Unavailable;
    if (output.find("[ RUN      ]") == std::string::npos &&
        (output.find("Permission denied") != std::string::npos ||
         output.find("setpriv:") != std::string::npos))
        return Rerun::Unavailable;
    const bool passed = status && status->exited && status->code == 0 &&
                        output.find("[  PASSED  ] 1 test") != std::string::npos &&
                        output.find("[  SKIPPED ]") == std::string::npos;
    return passed ? Rerun::Passed : Rerun::Failed;
}

} // namespace testsupport
