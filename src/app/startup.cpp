#include "app/startup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"

namespace corvantis::app {

namespace fs = std::filesystem;

namespace {

std::string envOr(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : std::move(fallback);
}

std::string homeDir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return {};
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Result<fs::path> appDataRoot() {
    std::string base = envOr("XDG_DATA_HOME", "");
    if (base.empty()) {
        std::string home = homeDir();
        if (home.empty()) return wrap("无法打开本机应用目录：%w", Error("no home folder"));
        base = home + "/.local/share";
    }
    return fs::path(base) / "Tavimor";
}

void rotateLog(const fs::path& file, std::uintmax_t limit) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size <= limit) return;
    fs::path old = file;
    old += ".old";
    fs::remove(old, ec);
    fs::rename(file, old, ec);
}

std::unique_ptr<DesktopLog> DesktopLog::open(const fs::path& root) {
    std::unique_ptr<DesktopLog> log(new DesktopLog());
    fs::path dir = root / "logs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return log;
    fs::path file = dir / "tavimor.log";
    rotateLog(file, 2097152);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return log;
    log->fd_ = fd;
    log->path_ = file;
    log->sink_ = log::addSink([fd](log::Level, const std::string& line) {
        std::string l = line;
        l.push_back('\n');
        writeAll(fd, l);
    });
    log::info("=== Tavimor {} 启动 (pid={}) ===", kVersion, ::getpid());
    return log;
}

DesktopLog::~DesktopLog() {
    if (fd_ < 0) return;
    log::info("=== Tavimor 退出 (pid={}) ===", ::getpid());
    log::removeSink(sink_);
    ::close(fd_);
}

const Error& errAlreadyRunning() {
    static const Error e("already running");
    return e;
}

std::string instanceName(std::string_view user, std::string_view display) {
    std::string out = "tavimor-desktop-";
    auto clean = [&out](std::string_view s) {
        for (char c : s) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
            out.push_back(ok ? c : '_');
        }
    };
    clean(user);
    out.push_back('-');
    clean(display.empty() ? std::string_view("headless") : display);
    return out;
}

namespace {

int unixSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool fillAddress(sockaddr_un& sa, const fs::path& p) {
    sa = {};
    sa.sun_family = AF_UNIX;
    const std::string& s = p.native();
    if (s.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// Reads one line within the deadline; empty on time-out or error.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return {};
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return {};
        if (c == '\n') return line;
        if (line.size() > 64) return {};
        line.push_back(c);
    }
}

std::string currentUser() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
    return std::to_string(::getuid());
}

}  // namespace

Result<std::unique_ptr<InstanceGuard>> acquireInstance(const fs::path& runtimeDir, std::string_view display,
                                                       std::chrono::milliseconds answerWait) {
    std::unique_ptr<InstanceGuard> g(new InstanceGuard());
    const std::string name = instanceName(currentUser(), display);
    fs::path lockPath = runtimeDir / (name + ".lock");
    g->socketPath_ = runtimeDir / (name + ".sock");

    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        log::info("单实例锁创建失败: {}", std::strerror(errno));
        return g;  // a lone instance: no lock, no watching
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // The lock dies with its process, so a socket left by a crashed owner is stale: replace it.
        g->lockFd_ = fd;
        ::unlink(g->socketPath_.c_str());
        sockaddr_un sa;
        int s = unixSocket();
        if (s >= 0 && fillAddress(sa, g->socketPath_) &&
            ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(s, 4) == 0) {
            ::chmod(g->socketPath_.c_str(), 0600);
            g->listenFd_ = s;
        } else if (s >= 0) {
            ::close(s);
        }
        return g;
    }
    ::close(fd);

    // Someone owns the lock: ask it to show its window.
    auto deadline = std::chrono::steady_clock::now() + answerWait;
    int s = unixSocket();
    sockaddr_un sa;
    bool answered = false;
    if (s >= 0 && fillAddress(sa, g->socketPath_) &&
        ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && writeAll(s, "activate\n")) {
        answered = readLine(s, deadline) == "activated";
    }
    if (s >= 0) ::close(s);
    g->socketPath_.clear();
    if (answered) return errAlreadyRunning();
    return Error(std::string(kNotRespondingText));
}

void InstanceGuard::watch(std::function<void()> onActivate) {
    if (listenFd_ < 0 || watcher_) return;
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
    wakeFd_ = pipefd[1];
    int stopFd = pipefd[0];
    int listenFd = listenFd_;
    watcher_ = std::make_unique<std::thread>([listenFd, stopFd, onActivate = std::move(onActivate)] {
        for (;;) {
            pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (p[1].revents & (POLLIN | POLLHUP)) != 0) break;
            if ((p[0].revents & POLLIN) == 0) continue;
            int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // A slow or silent client must not hold the watcher for long.
            if (readLine(c, std::chrono::steady_clock::now() + std::chrono::seconds(2)) == "activate") {
                onActivate();
                writeAll(c, "activated\n");
            }
            ::close(c);
        }
        ::close(stopFd);
    });
}

void InstanceGuard::stopWatching() {
    if (!watcher_) return;
    ::close(wakeFd_);  // the watcher sees the hang-up and ends
    wakeFd_ = -1;
    watcher_->join();
    watcher_.reset();
}

InstanceGuard::~InstanceGuard() {
    stopWatching();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
    }
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

std::string withSwitch(std::string_view current, std::string_view sw) {
    if (current.find(sw) != std::string_view::npos) return std::string(current);
    auto first = current.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string(sw);
    std::string out(current);
    out.push_back(' ');
    out.append(sw);
    return out;
}

void ensureWebEngineMediaArg() {
    const char* cur = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    std::string v = withSwitch(cur != nullptr ? cur : "", "--use-fake-ui-for-media-stream");
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", v.c_str(), 1);
}

std::optional<std::string> commandLineAnswer(const std::vector<std::string>& args) {
    if (hasFlag(args, "--help") || hasFlag(args, "-h")) {
        const std::string name = args.empty() ? "corvantis-desktop" : fs::path(args[0]).filename().string();
        return "用法：" + name + " [选项]\n" + std::string(kBrandTitle) +
               " · 开源局域网远控：在局域网中查看和控制另一台电脑。\n"
               "\n"
               "  --headless   不显示窗口：运行本机的被控服务和本机页面服务器，在标准输出\n"
               "               逐行打印页面地址（page:）和邀请链接（invite:）；要共享的 X 显示\n"
               "               仍由 DISPLAY 指定。SIGINT 或 SIGTERM 使其正常退出。\n"
               "  --minimized  启动时不显示窗口，在系统托盘中待命\n"
               "  -h, --help   显示此帮助并退出\n"
               "  --version    显示版本并退出\n"
               "\n"
               "日志：$XDG_DATA_HOME/Tavimor/logs/tavimor.log（默认 ~/.local/share/Tavimor）。\n"
               "详见 man " + name + "。\n";
    }
    if (hasFlag(args, "--version")) {
        return std::string(kBrandTitle) + " " + std::string(kVersion) + "\n";
    }
    return std::nullopt;
}

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == flag) return true;
    }
    return false;
}

std::uint64_t raiseOpenFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        const rlim_t before = rl.rlim_cur;
        rl.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = before;
    }
    return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace corvantis::app
