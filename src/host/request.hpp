// Connection requests: a viewer that found this host through discovery asks for access and gets an
// invite carrying a one-time grant in place of the invite token. The grant admits exactly one
// /connect from the requester's address within 15 s.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/net.hpp"
#include "host/server.hpp"
#include "http/router.hpp"

namespace corvantis::host {

inline constexpr auto kGrantLifetime = std::chrono::seconds(15);

inline constexpr std::string_view kBadRequestNameText = "请求中的设备名称无效";
inline constexpr std::string_view kGrantRandomText = "无法生成配对授权，请重试";
inline constexpr std::string_view kRequestStoppingText = "对方设备已停止接受连接";
inline constexpr std::string_view kRequestBusyText = "对方设备已接入另一台主控设备";

struct Grant {
    std::string token;        // 43 characters, like an invite token
    net::Ipv4 source{};       // the requester; its port does not count
    std::chrono::steady_clock::time_point expires;
};

// True when a grant exists, `requester` is its source, `now` is before its expiry and `token` equals
// its token (constant time; an empty grant token never matches). Needs the host lock.
bool validGrant(const Host& host, const net::Ipv4& requester, std::string_view token,
                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// POST /request (requestApproval).
Status registerRequestRoute(http::Router& router, const std::shared_ptr<Host>& host);

}  // namespace corvantis::host
