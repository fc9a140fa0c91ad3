// A small HTTPS server on 127.0.0.1 for tests: real TLS (any server context), one thread per
// connection, one request per connection, a handler that may also leave a request unanswered, or
// a raw handler that writes the answer's bytes itself (a body cut short, a stall halfway).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace corvantis::testing {

class TlsTestServer {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    // Nothing: leave the request unanswered until the server stops.
    using Handler = std::function<std::optional<Response>(const Request&)>;
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    // Writes to the stream what it likes; `waitForStop` blocks until the server stops. The server
    // closes the connection when it returns.
    using RawHandler = std::function<void(Stream&, const Request&, const std::function<void()>& waitForStop)>;

    TlsTestServer(std::shared_ptr<boost::asio::ssl::context> ctx, Handler handler)
        : TlsTestServer(std::move(ctx), std::move(handler), nullptr) {}
    TlsTestServer(std::shared_ptr<boost::asio::ssl::context> ctx, RawHandler raw)
        : TlsTestServer(std::move(ctx), nullptr, std::move(raw)) {}

private:
    TlsTestServer(std::shared_ptr<boost::asio::ssl::context> ctx, Handler handler, RawHandler raw)
        : ctx_(std::move(ctx)), handler_(std::move(handler)), raw_(std::move(raw)), acceptor_(ioc_) {
        namespace ip = boost::asio::ip;
        ip::tcp::endpoint ep(ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

public:
    ~TlsTestServer() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        cv_.notify_all();
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
        acceptThread_.join();
        for (auto& t : connections_) t.join();
    }

    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int accepted() const { return accepted_; }
    [[nodiscard]] int handshakes() const { return handshakes_; }
    [[nodiscard]] int requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

    // Blocks until `n` requests have arrived.
    void waitForRequests(int n) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return requests_ >= n; });
    }

private:
    void acceptLoop() {
        for (;;) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket sock(ioc_);
            acceptor_.accept(sock, ec);
            std::lock_guard lk(mu_);
            if (ec || stopping_) return;
            ++accepted_;
            fds_.push_back(sock.native_handle());
            connections_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(boost::asio::ip::tcp::socket sock) {
        int fd = sock.native_handle();
        Stream stream(std::move(sock), *ctx_);
        handle(stream);
        // Forget the descriptor before it closes, so the stop never reaches a reused number.
        std::lock_guard lk(mu_);
        std::erase(fds_, fd);
    }

    void handle(Stream& stream) {
        namespace http = boost::beast::http;
        boost::system::error_code ec;
        stream.handshake(boost::asio::ssl::stream_base::server, ec);
        if (ec) return;
        ++handshakes_;
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        http::read(stream, buffer, parser, ec);
        if (ec) return;
        Request req = parser.release();
        if (raw_) {
            {
                std::lock_guard lk(mu_);
                ++requests_;
            }
            cv_.notify_all();
            raw_(stream, req, [this] {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [this] { return stopping_; });
            });
            stream.shutdown(ec);
            stream.lowest_layer().close(ec);
            return;
        }
        std::optional<Response> res = handler_(req);
        {
            std::unique_lock lk(mu_);
            ++requests_;
            cv_.notify_all();
            if (!res) {
                cv_.wait(lk, [this] { return stopping_; });
                return;
            }
        }
        res->prepare_payload();
        http::write(stream, *res, ec);
        stream.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }

    std::shared_ptr<boost::asio::ssl::context> ctx_;
    Handler handler_;
    RawHandler raw_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread acceptThread_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<int> fds_;
    std::vector<std::thread> connections_;
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    int requests_ = 0;  // under mu_
};

}  // namespace corvantis::testing
