#include "host/server.hpp"

#include <unistd.h>

#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "host/http_listen.hpp"
#include "host/http_server.hpp"
#include "pairing/tls.hpp"

namespace corvantis::host {

namespace asio = boost::asio;

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        local_ = o.local_;
    }
    return *this;
}

int UdpSocket::release() { return std::exchange(fd_, -1); }

std::optional<pairing::Ipv4> localRequester(const HttpRequest& req, HttpResponse& res) {
    if (auto ip = pairing::unmapIpv4(req.remoteAddress); ip && pairing::IsLocal(*ip)) return ip;
    res = errorResponse(403, kNotLanRequesterText);
    return std::nullopt;
}

std::string bearer(const HttpRequest& req) {
    constexpr std::string_view kPrefix = "Bearer ";
    auto value = req.headers.get("Authorization");
    if (!value) return {};
    if (value->starts_with(kPrefix)) return std::string(value->substr(kPrefix.size()));
    return std::string(*value);
}

bool inviteAdmits(const Host& host, const HttpRequest& req) { return tokenEqual(host.invite.token, bearer(req)); }

Status addRoute(Router& router, std::string_view method, std::string_view path, HostHandler handler,
                RouteOptions options) {
    if (!handler) return Error("route without handler");
    return router.handle(
        method, path,
        [h = std::move(handler)](const HttpRequest& req, HttpResponse& res) {
            if (auto requester = localRequester(req, res)) h(req, *requester, res);
        },
        options);
}

namespace {

// The link kind of the listen address comes from the interface list (network interface
// ranking); until that list exists here every address counts as "unknown".
std::string linkKindOf(const pairing::Ipv4& /*address*/) { return "unknown"; }

// The route table. Each handler joins it as its feature lands; a path that is not here is
// answered 404.
Status registerRoutes(Router& /*router*/, const std::shared_ptr<Host>& /*host*/) { return {}; }

}  // namespace

Status serve(const Ctx& ctx, std::shared_ptr<input::Device> input, CaptureFn capture, const OnReady& onReady,
             const Options& options, const ServeHooks& hooks) {
    // 1. Only a concrete LAN address: the API must not be reachable from anywhere else.
    if (!pairing::IsLocal(options.Listen.address)) return Error(std::string(kListenNotLanText));

    // The io_context outlives everything that uses it below (declared first, destroyed last).
    asio::io_context io;

    // 2. The TCP and UDP pair on one port.
    auto pair = listenPair(io, options.Listen.address, options.Listen.port, ListenHooks{hooks.tcpBound});
    if (!pair) return pair.error();
    boost::system::error_code ec;
    const pairing::Endpoint listen{options.Listen.address, pair->tcp.local_endpoint(ec).port()};
    if (ec) return Error("listen tcp: " + ec.message());

    // 4. This run's invite, certificate and key.
    auto made = pairing::New(listen);
    if (!made) return made.error();

    // 7. The run's context; its end is what stops the server.
    auto runCtx = Context::withCancel(ctx);
    ScopeExit endRun([&] { runCtx->cancel(); });

    // 8, 9. The host record.
    auto host = std::make_shared<Host>();
    host->ctx = runCtx;
    host->invite = made->invite;
    host->options = options;
    host->listen = listen;
    host->link = linkKindOf(listen.address);
    host->input = std::move(input);
    host->capture = std::move(capture);
    host->udp = UdpSocket(pair->udp.release(ec), listen);
    if (ec) return Error("udp socket: " + ec.message());

    // 10. Routes.
    Router router;
    if (auto s = registerRoutes(router, host); !s) return s;
    if (hooks.routes) {
        if (auto s = hooks.routes(router, host); !s) return s;
    }

    // 11. The HTTPS server: TLS 1.3 only, with this run's certificate as its only one.
    auto tls = pairing::makeServerContext(made->identity);
    if (!tls) return tls.error();
    HttpServer server(io, std::move(pair->tcp), *tls, router, runCtx);

    // 12. The shutdown task: the end of the run's context starts the graceful shutdown, which
    // closes whatever is still open after its bound.
    const auto hook = runCtx->onDone([&server] { server.shutdown(); });
    ScopeExit unhook([&] { runCtx->removeCallback(hook); });

    log::info("[host] serving https on {} (link {})", listen.text(), host->link);

    // 13. Ready: everything is bound; no request has been served yet.
    if (onReady) onReady(host, made->invite);

    // 14. Serve until the shutdown has finished.
    server.start();
    for (;;) {
        try {
            io.run();
            break;
        } catch (const std::exception& e) {
            log::error("[host] server loop: {}", e.what());
            server.shutdown();
        }
    }

    // 15. Drain: end the run (and so every session), then wait for the last session's teardown.
    runCtx->cancel();
    host->sessions.wait();
    log::info("[host] server on {} stopped", listen.text());
    if (auto failure = server.failure()) return wrap("https server: %w", *failure);
    return {};
}

}  // namespace corvantis::host
