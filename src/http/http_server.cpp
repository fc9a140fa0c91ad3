#include "http/http_server.hpp"

#include <netinet/tcp.h>

#include <array>
#include <exception>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/log.hpp"
#include "signaling/signaling.hpp"

namespace corvantis::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
// After an answer that leaves part of the request unread: how long unread input is drained so
// that closing does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Bound on the TLS close exchange after a final answer.
constexpr auto kCloseNotifyTime = std::chrono::seconds(1);

bool isTemporaryAcceptError(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::would_block ||
           ec == asio::error::try_again || ec.value() == ENFILE;
}

bool isBodylessStatus(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// A field that would break the framing of the answer (a line break in a value, say) is dropped.
bool writableField(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name) {
        if (c <= ' ' || c == ':' || c == 0x7f) return false;
    }
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// One connection's byte stream: TLS over the socket, or the socket itself for a plain server.
// Beast reads and writes through it as through either stream.
class ServerStream {
public:
    using executor_type = asio::ip::tcp::socket::executor_type;

    ServerStream(asio::ip::tcp::socket socket, asio::ssl::context* tls) : socket_(std::move(socket)) {
        if (tls != nullptr) tls_.emplace(socket_, *tls);
    }

    executor_type get_executor() { return socket_.get_executor(); }
    asio::ip::tcp::socket& next_layer() { return socket_; }
    [[nodiscard]] bool secure() const { return tls_.has_value(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }
    // Only for a secure stream.
    template <class Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
        return tls_->async_handshake(type, std::forward<Token>(token));
    }
    template <class Token>
    auto async_shutdown(Token&& token) {
        return tls_->async_shutdown(std::forward<Token>(token));
    }

private:
    asio::ip::tcp::socket socket_;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;  // over socket_, declared after it
};

// Fields the front adds to an admitted request's answer, unless the answer has its own.
void addMissingFields(HttpResponse& r, const HttpHeaders& fields) {
    for (const auto& f : fields.fields()) {
        if (!r.headers.get(f.name)) r.headers.add(f.name, f.value);
    }
}

}  // namespace

class Connection;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::io_context& ioc, asio::ip::tcp::acceptor listener, std::shared_ptr<asio::ssl::context> t,
         const Router& r, const Ctx& parent, HttpLimits l, HttpFront f)
        : io(ioc), acceptor(std::move(listener)), tls(std::move(t)), router(r),
          ctx(Context::withCancel(parent)), limits(l), front(std::move(f)), acceptRetry(ioc), grace(ioc) {
        if (front.fallback) fallback = Route{"", "", front.fallback, front.fallbackOptions};
    }

    asio::io_context& io;
    asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    const Router& router;
    Ctx ctx;  // parent of every request context; ends at shutdown
    HttpLimits limits;
    HttpFront front;
    std::optional<Route> fallback;

    // Everything below is touched only on the io thread.
    asio::steady_timer acceptRetry;
    asio::steady_timer grace;
    bool stopping = false;
    std::set<std::shared_ptr<Connection>> connections;
    std::list<std::thread> workers;  // one per running handler, joined by the connection
    std::optional<Error> failure;

    // Shutdown has begun: `stop` runs on the io thread a moment after the context ends, but a
    // handler woken by that same end may answer first, and its answer must already say "close".
    [[nodiscard]] bool shuttingDown() const { return stopping || ctx->done(); }

    asio::awaitable<void> acceptLoop();
    void stop();
    void connectionEnded(const std::shared_ptr<Connection>& c);
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<HttpServer::Impl> server, asio::ip::tcp::socket socket)
        : server_(std::move(server)), stream_(std::move(socket), server_->tls.get()),
          deadline_(server_->io), watchWake_(server_->io) {
        error_code ec;
        remote_ = stream_.next_layer().remote_endpoint(ec);
        stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
    }

    asio::awaitable<void> run();

    // The server begins to stop: a connection that waits for a request is closed now; an active
    // one finishes its answer without keep-alive.
    void onShutdown() {
        if (state_ != State::Active) closeSocket();
    }
    void forceClose() { closeSocket(); }

    // Cancels the timers so that nothing keeps the connection or the io_context alive.
    void finish() {
        deadline_.cancel();
        watchWake_.cancel();
        closeSocket();
    }

private:
    enum class State { Handshake, Idle, Active };

    asio::awaitable<void> serveRequests();
    asio::awaitable<HttpResponse> runHandler(const Route& route, const HttpRequest& req);
    asio::awaitable<error_code> writeResponse(HttpResponse r, bool head, bool close);
    asio::awaitable<void> answerAndLinger(HttpResponse r, bool head);
    asio::awaitable<void> closeNotify();
    asio::awaitable<void> waitWatch();
    void startWatch(const Ctx& requestCtx);

    void setDeadline(Clock::time_point t) {
        deadline_.expires_at(t);
        deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) {
                self->timedOut_ = true;
                self->closeSocket();
            }
        });
    }
    void clearDeadline() { deadline_.expires_at(Clock::time_point::max()); }

    void closeSocket() {
        error_code ec;
        stream_.next_layer().close(ec);
    }

    std::string peer() const { return remote_.address().to_string() + ":" + std::to_string(remote_.port()); }

    std::shared_ptr<HttpServer::Impl> server_;
    ServerStream stream_;
    asio::ip::tcp::endpoint remote_;
    beast::flat_buffer buffer_;
    asio::steady_timer deadline_;
    bool timedOut_ = false;
    State state_ = State::Handshake;

    // While a handler runs, one read stays pending on the connection so that a client that goes
    // away ends the request's context; what it reads (a pipelined request) stays in buffer_.
    bool watching_ = false;
    bool peerGone_ = false;
    asio::steady_timer watchWake_;
};

asio::awaitable<void> Connection::run() {
    setDeadline(Clock::now() + server_->limits.headerTimeout);
    if (stream_.secure()) {
        auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) {
            log::debug("[host] tls handshake with {} failed: {}", peer(), ec.message());
            co_return;
        }
    }
    co_await serveRequests();
}

asio::awaitable<void> Connection::serveRequests() {
    const auto& limits = server_->limits;
    bool first = true;
    for (;;) {
        // A stopping server answers no further request on a connection, pipelined ones included.
        if (server_->shuttingDown()) co_return;
        // The first request's header is due within the header time-out of the handshake's end;
        // a later request's clock starts with its first byte, after the idle wait.
        auto start = Clock::now();
        if (buffer_.size() == 0) {
            state_ = State::Idle;
            setDeadline(start + (first ? limits.headerTimeout : limits.idleTimeout));
            auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
            if (ec) co_return;
            buffer_.commit(n);
            if (!first) start = Clock::now();
        }
        state_ = State::Active;
        first = false;

        beast::http::request_parser<beast::http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
        // The route, known once the header is read, sets the body limit.
        parser.body_limit(boost::none);
        setDeadline(start + limits.headerTimeout);
        {
            auto [ec, n] = co_await beast::http::async_read_header(stream_, buffer_, parser, kTuple);
            if (ec) {
                if (timedOut_ || ec.category() != beast::http::make_error_code(beast::http::error::header_limit).category() ||
                    ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message) {
                    co_return;
                }
                if (ec == beast::http::error::header_limit) {
                    co_await answerAndLinger(errorResponse(431, "request header too large"), false);
                } else {
                    co_await answerAndLinger(errorResponse(400, "malformed request"), false);
                }
                co_return;
            }
        }

        HttpRequest req;
        const auto& h = parser.get();
        req.method = std::string(h.method_string());
        req.target = std::string(h.target());
        const auto q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        for (const auto& f : h) req.headers.add(f.name_string(), f.value());
        req.remoteAddress = remote_.address().to_string();
        req.remotePort = remote_.port();
        const bool head = req.method == "HEAD";

        // The front's gate sees the request before routing; its refusal is the answer.
        HttpHeaders frontFields;
        std::optional<HttpResponse> early;
        if (server_->front.gate) early = server_->front.gate(req, frontFields);
        const auto match = server_->router.match(req.method, req.path);
        const Route* route = match.route;
        if (!early && route == nullptr) {
            // A known path asked with another method stays the router's 405.
            if (server_->fallback && match.status == 404) {
                route = &*server_->fallback;
            } else {
                early = Router::refusal(match);
                addMissingFields(*early, frontFields);
            }
        }
        if (early) {
            if (!parser.is_done()) {
                co_await answerAndLinger(std::move(*early), head);
                co_return;
            }
            const bool close = !h.keep_alive() || server_->shuttingDown();
            auto ec = co_await writeResponse(std::move(*early), head, close);
            if (ec) co_return;
            if (close) {
                co_await closeNotify();
                co_return;
            }
            continue;
        }

        if (!parser.is_done()) {
            const auto limit = route->options.bodyLimit;
            if (parser.content_length() && *parser.content_length() > limit) {
                co_await answerAndLinger(errorResponse(400, signaling::kInvalidBodyText), head);
                co_return;
            }
            parser.body_limit(limit);
            if (auto expect = h[beast::http::field::expect]; beast::iequals(expect, "100-continue")) {
                setDeadline(Clock::now() + limits.writeTimeout);
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
                if (ec) co_return;
            }
            setDeadline(start + limits.requestTimeout);
            auto [ec, n] = co_await beast::http::async_read(stream_, buffer_, parser, kTuple);
            if (ec == beast::http::error::body_limit) {
                co_await answerAndLinger(errorResponse(400, signaling::kInvalidBodyText), head);
                co_return;
            }
            if (ec) co_return;
        }
        const bool keepAlive = parser.get().keep_alive();
        req.body = std::move(parser.get().body());

        req.ctx = Context::withCancel(server_->ctx);
        clearDeadline();
        startWatch(req.ctx);
        HttpResponse res = co_await runHandler(*route, req);
        addMissingFields(res, frontFields);
        if (peerGone_) {
            req.ctx->cancel();
            co_return;
        }
        const bool close = !keepAlive || server_->shuttingDown();
        auto ec = co_await writeResponse(std::move(res), head, close);
        req.ctx->cancel();
        if (ec) co_return;
        if (close) {
            co_await closeNotify();
            co_return;
        }
        if (watching_) {
            state_ = State::Idle;
            if (server_->shuttingDown()) co_return;
            setDeadline(Clock::now() + limits.idleTimeout);
            co_await waitWatch();
            if (peerGone_) co_return;
        }
    }
}

void Connection::startWatch(const Ctx& requestCtx) {
    if (buffer_.size() > 0) return;  // a pipelined request is already here
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this(), requestCtx](const error_code& ec, std::size_t n) {
                                self->watching_ = false;
                                if (ec) {
                                    self->peerGone_ = true;
                                    requestCtx->cancel();
                                } else {
                                    self->buffer_.commit(n);
                                }
                                self->watchWake_.cancel();
                            });
}

asio::awaitable<void> Connection::waitWatch() {
    while (watching_) {
        watchWake_.expires_at(Clock::time_point::max());
        co_await watchWake_.async_wait(kTuple);
    }
}

asio::awaitable<HttpResponse> Connection::runHandler(const Route& route, const HttpRequest& req) {
    HttpResponse res;
    auto& workers = server_->workers;
    auto worker = workers.end();
    co_await asio::async_initiate<decltype(kTuple), void()>(
        [&](auto handler) {
            auto work = asio::make_work_guard(server_->io);
            worker = workers.emplace(workers.end(), [&route, &req, &res, handler = std::move(handler),
                                                     work = std::move(work)]() mutable {
                try {
                    route.handler(req, res);
                } catch (const std::exception& e) {
                    log::error("[host] {} {} failed: {}", req.method, req.path, e.what());
                    res = errorResponse(500, "internal error");
                } catch (...) {
                    log::error("[host] {} {} failed", req.method, req.path);
                    res = errorResponse(500, "internal error");
                }
                auto ex = asio::get_associated_executor(handler, work.get_executor());
                asio::post(ex, std::move(handler));
            });
        },
        kTuple);
    // The handler has posted its completion; its thread is at its very end.
    worker->join();
    workers.erase(worker);
    co_return res;
}

asio::awaitable<error_code> Connection::writeResponse(HttpResponse r, bool head, bool close) {
    beast::http::response<beast::http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(r.status));
    for (const auto& f : r.headers.fields()) {
        // Framing is the server's: a handler cannot make the message lie about its length.
        if (headerNameEqual(f.name, "Content-Length") || headerNameEqual(f.name, "Transfer-Encoding") ||
            headerNameEqual(f.name, "Connection")) {
            continue;
        }
        if (!writableField(f.name, f.value)) {
            log::warn("[host] {} answer: dropped an invalid header field", r.status);
            continue;
        }
        res.insert(f.name, f.value);
    }
    const bool bodyless = isBodylessStatus(r.status);
    if (!bodyless) {
        res.body() = std::move(r.body);
        res.prepare_payload();
    }
    res.keep_alive(!close);
    setDeadline(Clock::now() + server_->limits.writeTimeout);
    if (head || bodyless) {
        beast::http::response_serializer<beast::http::string_body> sr(res);
        auto [ec, n] = co_await beast::http::async_write_header(stream_, sr, kTuple);
        co_return ec;
    }
    auto [ec, n] = co_await beast::http::async_write(stream_, res, kTuple);
    co_return ec;
}

asio::awaitable<void> Connection::answerAndLinger(HttpResponse r, bool head) {
    auto ec = co_await writeResponse(std::move(r), head, true);
    if (ec) co_return;
    // Part of the request is still coming: end our side, then drain for a moment so that the
    // kernel does not answer the unread input with a reset that destroys the answer in flight.
    auto& socket = stream_.next_layer();
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    setDeadline(Clock::now() + kLingerTime);
    std::array<char, 4096> sink{};
    for (;;) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
    }
}

asio::awaitable<void> Connection::closeNotify() {
    setDeadline(Clock::now() + kCloseNotifyTime);
    if (!stream_.secure()) {
        // Plain: end our side and let the client close first, so that its unread input does not
        // turn into a reset that destroys the answer.
        error_code ec;
        stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (watching_) co_await waitWatch();
        co_return;
    }
    // The close exchange reads; it cannot start beside the pending watch read, which ends when the
    // client closes after the answer (or at the deadline).
    if (watching_) co_await waitWatch();
    if (timedOut_) co_return;
    co_await stream_.async_shutdown(kTuple);
}

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (stopping) co_return;
        if (ec) {
            if (isTemporaryAcceptError(ec)) {
                log::warn("[host] accept: {}; retrying in {} ms", ec.message(), backoff.count());
                acceptRetry.expires_after(backoff);
                co_await acceptRetry.async_wait(kTuple);
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                continue;
            }
            failure = Error("accept: " + ec.message());
            log::error("[host] {}", failure->text());
            stop();
            co_return;
        }
        backoff = std::chrono::milliseconds(5);
        auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket));
        connections.insert(conn);
        asio::co_spawn(io, conn->run(), [self = shared_from_this(), conn](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    log::error("[host] connection failed: {}", x.what());
                } catch (...) {
                    log::error("[host] connection failed");
                }
            }
            self->connectionEnded(conn);
        });
    }
}

void HttpServer::Impl::connectionEnded(const std::shared_ptr<Connection>& c) {
    c->finish();
    connections.erase(c);
    if (stopping && connections.empty()) grace.cancel();
}

void HttpServer::Impl::stop() {
    if (stopping) return;
    stopping = true;
    ctx->cancel();
    error_code ec;
    acceptor.close(ec);
    acceptRetry.cancel();
    for (const auto& c : connections) c->onShutdown();
    if (connections.empty()) return;
    grace.expires_after(limits.shutdownGrace);
    grace.async_wait([self = shared_from_this()](const error_code& e) {
        if (e || self->connections.empty()) return;
        log::warn("[host] shutdown: closing {} connection(s) still active after {} ms", self->connections.size(),
                  self->limits.shutdownGrace.count());
        for (const auto& c : self->connections) c->forceClose();
    });
}

HttpServer::HttpServer(asio::io_context& io, asio::ip::tcp::acceptor listener, std::shared_ptr<asio::ssl::context> tls,
                       const Router& router, const Ctx& parent, HttpLimits limits, HttpFront front)
    : impl_(std::make_shared<Impl>(io, std::move(listener), std::move(tls), router, parent, limits,
                                   std::move(front))) {}

HttpServer::~HttpServer() = default;

void HttpServer::start() {
    asio::co_spawn(impl_->io, impl_->acceptLoop(), [self = impl_](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            self->failure = Error(std::string("accept loop: ") + x.what());
        } catch (...) {
            self->failure = Error("accept loop failed");
        }
        self->stop();
    });
}

void HttpServer::shutdown() {
    std::weak_ptr<Impl> weak = impl_;
    asio::post(impl_->io, [weak] {
        if (auto self = weak.lock()) self->stop();
    });
}

std::optional<Error> HttpServer::failure() const { return impl_->failure; }

}  // namespace corvantis::http
