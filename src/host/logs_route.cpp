#include "host/logs_route.hpp"

#include <mutex>

#include <unistd.h>

#include "base/text.hpp"
#include "host/session.hpp"
#include "signaling/signaling.hpp"

namespace corvantis::host {

diag::NodeReport nodeReport(Host& host, std::string_view mode, int limit) {
    diag::NodeFacts facts;
    {
        std::lock_guard lk(host.mu);
        if (host.active) {
            facts.state = "connected";
            facts.activePeer = net::formatIpv4(host.active->source);
        } else {
            facts.state = "waiting";
        }
    }
    facts.device = host.options.deviceName;
    if (facts.device.empty()) {
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        facts.device = computerName(name);
    }
    facts.address = host.listen.text();
    facts.link = host.link;
    if (host.options.display) facts.display = host.options.display();
    if (host.options.peers) facts.peers = host.options.peers();
    return diag::BuildNodeReport(facts, mode, limit);
}

Status registerLogRoute(http::Router& router, const std::shared_ptr<Host>& host) {
    return addRoute(router, "GET", "/logs",
                    [host](const http::HttpRequest& req, const net::Ipv4&, http::HttpResponse& res) {
                        auto q = diag::ParseLogQuery(req.query);
                        auto report = nodeReport(*host, q.mode, q.limit);
                        res = http::toHttp(signaling::jsonResponse(200, diag::toJson(report)));
                    });
}

}  // namespace corvantis::host
