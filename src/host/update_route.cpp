#include "host/update_route.hpp"

#include "base/log.hpp"
#include "host/session.hpp"
#include "signaling/signaling.hpp"

namespace corvantis::host {

namespace {

struct Trigger {
    bool install = false;
};
[[maybe_unused]] constexpr auto jsonFields(const Trigger*) {
    return std::tuple{signaling::field("install", &Trigger::install)};
}

std::shared_ptr<update::DesktopUpdater> updaterOf(const Host& host) {
    return host.options.updater ? host.options.updater() : nullptr;
}

}  // namespace

void notifyUpdating(Host& host, const std::string& version) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lk(host.mu);
        session = host.active;
    }
    if (!session) return;
    signaling::Json notice = {{"type", "host-updating"}};
    if (!version.empty()) notice["version"] = version;
    if (session->sendControl(signaling::dumpJSON(notice))) {
        log::info("[update] 已通知当前主控端：本机即将安装 v{} 并自动重启", version);
    }
}

update::UpdateStatus statusWithoutUpdater(std::string_view version) {
    update::UpdateStatus s;
    s.state = "unconfigured";
    s.currentVersion = std::string(version);
    s.message = std::string(kNoUpdaterText);
    return s;
}

Status registerUpdateRoutes(http::Router& router, const std::shared_ptr<Host>& host) {
    auto answer = [](http::HttpResponse& res, int status, const update::UpdateStatus& s) {
        res = http::toHttp(signaling::jsonResponse(status, update::jsonEncode(s)));
    };
    if (auto st = addRoute(router, "GET", "/update",
                           [host, answer](const http::HttpRequest&, const net::Ipv4&, http::HttpResponse& res) {
                               auto updater = updaterOf(*host);
                               answer(res, 200, updater ? updater->status() : statusWithoutUpdater(host->options.version));
                           });
        !st) {
        return st;
    }
    return addRoute(router, "POST", "/update",
                    [host, answer](const http::HttpRequest& req, const net::Ipv4& requester, http::HttpResponse& res) {
                        // Whatever the body is, a trigger without a readable one only checks.
                        Trigger trigger;
                        if (!signaling::ReadJSON(req.headers.get("Content-Type"), req.body, trigger)) trigger = {};
                        auto updater = updaterOf(*host);
                        if (!updater) return answer(res, 200, statusWithoutUpdater(host->options.version));
                        log::info("[update] 收到局域网设备 {} 的同步更新请求 (install={})", net::formatIpv4(requester),
                                  trigger.install);
                        auto reply = updater->TriggerRemoteUpdate(trigger.install);
                        if (!reply.error) {
                            log::warn("[update] 触发同步更新失败: {}", reply.error.error().text());
                            res = http::toHttp(signaling::Error(409, reply.error.error().text()));
                            return;
                        }
                        answer(res, 200, reply.status);
                    });
}

}  // namespace corvantis::host
