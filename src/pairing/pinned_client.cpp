#include "pairing/pinned_client.hpp"

#include <limits>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "pairing/tls.hpp"

namespace corvantis::pairing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr std::uint32_t kHeaderLimit = 1 << 20;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// RFC 9110 token characters: method and header names.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// No byte that could end the line early or is not visible.
bool isTargetText(std::string_view s) {
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    return true;
}

bool isFieldValue(std::string_view s) {
    for (char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

Status validate(const HttpRequest& r) {
    if (!isToken(r.method)) return Error("invalid request: bad method");
    if (!r.target.starts_with('/') || !isTargetText(r.target)) return Error("invalid request: bad target");
    for (const auto& h : r.headers) {
        if (!isToken(h.name) || !isFieldValue(h.value)) return Error("invalid request: bad header " + h.name);
    }
    return {};
}

Error systemError(std::string_view what, const beast::error_code& ec) {
    return Error(std::string(what) + ": " + ec.message());
}

// Runs one started asynchronous operation to its end. Nothing when the context ended first: the
// context's hook stops the loop, and a stop that came before restart() shows in done().
template <class Start>
std::optional<beast::error_code> runStep(asio::io_context& ioc, const Ctx& ctx, Start start) {
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    if (ctx->done()) return std::nullopt;
    ioc.run();
    if (ctx->done()) return std::nullopt;
    return result;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            auto next = in.find('/', 1);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

// The origin-form target a Location leads to, which must stay on the pinned host.
Result<std::string> redirectTarget(std::string_view base, std::string_view location, const net::Endpoint& self) {
    location = location.substr(0, location.find('#'));
    std::string_view baseNoQuery = base.substr(0, base.find('?'));

    auto sameHost = [&self](std::string_view authority) {
        return iequals(authority, self.text()) || (self.port == 443 && authority == self.addressText());
    };
    auto afterAuthority = [&](std::string_view rest) -> Result<std::string> {  // rest starts after "//"
        auto end = rest.find_first_of("/?");
        std::string_view authority = rest.substr(0, end);
        if (!sameHost(authority)) return Error("redirect to another host refused");
        std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (tail.empty() || tail.front() == '?') return "/" + std::string(tail);
        return std::string(tail);
    };

    std::string target;
    auto colon = location.find(':');
    auto firstDelim = location.find_first_of("/?");
    if (colon != std::string_view::npos && colon > 0 && (firstDelim == std::string_view::npos || colon < firstDelim)) {
        if (lower(location.substr(0, colon)) != "https" || location.substr(colon + 1, 2) != "//") {
            return Error("redirect to another host refused");
        }
        auto t = afterAuthority(location.substr(colon + 3));
        if (!t) return t.error();
        target = std::move(*t);
    } else if (location.starts_with("//")) {
        auto t = afterAuthority(location.substr(2));
        if (!t) return t.error();
        target = std::move(*t);
    } else if (location.starts_with('/')) {
        target = std::string(location);
    } else if (location.starts_with('?')) {
        target = std::string(baseNoQuery) + std::string(location);
    } else {
        auto dir = baseNoQuery.substr(0, baseNoQuery.rfind('/') + 1);
        target = std::string(dir) + std::string(location);
    }

    auto q = target.find('?');
    std::string path = removeDotSegments(std::string_view(target).substr(0, q));
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    if (q != std::string::npos) path += target.substr(q);
    if (!isTargetText(path)) return Error("malformed redirect location");
    return path;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

HttpRequest& HttpRequest::header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

PinnedClient::PinnedClient(Invite invite, std::chrono::milliseconds timeout)
    : invite_(std::move(invite)), timeout_(timeout) {}

std::string PinnedClient::url(std::string_view target) const {
    return "https://" + invite_.address.text() + std::string(target);
}

Result<HttpResponse> PinnedClient::Do(const Ctx& ctx, const HttpRequest& request) const {
    HttpRequest current = request;
    for (int hops = 0;; ++hops) {
        auto response = once(ctx, current);
        if (!response) return wrap(current.method + " " + url(current.target) + ": %w", response.error());
        if (!followRedirects_ || !isRedirect(response->status)) return response;
        auto location = response->header("Location");
        if (!location || location->empty()) return response;
        if (hops == kMaxRedirects) {
            return Error(current.method + " " + url(current.target) + ": stopped after " +
                         std::to_string(kMaxRedirects) + " redirects");
        }
        auto next = redirectTarget(current.target, *location, invite_.address);
        if (!next) return wrap(current.method + " " + url(current.target) + ": %w", next.error());
        current.target = std::move(*next);
        int s = response->status;
        if ((s == 301 || s == 302 || s == 303) && current.method != "GET" && current.method != "HEAD") {
            current.method = "GET";
            current.body.clear();
            std::erase_if(current.headers, [](const HttpHeader& h) {
                return iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding");
            });
        }
    }
}

namespace {

// One connection to the pinned host, from dial to close, on its own event loop.
class Exchange {
public:
    Exchange(const Ctx& ctx, const Invite& invite, std::chrono::milliseconds timeout,
             std::optional<std::uint64_t> bodyLimit, const std::shared_ptr<asio::ssl::context>& tls)
        : ctx_(ctx),
          invite_(invite),
          timeout_(timeout),
          bodyLimit_(bodyLimit),
          ioc_(std::make_shared<asio::io_context>(1)),
          hook_(ctx, [ioc = ioc_.get()] { ioc->stop(); }),
          stream_(*ioc_, *tls) {}

    ~Exchange() {
        beast::error_code ignored;
        auto& sock = beast::get_lowest_layer(stream_).socket();
        if (sock.is_open()) {
            sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            sock.close(ignored);
        }
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    Status open() {
        auto& tcp = beast::get_lowest_layer(stream_);
        asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(invite_.address.address), invite_.address.port);
        tcp.expires_after(timeout_);
        auto ec = step([&](auto h) { tcp.async_connect(endpoint, std::move(h)); });
        if (!ec) return ended("connect");
        if (*ec == beast::error::timeout) return corvantis::Error("connect timed out");
        if (*ec) return systemError("connect", *ec);

        tcp.expires_after(timeout_);
        ec = step([&](auto h) { stream_.async_handshake(asio::ssl::stream_base::client, std::move(h)); });
        if (!ec) return ended("tls handshake");
        if (*ec) {
            if (pinRefused(stream_.native_handle())) return wrap("tls handshake: %w", errPinMismatch());
            if (*ec == beast::error::timeout) return corvantis::Error("tls handshake timed out");
            return systemError("tls handshake", *ec);
        }
        if (auto s = verifyConnection(stream_.native_handle()); !s) return wrap("tls handshake: %w", s.error());
        tcp.expires_never();
        return {};
    }

    Status write(const HttpRequest& request) {
        http::request<http::string_body> req;
        fillHeader(req, request);
        req.body() = request.body;
        req.prepare_payload();
        auto ec = step([&](auto h) { http::async_write(stream_, req, std::move(h)); });
        if (!ec) return ended("send request");
        if (*ec) return systemError("send request", *ec);
        return {};
    }

    Status write(const HttpRequest& request, const BodySource& source) {
        http::request<http::buffer_body> req;
        fillHeader(req, request);
        req.erase(http::field::transfer_encoding);
        req.content_length(source.length);
        req.body().data = nullptr;
        req.body().more = true;
        http::request_serializer<http::buffer_body> serializer{req};
        auto ec = step([&](auto h) { http::async_write_header(stream_, serializer, std::move(h)); });
        if (!ec) return ended("send request");
        if (*ec) return systemError("send request", *ec);

        std::vector<char> chunk(kChunk);
        std::uint64_t sent = 0;
        for (bool more = true; more;) {
            auto n = source.read ? source.read(chunk) : Result<std::size_t>(std::size_t{0});
            if (!n) return wrap("request body: %w", n.error());
            if (*n > chunk.size()) return corvantis::Error("request body: source overran its buffer");
            sent += *n;
            if (*n == 0 && sent != source.length) return corvantis::Error("request body shorter than its length");
            if (sent > source.length) return corvantis::Error("request body longer than its length");
            more = *n > 0;
            req.body().data = more ? chunk.data() : nullptr;
            req.body().size = *n;
            req.body().more = more;
            ec = step([&](auto h) { http::async_write(stream_, serializer, std::move(h)); });
            if (!ec) return ended("send request");
            if (*ec && *ec != http::error::need_buffer) return systemError("send request", *ec);
        }
        return {};
    }

    Status read(bool head, const ResponseSink& sink) {
        http::response_parser<http::buffer_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(bodyLimit_ ? *bodyLimit_ : std::numeric_limits<std::uint64_t>::max());
        if (head) parser.skip(true);
        auto ec = step([&](auto h) { http::async_read_header(stream_, buffer_, parser, std::move(h)); });
        if (!ec) return ended("read response");
        if (*ec) return systemError("read response", *ec);

        HttpResponse top;
        const auto& res = parser.get();
        top.status = static_cast<int>(res.result_int());
        top.reason = std::string(res.reason());
        for (const auto& f : res) top.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        if (sink.head) {
            if (auto s = sink.head(top); !s) return s;
        }

        std::vector<char> chunk(kChunk);
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            ec = step([&](auto h) { http::async_read(stream_, buffer_, parser, std::move(h)); });
            if (!ec) return ended("read response");
            if (*ec && *ec != http::error::need_buffer) return systemError("read response", *ec);
            std::size_t n = chunk.size() - parser.get().body().size;
            if (n > 0 && sink.body) {
                if (auto s = sink.body(std::string_view(chunk.data(), n)); !s) return s;
            }
        }
        return {};
    }

private:
    static constexpr std::size_t kChunk = 64 * 1024;

    template <class Request>
    void fillHeader(Request& req, const HttpRequest& request) const {
        req.method_string(request.method);
        req.target(request.target);
        req.version(11);
        bool hasHost = false;
        for (const auto& h : request.headers) {
            req.insert(h.name, h.value);
            hasHost = hasHost || iequals(h.name, "Host");
        }
        if (!hasHost) req.set(http::field::host, invite_.address.text());
        req.set(http::field::connection, "close");
    }

    template <class Start>
    std::optional<beast::error_code> step(Start start) {
        return runStep(*ioc_, ctx_, std::move(start));
    }

    corvantis::Error ended(std::string_view what) const {
        return wrap(std::string(what) + ": %w", ctx_->err().value_or(errCanceled()));
    }

    Ctx ctx_;
    const Invite& invite_;
    std::chrono::milliseconds timeout_;
    std::optional<std::uint64_t> bodyLimit_;
    std::shared_ptr<asio::io_context> ioc_;
    ContextHook hook_;  // goes before the loop it stops
    TlsStream stream_;
    beast::flat_buffer buffer_;
};

}  // namespace

Result<HttpResponse> PinnedClient::once(const Ctx& ctx, const HttpRequest& request) const {
    HttpResponse out;
    ResponseSink sink{[&out](const HttpResponse& head) {
                          out = head;
                          return Status{};
                      },
                      [&out](std::string_view piece) {
                          out.body.append(piece);
                          return Status{};
                      }};
    if (auto s = exchange(ctx, request, nullptr, sink); !s) return s.error();
    return out;
}

Status PinnedClient::exchange(const Ctx& ctx, const HttpRequest& request, const BodySource* source,
                              const ResponseSink& sink) const {
    if (auto s = validate(request); !s) return s;
    if (ctx->done()) return *ctx->err();
    auto tls = TLSConfig(invite_);
    if (!tls) return tls.error();
    Exchange ex(ctx, invite_, timeout_, bodyLimit_, tls->context);
    if (auto s = ex.open(); !s) return s;
    if (auto s = source ? ex.write(request, *source) : ex.write(request); !s) return s;
    return ex.read(request.method == "HEAD", sink);
}

Status PinnedClient::Stream(const Ctx& ctx, const HttpRequest& request, const BodySource* source,
                            const ResponseSink& sink) const {
    if (auto s = exchange(ctx, request, source, sink); !s) {
        return wrap(request.method + " " + url(request.target) + ": %w", s.error());
    }
    return {};
}

}  // namespace corvantis::pairing
