// Files of a live session: the viewer sends a file into this computer's Downloads folder
// (POST /files/upload), and the user here offers one file that the viewer downloads
// (GET /files/inbox, GET /files/download, ShareFile). Every file route is bound to the session:
// the requester, the session identifier and the token must be those the session was opened with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/http_types.hpp"
#include "http/router.hpp"

namespace corvantis::host {

struct Host;
struct Session;

inline constexpr std::string_view kUploadNotInSessionText = "请在当前远控会话中发送文件";
inline constexpr std::string_view kUploadNotConnectedText = "请等待远控连接建立后再发送文件";
inline constexpr std::string_view kEmptyFileText = "请选择非空文件";
inline constexpr std::string_view kFileTooLargeText = "文件超过 512 MiB 上限";
inline constexpr std::string_view kUploadFormatText = "文件传输请求格式无效";
inline constexpr std::string_view kUploadBusyText = "当前已有文件正在传输";
inline constexpr std::string_view kUploadSessionEndedText = "远控会话已断开，文件未保存";
inline constexpr std::string_view kUploadStartFailedText = "无法启动文件传输";
inline constexpr std::string_view kDownloadsFailedText = "无法打开被控设备的下载文件夹";
inline constexpr std::string_view kUploadCanceledText = "文件传输已取消，文件未保存";
inline constexpr std::string_view kUploadIncompleteText = "文件传输未完成，文件未保存";
inline constexpr std::string_view kUploadSaveFailedText = "无法保存文件。请检查下载文件夹权限和剩余空间。";

inline constexpr std::string_view kReceiveNotInSessionText = "请在当前远控会话中接收文件";
inline constexpr std::string_view kShareNotConnectedText = "请在远控连接建立后再传输文件";
inline constexpr std::string_view kShareNoSessionText = "请在远控连接建立后再分享文件";
inline constexpr std::string_view kShareLengthText = "无法确定所选文件的大小";
inline constexpr std::string_view kShareFormatText = "文件分享请求格式无效";
inline constexpr std::string_view kShareBusyText = "已有文件等待下载，请下载完成后再分享";
inline constexpr std::string_view kShareStartFailedText = "无法启动文件分享";
inline constexpr std::string_view kShareCanceledText = "远控会话或分享已取消";
inline constexpr std::string_view kShareIncompleteText = "文件分享未完成，请重新选择";
inline constexpr std::string_view kShareStageFailedText = "无法暂存文件，请检查磁盘空间后重试";
inline constexpr std::string_view kDownloadGoneText = "共享文件已下载、失效或正在传输";
inline constexpr std::string_view kDownloadMethodText = "文件下载须使用 GET";
inline constexpr std::string_view kDownloadStartFailedText = "无法启动文件下载";

inline constexpr std::string_view kClipUploadNotInSessionText = "请在当前远控会话中粘贴文件";
inline constexpr std::string_view kClipUploadNotConnectedText = "请等待远控连接建立后再粘贴文件";
inline constexpr std::string_view kClipFileTooLargeText = "单个文件超过 512 MiB 上限";
inline constexpr std::string_view kClipUploadFormatText = "剪贴板文件传输请求格式无效";
inline constexpr std::string_view kClipUploadStartText = "无法启动剪贴板文件传输";
inline constexpr std::string_view kClipUploadFolderText = "无法创建剪贴板文件暂存目录";
inline constexpr std::string_view kClipUploadSaveText = "无法保存剪贴板文件";
inline constexpr std::string_view kClipUploadIncompleteText = "剪贴板文件传输未完成";
inline constexpr std::string_view kClipDownloadNotInSessionText = "请在当前远控会话中复制文件";
inline constexpr std::string_view kClipDownloadGoneText = "剪贴板文件已过期，请重新复制";
inline constexpr std::string_view kClipDownloadUnreadableText = "无法读取被控端剪贴板文件";
inline constexpr std::string_view kClipDownloadChangedText = "文件状态已变化或超过 512 MiB 上限";
inline constexpr std::string_view kClipDownloadStartText = "无法发送剪贴板文件";

// Reads and writes of one transfer may take this long.
inline constexpr std::chrono::minutes kTransferDeadline{10};

// While it lives, the end of `session` moves the transfer's deadline to now (a read or write in
// progress fails at once). Its destruction waits for a move that has already begun.
class interruptFileIO {
public:
    interruptFileIO(const Ctx& session, std::function<void()> moveDeadlineToNow)
        : hook_(session, std::move(moveDeadlineToNow)) {}

private:
    ContextHook hook_;
};

// The one file the user here offers to the viewer, staged in the temporary folder. The staging file
// is unlinked when the offer ends; its descriptor closes with the last holder (a running download).
struct sharedFile {
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    std::string path;
    int fd = -1;
    Context::CallbackId cleanup = 0;  // the session-end removal, on the session's context

    sharedFile() = default;
    sharedFile(const sharedFile&) = delete;
    sharedFile& operator=(const sharedFile&) = delete;
    ~sharedFile();
    // Unlinks the staging file (once).
    void remove();

private:
    std::once_flag removed_;
};

// A session's file state.
struct SessionFiles {
    // One upload into Downloads at a time; taken without waiting.
    std::mutex upload;

    // The offer: guarded by `mu`, file I/O outside it.
    std::mutex mu;
    std::shared_ptr<sharedFile> pending;
    bool staging = false;
    bool downloading = false;
};

// Offers the request's body (a streaming request with "Content-Length" and "X-Corvantis-Filename")
// to the connected viewer of the active session of `host`, and answers {"file": {"id", "name",
// "size"}} or the refusal. The page's POST /api/host/files/share reaches it through the desktop
// service.
void shareFile(const std::shared_ptr<Host>& host, const http::HttpRequest& req, http::HttpResponse& res);

// POST /files/upload, GET /files/inbox, GET /files/download, and the clipboard's files:
// POST /files/clipboard/upload, GET /files/clipboard/download.
Status registerFileRoutes(http::Router& router, const std::shared_ptr<Host>& host);

}  // namespace corvantis::host
