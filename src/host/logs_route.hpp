// GET /logs of the host API: this node's report (state, display, peers and its recent log lines),
// open to any LAN requester without a token; the lines are masked.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "diag/report.hpp"
#include "host/server.hpp"

namespace corvantis::host {

// The report of the running host: "connected" and the viewer's address while a session is
// active, else "waiting".
diag::NodeReport nodeReport(Host& host, std::string_view mode, int limit);

Status registerLogRoute(http::Router& router, const std::shared_ptr<Host>& host);

}  // namespace corvantis::host
