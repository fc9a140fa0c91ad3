#include "input/clipboard.hpp"

#include <utility>

namespace corvantis::input {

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

}  // namespace corvantis::input
