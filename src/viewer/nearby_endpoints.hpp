// The loopback routes of the nearby-devices flow: ask a discovered device for access, and wake a
// remembered one with a Wake-on-LAN packet.
#pragma once

#include <memory>
#include <string_view>

#include "host/desktop.hpp"
#include "http/router.hpp"

namespace corvantis::viewer {

inline constexpr std::string_view kBadDeviceIdText = "请选择有效的局域网设备";
inline constexpr std::string_view kBadWakeBodyText = "唤醒请求内容无效";
inline constexpr std::string_view kWakeBadMacText = "请输入有效的设备 MAC 地址，例如 02:11:22:33:44:55";
inline constexpr std::string_view kWakeBadTargetText = "设备地址不在当前直连的局域网网段内";
inline constexpr std::string_view kWakeFailedText = "无法发送唤醒包，请检查本机的局域网连接";

// POST /api/host/request {"id"}: 200 {"invite"}, 400 for a bad id, 502 with the request's text.
http::Handler requestHandler(std::shared_ptr<host::Desktop> desktop);
// POST /api/host/wake {"mac", "address"}: 200 {"sent": true}, 400 or 503 with the texts above.
http::Handler wakeHandler();

}  // namespace corvantis::viewer
