// Linux backend of the child-process rules: fork/exec, process groups, PR_SET_PDEATHSIG, pidfd.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "capture/config.hpp"

#include "capture/process.hpp"

extern char** environ;

namespace corvantis::capture {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

std::string errnoText(int err) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    return std::string(strerror_r(err, buf, sizeof buf));
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

std::string signalName(int sig) {
    switch (sig) {
        case SIGKILL: return "killed";
        case SIGTERM: return "terminated";
        case SIGINT: return "interrupt";
        case SIGHUP: return "hangup";
        case SIGQUIT: return "quit";
        case SIGABRT: return "aborted";
        case SIGSEGV: return "segmentation fault";
        case SIGBUS: return "bus error";
        case SIGFPE: return "floating point exception";
        case SIGILL: return "illegal instruction";
        case SIGPIPE: return "broken pipe";
        default: return fmt::format("signal {}", sig);
    }
}

bool isExecutableFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// True once the child has exited; it stays a zombie (WNOWAIT), so its id is still reserved.
bool hasExited(pid_t pid, bool block) {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    for (;;) {
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
        if (r == 0) return info.si_pid == pid;
        if (errno == EINTR) continue;
        return true;  // ECHILD: nothing left to wait for
    }
}

}  // namespace

void diagnosticTail::write(std::string_view data) {
    std::lock_guard lk(mu_);
    if (data.size() >= kLimit) {
        buf_.assign(data.substr(data.size() - kLimit));
        return;
    }
    buf_.append(data);
    if (buf_.size() > kLimit) buf_.erase(0, buf_.size() - kLimit);
}

std::string diagnosticTail::text() const {
    std::lock_guard lk(mu_);
    return buf_;
}

std::string diagnosticTail::trimmed() const {
    std::string s = text();
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t b = 0;
    while (b < s.size() && isSpace(s[b])) ++b;
    std::size_t e = s.size();
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string ExitStatus::text() const {
    if (signal != 0) return "signal: " + signalName(signal);
    return fmt::format("exit status {}", code);
}

Result<std::string> resolveExecutable(const std::string& name) {
    if (name.empty()) return Error("exec: no program given");
    if (name.find('/') != std::string::npos) return name;
    const char* pathEnv = std::getenv("PATH");
    std::string_view dirs = pathEnv != nullptr ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        std::size_t end = dirs.find(':', pos);
        if (end == std::string_view::npos) end = dirs.size();
        std::string dir(dirs.substr(pos, end - pos));
        pos = end + 1;
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return Error(fmt::format("exec: {}: executable file not found in $PATH", quoteText(name)));
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& path,
                                                          const std::vector<std::string>& args,
                                                          SpawnOptions opts) {
    auto resolved = resolveExecutable(path);
    if (!resolved) return resolved.error();

    // Everything the child touches is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> argvStore;
    argvStore.reserve(args.size() + 1);
    argvStore.push_back(path);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argvStore) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string exe = *resolved;

    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return Error("open /dev/null: " + errnoText(errno));
    int errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
    auto closeAll = [&] {
        closeFd(devNull);
        for (int* p : {errPipe, inPipe, outPipe, execPipe}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(execPipe, O_CLOEXEC) != 0 ||
        (opts.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
        (opts.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0)) {
        int e = errno;
        closeAll();
        return Error("create pipe: " + errnoText(e));
    }

    const pid_t parent = ::getpid();
    const int nice = opts.nice;
    const int childIn = opts.pipeStdin ? inPipe[0] : devNull;
    const int childOut = opts.pipeStdout ? outPipe[1] : devNull;
    const int childErr = errPipe[1];
    const int execReport = execPipe[1];

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        closeAll();
        return Error("fork: " + errnoText(e));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // Dies with us; if we died between fork and this call, go at once.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        const int wanted[3] = {childIn, childOut, childErr};
        for (int target = 0; target < 3; ++target) {
            // dup2 onto itself keeps O_CLOEXEC, so that case clears the flag instead.
            int r = wanted[target] == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(wanted[target], target);
            if (r < 0) {
                int e = errno;
                (void)!::write(execReport, &e, sizeof e);
                ::_exit(127);
            }
        }
        if (nice != 0) ::setpriority(PRIO_PROCESS, 0, nice);
        // Descriptors that another thread opened without O_CLOEXEC must not leak into the child.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        ::execve(exe.c_str(), argv.data(), environ);
        int e = errno;
        (void)!::write(execReport, &e, sizeof e);
        ::_exit(127);
    }

    ::setpgid(pid, pid);  // also from here, so kill(-pid) works whichever side runs first
    closeFd(devNull);
    closeFd(errPipe[1]);
    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    closeFd(execPipe[1]);

    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(execPipe[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    closeFd(execPipe[0]);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        closeAll();
        return Error(fmt::format("fork/exec {}: {}", exe, errnoText(childErrno)));
    }

    std::unique_ptr<ChildProcess> cp(new ChildProcess());
    cp->pid_ = pid;
    cp->stdin_ = inPipe[1];
    cp->stdout_ = outPipe[0];
    cp->onExit_ = std::move(opts.onExit);
    int stderrFd = errPipe[0];
    int pidFd = openPidFd(pid);
    cp->reaper_ = std::thread([raw = cp.get(), stderrFd, pidFd] { raw->reap(stderrFd, pidFd); });
    return cp;
}

void ChildProcess::reap(int stderrFd, int pidFd) {
    char buf[4096];
    int errFd = stderrFd;
    for (;;) {
        pollfd fds[2];
        nfds_t nf = 0;
        int errIdx = -1, pidIdx = -1;
        if (errFd >= 0) {
            errIdx = static_cast<int>(nf);
            fds[nf++] = {errFd, POLLIN, 0};
        }
        if (pidFd >= 0) {
            pidIdx = static_cast<int>(nf);
            fds[nf++] = {pidFd, POLLIN, 0};
        }
        if (nf == 0) {
            hasExited(pid_, true);
            break;
        }
        int r = ::poll(fds, nf, pidFd >= 0 ? -1 : 50);
        if (r < 0 && errno != EINTR) {
            hasExited(pid_, true);
            break;
        }
        if (errIdx >= 0 && (fds[errIdx].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = ::read(errFd, buf, sizeof buf);
            if (n > 0) {
                tail_.write(std::string_view(buf, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                closeFd(errFd);
            }
        }
        if (pidIdx >= 0 && (fds[pidIdx].revents & POLLIN) != 0) break;
        if (pidFd < 0 && hasExited(pid_, false)) break;
    }

    // The child is a zombie now: collect what it wrote last, then clear out anything left in its
    // group (nothing should outlive it) while the group id is still reserved.
    if (errFd >= 0) {
        ::fcntl(errFd, F_SETFL, ::fcntl(errFd, F_GETFL) | O_NONBLOCK);
        ssize_t n;
        while ((n = ::read(errFd, buf, sizeof buf)) > 0) tail_.write(std::string_view(buf, static_cast<std::size_t>(n)));
        closeFd(errFd);
    }
    closeFd(pidFd);

    ExitStatus status;
    {
        std::lock_guard lk(mu_);
        ::kill(-pid_, SIGKILL);
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &st, 0);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) {
            if (WIFSIGNALED(st)) {
                status.signal = WTERMSIG(st);
            } else if (WIFEXITED(st)) {
                status.code = WEXITSTATUS(st);
            }
        } else {
            status.code = -1;
        }
        status_ = status;
    }
    cv_.notify_all();
    if (onExit_) onExit_(status);
}

ChildProcess::~ChildProcess() {
    kill();
    if (reaper_.joinable()) reaper_.join();
    closeFd(stdin_);
    closeFd(stdout_);
}

void ChildProcess::closeStdin() { closeFd(stdin_); }

void ChildProcess::kill() {
    std::lock_guard lk(mu_);
    if (status_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case the child had not reached setpgid yet
}

ExitStatus ChildProcess::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return status_.has_value(); });
    return *status_;
}

std::optional<ExitStatus> ChildProcess::exited() const {
    std::lock_guard lk(mu_);
    return status_;
}

Result<std::string> runForOutput(const Ctx& ctx, const std::string& path, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout, std::size_t maxOutput) {
    if (auto e = ctx->err()) return *e;
    SpawnOptions opts;
    opts.pipeStdout = true;
    auto child = ChildProcess::Spawn(path, args, std::move(opts));
    if (!child) return child.error();
    ChildProcess* cp = child->get();

    Ctx limited = Context::withTimeout(ctx, timeout);
    ScopeExit endLimit([&] { limited->cancel(); });
    ContextHook killOnEnd(limited, [cp] { cp->kill(); });

    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(cp->stdoutFd(), buf, sizeof buf);
        if (n > 0) {
            std::size_t room = maxOutput - std::min(maxOutput, out.size());
            out.append(buf, std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ExitStatus st = cp->wait();
    if (!st.clean()) {
        if (auto e = limited->err()) return *e;
        std::string tail = cp->stderrTrimmed();
        return Error(tail.empty() ? st.text() : st.text() + "\n" + tail);
    }
    return out;
}

Status writeAll(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

pipeSignalBlock::pipeSignalBlock() {
    sigset_t pipeSig;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSig, &old_);
}

pipeSignalBlock::~pipeSignalBlock() {
    sigset_t pipeSig;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    timespec zero{};
    while (sigtimedwait(&pipeSig, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace corvantis::capture
