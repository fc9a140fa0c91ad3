#include "viewer/update_endpoints.hpp"

#include "base/log.hpp"
#include "signaling/signaling.hpp"

namespace corvantis::viewer {

namespace {

struct SyncRequest {
    bool install = false;
    std::vector<std::string> targets;
};
[[maybe_unused]] constexpr auto jsonFields(const SyncRequest*) {
    return std::tuple{signaling::field("install", &SyncRequest::install),
                      signaling::field("targets", &SyncRequest::targets)};
}

void writePeers(http::HttpResponse& res, const std::vector<host::PeerUpdateResult>& rows) {
    signaling::Json body = signaling::Json::object();
    auto& list = body["peers"] = signaling::Json::array();
    for (const auto& r : rows) list.push_back(host::jsonEncode(r));
    res = http::toHttp(signaling::jsonResponse(200, body));
}

Ctx requestContext(const http::HttpRequest& req, std::chrono::seconds limit) {
    return Context::withTimeout(req.ctx ? req.ctx : Context::background(), limit);
}

}  // namespace

http::Handler syncUpdateStatusHandler(std::shared_ptr<host::Desktop> desktop) {
    return [d = std::move(desktop)](const http::HttpRequest& req, http::HttpResponse& res) {
        writePeers(res, d->SyncPeerUpdates(requestContext(req, kSyncUpdateGetTimeout), {}, "GET", false));
    };
}

http::Handler syncUpdateTriggerHandler(std::shared_ptr<host::Desktop> desktop) {
    return [d = std::move(desktop)](const http::HttpRequest& req, http::HttpResponse& res) {
        SyncRequest body;
        if (!signaling::ReadJSON(req.headers.get("Content-Type"), req.body, body)) {
            res = http::errorResponse(400, kSyncUpdateInvalidText);
            return;
        }
        log::info("[update] 发起局域网同步更新 (install={} targets={})", body.install, body.targets.size());
        writePeers(res, d->SyncPeerUpdates(requestContext(req, kSyncUpdatePostTimeout), body.targets, "POST",
                                           body.install));
    };
}

}  // namespace corvantis::viewer
