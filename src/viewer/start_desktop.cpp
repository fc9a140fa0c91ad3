#include "viewer/start_desktop.hpp"

#include <unistd.h>

#include <climits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"

namespace corvantis::viewer {

namespace {

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// The serving task and its stop: cancel, then wait until the task (which closes the host service)
// has finished.
struct Serving {
    Ctx ctx;
    std::thread task;
    std::once_flag stopped;

    void stop() {
        std::call_once(stopped, [this] {
            ctx->cancel();
            if (task.joinable()) task.join();
        });
    }
    ~Serving() { stop(); }
};

}  // namespace

Result<RunningDesktop> StartDesktop(const Ctx& app, StartOptions options) {
    auto ctx = Context::withCancel(app);
    auto key = newDesktopKey();
    if (!key) {
        ctx->cancel();
        return wrap("desktop key: %w", key.error());
    }
    host::DesktopEnv env = options.env ? std::move(*options.env) : host::defaultDesktopEnv();
    std::string name = options.name.empty() ? computerName(hostName()) : options.name;
    auto desktop = host::Desktop::NewDesktop(ctx, std::move(env), std::move(name));
    if (options.listener) desktop->setListener(std::move(options.listener));
    auto clipboard = options.clipboard ? options.clipboard : std::make_shared<input::LocalClipboard>();
    DesktopEndpoints endpoints{*key, desktop, clipboard};

    // Another user's copy may hold the usual port: then any port will do, the page address says which.
    auto server = localServer(options.port, endpoints);
    if (!server) {
        log::info("[viewer] 127.0.0.1:{} unavailable ({}); using a port the system chooses", options.port,
                  server.error().text());
        server = localServer(0, endpoints);
    }
    if (!server) {
        ctx->cancel();
        desktop->Close();
        return server.error();
    }
    (*server)->setWriteTimeout(std::chrono::seconds(30));

    (void)desktop->Start();

    RunningDesktop out;
    out.pageAddress = (*server)->baseOrigin() + "/#desktop=" + *key;
    out.desktop = desktop;
    out.clipboard = clipboard;

    auto serving = std::make_shared<Serving>();
    serving->ctx = ctx;
    serving->task = std::thread([ctx, desktop, srv = std::move(*server)]() mutable {
        if (auto s = serveLocal(ctx, *srv); !s) log::info("本机界面服务退出: {}", s.error().text());
        srv.reset();  // the listener is closed before the host service
        desktop->Close();
        ctx->cancel();
    });
    out.stop = [serving] { serving->stop(); };
    return out;
}

}  // namespace corvantis::viewer
