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

using Stream = beast::ssl_stream<beast::tcp_stream>;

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
Result<std::string> redirectTarget(std::string_view base, std::string_view location, const Endpoint& self) {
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

Result<HttpResponse> PinnedClient::once(const Ctx& ctx, const HttpRequest& request) const {
    if (auto s = validate(request); !s) return s.error();
    if (ctx->done()) return *ctx->err();
    auto tls = TLSConfig(invite_);
    if (!tls) return tls.error();

    // The hook may run on another thread after this function returned: it owns the loop it stops.
    auto ioc = std::make_shared<asio::io_context>(1);
    auto hook = ctx->onDone([ioc] { ioc->stop(); });
    ScopeExit unhook([&] { ctx->removeCallback(hook); });

    Stream stream(*ioc, *tls->context);
    auto& tcp = beast::get_lowest_layer(stream);
    auto ended = [&ctx](std::string_view what) { return wrap(std::string(what) + ": %w", *ctx->err()); };

    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(invite_.address.address), invite_.address.port);
    tcp.expires_after(timeout_);
    auto ec = runStep(*ioc, ctx, [&](auto h) { tcp.async_connect(endpoint, std::move(h)); });
    if (!ec) return ended("connect");
    if (*ec == beast::error::timeout) return Error("connect timed out");
    if (*ec) return systemError("connect", *ec);

    tcp.expires_after(timeout_);
    ec = runStep(*ioc, ctx, [&](auto h) { stream.async_handshake(asio::ssl::stream_base::client, std::move(h)); });
    if (!ec) return ended("tls handshake");
    if (*ec) {
        if (pinRefused(stream.native_handle())) return wrap("tls handshake: %w", errPinMismatch());
        if (*ec == beast::error::timeout) return Error("tls handshake timed out");
        return systemError("tls handshake", *ec);
    }
    if (auto s = verifyConnection(stream.native_handle()); !s) return wrap("tls handshake: %w", s.error());
    tcp.expires_never();

    http::request<http::string_body> req;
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
    req.body() = request.body;
    req.prepare_payload();

    ec = runStep(*ioc, ctx, [&](auto h) { http::async_write(stream, req, std::move(h)); });
    if (!ec) return ended("send request");
    if (*ec) return systemError("send request", *ec);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(bodyLimit_ ? *bodyLimit_ : std::numeric_limits<std::uint64_t>::max());
    if (request.method == "HEAD") parser.skip(true);
    ec = runStep(*ioc, ctx, [&](auto h) { http::async_read(stream, buffer, parser, std::move(h)); });
    if (!ec) return ended("read response");
    if (*ec) return systemError("read response", *ec);

    beast::error_code ignored;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    tcp.socket().close(ignored);

    auto& res = parser.get();
    HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    for (const auto& field : res) out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    out.body = std::move(res.body());
    return out;
}

}  // namespace corvantis::pairing
