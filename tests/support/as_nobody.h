// as_nobody - runs the current test once more in a new process of this test program as the
// user nobody (setpriv), for tests whose point is what an ordinary user may not do, which root
// may (write a file without write permission, enter a folder without search permission).
#pragma once

#include <string>

namespace testsupport {

enum class Rerun {
    Passed,     // the test passed as nobody
    Failed,     // it failed (or was skipped) there; output says how
    Unavailable // there is no nobody to run it as (not root, no setpriv, program not reachable)
};

// Runs this test program with a filter for the current test only, as uid and gid 65534,
// with the same environment; output receives what it printed.
Rerun rerunCurrentTestAsNobody(std::string& output);

} // namespace testsupport
