#include "input/clipboard.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/codec.hpp"

namespace corvantis::input {

namespace {

bool plainPathByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string clipboardFileCountText() { return fmt::format("一次最多跨设备粘贴 {} 个文件", kClipboardFileLimit); }

Result<std::vector<std::string>> encodeClipboardFiles(const std::vector<std::string>& paths) {
    if (paths.empty()) return Error(std::string(kClipboardNoFilesToWriteText));
    if (paths.size() > kClipboardFileLimit) return Error(clipboardFileCountText());
    std::vector<std::string> out;
    for (const auto& p : paths) {
        if (p.empty() || p.find('\0') != std::string::npos) return Error(std::string(kClipboardBadPathText));
        std::string clean = std::filesystem::path(p).lexically_normal().string();
        // "/a/b/" cleans to "/a/b/": the file's name has no trailing separator.
        while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
        if (clean.empty() || clean.front() != '/') return Error(std::string(kClipboardBadPathText));
        out.push_back(std::move(clean));
    }
    return out;
}

Result<std::vector<std::string>> clipboardRegularFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    bool folder = false;
    for (const auto& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            folder = true;
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (files.size() == kClipboardFileLimit) return Error(clipboardFileCountText());
        files.push_back(p);
    }
    if (!files.empty()) return files;
    return Error(std::string(folder ? kClipboardFolderText : kClipboardNoFilesText));
}

std::string fileUriList(const std::vector<std::string>& paths) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const auto& p : paths) {
        out += "file://";
        for (unsigned char c : p) {
            if (plainPathByte(c)) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += digits[c >> 4];
                out += digits[c & 15];
            }
        }
        out += "\r\n";
    }
    return out;
}

std::vector<std::string> parseFileUriList(std::string_view text) {
    constexpr std::string_view kScheme = "file://";
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#' || !line.starts_with(kScheme)) continue;
        line.remove_prefix(kScheme.size());
        if (line.starts_with("localhost/")) line.remove_prefix(std::string_view("localhost").size());
        if (!line.starts_with('/')) continue;  // a file of another host
        std::string path;
        bool ok = true;
        for (std::size_t i = 0; i < line.size() && ok; ++i) {
            if (line[i] != '%') {
                path += line[i];
            } else if (auto byte = hexDecode(line.substr(i + 1, 2)); byte && byte->size() == 1) {
                path += static_cast<char>((*byte)[0]);
                i += 2;
            } else {
                ok = false;
            }
        }
        if (ok && path.find('\0') == std::string::npos) out.push_back(std::move(path));
    }
    return out;
}

Result<std::vector<std::string>> Clipboard::readFiles(const Ctx&) { return Error(std::string(kClipboardNoFilesText)); }

Status Clipboard::writeFiles(const Ctx&, const std::vector<std::string>&) {
    return Error("file lists are not supported by this clipboard");
}

Result<std::vector<std::string>> readRegularFiles(Clipboard& clipboard, const Ctx& ctx) {
    auto listed = clipboard.readFiles(ctx);
    if (!listed && listed.error().text() == kClipboardNoFilesText) return std::vector<std::string>();
    if (!listed) return listed.error();
    auto files = clipboardRegularFiles(*listed);
    if (!files && files.error().text() == kClipboardNoFilesText) return std::vector<std::string>();
    return files;
}

LocalClipboard::LocalClipboard(std::string display)
    : open_([d = std::move(display)] { return openClipboard(d); }) {}

LocalClipboard::LocalClipboard(Opener open) : open_(std::move(open)) {}

Result<Clipboard*> LocalClipboard::clipboard() {
    std::lock_guard lk(mu_);
    if (!clipboard_) {
        auto opened = open_();
        if (!opened) return opened.error();
        clipboard_ = std::move(*opened);
    }
    return clipboard_.get();
}

Status LocalClipboard::Open() {
    auto c = clipboard();
    if (!c) return c.error();
    return {};
}

Result<std::string> LocalClipboard::Read(const Ctx& ctx) {
    auto c = clipboard();
    if (!c) return c.error();
    auto slot = ClipboardSlot::acquire(ctx);
    if (!slot) return slot.error();
    auto text = (*c)->read(ctx);
    if (!text && text.error().text() == kClipboardNoTextText) return std::string();
    return text;
}

Status LocalClipboard::Write(const Ctx& ctx, std::string_view text) {
    auto encoded = encodeClipboardText(text);
    if (!encoded) return encoded.error();
    auto c = clipboard();
    if (!c) return c.error();
    auto slot = ClipboardSlot::acquire(ctx);
    if (!slot) return slot.error();
    return (*c)->write(ctx, *encoded);
}

Result<std::vector<std::string>> LocalClipboard::ReadFiles(const Ctx& ctx) {
    auto c = clipboard();
    if (!c) return c.error();
    auto slot = ClipboardSlot::acquire(ctx);
    if (!slot) return slot.error();
    return readRegularFiles(**c, ctx);
}

Status LocalClipboard::WriteFiles(const Ctx& ctx, const std::vector<std::string>& paths) {
    auto encoded = encodeClipboardFiles(paths);
    if (!encoded) return encoded.error();
    auto c = clipboard();
    if (!c) return c.error();
    auto slot = ClipboardSlot::acquire(ctx);
    if (!slot) return slot.error();
    return (*c)->writeFiles(ctx, *encoded);
}

}  // namespace corvantis::input
