#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "update/platform.hpp"

extern char** environ;

namespace corvantis::update::sys {

namespace {

Error errnoError(std::string_view what, int err) { return Error(std::string(what) + ": " + std::strerror(err)); }

std::optional<std::string> findOnPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

Status launchDetached(const Launch& launch) {
    // Everything the children touch is made before fork: between fork and exec only
    // async-signal-safe calls are allowed in a threaded process.
    std::string file;
    if (!launch.executableFd) {
        auto found = findOnPath(launch.program);
        if (!found) return Error(launch.program + ": not found on the search path");
        file = *found;
    }
    std::vector<std::string> argvText;
    argvText.push_back(launch.executableFd ? std::string("installer") : launch.program);
    argvText.insert(argvText.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string cwd = launch.cwd.string();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errnoError("pipe", errno);
    pid_t middle = ::fork();
    if (middle < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return errnoError("fork", err);
    }
    if (middle == 0) {
        // The middle child leaves at once, so the program is adopted by init and never waits as a
        // zombie of ours.
        ::close(report[0]);
        ::setsid();
        pid_t child = ::fork();
        if (child != 0) ::_exit(child < 0 ? 1 : 0);
        // A blocked or ignored signal would outlive exec: the program starts with the defaults.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int err = 0;
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            err = errno;
        } else if (launch.executableFd) {
            ::syscall(SYS_execveat, *launch.executableFd, "", argv.data(), environ, AT_EMPTY_PATH);
            err = errno;
        } else {
            ::execve(file.c_str(), argv.data(), environ);
            err = errno;
        }
        [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // The write end closes on a successful exec: nothing to read then.
    if (got == static_cast<ssize_t>(sizeof err)) return errnoError("start", err);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("start: fork failed");
    return {};
}

Result<std::filesystem::path> userCacheDir() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return std::filesystem::path(cache);
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / ".cache";
    return Error("neither $XDG_CACHE_HOME nor $HOME is set");
}

Result<std::filesystem::path> userDataDir() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::filesystem::path(data);
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return std::filesystem::path(home) / ".local" / "share";
    }
    return Error("neither $XDG_DATA_HOME nor $HOME is set");
}

}  // namespace corvantis::update::sys
