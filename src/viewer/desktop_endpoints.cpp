#include "viewer/desktop_endpoints.hpp"
#include "viewer/clipboard_endpoints.hpp"
#include "viewer/file_endpoints.hpp"
#include "viewer/log_endpoints.hpp"
#include "viewer/nearby_endpoints.hpp"
#include "viewer/update_endpoints.hpp"

#include <utility>

#include "base/codec.hpp"
#include "signaling/signaling.hpp"

namespace corvantis::viewer {

Result<std::string> newDesktopKey() {
    // 17 bytes give 27 base32 characters; the first 26 hold 130 of the random bits.
    auto bytes = randomBytes(17);
    if (!bytes) return bytes.error();
    return base32Encode(*bytes).substr(0, 26);
}

http::Handler authorized(std::string baseOrigin, std::string key, http::Handler handler) {
    return [origin = std::move(baseOrigin), key = std::move(key), h = std::move(handler)](
               const http::HttpRequest& req, http::HttpResponse& res) {
        const auto reqOrigin = req.headers.get("Origin");
        const auto site = req.headers.get("Sec-Fetch-Site");
        const auto presented = req.headers.get(kDesktopHeader);
        // All three are evaluated so that a refusal takes the same path whatever failed.
        const bool originOk = !reqOrigin || *reqOrigin == origin;
        const bool siteOk = !site || *site == "same-origin";
        const bool keyOk = presented.has_value() && tokenEqual(key, *presented);
        if (!(originOk && siteOk && keyOk)) {
            res = http::errorResponse(403, kNotOwnPageText);
            return;
        }
        h(req, res);
    };
}

void writeDesktopStatus(http::HttpResponse& res, const host::DesktopStatus& status) {
    res = http::HttpResponse{};
    res.status = 200;
    res.headers.set("Content-Type", signaling::kJSONContentType);
    res.headers.set("Cache-Control", signaling::kNoStore);
    res.body = status.json(true);
    res.body.push_back('\n');
}

http::Handler desktopAction(std::function<host::DesktopStatus()> operation) {
    return [op = std::move(operation)](const http::HttpRequest& req, http::HttpResponse& res) {
        // Stricter than the record reader: null (which leaves a record untouched) is refused too.
        auto value = signaling::readJSONValue(req.headers.get("Content-Type"), req.body);
        if (!value || !value->is_object() || !value->empty()) {
            res = http::errorResponse(400, signaling::kInvalidBodyText);
            return;
        }
        writeDesktopStatus(res, op());
    };
}

namespace {

// Setting up the virtual microphone's cable: at most 75 s; a failure is told with its text.
http::Handler micInstallHandler(std::shared_ptr<host::Desktop> desktop) {
    return [d = std::move(desktop)](const http::HttpRequest& req, http::HttpResponse& res) {
        auto value = signaling::readJSONValue(req.headers.get("Content-Type"), req.body);
        if (!value || !value->is_object() || !value->empty()) {
            res = http::errorResponse(400, signaling::kInvalidBodyText);
            return;
        }
        auto [status, result] = d->InstallVirtualMic(Context::withTimeout(req.ctx, std::chrono::seconds(75)));
        if (!result) {
            res = http::errorResponse(409, result.error().text());
            return;
        }
        writeDesktopStatus(res, status);
    };
}

}  // namespace

Status DesktopEndpoints::registerRoutes(http::Router& router, std::string_view baseOrigin) const {
    auto d = desktop;
    const std::string origin(baseOrigin);
    struct Route {
        const char* method;
        const char* path;
        http::Handler handler;
    };
    const Route routes[] = {
        {"GET", "/api/host/status",
         [d](const http::HttpRequest&, http::HttpResponse& res) { writeDesktopStatus(res, d->Status()); }},
        {"POST", "/api/host/start", desktopAction([d] { return d->Start(); })},
        {"POST", "/api/host/stop", desktopAction([d] { return d->Stop(); })},
        {"GET", "/api/host/logs", collectLogsHandler(d)},
        {"POST", "/api/host/request", requestHandler(d)},
        {"POST", "/api/host/wake", wakeHandler()},
        {"POST", "/api/host/mic/install", micInstallHandler(d)},
        {"GET", "/api/host/sync-update", syncUpdateStatusHandler(d)},
        {"POST", "/api/host/sync-update", syncUpdateTriggerHandler(d)},
        {"POST", "/api/host/update", updateActionHandler(d)},
        {"POST", "/api/host/clipboard/read", clipboardReadHandler(clipboard)},
        {"POST", "/api/host/clipboard/write", clipboardWriteHandler(clipboard)},
    };
    // Every route answers only the program's own page.
    for (const auto& r : routes) {
        if (auto s = router.handle(r.method, r.path, authorized(origin, key, r.handler)); !s) return s;
    }
    // The clipboard's files: long transfers that read their small bodies themselves.
    http::RouteOptions stream;
    stream.stream = true;
    const Route fileRoutes[] = {
        {"POST", "/api/host/clipboard/paste-files", clipboardPasteFilesHandler(clipboard)},
        {"POST", "/api/host/clipboard/pull-files", clipboardPullFilesHandler(clipboard)},
    };
    for (const auto& r : fileRoutes) {
        if (auto s = router.handle(r.method, r.path, authorized(origin, key, r.handler), stream); !s) return s;
    }
    // The offered file streams through to the running server.
    return registerShareRoute(router, origin, key, d);
}

}  // namespace corvantis::viewer
