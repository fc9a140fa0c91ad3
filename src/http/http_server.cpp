#include "http/http_server.hpp"

#include <netinet/tcp.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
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
// A streaming handler's read waits for this much of the body (or the rest of it) before it returns.
constexpr std::size_t kStreamReadAtLeast = 64 * 1024;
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

// How a request's body is delimited, by RFC 9112 (6.1, 6.3): a Transfer-Encoding must end in one
// "chunked" and comes without Content-Length, and never in HTTP/1.0. Anything else cannot be
// delimited safely, so the request is refused and the connection closed.
enum class Framing { ok, faulty, unsupportedCoding };

Framing requestFraming(const beast::http::request_header<>& h) {
    std::vector<std::string_view> codings;
    bool present = false;
    for (auto [it, end] = h.equal_range(beast::http::field::transfer_encoding); it != end; ++it) {
        present = true;
        std::string_view list = it->value();
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) codings.push_back(item);  // empty list elements are allowed and mean nothing
        }
    }
    if (!present) return Framing::ok;
    if (h.version() < 11 || h.count(beast::http::field::content_length) != 0 || codings.empty()) {
        return Framing::faulty;
    }
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (beast::iequals(codings[i], "chunked")) return Framing::faulty;  // chunked only once, last
    }
    if (!beast::iequals(codings.back(), "chunked")) return Framing::faulty;
    // A coding under chunked is well delimited, but this server decodes none.
    return codings.size() == 1 ? Framing::ok : Framing::unsupportedCoding;
}

// Handler threads: started as requests need them, up to a bound; a job waits for a free thread.
// Jobs run outside the lock.
class HandlerPool {
public:
    explicit HandlerPool(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}
    ~HandlerPool() { close(); }
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    void submit(std::function<void()> job) {
        std::lock_guard lk(mu_);
        jobs_.push_back(std::move(job));
        if (idle_ == 0 && threads_.size() < max_) {
            threads_.emplace_back([this] { work(); });
        } else {
            cv_.notify_one();
        }
    }

    // Lets the threads finish their jobs and joins them.
    void close() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lk(mu_);
            closing_ = true;
            threads.swap(threads_);
        }
        cv_.notify_all();
        for (auto& t : threads) t.join();
    }

private:
    void work() {
        std::unique_lock lk(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lk, [&] { return closing_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            job = nullptr;
            lk.lock();
        }
    }

    const std::size_t max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool closing_ = false;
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
          ctx(Context::withCancel(parent)), limits(l), front(std::move(f)), pool(l.handlerThreads),
          acceptRetry(ioc), grace(ioc) {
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
    HandlerPool pool;

    // Everything below is touched only on the io thread.
    asio::steady_timer acceptRetry;
    asio::steady_timer grace;
    bool stopping = false;
    // Open connections in accept order, and how many each source address holds. A connection
    // closed to make room leaves both at once, before its coroutine has ended.
    std::list<std::shared_ptr<Connection>> connections;
    std::map<asio::ip::address, std::size_t> perSource;
    std::optional<Error> failure;

    // Connections closed by the budget since the last report, reported at most every 10 s.
    struct BudgetCounts {
        std::size_t outsider = 0, full = 0, evicted = 0;
    } budget;
    Clock::time_point budgetReported{};

    // Shutdown has begun: `stop` runs on the io thread a moment after the context ends, but a
    // handler woken by that same end may answer first, and its answer must already say "close".
    [[nodiscard]] bool shuttingDown() const { return stopping || ctx->done(); }

    asio::awaitable<void> acceptLoop();
    void stop();
    void connectionEnded(const std::shared_ptr<Connection>& c);
    // Room for one more connection from `source`, closing an idle one if the caps need it; false
    // when the new connection must be closed instead.
    bool makeRoom(const asio::ip::address& source);
    bool evictWhere(const std::function<bool(const Connection&)>& pick);
    void forget(Connection& c);
    void reportBudget();
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<HttpServer::Impl> server, asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote)
        : server_(std::move(server)), stream_(std::move(socket), server_->tls.get()), remote_(std::move(remote)),
          deadline_(server_->io), watchWake_(server_->io) {
        error_code ec;
        stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
    }

    [[nodiscard]] asio::ip::address source() const { return remote_.address(); }
    // Not working on an admitted request: handshaking, waiting, or reading a header.
    [[nodiscard]] bool evictable() const { return state_ != State::Working; }
    void evict() { closeSocket(); }

    // Its place in the server's list while it counts against the caps.
    std::list<std::shared_ptr<Connection>>::iterator place;
    bool counted = false;

    asio::awaitable<void> run();

    // The server begins to stop: a connection that waits for a request is closed now; an active
    // one finishes its answer without keep-alive.
    void onShutdown() {
        if (state_ != State::Working) closeSocket();
    }
    void forceClose() { closeSocket(); }

    // Cancels the timers so that nothing keeps the connection or the io_context alive.
    void finish() {
        deadline_.cancel();
        watchWake_.cancel();
        closeSocket();
    }

private:
    // Working: an admitted request is having its body read, its handler run or its answer written.
    enum class State { Handshake, Idle, Reading, Working };

    asio::awaitable<void> serveRequests();
    // A streaming route's request, from its handler to the connection's end: the handler reads the
    // body and may write its answer through a StreamBridge; the connection closes afterwards.
    asio::awaitable<void> serveStream(const Route& route, HttpRequest req,
                                      beast::http::request_parser<beast::http::string_body>& parser,
                                      const HttpHeaders& frontFields, bool head, Clock::time_point start);
    friend class StreamBridge;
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

    // Between requests: the full idle time only for a known client.
    [[nodiscard]] std::chrono::milliseconds idleTime() const {
        const auto& l = server_->limits;
        return known_ ? l.idleTimeout : std::min(l.idleTimeout, l.unadmittedIdle);
    }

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
    // A request of this connection passed an admission that checks a credential.
    bool known_ = false;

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

// A streaming handler's side of its connection. Every operation runs on the io thread and the
// handler's thread waits for it; the connection's coroutine is suspended in runHandler meanwhile,
// so nothing else touches the stream.
class StreamBridge final : public BodyStream {
public:
    StreamBridge(std::shared_ptr<Connection> c, std::uint64_t length, bool chunked, bool head,
                 const HttpHeaders& frontFields)
        : c_(std::move(c)), left_(length), chunked_(chunked), head_(head), front_(frontFields) {}

    Result<std::size_t> read(std::span<char> out) override {
        if (chunked_) return Error("chunked request bodies are not taken here");
        if (left_ == 0 || out.empty()) return std::size_t{0};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
        auto [ec, n] = onIo<std::pair<error_code, std::size_t>>([&](auto done) {
            auto& buffer = c_->buffer_;
            if (buffer.size() > 0) {
                const auto k = asio::buffer_copy(asio::buffer(out.data(), want), buffer.data());
                buffer.consume(k);
                done({error_code{}, k});
                return;
            }
            // A few records at a time: every read is a round trip between two threads.
            asio::async_read(c_->stream_, asio::buffer(out.data(), want), asio::transfer_at_least(std::min(want, kStreamReadAtLeast)),
                             [done](const error_code& e, std::size_t k) { done({e, k}); });
        });
        if (ec || n == 0) return Error(c_->timedOut_ ? "request body: deadline passed" : "request body: " + ec.message());
        left_ -= n;
        return n;
    }

    void setDeadline(Clock::time_point at) override {
        asio::post(c_->server_->io, [c = c_, at] { c->setDeadline(at); });
    }

    Status writeHead(const HttpResponse& head, std::uint64_t length) override {
        if (headWritten_) return Error("answer header already sent");
        headWritten_ = true;
        length_ = length;
        res_.version(11);
        res_.result(static_cast<unsigned>(head.status));
        for (const auto& f : head.headers.fields()) {
            if (headerNameEqual(f.name, "Content-Length") || headerNameEqual(f.name, "Transfer-Encoding") ||
                headerNameEqual(f.name, "Connection") || !writableField(f.name, f.value)) {
                continue;
            }
            res_.insert(f.name, f.value);
        }
        for (const auto& f : front_.fields()) {
            if (!head.headers.get(f.name)) res_.insert(f.name, f.value);
        }
        res_.content_length(length);
        res_.keep_alive(false);
        sr_.emplace(res_);
        auto ec = onIo<error_code>([&](auto done) {
            beast::http::async_write_header(c_->stream_, *sr_, [done](const error_code& e, std::size_t) { done(e); });
        });
        if (ec) return Error("answer header: " + ec.message());
        return {};
    }

    Status write(std::string_view piece) override {
        if (!headWritten_) return Error("answer body before its header");
        if (piece.size() > length_ - written_) return Error("answer body longer than declared");
        if (head_) {
            written_ += piece.size();
            return {};
        }
        auto ec = onIo<error_code>([&](auto done) {
            asio::async_write(c_->stream_, asio::buffer(piece.data(), piece.size()),
                              [done](const error_code& e, std::size_t) { done(e); });
        });
        if (ec) return Error(c_->timedOut_ ? "answer body: deadline passed" : "answer body: " + ec.message());
        written_ += piece.size();
        return {};
    }

    [[nodiscard]] bool headWritten() const { return headWritten_; }
    [[nodiscard]] bool answerComplete() const { return headWritten_ && written_ == length_; }
    [[nodiscard]] bool bodyRead() const { return !chunked_ && left_ == 0; }

private:
    // Starts `start` on the io thread with a completion that hands its value back here.
    template <class T, class Start>
    T onIo(Start start) {
        std::promise<T> p;
        auto f = p.get_future();
        asio::post(c_->server_->io, [&] { start([&p](T v) { p.set_value(std::move(v)); }); });
        return f.get();
    }

    std::shared_ptr<Connection> c_;
    std::uint64_t left_;
    bool chunked_;
    bool head_;
    const HttpHeaders& front_;
    bool headWritten_ = false;
    std::uint64_t length_ = 0;
    std::uint64_t written_ = 0;
    beast::http::response<beast::http::empty_body> res_;
    std::optional<beast::http::response_serializer<beast::http::empty_body>> sr_;
};

asio::awaitable<void> Connection::serveStream(const Route& route, HttpRequest req,
                                              beast::http::request_parser<beast::http::string_body>& parser,
                                              const HttpHeaders& frontFields, bool head, Clock::time_point start) {
    const auto& limits = server_->limits;
    const auto length = parser.content_length();
    if (length && *length > route.options.bodyLimit) {
        co_await answerAndLinger(errorResponse(400, signaling::kInvalidBodyText), head);
        co_return;
    }
    const bool chunked = parser.chunked();
    if (!parser.is_done()) {
        if (auto expect = parser.get()[beast::http::field::expect]; beast::iequals(expect, "100-continue")) {
            setDeadline(Clock::now() + limits.writeTimeout);
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
            if (ec) co_return;
        }
    }
    StreamBridge bridge(shared_from_this(), parser.is_done() ? 0 : length.value_or(0), chunked, head, frontFields);
    req.stream = &bridge;
    req.ctx = Context::withCancel(server_->ctx);
    ScopeExit endRequest([&] { req.ctx->cancel(); });
    setDeadline(start + limits.requestTimeout);
    HttpResponse res = co_await runHandler(route, req);
    if (bridge.headWritten()) {
        // A short answer is cut, not closed cleanly: the client must not take it for whole.
        if (bridge.answerComplete() && !timedOut_) co_await closeNotify();
        co_return;
    }
    addMissingFields(res, frontFields);
    if (!bridge.bodyRead()) {
        co_await answerAndLinger(std::move(res), head);
        co_return;
    }
    auto ec = co_await writeResponse(std::move(res), head, true);
    if (!ec) co_await closeNotify();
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
            setDeadline(start + (first ? limits.headerTimeout : idleTime()));
            auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
            if (ec) co_return;
            buffer_.commit(n);
            if (!first) start = Clock::now();
        }
        state_ = State::Reading;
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

        // A body that cannot be delimited safely could hide a second request: refuse before
        // anything else and read nothing more from this connection.
        if (auto framing = requestFraming(h); framing != Framing::ok) {
            // Built apart: a conditional expression of temporaries inside co_await is miscompiled
            // by GCC 12 (the temporary is destroyed twice).
            HttpResponse refusal = errorResponse(400, "invalid request framing");
            if (framing == Framing::unsupportedCoding) refusal = errorResponse(501, "transfer coding not supported");
            co_await answerAndLinger(std::move(refusal), head);
            co_return;
        }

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
        // The route's admission, from the header alone: a refused body is never read.
        if (!early && route->options.admit) {
            early = route->options.admit(req);
            if (early) {
                addMissingFields(*early, frontFields);
            } else if (route->options.credential) {
                known_ = true;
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

        state_ = State::Working;
        if (route->options.stream) {
            co_await serveStream(*route, std::move(req), parser, frontFields, head, start);
            co_return;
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
            setDeadline(Clock::now() + idleTime());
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
    co_await asio::async_initiate<decltype(kTuple), void()>(
        [&](auto handler) {
            // The pool's jobs are copyable; the completion handler is not, so it travels shared.
            struct Completion {
                decltype(handler) done;
                asio::executor_work_guard<asio::io_context::executor_type> work;
            };
            auto c = std::make_shared<Completion>(Completion{std::move(handler), asio::make_work_guard(server_->io)});
            server_->pool.submit([&route, &req, &res, c] {
                try {
                    route.handler(req, res);
                } catch (const std::exception& e) {
                    log::error("[host] {} {} failed: {}", req.method, req.path, e.what());
                    res = errorResponse(500, "internal error");
                } catch (...) {
                    log::error("[host] {} {} failed", req.method, req.path);
                    res = errorResponse(500, "internal error");
                }
                auto ex = asio::get_associated_executor(c->done, c->work.get_executor());
                asio::post(ex, std::move(c->done));
            });
        },
        kTuple);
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
        error_code rec;
        auto remote = socket.remote_endpoint(rec);
        if (rec) continue;  // gone already; the socket closes here
        if (front.acceptPeer && !front.acceptPeer(remote.address())) {
            ++budget.outsider;
            reportBudget();
            continue;
        }
        if (!makeRoom(remote.address())) {
            ++budget.full;
            reportBudget();
            continue;
        }
        if (budget.evicted != 0) reportBudget();
        auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), remote);
        conn->place = connections.insert(connections.end(), conn);
        conn->counted = true;
        ++perSource[conn->source()];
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
    forget(*c);
    if (stopping && connections.empty()) grace.cancel();
}

void HttpServer::Impl::forget(Connection& c) {
    if (!c.counted) return;
    c.counted = false;
    auto n = perSource.find(c.source());
    if (n != perSource.end() && --n->second == 0) perSource.erase(n);
    connections.erase(c.place);
}

bool HttpServer::Impl::evictWhere(const std::function<bool(const Connection&)>& pick) {
    for (const auto& c : connections) {
        if (c->evictable() && pick(*c)) {
            auto keep = c;  // forget() drops the list's reference
            forget(*keep);
            keep->evict();
            ++budget.evicted;
            return true;
        }
    }
    return false;
}

bool HttpServer::Impl::makeRoom(const asio::ip::address& source) {
    if (limits.maxPerSource != 0) {
        auto n = perSource.find(source);
        if (n != perSource.end() && n->second >= limits.maxPerSource &&
            !evictWhere([&](const Connection& c) { return c.source() == source; })) {
            return false;
        }
    }
    if (limits.maxConnections != 0 && connections.size() >= limits.maxConnections) {
        // The source that holds the most gives way first, so that a crowd from a few addresses
        // does not push out everybody else.
        std::map<asio::ip::address, std::size_t> idle;
        for (const auto& c : connections) {
            if (c->evictable()) ++idle[c->source()];
        }
        const asio::ip::address* most = nullptr;
        for (const auto& [addr, n] : idle) {
            if (most == nullptr || perSource[addr] > perSource[*most]) most = &addr;
        }
        if (most == nullptr) return false;
        const auto victim = *most;
        evictWhere([&](const Connection& c) { return c.source() == victim; });
    }
    return true;
}

void HttpServer::Impl::reportBudget() {
    const auto now = Clock::now();
    if (now - budgetReported < std::chrono::seconds(10)) return;
    budgetReported = now;
    log::warn("[host] connection budget: {} open; closed {} from outside the allowed addresses, {} over the caps, "
              "{} idle to make room",
              connections.size(), budget.outsider, budget.full, budget.evicted);
    budget = {};
}

void HttpServer::Impl::stop() {
    if (stopping) return;
    stopping = true;
    ctx->cancel();
    error_code ec;
    acceptor.close(ec);
    acceptRetry.cancel();
    const std::vector<std::shared_ptr<Connection>> open(connections.begin(), connections.end());
    for (const auto& c : open) c->onShutdown();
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

// Every handler has returned once the io_context has stopped running; the pool's threads are idle.
HttpServer::~HttpServer() { impl_->pool.close(); }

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
