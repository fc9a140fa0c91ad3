// The HTTP server loop of the host API (and, without TLS, of the loopback UI server): TLS on
// accepted TCP connections, HTTP/1.1 keep-alive with strict request framing, the read, write and
// idle time-outs, caps on connections, admission and per-route body limits decided from the header
// before the body is read, a bounded pool of handler threads, and a graceful shutdown with a bound
// after which every connection is closed.
//
// Threads: everything of the server runs on the io_context given to it, which must be run by
// exactly one thread; handlers run on the server's pool and hand their answer back to it.
// io_context::run() returns once the server has shut down and every handler has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/router.hpp"

namespace corvantis::http {

struct HttpLimits {
    // From the connection (for the first request: TLS handshake included) or from a request's
    // first byte until its header has been read.
    std::chrono::milliseconds headerTimeout{5000};
    // From a request's first byte until its body has been read.
    std::chrono::milliseconds requestTimeout{20000};
    // Writing one answer.
    std::chrono::milliseconds writeTimeout{30000};
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idleTimeout{30000};
    // Request line and header fields together.
    std::size_t maxHeaderBytes = 8192;
    // How long a graceful shutdown waits for active requests before closing their connections.
    std::chrono::milliseconds shutdownGrace{3000};
    // Open connections in total and from one source address (0: no cap). A new connection over
    // either cap first closes one that is not working on an admitted request (the oldest of the
    // source that holds the most); when every one is working, the new one is closed.
    std::size_t maxConnections = 0;
    std::size_t maxPerSource = 0;
    // The idle time of a connection that has not yet made a request admitted by a credential
    // (the first request's header is due within headerTimeout as for every connection).
    std::chrono::milliseconds unadmittedIdle{3000};
    // Handlers that run at once, each on a thread of a pool; further admitted requests wait.
    std::size_t handlerThreads = 16;
};

// What a server may put around its router.
struct HttpFront {
    // Runs on the server's thread right after accept, before TLS or any read: false closes the
    // connection at once.
    std::function<bool(const boost::asio::ip::address& peer)> acceptPeer;
    // Runs on the server's thread once a request's header has been read, before routing and before
    // its body is read; it must not block. An answer it returns is sent instead (the body is not
    // read). Otherwise the fields it adds to `answerFields` go into whatever answers the request
    // (handler, fallback or refusal), except where that answer has a field of the same name.
    std::function<std::optional<HttpResponse>(const HttpRequest& head, HttpHeaders& answerFields)> gate;
    // Handles every request whose path no route has, instead of the router's 404.
    Handler fallback;
    RouteOptions fallbackOptions;
};

class HttpServer {
public:
    // Serves `router` on an already listening socket with the TLS context `tls`, or plain HTTP when
    // `tls` is null. Each request's context is a child of `parent`.
    HttpServer(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor listener,
               std::shared_ptr<boost::asio::ssl::context> tls, const Router& router, const Ctx& parent,
               HttpLimits limits = {}, HttpFront front = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts accepting once the io_context runs.
    void start();

    // Stops accepting, ends every request context, closes idle connections at once and lets the
    // active ones write their answer (without keep-alive); after shutdownGrace every remaining
    // connection is closed. Safe from any thread and more than once.
    void shutdown();

    // Why the server ended on its own (the listener failed), if it did. Read after run() returned.
    [[nodiscard]] std::optional<Error> failure() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvantis::http
