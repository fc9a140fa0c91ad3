// The page never talks to a remote host itself: the loopback server relays its signaling to the
// host over HTTPS pinned to the invite's certificate, with tight limits in both directions.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/http_types.hpp"
#include "http/router.hpp"
#include "pairing/invite.hpp"
#include "pairing/pinned_client.hpp"
#include "signaling/json.hpp"

namespace corvantis::viewer {

inline constexpr std::chrono::milliseconds kPeerConnectTimeout{4000};
inline constexpr std::chrono::milliseconds kRelayTimeout{14000};
// Host answers are capped like request bodies.
inline constexpr std::size_t kMaxPeerBody = 131072;

inline constexpr std::string_view kBadRelayBodyText = "连接请求无效";
inline constexpr std::string_view kBadHostAddressText = "被控端地址无效";
inline constexpr std::string_view kUnreachableText = "无法连接被控端，请检查配对链接、局域网互通及防火墙";
inline constexpr std::string_view kInvalidPeerAnswerText = "被控端返回了无效的连接响应";

// The pinned client toward one host: connect and TLS handshake each within 4 s, each request
// within `overall` (and its caller's context), redirects answered as they are.
class PeerClient {
public:
    PeerClient(pairing::Invite invite, std::chrono::milliseconds overall);

    Result<pairing::HttpResponse> Do(const Ctx& ctx, const pairing::HttpRequest& request) const;
    Status Stream(const Ctx& ctx, const pairing::HttpRequest& request, const pairing::BodySource* source,
                  const pairing::ResponseSink& sink) const;

    [[nodiscard]] const pairing::PinnedClient& pinned() const { return client_; }
    [[nodiscard]] std::chrono::milliseconds overall() const { return overall_; }

private:
    pairing::PinnedClient client_;
    std::chrono::milliseconds overall_;
};

PeerClient peerClient(const pairing::Invite& invite, std::chrono::milliseconds overall);

// A host's answer as the relay read it.
struct PeerResponse {
    std::string url;  // "https://10.77.0.11:41234/connect", for log lines
    int status = 0;
    std::string body;  // at most kMaxPeerBody + 1 bytes: one more than allowed marks it too large
    std::optional<Error> readError;
};

// Copies a valid host answer (200, 204 or 400 and above; JSON unless 204; within the cap) to the
// page with only its status, body and a JSON content type; anything else becomes 502
// "被控端返回了无效的连接响应".
void writePeerResponse(http::HttpResponse& res, const PeerResponse& peer);

// Relays one JSON request to the host of `invite` at `path`, bound to the page request's context,
// and answers the page with the host's answer or the failure.
void forward(http::HttpResponse& res, const http::HttpRequest& req, std::string_view invite, std::string_view path,
             const signaling::Json& body);

// POST /api/connect, /api/disconnect (relayed) and /api/link (answered here).
Status registerRelays(http::Router& router);

}  // namespace corvantis::viewer
