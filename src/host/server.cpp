#include "host/server.hpp"
#include "host/session.hpp"
#include "host/logs_route.hpp"
#include "host/update_route.hpp"
#include "host/files.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "host/port_pair.hpp"
#include "host/request.hpp"
#include "http/http_server.hpp"
#include "netinfo/netinfo.hpp"
#include "rtc/peer_connection.hpp"
#include "pairing/tls.hpp"

namespace corvantis::host {

namespace asio = boost::asio;

std::optional<net::Ipv4> localRequester(const http::HttpRequest& req, http::HttpResponse& res) {
    if (auto ip = net::unmapIpv4(req.remoteAddress); ip && net::isLocal(*ip)) return ip;
    res = http::errorResponse(403, kNotLanRequesterText);
    return std::nullopt;
}

std::string bearer(const http::HttpRequest& req) {
    constexpr std::string_view kPrefix = "Bearer ";
    auto value = req.headers.get("Authorization");
    if (!value) return {};
    if (value->starts_with(kPrefix)) return std::string(value->substr(kPrefix.size()));
    return std::string(*value);
}

bool inviteAdmits(const Host& host, const http::HttpRequest& req) { return tokenEqual(host.invite.token, bearer(req)); }

Status addRoute(http::Router& router, std::string_view method, std::string_view path, HostHandler handler,
                http::RouteOptions options) {
    if (!handler) return Error("route without handler");
    // The LAN rule, then the route's own admission: both from the header, before the body is read.
    options.admit = [own = std::move(options.admit)](const http::HttpRequest& head) -> std::optional<http::HttpResponse> {
        http::HttpResponse refusal;
        if (!localRequester(head, refusal)) return refusal;
        return own ? own(head) : std::nullopt;
    };
    return router.handle(
        method, path,
        [h = std::move(handler)](const http::HttpRequest& req, http::HttpResponse& res) {
            if (auto requester = localRequester(req, res)) h(req, *requester, res);
        },
        options);
}

namespace {

// The API's share of the open-file limit: a quarter of it (the page server, the web engine,
// sessions, FFmpeg and files need the rest), and never more than 512, far beyond a few viewers.
std::size_t apiConnectionCap() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 512;
    return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur) / 4, 32, 512);
}
// A viewer holds a few connections at once (a relayed call, a file or two).
constexpr std::size_t kConnectionsPerSource = 16;
// Handlers may wait long (a session's negotiation, a file transfer); more requests queue.
constexpr std::size_t kHandlerThreads = 32;

// The route table. Each handler joins it as its feature lands; a path that is not here is
// answered 404.
Status registerRoutes(http::Router& router, const std::shared_ptr<Host>& host) {
    if (auto st = registerRequestRoute(router, host); !st) return st;
    if (auto st = registerLogRoute(router, host); !st) return st;
    if (auto st = registerUpdateRoutes(router, host); !st) return st;
    if (auto st = registerFileRoutes(router, host); !st) return st;
    return registerSessionRoutes(router, host);
}

}  // namespace

Status serve(const Ctx& ctx, std::shared_ptr<input::Device> input, CaptureFn capture, const OnReady& onReady,
             const Options& options, const ServeHooks& hooks) {
    // Only a concrete LAN address: the API must not be reachable from anywhere else.
    if (!net::isLocal(options.Listen.address)) return Error(std::string(kListenNotLanText));

    // The io_context outlives everything that uses it below (declared first, destroyed last).
    asio::io_context io;

    // The TCP and UDP pair on one port.
    auto pair = listenPair(io, options.Listen.address, options.Listen.port, ListenHooks{hooks.tcpBound});
    if (!pair) return pair.error();
    boost::system::error_code ec;
    const net::Endpoint listen{options.Listen.address, pair->tcp.local_endpoint(ec).port()};
    if (ec) return Error("listen tcp: " + ec.message());

    // The WebRTC stack on the UDP socket: one multiplexer for every session, host
    // candidates of the listen address only, the remote-candidate filter, ICE time-outs 8 s / 8 s
    // with 2 s keep-alives, SCTP messages up to 64 KiB, a 4096-packet NACK history (the defaults
    // of rtc::Settings). The stack owns the socket from here on, also when it fails.
    const int udpFd = pair->udp.release(ec);
    if (ec) return Error("udp socket: " + ec.message());
    auto api = rtc::Api::New(udpFd, options.Listen.address, rtc::Settings{});
    if (!api) return api.error();
    ScopeExit closeApi([&] { (*api)->close(); });

    // This run's invite, certificate and key.
    auto made = pairing::New(listen);
    if (!made) return made.error();

    // The run's context; its end is what stops the server.
    auto runCtx = Context::withCancel(ctx);
    ScopeExit endRun([&] { runCtx->cancel(); });

    // The host record; the link kind is that of the listen address's interface.
    auto host = std::make_shared<Host>();
    host->ctx = runCtx;
    host->invite = made->invite;
    host->options = options;
    host->listen = listen;
    host->link = netinfo::linkOf(listen.address);
    host->input = std::move(input);
    host->capture = std::move(capture);
    host->api = *api;

    http::Router router;
    if (auto s = registerRoutes(router, host); !s) return s;
    if (hooks.routes) {
        if (auto s = hooks.routes(router, host); !s) return s;
    }

    // The HTTPS server: TLS 1.3 only, with this run's certificate as its only one.
    auto tls = pairing::makeServerContext(made->identity);
    if (!tls) return tls.error();
    // Header 5 s, whole request 20 s, write 30 s, idle 30 s, header 8192 bytes (the defaults), and
    // the connection budget: a requester outside the LAN is closed at accept, before TLS.
    http::HttpLimits limits;
    limits.maxConnections = apiConnectionCap();
    limits.maxPerSource = kConnectionsPerSource;
    limits.handlerThreads = kHandlerThreads;
    http::HttpFront front;
    front.acceptPeer = [](const asio::ip::address& peer) {
        auto ip = net::unmapIpv4(peer.to_string());
        return ip && net::isLocal(*ip);
    };
    http::HttpServer server(io, std::move(pair->tcp), *tls, router, runCtx, limits, std::move(front));

    // The end of the run's context starts the graceful shutdown, which closes whatever is still
    // open after its bound; the hook goes (waiting for a shutdown call in flight) before the server.
    ContextHook shutdownOnEnd(runCtx, [&server] { server.shutdown(); });

    log::info("[host] serving https on {} (link {})", listen.text(), host->link);

    // Ready: everything is bound; no request has been served yet.
    if (onReady) onReady(host, made->invite);

    // Serve until the shutdown has finished.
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

    // Drain: end the run (and so every session), wait for the last session's teardown, then join
    // the sessions' threads.
    runCtx->cancel();
    host->sessions.wait();
    host->runs.wait();
    log::info("[host] server on {} stopped", listen.text());
    if (auto failure = server.failure()) return wrap("https server: %w", *failure);
    return {};
}

}  // namespace corvantis::host
