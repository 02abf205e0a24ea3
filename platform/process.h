// process - starting other programs: explicit arguments, descriptors and
// environment, secrets through a pipe.
//
// A child gets exactly:
//   argv         SpawnOptions::args as given (no shell, no PATH search)
//   fds 0, 1, 2  the caller's, or stdinFd/stdoutFd/stderrFd when set
//   fd 3 + i     inheritFds[i], in list order
//   fd 3 + n     the read end of the secret pipe, when a secret is given
//                (n = inheritFds.size(); ChildProcess::secretFd() says it):
//                the secret's bytes, then end of file
// and no other descriptor, whatever its close-on-exec flag. Its environment
// is the caller's minus LD_PRELOAD, LD_LIBRARY_PATH and unsetEnv, plus setEnv
// (replacing variables of the same name). Signals start at their defaults
// and unblocked. A secret never appears on the command line or in the
// environment; the parent writes it into the pipe before the child starts and
// keeps no end of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform {

// Longest secret passed through the pipe: what one pipe write holds whole.
inline constexpr size_t kMaxSpawnSecret = 4096;
// Most descriptors passed to one child.
inline constexpr size_t kMaxInheritedFds = 64;

struct SpawnOptions {
    std::string program;           // path of the program file
    std::vector<std::string> args; // argv, argv[0] included
    std::vector<int> inheritFds;   // become the child's 3, 4, ...
    std::vector<std::string> unsetEnv;
    std::vector<std::pair<std::string, std::string>> setEnv;
    std::optional<std::string_view> secret; // read from fd 3 + inheritFds.size()
    int stdinFd = -1;                       // -1: the caller's own
    int stdoutFd = -1;
    int stderrFd = -1;
    bool newSession = false; // setsid: detached from the caller's terminal and group
    int niceIncrement = 0;   // > 0 runs the child at a lower priority
};

struct ExitStatus {
    bool exited = false; // true: exit code in code; false: killed by signal
    int code = 0;
    int signal = 0;
};

class ChildProcess {
public:
    static constexpr int kInfinite = -1;

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child not yet waited for is detached (see detach()); it is not killed.
    ~ChildProcess();

    // The child's pid; -1 once it has been reaped or detached.
    pid_t pid() const { return pid_; }
    // The child's descriptor number of the secret pipe; -1 without a secret.
    int secretFd() const { return secretFd_; }

    // Waits up to timeoutMs (0: test once; kInfinite: no limit) for the child
    // to end, and reaps it. nullopt: still running, or it was already reaped.
    [[nodiscard]] std::optional<ExitStatus> waitExit(int timeoutMs);
    // Sends a signal; false once the child has been reaped (its pid may have
    // gone to another process).
    bool kill(int signal);
    // Lets the child run on; a background thread reaps it when it ends so
    // that it never stays a zombie.
    void detach();

private:
    friend std::optional<ChildProcess> spawnProcess(const SpawnOptions&, int*);
    ChildProcess(pid_t pid, int secretFd) : pid_(pid), secretFd_(secretFd) {}

    pid_t pid_ = -1;
    int secretFd_ = -1;
};

// Starts the program. nullopt on failure, with the errno value in *error
// (EINVAL for bad options: no program, no args, too many fds, a secret too long).
[[nodiscard]] std::optional<ChildProcess> spawnProcess(const SpawnOptions& options,
                                                       int* error = nullptr);

// In the child: reads a secret passed on fd until end of file and closes fd.
// nullopt when it cannot be read or is longer than maxBytes.
[[nodiscard]] std::optional<std::string> readInheritedSecret(int fd,
                                                             size_t maxBytes = kMaxSpawnSecret);

// For a process that holds secrets: its memory stays its own. No core file is written
// (RLIMIT_CORE 0, soft and hard) and it is not dumpable (PR_SET_DUMPABLE 0: no other process
// of the user may attach to it with ptrace or read its memory, and its /proc files belong
// to root). False, with errno, when either could not be set.
[[nodiscard]] bool keepMemoryPrivate();

} // namespace platform
