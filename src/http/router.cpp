#include "http/router.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "signaling/signaling.hpp"

namespace corvantis::http {

static_assert(kDefaultBodyLimit == signaling::kMaxJSONBody);

Status Router::handle(std::string_view method, std::string_view path, Handler handler, RouteOptions options) {
    if (method.empty() || path.empty() || path.front() != '/' || !handler) {
        return Error(fmt::format("invalid route {} {}", method, path));
    }
    for (const auto& r : routes_) {
        if (r.method == method && r.path == path) {
            return Error(fmt::format("route {} {} registered twice", method, path));
        }
    }
    routes_.push_back(Route{std::string(method), std::string(path), std::move(handler), options});
    return {};
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    const Route* get = nullptr;
    std::vector<std::string> methods;
    for (const auto& r : routes_) {
        if (r.path != path) continue;
        if (r.method == method) return Match{&r, 0, {}};
        if (r.method == "GET") get = &r;
        methods.push_back(r.method);
    }
    if (method == "HEAD" && get != nullptr) return Match{get, 0, {}};
    if (methods.empty()) return Match{nullptr, 404, {}};
    if (get != nullptr && std::find(methods.begin(), methods.end(), "HEAD") == methods.end()) {
        methods.emplace_back("HEAD");
    }
    std::sort(methods.begin(), methods.end());
    return Match{nullptr, 405, fmt::format("{}", fmt::join(methods, ", "))};
}

HttpResponse Router::refusal(const Match& m) {
    if (m.status == 405) {
        auto res = errorResponse(405, "method not allowed");
        res.headers.set("Allow", m.allow);
        return res;
    }
    return errorResponse(404, "not found");
}

}  // namespace corvantis::http
