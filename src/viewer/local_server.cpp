#include "viewer/local_server.hpp"
#include "viewer/log_endpoints.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/log.hpp"
#include "http/http_server.hpp"
#include "http/router.hpp"
#include "viewer/embedded.hpp"
#include "viewer/file_endpoints.hpp"
#include "viewer/relay.hpp"

namespace corvantis::viewer {

namespace asio = boost::asio;

struct LocalServer::Impl {
    asio::io_context io;
    std::optional<asio::ip::tcp::acceptor> acceptor;
    http::Router router;
    http::HttpLimits limits;
    http::HttpFront front;
    std::string address;
    std::string origin;
    std::uint16_t port = 0;
    bool served = false;
};

LocalServer::LocalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalServer::~LocalServer() = default;
const std::string& LocalServer::address() const { return impl_->address; }
const std::string& LocalServer::baseOrigin() const { return impl_->origin; }
std::uint16_t LocalServer::port() const { return impl_->port; }
void LocalServer::setWriteTimeout(std::chrono::milliseconds timeout) { impl_->limits.writeTimeout = timeout; }

namespace {

// Far more than the page's few connections at a time; relays wait up to their time-out.
constexpr std::size_t kPageConnections = 128;
constexpr std::size_t kPageHandlerThreads = 32;

http::HttpResponse notFound() {
    http::HttpResponse res;
    res.status = 404;
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.body = std::string(kNotFoundText) + "\n";
    return res;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a request path; nothing for a malformed escape.
std::optional<std::string> unescapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out.push_back(path[i]);
            continue;
        }
        if (i + 2 >= path.size()) return std::nullopt;
        const int hi = hexValue(path[i + 1]);
        const int lo = hexValue(path[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// GET and HEAD of anything that is not a route: the embedded files ("/brand/..." from the brand
// set, everything else from the page's set, a folder by its index.html).
void serveFile(const http::HttpRequest& req, http::HttpResponse& res) {
    if (req.method != "GET" && req.method != "HEAD") {
        http::Router::Match m;
        m.status = 405;
        m.allow = "GET, HEAD";
        res = http::Router::refusal(m);
        return;
    }
    auto path = unescapePath(req.path);
    if (!path || path->empty() || path->front() != '/') {
        res = notFound();
        return;
    }
    constexpr std::string_view kBrand = "/brand/";
    std::span<const EmbeddedFile> set = webFiles();
    std::string name = path->substr(1);
    if (path->starts_with(kBrand)) {
        set = brandFiles();
        name = path->substr(kBrand.size());
    }
    if (name.empty() || name.back() == '/') name += "index.html";
    const EmbeddedFile* file = findFile(set, name);
    if (file == nullptr) {
        res = notFound();
        return;
    }
    res = http::HttpResponse{};
    res.status = 200;
    res.headers.set("Content-Type", contentType(file->name));
    res.body.assign(reinterpret_cast<const char*>(file->data.data()), file->data.size());
}

// Applied to every request before routing, on the server's thread.
http::HttpFront guardedFront(std::string address, std::string origin, bool withEndpoints) {
    http::HttpFront front;
    front.gate = [address = std::move(address), origin = std::move(origin), withEndpoints](
                     const http::HttpRequest& req, http::HttpHeaders& fields) -> std::optional<http::HttpResponse> {
        if (!withEndpoints && req.path.starts_with("/api/host/")) return notFound();
        const auto reqHost = req.headers.get("Host");
        bool admitted = reqHost && *reqHost == address;
        if (admitted && req.method == "POST") {
            const auto reqOrigin = req.headers.get("Origin");
            admitted = reqOrigin && *reqOrigin == origin;
            // The page's download form navigates a frame, and under the page's no-referrer policy the
            // browser sends such a POST with "Origin: null"; the browser's own Sec-Fetch-Site, which
            // no other site can set, still tells that it came from this page.
            if (!admitted && req.path == "/api/files/download" && reqOrigin && *reqOrigin == "null") {
                const auto site = req.headers.get("Sec-Fetch-Site");
                admitted = site && *site == "same-origin";
            }
        }
        if (!admitted) return http::errorResponse(403, kWrongAddressText);
        fields.set("Cache-Control", "no-store");
        fields.set("Referrer-Policy", "no-referrer");
        fields.set("X-Content-Type-Options", "nosniff");
        fields.set("Content-Security-Policy", kContentSecurityPolicy);
        return std::nullopt;
    };
    front.fallback = serveFile;
    return front;
}

}  // namespace

Result<std::unique_ptr<LocalServer>> localServer(std::uint16_t port, std::optional<DesktopEndpoints> endpoints) {
    auto impl = std::make_unique<LocalServer::Impl>();
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint want(asio::ip::make_address_v4("127.0.0.1"), port);
    auto& acceptor = impl->acceptor.emplace(impl->io);
    const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
    if (acceptor.open(asio::ip::tcp::v4(), ec); ec) return Error(where + ": socket: " + ec.message());
    // As servers usually do: a port whose last connections linger in TIME_WAIT is free again.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(want, ec); ec) return Error(where + ": bind: " + ec.message());
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return Error(where + ": listen: " + ec.message());
    }
    impl->port = acceptor.local_endpoint(ec).port();
    if (ec) return Error(where + ": " + ec.message());
    impl->address = "127.0.0.1:" + std::to_string(impl->port);
    impl->origin = "http://" + impl->address;

    if (auto s = registerRelays(impl->router); !s) return s.error();
    if (auto s = registerFileRelays(impl->router); !s) return s.error();
    if (auto s = registerClientLog(impl->router); !s) return s.error();
    if (endpoints) {
        if (auto s = endpoints->registerRoutes(impl->router, impl->origin); !s) return s.error();
    }
    impl->front = guardedFront(impl->address, impl->origin, endpoints.has_value());

    auto& limits = impl->limits;
    limits.headerTimeout = std::chrono::seconds(5);
    limits.requestTimeout = std::chrono::seconds(20);
    limits.writeTimeout = std::chrono::seconds(20);
    limits.idleTimeout = std::chrono::seconds(30);
    limits.maxHeaderBytes = 8192;
    // Stopping closes every connection at once; nothing is drained.
    limits.shutdownGrace = std::chrono::milliseconds(0);
    // Slots of its own, apart from the host API's: the window's page needs a handful of
    // connections, and nothing on the LAN can take these.
    limits.maxConnections = kPageConnections;
    limits.handlerThreads = kPageHandlerThreads;
    impl->front.acceptPeer = [](const asio::ip::address& peer) { return peer.is_loopback(); };
    return std::unique_ptr<LocalServer>(new LocalServer(std::move(impl)));
}

Status serveLocal(const Ctx& ctx, LocalServer& server) {
    auto& impl = *server.impl_;
    if (impl.served || !impl.acceptor) return Error("local server: already served");
    impl.served = true;

    http::HttpServer http(impl.io, std::move(*impl.acceptor), nullptr, impl.router, ctx, impl.limits, impl.front);
    impl.acceptor.reset();

    // The context may end on any thread at any time: the hook goes (waiting for a shutdown call
    // in flight) before the server does.
    ContextHook shutdownOnEnd(ctx, [&http] { http.shutdown(); });

    http.start();
    for (;;) {
        try {
            impl.io.run();
            break;
        } catch (const std::exception& e) {
            log::error("[viewer] local server loop: {}", e.what());
            http.shutdown();
        }
    }
    if (auto failure = http.failure()) return wrap("local server: %w", *failure);
    return {};
}

}  // namespace corvantis::viewer
