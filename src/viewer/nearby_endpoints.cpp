#include "viewer/nearby_endpoints.hpp"

#include "discovery/wake.hpp"
#include "signaling/signaling.hpp"

namespace corvantis::viewer {

namespace {

struct requestBody {
    std::string id;
};
inline constexpr auto jsonFields(const requestBody*) { return std::tuple{signaling::field("id", &requestBody::id)}; }

struct inviteAnswer {
    std::string invite;
};
inline constexpr auto jsonFields(const inviteAnswer*) {
    return std::tuple{signaling::field("invite", &inviteAnswer::invite)};
}

struct wakeBody {
    std::string mac;
    std::string address;
};
inline constexpr auto jsonFields(const wakeBody*) {
    return std::tuple{signaling::field("mac", &wakeBody::mac), signaling::field("address", &wakeBody::address)};
}

struct sentAnswer {
    bool sent = true;
};
inline constexpr auto jsonFields(const sentAnswer*) { return std::tuple{signaling::field("sent", &sentAnswer::sent)}; }

}  // namespace

http::Handler requestHandler(std::shared_ptr<host::Desktop> desktop) {
    return [d = std::move(desktop)](const http::HttpRequest& req, http::HttpResponse& res) {
        requestBody body;
        if (!signaling::ReadJSON(req.headers.get("Content-Type"), req.body, body) || body.id.empty() ||
            body.id.size() > 128) {
            res = http::errorResponse(400, kBadDeviceIdText);
            return;
        }
        auto invite = d->RequestConnection(req.ctx, body.id);
        // The page gave up: it sees only its own abort.
        if (req.ctx->done()) return;
        if (!invite) {
            res = http::errorResponse(502, invite.error().text());
            return;
        }
        res = http::toHttp(signaling::JSON(200, inviteAnswer{*invite}));
    };
}

http::Handler wakeHandler() {
    return [](const http::HttpRequest& req, http::HttpResponse& res) {
        wakeBody body;
        if (!signaling::ReadJSON(req.headers.get("Content-Type"), req.body, body)) {
            res = http::errorResponse(400, kBadWakeBodyText);
            return;
        }
        auto st = discovery::Wake(req.ctx, body.mac, body.address);
        if (req.ctx->done()) return;
        if (st) {
            res = http::toHttp(signaling::JSON(200, sentAnswer{}));
        } else if (st.error().is(discovery::errWakeBadMAC())) {
            res = http::errorResponse(400, kWakeBadMacText);
        } else if (st.error().is(discovery::errWakeBadTarget())) {
            res = http::errorResponse(400, kWakeBadTargetText);
        } else {
            res = http::errorResponse(503, kWakeFailedText);
        }
    };
}

}  // namespace corvantis::viewer
