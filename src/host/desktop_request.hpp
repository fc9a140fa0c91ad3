// The viewer's side of a connection request: POST /request to a discovered host, pinned to the
// fingerprint it announced, and the texts every outcome maps to.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pairing/invite.hpp"

namespace corvantis::host {

inline constexpr std::string_view kDiscoveryOffText = "自动发现当前不可用，请使用配对链接";
inline constexpr std::string_view kDeviceMissingText = "找不到该设备，请确认对方仍在同一局域网内开启应用";
inline constexpr std::string_view kRequestTimeoutText = "对方未在规定时间内确认连接，请重试";
inline constexpr std::string_view kRequestCancelledText = "连接请求已取消";
inline constexpr std::string_view kIdentityChangedText = "设备身份已改变，请刷新设备列表后重试";
inline constexpr std::string_view kRequestNetworkText =
    "无法请求连接。请确认两台设备在同一局域网，并允许应用通过专用网络防火墙。";
inline constexpr std::string_view kRequestRefusedText = "对方拒绝了连接请求";
inline constexpr std::string_view kNotAcceptingText = "对方设备当前未接受连接，可以使用配对链接手动连接";
inline constexpr std::string_view kPeerBusyText = "对方设备正在处理另一项连接，请稍后重试";
inline constexpr std::string_view kInvalidAnswerText = "对方设备返回了无效的连接响应";

inline constexpr std::string_view kDiscoveryRetryingText = "正在重试开启局域网自动发现，也可先用配对链接连接。";
inline constexpr std::string_view kDiscoveryFailedText = "无法开启自动发现，可通过配对链接手动连接。";

// The HTTPS exchange: {"name"} to https://<invite address>/request through the pinned client
// (4 s to connect and shake hands, no redirects); the invite it answers must name the same address,
// port and fingerprint. Every failure is one of the texts above.
Result<std::string> requestConnection(const Ctx& ctx, std::string_view displayName, const pairing::Invite& pinned);

}  // namespace corvantis::host
