// Files received from another computer: the name rule every file transfer applies, the coding of
// names in the transfer headers, and `Receive`, which writes a file under a temporary name inside
// <base>/Tavimor and publishes it under a free name only once it is complete. Whatever fails,
// nothing partial stays behind and no existing file is changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::transfer {

// One file may hold 1 byte up to 512 MiB.
inline constexpr std::uint64_t kMaxFileSize = 536870912;
inline constexpr std::size_t kMaxNameBytes = 240;
// Candidates tried when publishing: name, "name (2)", ... "name (10000)".
inline constexpr int kMaxPublishAttempts = 10000;
inline constexpr std::string_view kSubfolder = "Tavimor";

// The transfer headers.
inline constexpr std::string_view kFilenameHeader = "X-Corvantis-Filename";
inline constexpr std::string_view kSessionHeader = "X-Corvantis-Session";
inline constexpr std::string_view kInviteHeader = "X-Corvantis-Invite";

inline constexpr std::string_view kInvalidNameText = "文件名无效，请选择普通文件名后重试";
inline constexpr std::string_view kInvalidNameOrSizeText = "文件名或大小无效";
inline constexpr std::string_view kTooManySameNameText = "同名文件过多";

// The body ran out before the declared size: test with Error::is.
const Error& errBodyShort();

// A name a file may carry on any desktop: 1-240 bytes of UTF-8, no white space at either end, no
// trailing ".", none of < > : " / \ | ? *, no control or format character, and no stem that
// names a device ("CON", "nul.txt", "COM1", "LPT¹", ...).
bool validName(std::string_view name);

// The header value decoded as a URL path segment ("%XX" is a byte, "+" stays "+") and checked by
// validName; any failure is "文件名无效，请选择普通文件名后重试".
Result<std::string> ParseName(std::string_view headerValue);

// Percent-decoding ("%XX" is a byte); with `plusIsSpace` "+" is a space as in form fields, else it
// stays "+" as in a path segment. Nothing for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

// A "Content-Length" value: digits only, at most 19 of them; nothing when absent or malformed.
std::optional<std::uint64_t> ParseLength(std::optional<std::string_view> value);

// The header value for a name: every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX,
// which every URI-component decoder and ParseName read back unchanged.
std::string EncodeName(std::string_view name);

// The user's download folder: XDG_DOWNLOAD_DIR (environment, then ~/.config/user-dirs.dirs),
// else ~/Downloads. It need not exist.
Result<std::filesystem::path> Downloads();

// Reads body bytes into the buffer; 0 means the body ended.
using BodyReader = std::function<Result<std::size_t>(std::span<char>)>;

struct Received {
    std::string name;  // the name it was stored under, inside <base>/Tavimor
    std::uint64_t size = 0;
};

// Writes exactly `size` bytes of `body` into <base>/Tavimor (both created owner-only when missing)
// and publishes them under `name` or the first free "stem (i).ext". Every step stays inside the
// opened base folder: a "Tavimor" that is a link fails. The context is checked before every read;
// on any failure (context, body, disk) the temporary file is gone and nothing was published.
Result<Received> Receive(const Ctx& ctx, const std::filesystem::path& base, std::string_view name,
                         const BodyReader& body, std::uint64_t size);

// The clipboard's file caches: files the viewer pastes into this computer ("ClipboardPaste") and
// files this computer pulls from a host ("ClipboardPull"), each transfer in a fresh folder
// <cache>/Tavimor/<kind>/<26 base32 characters>, created owner-only. <cache> is $XDG_CACHE_HOME,
// else ~/.cache. The files stay while the clipboard refers to them; start-up removes both trees.
inline constexpr std::string_view kClipboardPasteFolder = "ClipboardPaste";
inline constexpr std::string_view kClipboardPullFolder = "ClipboardPull";
Result<std::filesystem::path> ClipboardCacheRoot();
Result<std::filesystem::path> MakeClipboardFolder(std::string_view kind);
// Removes both trees, ignoring every error.
void CleanupClipboardCache();

// A new file written in pieces: created exclusively (an existing name or a link fails), owner-only;
// Finish flushes it to disk and closes it. The caller removes what a failure leaves.
class FileWriter {
public:
    static Result<std::unique_ptr<FileWriter>> Create(const std::filesystem::path& path);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    Status Write(std::string_view piece);
    Status Finish();
    [[nodiscard]] std::uint64_t written() const { return written_; }

private:
    explicit FileWriter(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::uint64_t written_ = 0;
};

// The candidate names publishing tries, in order: attempt 1 is the name itself, attempt i > 1 is
// stem + " (i)" + extension, the extension starting at the last "." unless that is the first
// character ("a.tar.gz" → "a.tar (2).gz", ".env" → ".env (2)").
std::string candidateName(std::string_view name, int attempt);

}  // namespace corvantis::transfer
