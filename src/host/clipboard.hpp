// The session's clipboard requests on the control channel ("clipboard-read", "clipboard-copy",
// "clipboard-paste" with text; "clipboard-paste-files" is refused: this host offers no files on the
// clipboard). Each request gets one "clipboard-result" reply with its "id".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "host/control.hpp"
#include "input/controller.hpp"

namespace corvantis::host {

inline constexpr std::size_t kClipboardMessageLimit = 61440;
inline constexpr std::chrono::seconds kClipboardOperationLimit{2};
inline constexpr std::string_view kClipboardTooLongReplyText = "文本过长，剪贴板消息最多支持 60 KiB。";
inline constexpr std::string_view kClipboardUnsupportedText = "被控设备不支持剪贴板。";
inline constexpr std::string_view kClipboardNoTextText = "请选择要粘贴的文本。";
inline constexpr std::string_view kClipboardNoFilesText = "被控设备不支持剪贴板粘贴文件。";
inline constexpr std::string_view kClipboardTimeoutText = "等待剪贴板操作超时，请重试。";
inline constexpr std::string_view kClipboardCanceledText = "剪贴板操作已取消。";

// 1 to 64 characters, each an ASCII letter, digit, "-", "." or "_".
bool validClipboardID(std::string_view id);

// Handles `m` when it is a clipboard request (true), running the operation on `device` within 2 s
// of the session's context and sending the reply with `send` unless the session ended meanwhile;
// false for any other type.
bool handleClipboard(const Ctx& session, input::Device& device, const ControlMessage& m,
                     const std::function<Status(std::string)>& send);

}  // namespace corvantis::host
