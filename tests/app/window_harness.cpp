// The window alone, for tests: runs runWindow on a given page without the host service, with the
// same single-instance hand-over as the program when --guard names a runtime folder.
//   window_harness --url URL --data DIR [--guard DIR] [--exe PATH] [--minimized]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "app/window.hpp"
#include "base/log.hpp"

int main(int argc, char** argv) {
    using namespace corvantis;
    app::WindowOptions opts;
    std::string guardDir;
    const std::vector<std::string> args(argv, argv + argc);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
        if (a == "--url") {
            opts.pageUrl = next();
        } else if (a == "--data") {
            opts.dataRoot = next();
        } else if (a == "--guard") {
            guardDir = next();
        } else if (a == "--exe") {
            opts.executable = next();
        } else if (a == "--minimized") {
            opts.minimized = true;
        }
    }
    if (std::getenv("CORVANTIS_WINDOW_DEBUG") != nullptr) log::setMinLevel(log::Level::Debug);

    std::unique_ptr<app::InstanceGuard> guard;
    if (!guardDir.empty()) {
        const char* d = std::getenv("DISPLAY");
        auto g = app::acquireInstance(guardDir, d != nullptr ? d : "");
        if (!g) {
            if (g.error().is(app::errAlreadyRunning())) {
                std::printf("harness: already running, the first window was asked to show\n");
                return 0;
            }
            std::printf("harness: error: %s\n", g.error().text().c_str());
            return 1;
        }
        guard = std::move(*g);
        opts.guard = guard.get();
    }
    app::ensureWebEngineMediaArg();
    std::printf("harness: pid %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    auto s = app::runWindow(argc, argv, opts);
    if (!s) {
        std::printf("harness: error: %s\n", s.error().text().c_str());
        return 1;
    }
    std::printf("harness: exit\n");
    return 0;
}
