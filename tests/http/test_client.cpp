#include "http/test_client.hpp"

#include <openssl/ssl.h>

#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace corvantis::servertest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

struct TestClient::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    asio::ssl::stream<asio::ip::tcp::socket> stream{io, tls};
    beast::flat_buffer buffer;

    // Runs the one started operation until it completes or `timeout` passes (then the socket is
    // closed and the operation ends with an error).
    error_code finish(std::chrono::milliseconds timeout, const bool& done, const error_code& result) {
        io.restart();
        io.run_for(timeout);
        if (done) return result;
        error_code ignored;
        stream.next_layer().close(ignored);
        io.restart();
        io.run();
        return asio::error::timed_out;
    }
};

TestClient::TestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestClient::~TestClient() = default;

Result<std::unique_ptr<TestClient>> TestClient::connect(std::uint16_t port, TlsVersions versions, std::string address,
                                                        std::chrono::milliseconds timeout) {
    auto impl = std::make_unique<Impl>();
    // The server's certificate is self-signed and not what these tests are about.
    impl->stream.set_verify_mode(asio::ssl::verify_none);
    if (versions.min != 0) SSL_set_min_proto_version(impl->stream.native_handle(), versions.min);
    if (versions.max != 0) SSL_set_max_proto_version(impl->stream.native_handle(), versions.max);

    error_code ec;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address(address, ec), port);
    if (ec) return Error("bad address " + address);
    bool done = false;
    error_code result;
    impl->stream.next_layer().async_connect(ep, [&](const error_code& e) {
        done = true;
        result = e;
    });
    if (auto e = impl->finish(timeout, done, result)) return Error("connect: " + e.message());
    done = false;
    impl->stream.async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
        done = true;
        result = e;
    });
    if (auto e = impl->finish(timeout, done, result)) return Error("handshake: " + e.message());
    return std::unique_ptr<TestClient>(new TestClient(std::move(impl)));
}

Status TestClient::send(const std::string& bytes, std::chrono::milliseconds timeout) {
    bool done = false;
    error_code result;
    asio::async_write(impl_->stream, asio::buffer(bytes), [&](const error_code& e, std::size_t) {
        done = true;
        result = e;
    });
    if (auto e = impl_->finish(timeout, done, result)) return Error("send: " + e.message());
    return {};
}

Result<RawResponse> TestClient::read(bool head, std::chrono::milliseconds timeout) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(16 * 1024 * 1024);
    bool done = false;
    error_code result;
    http::async_read(impl_->stream, impl_->buffer, parser, [&](const error_code& e, std::size_t) {
        done = true;
        result = e;
    });
    if (auto e = impl_->finish(timeout, done, result)) return Error("read: " + e.message());
    const auto& m = parser.get();
    RawResponse r;
    r.status = static_cast<int>(m.result_int());
    r.body = m.body();
    r.contentType = std::string(m[http::field::content_type]);
    r.cacheControl = std::string(m[http::field::cache_control]);
    r.allow = std::string(m[http::field::allow]);
    r.connection = std::string(m[http::field::connection]);
    if (auto it = m.find(http::field::content_length); it != m.end()) r.contentLength = std::stoull(std::string(it->value()));
    r.keepAlive = m.keep_alive();
    return r;
}

Result<RawResponse> TestClient::request(const std::string& method, const std::string& target, const std::string& body,
                                        const std::string& extraHeaders) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extraHeaders;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (auto s = send(req); !s) return s.error();
    return read(method == "HEAD");
}

bool TestClient::waitClosed(std::chrono::milliseconds timeout) {
    bool done = false;
    error_code result;
    char sink[4096];
    std::function<void()> readMore;
    readMore = [&] {
        impl_->stream.async_read_some(asio::buffer(sink), [&](const error_code& e, std::size_t) {
            if (e) {
                done = true;
                result = e;
                return;
            }
            readMore();
        });
    };
    if (impl_->buffer.size() > 0) impl_->buffer.consume(impl_->buffer.size());
    readMore();
    auto e = impl_->finish(timeout, done, result);
    return done && e != asio::error::timed_out;
}

}  // namespace corvantis::servertest
