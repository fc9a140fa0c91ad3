// FFmpeg (and any other helper program) as a child process that cannot outlive us: it runs in its
// own process group, is killed with SIGKILL when this process dies (PR_SET_PDEATHSIG), is killed as
// a group when its owner asks, and is always reaped. Standard error is kept as a short tail for
// failure texts.
//
// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not only the process: start
// a child on a thread that outlives it (the capture's own task does; a short-lived helper thread
// must not).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::capture {

// Keeps the last 4096 bytes written to it; one write of 4096 bytes or more keeps its own last 4096.
class diagnosticTail {
public:
    static constexpr std::size_t kLimit = 4096;
    void write(std::string_view data);
    [[nodiscard]] std::string text() const;
    // The tail without surrounding white space.
    [[nodiscard]] std::string trimmed() const;

private:
    mutable std::mutex mu_;
    std::string buf_;
};

// How a child ended.
struct ExitStatus {
    int code = 0;    // exit code when it exited
    int signal = 0;  // the signal that ended it, 0 when it exited
    [[nodiscard]] bool clean() const { return signal == 0 && code == 0; }
    // "exit status 1", "signal: killed", "exit status 0".
    [[nodiscard]] std::string text() const;
};

struct SpawnOptions {
    bool pipeStdin = false;   // else /dev/null
    bool pipeStdout = false;  // else /dev/null
    int nice = 0;             // applied in the child; a refusal (no privilege) is ignored
    // Called once on the reaper thread after the child has been reaped. Keep it short.
    std::function<void(const ExitStatus&)> onExit;
};

// The path a program name resolves to: names with a slash are used as they are, others are looked
// up in $PATH. Error: exec: "name": executable file not found in $PATH.
Result<std::string> resolveExecutable(const std::string& name);

class ChildProcess {
public:
    // Starts `path` with `args` (argv[0] is set to `path`). Fails when the program cannot be found or
    // executed; the child has then been reaped already.
    [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> Spawn(const std::string& path,
                                                                   const std::vector<std::string>& args,
                                                                   SpawnOptions opts = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills the group if it still runs and waits for the reaper: no zombie is left.
    ~ChildProcess();

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Pipe ends owned by this object (-1 when not piped). Closing stdin signals end of input.
    [[nodiscard]] int stdinFd() const { return stdin_; }
    [[nodiscard]] int stdoutFd() const { return stdout_; }
    void closeStdin();

    // SIGKILL to the child's process group. Safe from any thread, at any time, more than once; does
    // nothing once the child has been reaped (its id may belong to someone else by then).
    void kill();
    // Blocks until the child has been reaped.
    ExitStatus wait();
    // The status once reaped.
    [[nodiscard]] std::optional<ExitStatus> exited() const;
    // Standard error so far (last 4096 bytes).
    [[nodiscard]] std::string stderrTail() const { return tail_.text(); }
    [[nodiscard]] std::string stderrTrimmed() const { return tail_.trimmed(); }

private:
    ChildProcess() = default;
    void reap(int stderrFd, int pidFd);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    diagnosticTail tail_;
    std::function<void(const ExitStatus&)> onExit_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool zombie_ = false;  // exited, not yet reaped: the group id is still ours
    std::optional<ExitStatus> status_;
    std::thread reaper_;
};

// Writes all of `data` to a pipe (restarting after signals); fails with the system's text. Hold a
// pipeSignalBlock on the writing thread so that a reader that went away is EPIPE, not a signal.
Status writeAll(int fd, std::span<const std::uint8_t> data);

// Keeps SIGPIPE blocked on this thread while it lives; one earned meanwhile is dropped on the way
// out, so it is never delivered.
class pipeSignalBlock {
public:
    pipeSignalBlock();
    ~pipeSignalBlock();
    pipeSignalBlock(const pipeSignalBlock&) = delete;
    pipeSignalBlock& operator=(const pipeSignalBlock&) = delete;

private:
    sigset_t old_{};
};

// Runs a program to its end and returns its standard output (at most `maxOutput` bytes are kept).
// It is killed when `ctx` ends or after `timeout`; a failing exit status is an error whose text is
// the status followed by standard error's trimmed tail on a new line.
Result<std::string> runForOutput(const Ctx& ctx, const std::string& path, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout, std::size_t maxOutput = 4 << 20);

}  // namespace corvantis::capture
