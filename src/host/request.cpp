#include "host/request.hpp"

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "host/session.hpp"
#include "signaling/signaling.hpp"

namespace corvantis::host {

namespace {

struct requestBody {
    std::string name;
};
inline constexpr auto jsonFields(const requestBody*) {
    return std::tuple{signaling::field("name", &requestBody::name)};
}

struct inviteBody {
    std::string invite;
};
inline constexpr auto jsonFields(const inviteBody*) {
    return std::tuple{signaling::field("invite", &inviteBody::invite)};
}

void requestApproval(const std::shared_ptr<Host>& host, const http::HttpRequest& req, const net::Ipv4& requester,
                     http::HttpResponse& res) {
    const std::string from = net::formatIpv4(requester);
    requestBody body;
    if (!signaling::ReadJSON(req.headers.get("Content-Type"), req.body, body) || !validComputerName(body.name)) {
        res = http::errorResponse(400, kBadRequestNameText);
        return;
    }
    auto token = randomToken();
    if (!token) {
        res = http::errorResponse(500, kGrantRandomText);
        return;
    }
    pairing::Invite invite;
    {
        std::unique_lock lk(host->mu);
        if (host->stopping()) {
            lk.unlock();
            res = http::errorResponse(503, kRequestStoppingText);
            return;
        }
        if (host->active) {
            const std::string other = host->active->address();
            lk.unlock();
            log::info("[host] /request 冲突: 来自 {}({}) 的请求被拒，当前已被 {} 占用", body.name, from, other);
            res = http::errorResponse(409, kRequestBusyText);
            return;
        }
        // A new grant replaces any earlier one: only the latest requester can connect.
        host->grant = std::make_shared<Grant>(Grant{*token, requester, std::chrono::steady_clock::now() + kGrantLifetime});
        invite = host->invite;
        invite.token = *token;
    }
    log::info("[host] /request 已签发一次性连接授权: 来自 {}({})", body.name, from);
    res = http::toHttp(signaling::JSON(200, inviteBody{invite.String()}));
}

}  // namespace

bool validGrant(const Host& host, const net::Ipv4& requester, std::string_view token,
                std::chrono::steady_clock::time_point now) {
    const auto& g = host.grant;
    if (!g || g->source != requester || now >= g->expires) return false;
    return tokenEqual(g->token, token);
}

Status registerRequestRoute(http::Router& router, const std::shared_ptr<Host>& host) {
    return addRoute(router, "POST", "/request",
                    [host](const http::HttpRequest& req, const net::Ipv4& from, http::HttpResponse& res) {
                        requestApproval(host, req, from, res);
                    });
}

}  // namespace corvantis::host
