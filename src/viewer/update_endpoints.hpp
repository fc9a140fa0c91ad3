// The page's update of all devices: GET /api/host/sync-update asks every discovered device for its
// update status, POST /api/host/sync-update triggers the chosen ones (all when none is named).
// Both answer {"peers": [...]} and sit behind the desktop key like the other desktop routes.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "host/desktop.hpp"
#include "http/router.hpp"

namespace corvantis::viewer {

inline constexpr std::string_view kSyncUpdateInvalidText = "同步更新参数无效";
inline constexpr auto kSyncUpdateGetTimeout = std::chrono::seconds(8);
inline constexpr auto kSyncUpdatePostTimeout = std::chrono::seconds(10);

http::Handler syncUpdateStatusHandler(std::shared_ptr<host::Desktop> desktop);
http::Handler syncUpdateTriggerHandler(std::shared_ptr<host::Desktop> desktop);

}  // namespace corvantis::viewer
