#include "viewer/log_endpoints.hpp"

#include <array>

#include "base/log.hpp"
#include "diag/logs.hpp"
#include "diag/report.hpp"
#include "signaling/signaling.hpp"

namespace corvantis::viewer {

void handleClientLog(const http::HttpRequest& req, http::HttpResponse& res) {
    res = http::HttpResponse{};
    auto value = signaling::readJSONValue(req.headers.get("Content-Type"), req.body);
    constexpr std::array<const char*, 4> kMembers = {"level", "tag", "session", "message"};
    bool ok = value && value->is_object() && value->size() == kMembers.size();
    for (const char* m : kMembers) ok = ok && value->contains(m) && (*value)[m].is_string();
    if (!ok) {
        res.status = 400;
        return;
    }
    const auto& v = *value;
    if (auto line = diag::ClientLogLine(v["level"].get<std::string>(), v["tag"].get<std::string>(),
                                        v["session"].get<std::string>(), v["message"].get<std::string>())) {
        log::info("{}", *line);
    }
    res.status = 204;
}

Status registerClientLog(http::Router& router) { return router.handle("POST", "/api/logs/client", handleClientLog); }

http::Handler collectLogsHandler(std::shared_ptr<host::Desktop> desktop) {
    return [d = std::move(desktop)](const http::HttpRequest& req, http::HttpResponse& res) {
        const auto q = diag::ParseLogQuery(req.query);
        const Ctx parent = req.ctx ? req.ctx : Context::background();
        auto reports = d->CollectLogs(Context::withTimeout(parent, kCollectLogsTimeout), q.target, q.mode, q.limit);
        signaling::Json body = signaling::Json::object();
        auto& list = body["reports"] = signaling::Json::array();
        for (const auto& r : reports) list.push_back(diag::toJson(r));
        body["formatted"] = diag::FormatBundle(reports);
        res = http::toHttp(signaling::jsonResponse(200, body));
    };
}

}  // namespace corvantis::viewer
