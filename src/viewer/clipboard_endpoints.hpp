// This computer's clipboard text for a page that has no native clipboard binding (the headless
// mode's page in an ordinary browser, whose own clipboard is not this desktop's): POST
// /api/host/clipboard/read answers {"text"}, POST /api/host/clipboard/write takes {"text"}. Both
// sit behind the desktop key like the other desktop routes and use the viewer side's clipboard,
// which the window's binding shares.
// Files go through the loopback server too, never through the page: POST
// /api/host/clipboard/paste-files uploads this computer's clipboard files to the session's host and
// answers the identifiers it issued; POST /api/host/clipboard/pull-files downloads the files a
// host's copy offered into a fresh folder of the pull cache and puts them on this clipboard.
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

inline constexpr std::string_view kPasteFilesSessionText = "远控会话信息无效";
inline constexpr std::string_view kPasteFilesNoClipboardText = "无法读取本机剪贴板";
inline constexpr std::string_view kPullFilesRequestText = "剪贴板文件请求无效";
inline constexpr std::string_view kPullNoCacheText = "无法定位本机缓存目录";
inline constexpr std::string_view kPullFolderText = "无法创建本机剪贴板缓存目录";
inline constexpr std::string_view kPullBadNameText = "远端文件名无效";
inline constexpr std::string_view kPullWriteClipboardText = "无法将文件写入本机剪贴板";
inline constexpr std::string_view kUploadPeerBrokenText = "剪贴板文件传输中断，请重试";
inline constexpr std::string_view kUploadPeerAnswerText = "对方返回的文件响应无效";
inline constexpr std::string_view kUploadPeerRefusedText = "对方未能接收剪贴板文件";
inline constexpr std::string_view kDownloadPeerBrokenText = "拉取远端剪贴板文件失败，请重试";
inline constexpr std::string_view kDownloadSaveText = "无法在本机保存剪贴板文件";
inline constexpr std::string_view kDownloadWriteText = "写入本机剪贴板文件失败";
inline constexpr std::string_view kDownloadPeerRefusedText = "无法下载远端剪贴板文件";

http::Handler clipboardReadHandler(std::shared_ptr<input::LocalClipboard> clipboard);
http::Handler clipboardWriteHandler(std::shared_ptr<input::LocalClipboard> clipboard);
// Both read their body through the request's stream (register them as streaming routes): a
// transfer may take up to 10 minutes.
http::Handler clipboardPasteFilesHandler(std::shared_ptr<input::LocalClipboard> clipboard);
http::Handler clipboardPullFilesHandler(std::shared_ptr<input::LocalClipboard> clipboard);

}  // namespace corvantis::viewer
