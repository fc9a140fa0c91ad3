// A child process owned by a test: its own process group, output captured line by line, and the
// whole group ended on destruction (SIGTERM, a grace period, then SIGKILL), on every exit path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::test {

struct SpawnOptions {
    // argv[0] is looked up in PATH (of `env` when it sets PATH) unless it contains a '/'.
    std::vector<std::string> argv;
    // Set on top of this process's environment; `unsetEnv` names are removed from it first.
    std::map<std::string, std::string> env;
    std::vector<std::string> unsetEnv;
    std::string cwd;  // empty: this process's
    // Empty: stdout and stderr both go to the captured lines. Otherwise stdout is written raw to
    // this file (for binary output) and only stderr is captured.
    std::string stdoutPath;
    // Every captured line is also appended here (e.g. a file in the artefacts folder).
    std::string logPath;
    // A pipe for writeStdin/closeStdin; otherwise stdin is /dev/null.
    bool pipeStdin = false;
    // The child gets SIGKILL when the spawning thread ends (PR_SET_PDEATHSIG: a crashed test
    // leaves nothing running). Spawn from a thread that outlives the child, or turn this off.
    bool dieWithParent = true;
    // Shown in errors and logs; defaults to the file name of argv[0].
    std::string name;
};

class Process {
public:
    struct LineMatch {
        std::size_t index = 0;            // position in lines()
        std::string line;                 // the whole line
        std::vector<std::string> groups;  // [0] the matched text, then the capture groups
    };

    [[nodiscard]] static Result<std::unique_ptr<Process>> Spawn(SpawnOptions options);

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::string& name() const { return name_; }

    // Captured output so far, one entry per line without the line feed ("\r\n" is trimmed too).
    [[nodiscard]] std::vector<std::string> lines() const;
    [[nodiscard]] std::string output() const;  // the lines joined by '\n'
    // True once the output pipe reached end of file (every writer in the group closed it).
    [[nodiscard]] bool outputClosed() const;

    // The first line at index >= `from` in which the ECMAScript regex `pattern` matches somewhere.
    // Fails when the context ends, or when the output ends without such a line; the error then
    // carries the last lines of output.
    [[nodiscard]] Result<LineMatch> waitForLine(const std::string& pattern, const Ctx& ctx,
                                                std::size_t from = 0);
    [[nodiscard]] Result<LineMatch> waitForLine(const std::string& pattern,
                                                std::chrono::milliseconds timeout,
                                                std::size_t from = 0);

    [[nodiscard]] bool running() const;
    // Once the process has ended: its exit status, or 128 + the signal that ended it.
    [[nodiscard]] std::optional<int> exitCode() const;
    // Waits for the process (not its whole group) to end.
    [[nodiscard]] Result<int> wait(const Ctx& ctx);
    [[nodiscard]] Result<int> wait(std::chrono::milliseconds timeout);

    [[nodiscard]] Status writeStdin(std::string_view data);
    void closeStdin();

    // Sends `sig` to the whole process group.
    void signal(int sig);
    // SIGTERM to the group, up to `grace` for the process to end, then SIGKILL to the group; reaps
    // it and returns its exit code. Safe to call again (returns the same code).
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    // "name (pid N)" and the last `n` lines of output, for failure messages.
    [[nodiscard]] std::string describe(std::size_t n = 20) const;

private:
    Process() = default;
    void monitor();
    void takeOutput(const char* data, std::size_t size);
    void flushPartial();

    std::string name_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int outFd_ = -1;
    int inFd_ = -1;
    int wakeFd_ = -1;
    int logFd_ = -1;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string partial_;
    bool eof_ = false;
    std::optional<int> exit_;
    bool reaped_ = false;
    std::thread monitor_;
    std::mutex stopMu_;  // serialises stop()
};

struct RunResult {
    int exitCode = -1;    // exit status, 128 + signal, 127 when it could not start
    std::string output;   // stdout and stderr, lines joined by '\n'
    bool timedOut = false;
};

// Runs a command to completion (ended as a group after `timeout`).
RunResult run(const std::vector<std::string>& argv,
              std::chrono::milliseconds timeout = std::chrono::seconds(60),
              const std::map<std::string, std::string>& env = {});
// Runs `sh -c command`.
RunResult runShell(const std::string& command,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60),
                   const std::map<std::string, std::string>& env = {});

}  // namespace corvantis::test
