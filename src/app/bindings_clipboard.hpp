// The page binding `corvantisClipboard` (operation, text, desktop key): this computer's clipboard
// text for the page in the window. "read" answers the text, "write" puts the text on the clipboard
// and answers empty text; each within 1 s. Runs on the window thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "input/clipboard.hpp"

namespace corvantis::app {

inline constexpr std::string_view kClipboardBinding = "corvantisClipboard";
inline constexpr std::string_view kClipboardKeyText = "请在当前远控窗口操作剪贴板";
inline constexpr std::string_view kClipboardOperationText = "剪贴板操作无效";
inline constexpr std::string_view kClipboardInitText = "无法初始化本机剪贴板";
inline constexpr auto kClipboardBindingLimit = std::chrono::seconds(1);

// One call. `ownText` gives the text when this process's window owns the clipboard (the page's web
// engine copied something) and nothing otherwise: the window thread runs this call, so it cannot
// also answer the X server's request for that text.
Result<std::string> clipboardCall(std::string_view operation, std::string_view text, std::string_view key,
                                  std::string_view desktopKey, input::LocalClipboard& clipboard,
                                  const std::function<std::optional<std::string>()>& ownText);

}  // namespace corvantis::app
