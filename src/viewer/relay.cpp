#include "viewer/relay.hpp"

#include <exception>
#include <utility>

#include "base/log.hpp"
#include "diag/logs.hpp"
#include "base/text.hpp"
#include "netinfo/netinfo.hpp"
#include "signaling/signaling.hpp"

namespace corvantis::viewer {

namespace {

// The page's relay bodies.
struct ConnectRequest {
    std::string invite;
    std::string preset;
    signaling::SessionDescription offer;
};
inline constexpr auto jsonFields(const ConnectRequest*) {
    return std::tuple{signaling::field("invite", &ConnectRequest::invite),
                      signaling::field("preset", &ConnectRequest::preset),
                      signaling::field("offer", &ConnectRequest::offer)};
}

struct DisconnectRequest {
    std::string invite;
    std::string session;
};
inline constexpr auto jsonFields(const DisconnectRequest*) {
    return std::tuple{signaling::field("invite", &DisconnectRequest::invite),
                      signaling::field("session", &DisconnectRequest::session)};
}

struct LinkRequest {
    std::string invite;
};
inline constexpr auto jsonFields(const LinkRequest*) { return std::tuple{signaling::field("invite", &LinkRequest::invite)}; }

struct LinkAnswer {
    std::string link;
};
inline constexpr auto jsonFields(const LinkAnswer*) { return std::tuple{signaling::field("link", &LinkAnswer::link)}; }

// Returned by the body sink once the cap is passed: reading stops there.
const Error& errPeerBodyFull() {
    static const Error e("host answer longer than the relay cap");
    return e;
}

bool validJSON(std::string_view body) {
    return signaling::Json::accept(body.begin(), body.end(), /*ignore_comments=*/false);
}

template <class T>
bool readBody(const http::HttpRequest& req, http::HttpResponse& res, T& dest) {
    if (auto s = signaling::ReadJSON(req.headers.get("Content-Type"), req.body, dest); !s) {
        res = http::errorResponse(400, s.error().text());
        return false;
    }
    return true;
}

}  // namespace

PeerClient::PeerClient(pairing::Invite invite, std::chrono::milliseconds overall)
    : client_(std::move(invite), kPeerConnectTimeout), overall_(overall) {
    client_.setFollowRedirects(false);
}

Result<pairing::HttpResponse> PeerClient::Do(const Ctx& ctx, const pairing::HttpRequest& request) const {
    return client_.Do(Context::withTimeout(ctx, overall_), request);
}

Status PeerClient::Stream(const Ctx& ctx, const pairing::HttpRequest& request, const pairing::BodySource* source,
                          const pairing::ResponseSink& sink) const {
    return client_.Stream(Context::withTimeout(ctx, overall_), request, source, sink);
}

PeerClient peerClient(const pairing::Invite& invite, std::chrono::milliseconds overall) {
    return PeerClient(invite, overall);
}

void writePeerResponse(http::HttpResponse& res, const PeerResponse& peer) {
    const bool tooLarge = peer.body.size() > kMaxPeerBody;
    const bool statusOk = peer.status == 200 || peer.status == 204 || peer.status >= 400;
    const bool valid = !peer.readError && !tooLarge && statusOk && (peer.status == 204 || validJSON(peer.body));
    if (!valid) {
        log::info("[viewer] {} 返回无效响应 HTTP {} err={} len={}", peer.url, peer.status,
                  peer.readError ? peer.readError->text() : std::string("<nil>"), peer.body.size());
        res = http::errorResponse(502, kInvalidPeerAnswerText);
        return;
    }
    if (peer.status >= 400) {
        log::info("[viewer] {} 返回 HTTP {}: {}", peer.url, peer.status, trimSpace(diag::Sanitize(peer.body)));
    }
    res = http::HttpResponse{};
    res.status = peer.status;
    res.headers.set("Content-Type", signaling::kJSONContentType);
    if (peer.status != 204) res.body = peer.body;
}

void forward(http::HttpResponse& res, const http::HttpRequest& req, std::string_view inviteText, std::string_view path,
             const signaling::Json& body) {
    auto invite = pairing::Parse(inviteText);
    if (!invite) {
        res = http::errorResponse(400, invite.error().text());
        return;
    }
    pairing::HttpRequest request;
    try {
        request.body = body.dump();  // throws on text that is not UTF-8
    } catch (const std::exception&) {
        res = http::errorResponse(400, kBadRelayBodyText);
        return;
    }
    request.method = "POST";
    request.target = std::string(path);
    if (request.target.empty() || request.target.front() != '/') {
        res = http::errorResponse(400, kBadHostAddressText);
        return;
    }
    request.header("Authorization", "Bearer " + invite->token);
    request.header("Content-Type", "application/json");

    const auto client = peerClient(*invite, kRelayTimeout);
    PeerResponse peer;
    peer.url = client.pinned().url(request.target);
    bool answered = false;
    pairing::ResponseSink sink;
    sink.head = [&](const pairing::HttpResponse& head) {
        answered = true;
        peer.status = head.status;
        return corvantis::Status{};
    };
    sink.body = [&](std::string_view piece) -> corvantis::Status {
        const std::size_t room = kMaxPeerBody + 1 - peer.body.size();
        peer.body.append(piece.substr(0, room));
        if (peer.body.size() > kMaxPeerBody) return errPeerBodyFull();
        return {};
    };
    auto sent = client.Stream(req.ctx, request, nullptr, sink);
    if (!sent && !answered) {
        log::info("[viewer] POST https://{}{} 网络错误: {}", invite->address.text(), request.target,
                  sent.error().text());
        if (sent.error().is(pairing::errPinMismatch())) {
            res = http::errorResponse(502, pairing::kPinMismatchText);
        } else {
            res = http::errorResponse(502, kUnreachableText);
        }
        return;
    }
    if (!sent && !sent.error().is(errPeerBodyFull())) peer.readError = sent.error();
    writePeerResponse(res, peer);
}

Status registerRelays(http::Router& router) {
    if (auto s = router.handle("POST", "/api/connect",
                               [](const http::HttpRequest& req, http::HttpResponse& res) {
                                   ConnectRequest body;
                                   if (!readBody(req, res, body)) return;
                                   signaling::Offer offer{body.preset, body.offer};
                                   forward(res, req, body.invite, "/connect", signaling::toJSON(offer));
                               });
        !s) {
        return s;
    }
    if (auto s = router.handle("POST", "/api/disconnect",
                               [](const http::HttpRequest& req, http::HttpResponse& res) {
                                   DisconnectRequest body;
                                   if (!readBody(req, res, body)) return;
                                   signaling::Disconnect d{body.session};
                                   forward(res, req, body.invite, "/disconnect", signaling::toJSON(d));
                               });
        !s) {
        return s;
    }
    return router.handle("POST", "/api/link", [](const http::HttpRequest& req, http::HttpResponse& res) {
        LinkRequest body;
        if (!readBody(req, res, body)) return;
        auto invite = pairing::Parse(body.invite);
        if (!invite) {
            res = http::errorResponse(400, invite.error().text());
            return;
        }
        LinkAnswer answer{netinfo::RouteLink(req.ctx, invite->address.address, invite->address.port)};
        res = http::toHttp(signaling::JSON(200, answer));
    });
}

}  // namespace corvantis::viewer
