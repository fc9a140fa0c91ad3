#include "viewer/update_endpoints.hpp"

#include "base/log.hpp"
#include "signaling/signaling.hpp"
#include "update/updater.hpp"
#include "viewer/desktop_endpoints.hpp"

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

struct ActionRequest {
    std::string operation;
};
[[maybe_unused]] constexpr auto jsonFields(const ActionRequest*) {
    return std::tuple{signaling::field("operation", &ActionRequest::operation)};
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

http::Handler updateActionHandler(std::shared_ptr<host::Desktop> desktop) {
    return [d = std::move(desktop)](const http::HttpRequest& req, http::HttpResponse& res) {
        ActionRequest body;
        auto value = signaling::readJSONValue(req.headers.get("Content-Type"), req.body);
        // "operation" must be there as a string: a missing one would read as an empty operation.
        if (!value || !value->is_object() || !value->contains("operation") || !value->at("operation").is_string() ||
            !signaling::ReadJSON(req.headers.get("Content-Type"), req.body, body)) {
            res = http::errorResponse(400, kUpdateInvalidText);
            return;
        }
        const std::string& op = body.operation;
        if (op == "reveal" || op == "open-downloads") {
            res = http::errorResponse(409, kUpdateNoWindowText);
            return;
        }
        if (op != "status" && op != "check" && op != "install" && op != "auto-install") {
            res = http::errorResponse(400, kUpdateInvalidText);
            return;
        }
        auto updater = d->Updater();
        if (!updater) {
            res = http::errorResponse(503, kUpdateUnavailableText);
            return;
        }
        auto reply = updater->action(op, req.headers.get(kDesktopHeader).value_or(""));
        if (!reply.error) {
            res = http::errorResponse(409, reply.error.error().text());
            return;
        }
        res = http::toHttp(signaling::jsonResponse(200, update::jsonEncode(reply.status)));
    };
}

}  // namespace corvantis::viewer
