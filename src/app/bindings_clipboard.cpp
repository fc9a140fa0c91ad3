#include "app/bindings_clipboard.hpp"

#include "base/codec.hpp"

namespace corvantis::app {

Result<std::string> clipboardCall(std::string_view operation, std::string_view text, std::string_view key,
                                  std::string_view desktopKey, input::LocalClipboard& clipboard,
                                  const std::function<std::optional<std::string>()>& ownText) {
    if (!tokenEqual(desktopKey, key)) return Error(std::string(kClipboardKeyText));
    auto ctx = Context::withTimeout(Context::background(), kClipboardBindingLimit);
    if (operation == "read") {
        if (auto own = ownText ? ownText() : std::nullopt) return input::encodeClipboardText(*own);
        return clipboard.Read(ctx);
    }
    if (operation == "write") {
        if (auto st = clipboard.Write(ctx, text); !st) return st.error();
        return std::string();
    }
    return Error(std::string(kClipboardOperationText));
}

}  // namespace corvantis::app
