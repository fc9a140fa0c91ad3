// The session's clipboard requests on the control channel ("clipboard-read", "clipboard-copy",
// "clipboard-paste" with text, "clipboard-paste-files" with identifiers of uploaded files). Each
// request gets one "clipboard-result" reply with its "id". File contents never travel on the
// channel: the session's registry maps unguessable identifiers to the files the viewer uploaded
// for pasting and to the files the last copy offered for download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
inline constexpr std::string_view kClipboardNothingToPasteText = "没有可粘贴的文件。";
inline constexpr std::string_view kClipboardPasteCountText = "粘贴的文件数量无效";
inline constexpr std::string_view kClipboardPasteGoneText = "待粘贴的文件已失效，请重新粘贴";
inline constexpr std::string_view kClipboardCopyCountText = "一次最多跨设备复制 20 个文件";
inline constexpr std::string_view kClipboardCopyTooLargeText = "单个文件超过 512 MiB 上限，无法通过剪贴板复制";
inline constexpr std::string_view kClipboardCopyNoneText = "未找到可复制的普通文件";

inline constexpr std::size_t kClipboardMaxFiles = 20;
inline constexpr std::uint64_t kClipboardMaxFileSize = 536870912;

// A file on offer to the viewer, as the reply lists it.
struct clipboardFileMeta {
    std::string id;
    std::string name;
    std::uint64_t size = 0;
};

// One session's clipboard files. The mutex is held for map access only, never during file I/O.
class clipboardFileStore {
public:
    // Files the viewer uploaded to be pasted; entries stay until the session ends.
    Result<std::string> addPasted(std::filesystem::path path);
    // The paths of 1 to 20 identifiers, in their order; one unknown identifier fails them all.
    Result<std::vector<std::string>> resolvePasted(const std::vector<std::string>& ids) const;
    // Offers the regular files among `paths` (others skipped) under new identifiers, replacing the
    // previous offer; the records in order.
    Result<std::vector<clipboardFileMeta>> registerCopied(const std::vector<std::string>& paths);
    // The offered file of an identifier, with its path.
    std::optional<std::pair<clipboardFileMeta, std::string>> copied(std::string_view id) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string, std::less<>> pasted_;
    std::map<std::string, std::pair<clipboardFileMeta, std::string>, std::less<>> copied_;
};

// 1 to 64 characters, each an ASCII letter, digit, "-", "." or "_".
bool validClipboardID(std::string_view id);

// Handles `m` when it is a clipboard request (true), running the operation on `device` within 2 s
// of the session's context and sending the reply with `send` unless the session ended meanwhile;
// false for any other type. The operation holds the session's event lock (`events`) throughout, so
// it never interleaves with the session's input; it may wait up to its deadline, so call it from
// the session's control task, never from the network thread. With a registry and a device that
// handles file lists, copies and reads offer files and "clipboard-paste-files" pastes uploaded
// ones; otherwise text only.
bool handleClipboard(const Ctx& session, input::Device& device, SessionInput& events, const ControlMessage& m,
                     const std::function<Status(std::string)>& send, clipboardFileStore* files = nullptr);

}  // namespace corvantis::host
