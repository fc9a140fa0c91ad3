// This computer's clipboard text for a page that has no native clipboard binding (the headless
// mode's page in an ordinary browser, whose own clipboard is not this desktop's): POST
// /api/host/clipboard/read answers {"text"}, POST /api/host/clipboard/write takes {"text"}. Both
// sit behind the desktop key like the other desktop routes and use the viewer side's clipboard,
// which the window's binding shares.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "http/router.hpp"
#include "input/clipboard.hpp"

namespace corvantis::viewer {

inline constexpr auto kLocalClipboardLimit = std::chrono::seconds(1);
inline constexpr std::string_view kClipboardRequestText = "剪贴板操作无效";
inline constexpr std::string_view kClipboardUnavailableText = "无法访问本机剪贴板";

http::Handler clipboardReadHandler(std::shared_ptr<input::LocalClipboard> clipboard);
http::Handler clipboardWriteHandler(std::shared_ptr<input::LocalClipboard> clipboard);

}  // namespace corvantis::viewer
