// Method-and-path routing: a path matches only exactly; an unknown path is answered 404, a known
// path with another method 405 with an Allow field; a GET route also answers HEAD.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/http_types.hpp"

namespace corvantis::http {

// Runs on a thread of its own (it may block, bounded by the request's context); it fills the
// answer. For a HEAD request routed to a GET route the server sends the answer without its body.
using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// JSON request bodies (the exchange rules' limit).
inline constexpr std::size_t kDefaultBodyLimit = 131072;

// Decides from the request line and header alone, before any of the body is read, whether the
// request may go on: an answer refuses it (its body is then never read), nothing admits it. Runs
// on the server's I/O thread: it must not block (a short lock is fine).
using Admit = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;

struct RouteOptions {
    // The largest body the server reads for this route; a longer one is answered 400
    // "请求内容无效" and the connection is closed. Routes that take files declare their own.
    std::size_t bodyLimit = kDefaultBodyLimit;
    Admit admit;
    // The admission checks a credential (a token, a session): a connection that passed it is a
    // known client and may stay idle between requests for the full idle time.
    bool credential = false;
    // The body is not read before the handler runs: the handler reads it through the request's
    // BodyStream and may stream its answer (file transfers). bodyLimit still caps a declared length.
    bool stream = false;
};

struct Route {
    std::string method;
    std::string path;
    Handler handler;
    RouteOptions options;
};

class Router {
public:
    // Registering the same method and path twice is refused.
    Status handle(std::string_view method, std::string_view path, Handler handler, RouteOptions options = {});

    struct Match {
        const Route* route = nullptr;  // set when the request has a handler
        int status = 0;                // otherwise 404 or 405
        std::string allow;             // for a 405: the methods the path takes ("GET, HEAD")
    };
    [[nodiscard]] Match match(std::string_view method, std::string_view path) const;

    // The answer to a request that has no handler (the Match's 404 or 405).
    [[nodiscard]] static HttpResponse refusal(const Match& m);

    [[nodiscard]] const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

}  // namespace corvantis::http
