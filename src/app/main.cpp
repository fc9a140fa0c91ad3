// The program's entry: start-up in order (log, single instance, process settings, the host service
// and its loopback server), then the window's event loop, or, with --headless, no window: the page
// address and every new invite are printed on standard output until SIGINT or SIGTERM. Everything
// is released in the reverse order on the way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "diag/logs.hpp"
#include "diag/report.hpp"
#include "host/desktop.hpp"
#include "transfer/transfer.hpp"
#include "update/update.hpp"
#include "update/updater.hpp"
#include "viewer/start_desktop.hpp"

#if defined(CORVANTIS_HAVE_WINDOW)
#include "app/window.hpp"
#endif

namespace corvantis::app {
namespace {

constexpr std::string_view kHeadlessFlag = "--headless";
constexpr std::string_view kMinimizedFlag = "--minimized";

std::filesystem::path runtimeDir() {
    if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d != nullptr && *d != '\0') return d;
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
}

// Standard output of the headless mode: whole lines, flushed at once, the page line first.
class HeadlessOutput {
public:
    void page(const std::string& address) {
        std::lock_guard lk(mu_);
        line("page: " + address);
        pagePrinted_ = true;
        if (!pending_.empty()) {
            line("invite: " + pending_);
            pending_.clear();
        }
    }

    void status(const host::DesktopStatus& s) {
        std::lock_guard lk(mu_);
        if (s.invite.empty() || s.invite == last_) return;
        last_ = s.invite;
        if (pagePrinted_) {
            line("invite: " + s.invite);
        } else {
            pending_ = s.invite;
        }
    }

private:
    static void line(const std::string& text) {
        std::string l = text + "\n";
        std::fwrite(l.data(), 1, l.size(), stdout);
        std::fflush(stdout);
    }

    std::mutex mu_;
    bool pagePrinted_ = false;
    std::string last_;
    std::string pending_;
};

// SIGINT and SIGTERM only write to a pipe that the main thread waits on. The handlers do not
// survive exec, so child processes keep the default dispositions.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
    const int saved = errno;
    const char b = 1;
    [[maybe_unused]] auto n = ::write(stopPipe[1], &b, 1);
    errno = saved;
}

Status installStopSignals() {
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return Error("pipe: " + std::string(std::strerror(errno)));
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
        return Error("sigaction: " + std::string(std::strerror(errno)));
    }
    return {};
}

void waitForStopSignal() {
    for (;;) {
        pollfd p{stopPipe[0], POLLIN, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r != 0) return;
    }
}

// Quits the application from any thread: the headless mode's stop pipe, or the window's quit.
struct QuitRelay {
    std::mutex mu;
    std::function<void()> quit;
    void operator()() {
        std::function<void()> fn;
        {
            std::lock_guard lk(mu);
            fn = quit;
        }
        if (fn) fn();
    }
};

std::shared_ptr<update::DesktopUpdater> startUpdater(const Ctx& app, const viewer::RunningDesktop& running,
                                                     const std::shared_ptr<QuitRelay>& quit) {
    update::Transport transport;
    auto settings = update::environmentSettings(kVersion, transport);

    update::DesktopUpdater::Options o;
    o.currentVersion = std::string(kVersion);
    if (auto client = update::Client::make(settings, transport)) {
        o.client = std::move(*client);
    } else {
        log::info("[update] 自动更新未启用: {}", client.error().text());
    }
    const std::string& page = running.pageAddress;
    const auto fragment = page.find("#desktop=");
    o.desktopKey = fragment == std::string::npos ? "" : page.substr(fragment + 9);
    std::weak_ptr<host::Desktop> desktop = running.desktop;
    o.hooks.notifyUpdating = [desktop](const std::string& version) {
        if (auto d = desktop.lock()) d->NotifyUpdating(version);
    };
    o.hooks.quitApp = [quit] { (*quit)(); };
    o.hooks.openDownloads = [address = settings.downloadPage] { return update::openDownloadPage(address); };
    return update::DesktopUpdater::start(app, std::move(o));
}

Status run(int& argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const bool headless = hasFlag(args, kHeadlessFlag);

    // Headless: the stop signals are caught from the start, so that a stop during start-up still
    // tears down in order.
    if (headless) {
        if (auto s = installStopSignals(); !s) return s;
    }

    auto root = appDataRoot();
    if (!root) return root.error();
    if (!headless) log::setStderr(false);
    // The in-memory ring takes every line from here on; node reports read it when the file fails.
    diag::InstallLogRing();
    diag::SetAppVersion(std::string(kVersion));
    auto desktopLog = DesktopLog::open(*root);
    diag::SetLogFile(desktopLog->path());

    log::info("[app] open-file limit {}", raiseOpenFileLimit());

    auto guard = acquireInstance(runtimeDir(), platform::displayName());
    if (!guard) {
        if (guard.error().is(errAlreadyRunning())) {
            log::info("雾梭已在运行，已切换到现有窗口 (pid={})", ::getpid());
            return {};
        }
        return guard.error();
    }

    // Stages of earlier runs: an installer that was started replaced us; any other is stale. Only
    // the instance that owns this session does it, so a second start never touches a live stage.
    update::CleanupOldStages();
    // The clipboard's file caches of earlier runs (pasted here, pulled from hosts). Done before any
    // session can start, so a new transfer's folder is never caught by it.
    transfer::CleanupClipboardCache();

    if (!headless) {
        std::error_code ec;
        std::filesystem::create_directories(*root / "WebEngine", ec);
        if (ec) return wrap("无法准备本机应用目录：%w", Error(ec.message()));
        ensureWebEngineMediaArg();
    }
    // Above normal, where the system lets us; a failure changes nothing.
    (void)::setpriority(PRIO_PROCESS, 0, -5);

    auto appCtx = Context::withCancel(Context::background());
    ScopeExit cancelApp([&] { appCtx->cancel(); });

    HeadlessOutput out;
    viewer::StartOptions options;
    if (headless) options.listener = [&out](const host::DesktopStatus& s) { out.status(s); };
    auto started = viewer::StartDesktop(appCtx, std::move(options));
    if (!started) return wrap("无法启动本机界面：%w", started.error());
    ScopeExit stopDesktop([&] { started->stop(); });

    // The update controller; peers reach it through the host API, the page through its binding.
    auto quit = std::make_shared<QuitRelay>();
    auto updater = startUpdater(appCtx, *started, quit);
    started->desktop->SetUpdater(updater);
    ScopeExit closeUpdater([&] {
        started->desktop->SetUpdater(nullptr);
        updater->close();
    });

    if (headless) {
        {
            std::lock_guard lk(quit->mu);
            quit->quit = [] { onStopSignal(0); };  // an installer has started: stop as on SIGTERM
        }
        (*guard)->watch([] { log::info("[app] a second start asked for the window; running headless, nothing to show"); });
        out.page(started->pageAddress);
        // Anything printed before the listener was set (it was set before sharing started) is
        // already out; later invites follow from the listener.
        out.status(started->desktop->Status());
        waitForStopSignal();
        log::info("[app] stop signal received; shutting down");
        return {};
    }

#if defined(CORVANTIS_HAVE_WINDOW)
    WindowOptions window;
    window.pageUrl = started->pageAddress;
    window.minimized = hasFlag(args, kMinimizedFlag);
    window.dataRoot = *root;
    window.guard = guard->get();
    window.updater = updater;
    window.clipboard = started->clipboard;
    window.onQuitter = [quit](std::function<void()> fn) {
        std::lock_guard lk(quit->mu);
        quit->quit = std::move(fn);
    };
    return runWindow(argc, argv, window);
#else
    (void)kMinimizedFlag;
    return Error("window not built");
#endif
}

}  // namespace
}  // namespace corvantis::app

int main(int argc, char** argv) {
    // --help and --version need no display and start nothing; a failed write (closed standard
    // output) is exit code 1.
    if (auto answer = corvantis::app::commandLineAnswer(std::vector<std::string>(argv, argv + argc))) {
        std::fwrite(answer->data(), 1, answer->size(), stdout);
        return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
    }
    auto s = corvantis::app::run(argc, argv);
    if (!s) {
        // The text goes to the terminal and the log; a windowed start also shows it in a message
        // box, since nobody may be watching a terminal.
        corvantis::log::error("{}", s.error().text());
        std::fprintf(stderr, "%s: %s\n", std::string(corvantis::app::kBrandTitle).c_str(), s.error().text().c_str());
#if defined(CORVANTIS_HAVE_WINDOW)
        const std::vector<std::string> args(argv, argv + argc);
        if (!corvantis::app::hasFlag(args, corvantis::app::kHeadlessFlag)) corvantis::app::showError(s.error().text());
#endif
        return 1;
    }
    return 0;
}
