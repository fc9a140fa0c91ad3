// The page's update of all devices: GET /api/host/sync-update asks every discovered device for its
// update status, POST /api/host/sync-update triggers the chosen ones (all when none is named).
// Both answer {"peers": [...]} and sit behind the desktop key like the other desktop routes.
// POST /api/host/update drives this program's own updater for a page without the window's
// tavimorUpdate binding (the headless mode's page in an ordinary browser): {"operation"} in, the
// updater's status out, the same operations, records and texts as the binding. Showing the staged
// installer and opening the download page are refused there: a program without a window has no
// desktop of its own to show a folder or start a browser on.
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
inline constexpr std::string_view kUpdateInvalidText = "更新操作无效";
inline constexpr std::string_view kUpdateNoWindowText = "无窗口运行时无法打开安装包目录或下载页面";
inline constexpr std::string_view kUpdateUnavailableText = "暂时无法读取更新状态";

http::Handler syncUpdateStatusHandler(std::shared_ptr<host::Desktop> desktop);
http::Handler syncUpdateTriggerHandler(std::shared_ptr<host::Desktop> desktop);
// Needs the desktop key in the request (the route sits behind `authorized`), which it hands on.
http::Handler updateActionHandler(std::shared_ptr<host::Desktop> desktop);

}  // namespace corvantis::viewer
