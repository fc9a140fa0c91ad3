#include "host/clipboard.hpp"

#include <nlohmann/json.hpp>

namespace corvantis::host {

namespace {

std::string replyText(const nlohmann::ordered_json& reply) { return reply.dump() + "\n"; }

std::string deviceErrorText(const Error& e) {
    if (e.is(errDeadlineExceeded())) return std::string(kClipboardTimeoutText);
    if (e.is(errCanceled())) return std::string(kClipboardCanceledText);
    return e.text();
}

}  // namespace

bool validClipboardID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool handleClipboard(const Ctx& session, input::Device& device, const ControlMessage& m,
                     const std::function<Status(std::string)>& send) {
    const std::string_view type = m.type;
    if (type != "clipboard-copy" && type != "clipboard-read" && type != "clipboard-paste" &&
        type != "clipboard-paste-files") {
        return false;
    }
    if (!validClipboardID(m.id) || session->done()) return true;

    nlohmann::ordered_json reply;
    reply["type"] = "clipboard-result";
    reply["id"] = std::string(m.id);
    std::optional<std::string> text;
    std::string error;
    if (m.text.size() > kClipboardMessageLimit) {
        error = kClipboardTooLongReplyText;
    } else if (!device.ClipboardAvailable()) {
        error = kClipboardUnsupportedText;
    } else {
        auto ctx = Context::withTimeout(session, kClipboardOperationLimit);
        if (type == "clipboard-paste-files") {
            error = kClipboardNoFilesText;
        } else if (type == "clipboard-paste") {
            auto it = m.value.find("text");
            if (it == m.value.end() || !it->is_string()) {
                error = kClipboardNoTextText;
            } else if (auto st = device.ClipboardPaste(ctx, it->get<std::string>()); !st) {
                error = deviceErrorText(st.error());
            }
        } else {
            auto got = type == "clipboard-copy" ? device.ClipboardCopy(ctx) : device.ClipboardRead(ctx);
            if (got) {
                text = std::move(*got);
            } else {
                error = deviceErrorText(got.error());
            }
        }
        ctx->cancel();
    }
    if (session->done()) return true;
    if (text) reply["text"] = *text;
    if (!error.empty()) reply["error"] = error;
    std::string encoded;
    try {
        encoded = replyText(reply);
    } catch (const std::exception&) {
        // Text that is not UTF-8 cannot come from the device; answer as for an unreadable one.
        reply.erase("text");
        reply["error"] = std::string(input::kClipboardInvalidText);
        encoded = replyText(reply);
    }
    if (encoded.size() > kClipboardMessageLimit) {
        reply.erase("text");
        reply["error"] = std::string(kClipboardTooLongReplyText);
        encoded = replyText(reply);
    }
    (void)send(std::move(encoded));
    return true;
}

}  // namespace corvantis::host
