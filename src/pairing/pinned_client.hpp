// The HTTPS client for talking to a host: pinned to an invite's certificate digest (TLSConfig), one
// request per connection, connect and TLS handshake each bounded by the client's time-out and the
// whole request by the caller's context. Blocking: a request runs its own event loop on the calling
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pairing/invite.hpp"

namespace corvantis::pairing {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";  // origin form: path and optional query
    std::vector<HttpHeader> headers;
    std::string body;

    // Adds a header (a repeated name adds another line).
    HttpRequest& header(std::string name, std::string value);
};

struct HttpResponse {
    int status = 0;
    std::string reason;
    std::vector<HttpHeader> headers;
    std::string body;

    // The first value of a header (name compared without regard to case), or nothing.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A request body produced piece by piece: `read` fills the buffer and returns how many bytes it
// wrote, 0 at the end. Exactly `length` bytes must come; fewer or more fails the request.
struct BodySource {
    std::uint64_t length = 0;
    std::function<Result<std::size_t>(std::span<char>)> read;
};

// A response taken piece by piece: `head` gets status, reason and headers (body empty) once, then
// `body` gets the body in pieces as they arrive. An error from either ends the request with it.
struct ResponseSink {
    std::function<Status(const HttpResponse& head)> head;
    std::function<Status(std::string_view piece)> body;
};

class PinnedClient {
public:
    // Redirects followed by a client before it gives up.
    static constexpr int kMaxRedirects = 10;

    PinnedClient(Invite invite, std::chrono::milliseconds timeout);

    // Off: a redirect answer is the response. On (the default): follow up to kMaxRedirects hops, only
    // to the same pinned host; 301, 302 and 303 turn a request other than GET or HEAD into a GET
    // without body, 307 and 308 repeat it unchanged.
    void setFollowRedirects(bool follow) { followRedirects_ = follow; }
    // Refuse response bodies longer than this; no limit by default.
    void setBodyLimit(std::optional<std::uint64_t> bytes) { bodyLimit_ = bytes; }

    [[nodiscard]] const Invite& invite() const { return invite_; }
    [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

    // "https://10.77.0.2:41234" + target: the text used in error messages.
    [[nodiscard]] std::string url(std::string_view target) const;

    // One request on a fresh connection (plus one more per redirect hop). The request gets "Host" and,
    // with a body or a method that carries one, "Content-Length"; "Connection: close" always. Errors:
    // English texts that name the request and wrap the cause; a server that fails the pin test gives
    // an error for which err.is(errPinMismatch()) holds; an ended `ctx` gives its own error wrapped.
    Result<HttpResponse> Do(const Ctx& ctx, const HttpRequest& request) const;

    // The same exchange with the bodies streamed: the request body from `source` (when given, instead
    // of request.body), the response into `sink`. Redirects are never followed here (a streamed body
    // cannot be sent twice): a 3xx reaches the sink like any other answer. The body limit applies.
    Status Stream(const Ctx& ctx, const HttpRequest& request, const BodySource* source, const ResponseSink& sink) const;

private:
    Result<HttpResponse> once(const Ctx& ctx, const HttpRequest& request) const;
    Status exchange(const Ctx& ctx, const HttpRequest& request, const BodySource* source,
                    const ResponseSink& sink) const;

    Invite invite_;
    std::chrono::milliseconds timeout_;
    bool followRedirects_ = true;
    std::optional<std::uint64_t> bodyLimit_;
};

}  // namespace corvantis::pairing
