// GET /update and POST /update of the host API: this node's updater status, and the trigger by
// which a peer asks it to update (install: install once the download is verified). Only the LAN
// rule applies; no token.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "host/server.hpp"
#include "update/updater.hpp"

namespace corvantis::host {

inline constexpr std::string_view kNoUpdaterText = "当前设备不支持自动更新（开发构建或非 Windows 桌面端）";

// The status a node without an updater answers.
update::UpdateStatus statusWithoutUpdater(std::string_view version);

Status registerUpdateRoutes(http::Router& router, const std::shared_ptr<Host>& host);

// Sends {"type": "host-updating", "version"} on the active session's control channel, so that its
// viewer reconnects by itself after the restart; nothing without a session or an open channel.
void notifyUpdating(Host& host, const std::string& version);

}  // namespace corvantis::host
