// The loopback log routes: POST /api/logs/client writes one of the page's own lines into this
// node's log; GET /api/host/logs gathers the reports of this node and its peers into the bundle.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "host/desktop.hpp"
#include "http/router.hpp"

namespace corvantis::viewer {

inline constexpr auto kCollectLogsTimeout = std::chrono::seconds(8);

// 204 once the line is logged (or when nothing of the message is left); 400 without a body when
// the record is not exactly {"level", "tag", "session", "message"} as texts.
void handleClientLog(const http::HttpRequest& req, http::HttpResponse& res);
Status registerClientLog(http::Router& router);

// 200 {"reports": [...], "formatted": text}; peers that do not answer in time are error reports.
http::Handler collectLogsHandler(std::shared_ptr<host::Desktop> desktop);

}  // namespace corvantis::viewer
