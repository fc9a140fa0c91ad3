#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace corvantis::test {
namespace {

// A line longer than this is cut into pieces rather than held back forever.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;

std::string errnoText(int e) { return std::error_code(e, std::system_category()).message(); }

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::optional<std::string> findProgram(const std::string& prog, const std::string& path) {
    if (prog.find('/') != std::string::npos) {
        if (::access(prog.c_str(), X_OK) == 0) return prog;
        return std::nullopt;
    }
    std::size_t start = 0;
    for (;;) {
        auto end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + prog;
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
            return candidate;
        }
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

int exitCodeOf(const siginfo_t& si) {
    if (si.si_code == CLD_EXITED) return si.si_status;
    return 128 + si.si_status;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Spawn(SpawnOptions o) {
    if (o.argv.empty()) return Error("spawn: empty command line");

    std::map<std::string, std::string> envMap;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        envMap.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const auto& k : o.unsetEnv) envMap.erase(k);
    for (const auto& [k, v] : o.env) envMap[k] = v;
    auto pathIt = envMap.find("PATH");
    auto exe = findProgram(o.argv[0], pathIt != envMap.end() ? pathIt->second : "/usr/bin:/bin");
    // Tools like ip and tc live in sbin, which a non-login PATH may lack.
    if (!exe) exe = findProgram(o.argv[0], "/usr/local/sbin:/usr/sbin:/sbin");
    if (!exe) return Error(fmt::format("spawn {}: program not found", o.argv[0]));

    // Everything the child needs is built before fork: between fork and exec only async-signal-safe
    // calls are allowed (the test process has other threads).
    std::vector<std::string> envStrings;
    envStrings.reserve(envMap.size());
    for (const auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = o.argv;
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::unique_ptr<Process> p(new Process());
    p->name_ = o.name.empty() ? std::filesystem::path(o.argv[0]).filename().string() : o.name;

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int childIn = -1;
    int childOut = -1;
    ScopeExit closeChildEnds([&] {
        if (childOut != outPipe[1]) closeFd(childOut);
        closeFd(outPipe[1]);
        closeFd(childIn);
        closeFd(errPipe[0]);
        closeFd(errPipe[1]);
    });

    if (::pipe2(outPipe, O_CLOEXEC) != 0) return Error("spawn: pipe: " + errnoText(errno));
    p->outFd_ = outPipe[0];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error("spawn: pipe: " + errnoText(errno));
    if (o.pipeStdin) {
        // A socket rather than a pipe: send() with MSG_NOSIGNAL reports a gone reader as EPIPE
        // instead of killing the test with SIGPIPE.
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            return Error("spawn: socketpair: " + errnoText(errno));
        }
        p->inFd_ = sv[0];
        childIn = sv[1];
    } else {
        childIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (childIn < 0) return Error("spawn: /dev/null: " + errnoText(errno));
    }
    childOut = outPipe[1];
    if (!o.stdoutPath.empty()) {
        childOut = ::open(o.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (childOut < 0) return Error(fmt::format("spawn: open {}: {}", o.stdoutPath, errnoText(errno)));
    }
    if (!o.logPath.empty()) {
        p->logFd_ = ::open(o.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (p->logFd_ < 0) return Error(fmt::format("spawn: open {}: {}", o.logPath, errnoText(errno)));
    }
    p->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->wakeFd_ < 0) return Error("spawn: eventfd: " + errnoText(errno));

    const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
    const char* exePath = exe->c_str();
    const bool dieWithParent = o.dieWithParent;
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) return Error("spawn: fork: " + errnoText(errno));
    if (pid == 0) {
        ::setpgid(0, 0);
        if (dieWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the parent is already gone
        }
        // Ignored signals and the signal mask survive exec: give the program a clean slate.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(childIn, 0);
        ::dup2(childOut, 1);
        ::dup2(outPipe[1], 2);
        int e = 0;
        if (cwd != nullptr && ::chdir(cwd) != 0) {
            e = errno;
        } else {
            ::execve(exePath, argv.data(), envp.data());
            e = errno;
        }
        [[maybe_unused]] auto n = ::write(errPipe[1], &e, sizeof e);
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also from here: no window in which signals to the group miss it
    p->pid_ = pid;

    closeFd(errPipe[1]);
    int childErr = 0;
    ssize_t got;
    do {
        got = ::read(errPipe[0], &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof childErr)) {
        ::waitpid(pid, nullptr, 0);
        p->pid_ = -1;
        return Error(fmt::format("spawn {}: {}", o.argv[0], errnoText(childErr)));
    }

    p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (p->pidfd_ < 0) {
        int e = errno;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        p->pid_ = -1;
        return Error("spawn: pidfd_open: " + errnoText(e));
    }
    p->monitor_ = std::thread([raw = p.get()] { raw->monitor(); });
    return p;
}

Process::~Process() {
    if (pid_ > 0) {
        stop();
    } else if (monitor_.joinable()) {
        monitor_.join();
    }
    closeFd(outFd_);
    closeFd(inFd_);
    closeFd(wakeFd_);
    closeFd(logFd_);
    closeFd(pidfd_);
}

void Process::takeOutput(const char* data, std::size_t size) {
    std::string complete;
    {
        std::lock_guard lk(mu_);
        partial_.append(data, size);
        std::size_t start = 0;
        for (;;) {
            auto nl = partial_.find('\n', start);
            if (nl == std::string::npos) break;
            std::string line = partial_.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            complete += line;
            complete += '\n';
            lines_.push_back(std::move(line));
            start = nl + 1;
        }
        partial_.erase(0, start);
        if (partial_.size() >= kMaxLine) {
            complete += partial_ + '\n';
            lines_.push_back(std::move(partial_));
            partial_.clear();
        }
    }
    cv_.notify_all();
    if (logFd_ >= 0 && !complete.empty()) {
        [[maybe_unused]] auto n = ::write(logFd_, complete.data(), complete.size());
    }
}

void Process::flushPartial() {
    std::string last;
    {
        std::lock_guard lk(mu_);
        if (!partial_.empty()) {
            last = partial_ + '\n';
            lines_.push_back(std::move(partial_));
            partial_.clear();
        }
        eof_ = true;
    }
    cv_.notify_all();
    if (logFd_ >= 0 && !last.empty()) {
        [[maybe_unused]] auto n = ::write(logFd_, last.data(), last.size());
    }
}

// The only reader of the output pipe and the only observer of the exit: it reads until end of file,
// notes the exit without reaping (the zombie keeps the process group id from being reused until
// stop() has signalled the group), and leaves when both happened or stop() wakes it.
void Process::monitor() {
    char buf[65536];
    bool eof = false;
    bool exited = false;
    while (!(eof && exited)) {
        pollfd fds[3];
        nfds_t n = 0;
        int outAt = -1;
        int pidAt = -1;
        if (!eof) {
            outAt = static_cast<int>(n);
            fds[n++] = {outFd_, POLLIN, 0};
        }
        if (!exited) {
            pidAt = static_cast<int>(n);
            fds[n++] = {pidfd_, POLLIN, 0};
        }
        const nfds_t wakeAt = n;
        fds[n++] = {wakeFd_, POLLIN, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (outAt >= 0 && fds[outAt].revents != 0) {
            ssize_t k = ::read(outFd_, buf, sizeof buf);
            if (k > 0) {
                takeOutput(buf, static_cast<std::size_t>(k));
            } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
                flushPartial();
                eof = true;
            }
        }
        if (pidAt >= 0 && fds[pidAt].revents != 0) {
            siginfo_t si{};
            int r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT);
            if ((r == 0 && si.si_pid == pid_) || (r < 0 && errno == ECHILD)) {
                {
                    std::lock_guard lk(mu_);
                    // ECHILD: someone else reaped it (SIGCHLD ignored); the status is lost.
                    exit_ = r == 0 ? exitCodeOf(si) : -1;
                }
                cv_.notify_all();
                exited = true;
            }
        }
        if (fds[wakeAt].revents != 0) {
            // Stopping: take what is already in the pipe without waiting for more.
            if (!eof) {
                ::fcntl(outFd_, F_SETFL, ::fcntl(outFd_, F_GETFL) | O_NONBLOCK);
                ssize_t k;
                while ((k = ::read(outFd_, buf, sizeof buf)) > 0) takeOutput(buf, static_cast<std::size_t>(k));
                flushPartial();
            }
            break;
        }
    }
    if (!eof) flushPartial();
}

std::vector<std::string> Process::lines() const {
    std::lock_guard lk(mu_);
    return lines_;
}

std::string Process::output() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines_[i];
    }
    return out;
}

bool Process::outputClosed() const {
    std::lock_guard lk(mu_);
    return eof_;
}

bool Process::running() const {
    std::lock_guard lk(mu_);
    return !exit_.has_value();
}

std::optional<int> Process::exitCode() const {
    std::lock_guard lk(mu_);
    return exit_;
}

std::string Process::describe(std::size_t n) const {
    std::lock_guard lk(mu_);
    std::string s = fmt::format("{} (pid {}", name_, pid_);
    if (exit_) s += fmt::format(", exit code {}", *exit_);
    s += ")";
    std::size_t from = lines_.size() > n ? lines_.size() - n : 0;
    if (from < lines_.size()) s += "; last output:";
    for (std::size_t i = from; i < lines_.size(); ++i) s += "\n  " + lines_[i];
    return s;
}

Result<Process::LineMatch> Process::waitForLine(const std::string& pattern, const Ctx& ctx,
                                                std::size_t from) {
    std::regex re;
    try {
        re = std::regex(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        return Error(fmt::format("bad line pattern /{}/: {}", pattern, e.what()));
    }
    std::unique_lock lk(mu_);
    std::size_t i = from;
    for (;;) {
        for (; i < lines_.size(); ++i) {
            std::smatch m;
            if (std::regex_search(lines_[i], m, re)) {
                LineMatch lm;
                lm.index = i;
                lm.line = lines_[i];
                for (const auto& g : m) lm.groups.push_back(g.str());
                return lm;
            }
        }
        if (eof_ || ctx->done()) break;
        cv_.wait_for(lk, std::chrono::milliseconds(50));
    }
    bool ended = eof_;
    lk.unlock();
    std::string what = fmt::format("no output line of {} matched /{}/", describe(), pattern);
    if (ended) return Error(what + " before its output ended");
    return wrap(what + ": %w", ctx->err().value_or(errCanceled()));
}

Result<Process::LineMatch> Process::waitForLine(const std::string& pattern,
                                                std::chrono::milliseconds timeout, std::size_t from) {
    return waitForLine(pattern, Context::withTimeout(Context::background(), timeout), from);
}

Result<int> Process::wait(const Ctx& ctx) {
    std::unique_lock lk(mu_);
    while (!exit_ && !ctx->done()) cv_.wait_for(lk, std::chrono::milliseconds(50));
    if (exit_) return *exit_;
    lk.unlock();
    return wrap(fmt::format("waiting for {} to end: %w", name_), ctx->err().value_or(errCanceled()));
}

Result<int> Process::wait(std::chrono::milliseconds timeout) {
    return wait(Context::withTimeout(Context::background(), timeout));
}

Status Process::writeStdin(std::string_view data) {
    std::lock_guard lk(mu_);
    if (inFd_ < 0) return Error(fmt::format("{}: stdin is not a pipe or was closed", name_));
    while (!data.empty()) {
        ssize_t k = ::send(inFd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return Error(fmt::format("{}: writing stdin: {}", name_, errnoText(errno)));
        }
        data.remove_prefix(static_cast<std::size_t>(k));
    }
    return {};
}

void Process::closeStdin() {
    std::lock_guard lk(mu_);
    closeFd(inFd_);
}

void Process::signal(int sig) {
    std::lock_guard lk(mu_);
    if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

int Process::stop(std::chrono::milliseconds grace) {
    std::lock_guard stopping(stopMu_);
    std::unique_lock lk(mu_);
    if (reaped_ || pid_ <= 0) return exit_.value_or(-1);
    if (!exit_) {
        ::kill(-pid_, SIGTERM);
        cv_.wait_for(lk, grace, [&] { return exit_.has_value(); });
    }
    // Whatever is left of the group (children of the process, or all of it) ends now. The process
    // is at worst an unreaped zombie here, so its id still names this group and no other.
    ::kill(-pid_, SIGKILL);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return exit_.has_value(); });
    // The pipe's writers are gone; let the last output arrive before the monitor is stopped.
    cv_.wait_for(lk, std::chrono::seconds(1), [&] { return eof_; });
    lk.unlock();

    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    if (monitor_.joinable()) monitor_.join();

    lk.lock();
    if (exit_) {
        ::waitpid(pid_, nullptr, 0);
    } else {
        // Stuck in the kernel even after SIGKILL: leave it to init rather than hang the test.
        ::waitpid(pid_, nullptr, WNOHANG);
    }
    reaped_ = true;
    closeFd(inFd_);
    return exit_.value_or(-1);
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::map<std::string, std::string>& env) {
    RunResult r;
    SpawnOptions o;
    o.argv = argv;
    o.env = env;
    auto p = Process::Spawn(std::move(o));
    if (!p) {
        r.exitCode = 127;
        r.output = p.error().text();
        return r;
    }
    auto waited = (*p)->wait(timeout);
    r.timedOut = !waited.ok();
    r.exitCode = (*p)->stop();
    r.output = (*p)->output();
    return r;
}

RunResult runShell(const std::string& command, std::chrono::milliseconds timeout,
                   const std::map<std::string, std::string>& env) {
    return run({"/bin/sh", "-c", command}, timeout, env);
}

}  // namespace corvantis::test
