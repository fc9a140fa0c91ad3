// The desktop's clipboard text: on X11 the CLIPBOARD selection, served by a thread of its own with
// its own display connection (so a headless host without a window still owns and answers the
// selection). At most one clipboard operation of the whole process runs at a time (the clipboard
// slot); texts are limited to 60 KiB of UTF-8 and travel with LF line ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::input {

inline constexpr std::size_t kClipboardTextLimit = 61440;
inline constexpr std::string_view kClipboardTooLongText = "clipboard text exceeds the 60 KiB limit";
inline constexpr std::string_view kClipboardInvalidText = "clipboard contains invalid Unicode text";
inline constexpr std::string_view kClipboardNoTextText = "the X clipboard contains no plain text";

inline constexpr std::size_t kClipboardFileLimit = 20;
inline constexpr std::string_view kClipboardNoFilesText = "the X clipboard contains no files";
inline constexpr std::string_view kClipboardFolderText = "暂不支持直接复制粘贴文件夹，请选择文件";
inline constexpr std::string_view kClipboardNoFilesToWriteText = "没有可写入剪贴板的文件";
inline constexpr std::string_view kClipboardBadPathText = "剪贴板文件路径无效";
// "一次最多跨设备粘贴 20 个文件"
std::string clipboardFileCountText();

// The text as it goes onto the clipboard: at most 60 KiB (before line ends change), valid UTF-8
// without NUL, CR LF and lone CR turned into LF.
Result<std::string> encodeClipboardText(std::string_view text);

// A file list as it goes onto the clipboard: 1 to 20 paths, each cleaned lexically (".", ".." and
// doubled separators resolved) and absolute after that.
Result<std::vector<std::string>> encodeClipboardFiles(const std::vector<std::string>& paths);

// The list's entries that are regular files, in order: entries that cannot be examined or are no
// regular files are skipped; a 21st file fails with the count text; none at all fails with the
// folder text when a folder was among them, else with kClipboardNoFilesText.
Result<std::vector<std::string>> clipboardRegularFiles(const std::vector<std::string>& paths);

// text/uri-list: one file:// URI per line (CR LF), the path's bytes outside the unreserved set and
// "/" percent-encoded. Reading takes local file URIs only (empty host or "localhost"), skips
// comments and other schemes, and decodes the escapes.
std::string fileUriList(const std::vector<std::string>& paths);
std::vector<std::string> parseFileUriList(std::string_view text);

// Holds the process-wide clipboard slot while it lives.
class ClipboardSlot {
public:
    // Waits for the slot or the end of `ctx` (then the context's error).
    static Result<std::unique_ptr<ClipboardSlot>> acquire(const Ctx& ctx);
    ~ClipboardSlot();
    ClipboardSlot(const ClipboardSlot&) = delete;
    ClipboardSlot& operator=(const ClipboardSlot&) = delete;

private:
    ClipboardSlot() = default;
};

// The callers (the input device) hold the clipboard slot around every call.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Counts changes of the selection's owner (any client's), for waiting on a copy.
    virtual Result<std::uint64_t> sequence(const Ctx& ctx) = 0;
    // The current clipboard text (LF line ends); kClipboardNoTextText when the clipboard holds none.
    virtual Result<std::string> read(const Ctx& ctx) = 0;
    // Puts the text on the clipboard (this process owns it until another client takes it).
    virtual Status write(const Ctx& ctx, std::string_view text) = 0;
    // The file list the owner offers (text/uri-list, else the GNOME copied-files form), unchecked
    // local paths in order; kClipboardNoFilesText when it offers none.
    virtual Result<std::vector<std::string>> readFiles(const Ctx& ctx);
    // Puts the (encoded) file list on the clipboard, also as text: the paths, one a line.
    virtual Status writeFiles(const Ctx& ctx, const std::vector<std::string>& paths);
};

// The clipboard of the X display `display` (empty: $DISPLAY).
Result<std::unique_ptr<Clipboard>> openClipboard(std::string_view display);

// The regular files of the clipboard's list (clipboardRegularFiles); none when it offers no files
// or only entries that are gone. Needs the slot.
Result<std::vector<std::string>> readRegularFiles(Clipboard& clipboard, const Ctx& ctx);

// This computer's clipboard as the viewer side uses it: text read and written under the clipboard
// slot, without pressing keys. The clipboard is opened on first use and then kept, since the text
// written stays on offer only while its owner lives; a failed opening is tried again next time.
class LocalClipboard {
public:
    using Opener = std::function<Result<std::unique_ptr<Clipboard>>()>;
    // The clipboard of `display` (empty: $DISPLAY).
    explicit LocalClipboard(std::string display = {});
    explicit LocalClipboard(Opener open);

    // Opens the clipboard now if it is not open yet.
    Status Open();
    // The clipboard text (LF line ends). A clipboard without text reads as empty text: for the
    // viewer nothing to paste is not a failure of its clipboard.
    Result<std::string> Read(const Ctx& ctx);
    // Checks the text (60 KiB, valid UTF-8 without NUL) before waiting for the slot, then puts it
    // on the clipboard.
    Status Write(const Ctx& ctx, std::string_view text);
    // The regular files of the clipboard's file list, as the input device reads them (at most 20,
    // a folder alone refused); none when it offers no files.
    Result<std::vector<std::string>> ReadFiles(const Ctx& ctx);
    // Puts 1 to 20 absolute paths on the clipboard.
    Status WriteFiles(const Ctx& ctx, const std::vector<std::string>& paths);

private:
    Result<Clipboard*> clipboard();

    Opener open_;
    std::mutex mu_;
    std::unique_ptr<Clipboard> clipboard_;
};

}  // namespace corvantis::input
