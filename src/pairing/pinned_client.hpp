// The HTTPS client for talking to a host: pinned to an invite's certificate digest (TLSConfig), one
// request per connection, connect and TLS handshake each bounded by the client's time-out and the
// whole request by the caller's context. Blocking: a request runs its own event loop on the calling
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

private:
    Result<HttpResponse> once(const Ctx& ctx, const HttpRequest& request) const;

    Invite invite_;
    std::chrono::milliseconds timeout_;
    bool followRedirects_ = true;
    std::optional<std::uint64_t> bodyLimit_;
};

}  // namespace corvantis::pairing
