#include "update/https.hpp"

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/openssl.hpp"

namespace corvantis::update {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<std::shared_ptr<asio::ssl::context>> clientContext(const Transport& transport, const std::string& host) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return ossl::opensslError("tls settings");
    int loaded = transport.caFile.empty() ? SSL_CTX_set_default_verify_paths(native)
                                          : SSL_CTX_load_verify_locations(native, transport.caFile.c_str(), nullptr);
    if (loaded != 1) return ossl::opensslError("load trusted certificates");
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    // The certificate must name the host: an IP address in the URL is matched as an address.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                    ? 1
                    : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (named != 1) return ossl::opensslError("tls host name");
    return ctx;
}

Error networkError(std::string_view what, const beast::error_code& ec) {
    return Error(std::string(what) + ": " + ec.message());
}

// One GET on its own connection and event loop; the context's end stops the loop.
class Get {
public:
    Get(const Ctx& ctx, const Transport& transport, const Url& url, const std::shared_ptr<asio::ssl::context>& tls)
        : ctx_(ctx),
          transport_(transport),
          url_(url),
          ioc_(std::make_shared<asio::io_context>(1)),
          hook_(ctx, [ioc = ioc_.get()] { ioc->stop(); }),
          stream_(*ioc_, *tls) {}

    ~Get() {
        beast::error_code ignored;
        auto& sock = beast::get_lowest_layer(stream_).socket();
        if (sock.is_open()) {
            sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            sock.close(ignored);
        }
    }

    Get(const Get&) = delete;
    Get& operator=(const Get&) = delete;

    Status run(const GetHandlers& handlers) {
        if (auto s = connect(); !s) return s;
        if (auto s = send(); !s) return s;
        return receive(handlers);
    }

private:
    // Runs one started operation; nothing when the context ended first.
    template <class Start>
    std::optional<beast::error_code> step(Start start) {
        std::optional<beast::error_code> result;
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        ioc_->restart();
        if (ctx_->done()) return std::nullopt;
        ioc_->run();
        if (ctx_->done()) return std::nullopt;
        return result;
    }

    Error ended(std::string_view what) const {
        return wrap(std::string(what) + ": %w", ctx_->err().value_or(errCanceled()));
    }

    Status connect() {
        asio::ip::tcp::resolver resolver(*ioc_);
        asio::ip::tcp::resolver::results_type found;
        auto ec = step([&](auto h) {
            resolver.async_resolve(url_.host, std::to_string(url_.port),
                                   [&found, h = std::move(h)](beast::error_code e, auto results) mutable {
                                       found = std::move(results);
                                       h(e);
                                   });
        });
        if (!ec) return ended("look up " + url_.host);
        if (*ec) return networkError("look up " + url_.host, *ec);

        auto& tcp = beast::get_lowest_layer(stream_);
        tcp.expires_after(transport_.connectTimeout);
        ec = step([&](auto h) { tcp.async_connect(found, std::move(h)); });
        if (!ec) return ended("connect");
        if (*ec == beast::error::timeout) return Error("connect timed out");
        if (*ec) return networkError("connect", *ec);

        if (SSL_set_tlsext_host_name(stream_.native_handle(), url_.host.c_str()) != 1) {
            return ossl::opensslError("tls server name");
        }
        tcp.expires_after(transport_.connectTimeout);
        ec = step([&](auto h) { stream_.async_handshake(asio::ssl::stream_base::client, std::move(h)); });
        if (!ec) return ended("tls handshake");
        if (*ec == beast::error::timeout) return Error("tls handshake timed out");
        if (*ec) {
            long verify = SSL_get_verify_result(stream_.native_handle());
            if (verify != X509_V_OK) {
                return Error(std::string("tls handshake: certificate refused: ") +
                             X509_verify_cert_error_string(verify));
            }
            return networkError("tls handshake", *ec);
        }
        tcp.expires_never();
        return {};
    }

    Status send() {
        http::request<http::empty_body> req{http::verb::get, url_.path, 11};
        req.set(http::field::host, url_.port == 443 ? url_.host : url_.host + ":" + std::to_string(url_.port));
        req.set(http::field::user_agent, "Tavimor-Updater");
        // Digests and sizes are of the bytes as published: no transfer coding may change them.
        req.set(http::field::accept_encoding, "identity");
        req.set(http::field::connection, "close");
        auto ec = step([&](auto h) { http::async_write(stream_, req, std::move(h)); });
        if (!ec) return ended("send request");
        if (*ec) return networkError("send request", *ec);
        return {};
    }

    Status receive(const GetHandlers& handlers) {
        http::response_parser<http::buffer_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(boost::none);
        auto ec = step([&](auto h) { http::async_read_header(stream_, buffer_, parser, std::move(h)); });
        if (!ec) return ended("read response");
        if (*ec) return networkError("read response", *ec);
        const auto& res = parser.get();
        if (isRedirect(res.result_int()) && res.find(http::field::location) != res.end()) {
            return Error("update redirects are not allowed");
        }
        if (auto s = handlers.head(static_cast<int>(res.result_int())); !s) return s;
        if (auto declared = parser.content_length(); declared && handlers.length) {
            if (auto s = handlers.length(*declared); !s) return s;
        }

        std::vector<char> chunk(kChunk);
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            ec = step([&](auto h) { http::async_read_some(stream_, buffer_, parser, std::move(h)); });
            if (!ec) return ended("read body");
            std::size_t n = chunk.size() - parser.get().body().size;
            if (n > 0) {
                if (auto s = handlers.body(std::string_view(chunk.data(), n)); !s) return s;
            }
            if (*ec == http::error::need_buffer) continue;
            // A body that runs to the end of the connection ends with a clean close; a TLS peer that
            // closes without close_notify has cut the body short.
            if (*ec == http::error::end_of_stream && parser.is_done()) break;
            if (*ec) return networkError("read body", *ec);
        }
        return {};
    }

    Ctx ctx_;
    const Transport& transport_;
    const Url& url_;
    std::shared_ptr<asio::io_context> ioc_;
    ContextHook hook_;  // before the stream, so it is removed after the stream is gone
    beast::ssl_stream<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
};

}  // namespace

Status httpsGet(const Ctx& ctx, const Transport& transport, const Url& url, const GetHandlers& handlers) {
    if (ctx->done()) return *ctx->err();
    auto tls = clientContext(transport, url.host);
    if (!tls) return tls.error();
    Get get(ctx, transport, url, *tls);
    return get.run(handlers);
}

}  // namespace corvantis::update
