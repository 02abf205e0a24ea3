// run_program - runs a helper program of a test (xdotool, import, the installer) to its end
// and gives back its exit code and what it wrote.
#pragma once

#include "platform/process.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

struct ProgramRun {
    int status = -1; // the exit code; -1 when it did not start, was killed or outlived the limit
    std::string out; // its standard output (and standard error, when asked for)
};

// program is the file run, args its argument vector (args[0] its name).
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                             bool withErrors = false, int limitMs = 20000) {
    ProgramRun r;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return r;
    platform::UniqueFd readEnd(p[0]), writeEnd(p[1]);
    platform::SpawnOptions o;
    o.program = program;
    o.args = args;
    o.stdoutFd = writeEnd.get();
    if (withErrors)
        o.stderrFd = writeEnd.get();
    auto child = platform::spawnProcess(o);
    writeEnd.reset();
    if (!child)
        return r;
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;)
        r.out.append(buf, static_cast<size_t>(n));
    auto s = child->waitExit(limitMs);
    if (s && s->exited)
        r.status = s->code;
    return r;
}

} // namespace testsupport
