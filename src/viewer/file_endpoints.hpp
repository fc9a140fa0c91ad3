// The page's file transfers with a remote host, relayed by the loopback server over HTTPS pinned to
// the session's invite: sending a file to the host (POST /api/files/upload), asking the host for
// the file it offers (POST /api/files/inbox) and downloading it (POST /api/files/download, a form
// the page submits into a hidden frame so that the web engine saves the answer as a download).
// Also this computer's own offer to its viewer (POST /api/host/files/share).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "host/desktop.hpp"
#include "http/router.hpp"

namespace corvantis::viewer {

inline constexpr std::chrono::minutes kFileRelayTimeout{10};
inline constexpr std::chrono::seconds kInboxRelayTimeout{8};
inline constexpr std::size_t kDownloadFormLimit = 8192;

inline constexpr std::string_view kUploadSizeText = "请选择不超过 512 MiB 的非空文件";
inline constexpr std::string_view kUploadHeadersText = "文件名或远控会话无效";
inline constexpr std::string_view kUploadStartText = "无法建立文件传输，请重新连接";
inline constexpr std::string_view kUploadBrokenText = "文件传输中断，请保持远控连接后重试";
inline constexpr std::string_view kInboxBodyText = "文件列表请求无效";
inline constexpr std::string_view kDownloadFormText = "文件下载请求无效";
inline constexpr std::string_view kDownloadIdText = "共享文件编号无效";
inline constexpr std::string_view kDownloadStartText = "无法启动文件下载";
inline constexpr std::string_view kDownloadInfoText = "被控端返回的文件信息无效";
inline constexpr std::string_view kRelaySessionText = "远控会话无效";
inline constexpr std::string_view kRelayBrokenText = "无法读取共享文件，请保持远控连接后重试";
inline constexpr std::string_view kShareNoServerText = "请在远控连接建立后再分享文件";
inline constexpr std::string_view kDownloadPolicy = "default-src 'none'; frame-ancestors 'self'";

// The "Content-Disposition" of a download: attachment with the name, in the extended form
// (filename*=UTF-8''...) when the name is not plain printable ASCII.
std::string attachmentDisposition(std::string_view name);

// POST /api/files/upload, /api/files/inbox and /api/files/download.
Status registerFileRelays(http::Router& router);

// POST /api/host/files/share behind `authorized` (origin and desktop key).
Status registerShareRoute(http::Router& router, std::string baseOrigin, std::string key,
                          std::shared_ptr<host::Desktop> desktop);

}  // namespace corvantis::viewer
