#include "host/clipboard.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/codec.hpp"

namespace corvantis::host {

namespace {

// What the operation produced.
struct Outcome {
    std::optional<std::string> text;
    std::vector<clipboardFileMeta> files;
    std::string error;
};

std::string replyText(const nlohmann::ordered_json& reply) { return reply.dump() + "\n"; }

std::string deviceErrorText(const Error& e) {
    if (e.is(errDeadlineExceeded())) return std::string(kClipboardTimeoutText);
    if (e.is(errCanceled())) return std::string(kClipboardCanceledText);
    return e.text();
}

// The "files" member of a paste request: a non-empty array of strings.
std::optional<std::vector<std::string>> pasteList(const nlohmann::json& value) {
    auto it = value.find("files");
    if (it == value.end() || !it->is_array() || it->empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Files, when the device brought some: registered, their records or the registration's refusal.
void takeFiles(Outcome& out, clipboardFileStore& store, const std::vector<std::string>& paths) {
    auto records = store.registerCopied(paths);
    if (!records) {
        out.error = records.error().text();
    } else {
        out.files = std::move(*records);
    }
}

Outcome runOperation(const Ctx& ctx, input::Device& device, const ControlMessage& m, clipboardFileStore* store) {
    Outcome out;
    const bool files = store && device.ClipboardFilesAvailable();
    const std::string_view type = m.type;
    if (type == "clipboard-paste-files") {
        if (!files) {
            out.error = kClipboardNoFilesText;
            return out;
        }
        auto ids = pasteList(m.value);
        if (!ids) {
            out.error = kClipboardNothingToPasteText;
            return out;
        }
        auto paths = store->resolvePasted(*ids);
        if (!paths) {
            out.error = paths.error().text();
        } else if (auto st = device.ClipboardPasteFiles(ctx, *paths); !st) {
            out.error = deviceErrorText(st.error());
        }
    } else if (type == "clipboard-paste") {
        auto it = m.value.find("text");
        if (it == m.value.end() || !it->is_string()) {
            out.error = kClipboardNoTextText;
        } else if (auto st = device.ClipboardPaste(ctx, it->get<std::string>()); !st) {
            out.error = deviceErrorText(st.error());
        }
    } else if (type == "clipboard-copy" && files) {
        auto got = device.ClipboardCopyAny(ctx);
        if (!got) {
            out.error = deviceErrorText(got.error());
        } else if (!got->files.empty()) {
            takeFiles(out, *store, got->files);
        } else {
            out.text = std::move(got->text);
        }
    } else if (type == "clipboard-read" && files) {
        auto got = device.ClipboardReadFiles(ctx);
        if (!got) {
            out.error = deviceErrorText(got.error());
        } else if (!got->empty()) {
            takeFiles(out, *store, *got);
        } else if (auto text = device.ClipboardRead(ctx); text) {
            out.text = std::move(*text);
        } else {
            out.error = deviceErrorText(text.error());
        }
    } else {
        auto got = type == "clipboard-copy" ? device.ClipboardCopy(ctx) : device.ClipboardRead(ctx);
        if (got) {
            out.text = std::move(*got);
        } else {
            out.error = deviceErrorText(got.error());
        }
    }
    return out;
}

// The operation under the session's event lock, which is taken before the device's clipboard slot
// and input lock (the device takes those inside each call).
Outcome runClipboard(const Ctx& session, input::Device& device, SessionInput& events, const ControlMessage& m,
                     clipboardFileStore* store) {
    const auto held = events.hold();
    if (session->done()) return {};  // no reply goes out after the session's end
    auto ctx = Context::withTimeout(session, kClipboardOperationLimit);
    Outcome out = runOperation(ctx, device, m, store);
    ctx->cancel();
    return out;
}

}  // namespace

Result<std::string> clipboardFileStore::addPasted(std::filesystem::path path) {
    auto id = randomID();
    if (!id) return id.error();
    std::lock_guard lk(mu_);
    pasted_[*id] = path.string();
    return *id;
}

Result<std::vector<std::string>> clipboardFileStore::resolvePasted(const std::vector<std::string>& ids) const {
    if (ids.empty() || ids.size() > kClipboardMaxFiles) return Error(std::string(kClipboardPasteCountText));
    std::vector<std::string> out;
    std::lock_guard lk(mu_);
    for (const auto& id : ids) {
        auto it = pasted_.find(id);
        if (it == pasted_.end()) return Error(std::string(kClipboardPasteGoneText));
        out.push_back(it->second);
    }
    return out;
}

Result<std::vector<clipboardFileMeta>> clipboardFileStore::registerCopied(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::vector<clipboardFileMeta>{};
    if (paths.size() > kClipboardMaxFiles) return Error(std::string(kClipboardCopyCountText));
    std::vector<std::pair<clipboardFileMeta, std::string>> accepted;
    for (const auto& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > kClipboardMaxFileSize) return Error(std::string(kClipboardCopyTooLargeText));
        auto id = randomID();
        if (!id) return id.error();
        accepted.push_back({clipboardFileMeta{*id, std::filesystem::path(p).filename().string(), size}, p});
    }
    if (accepted.empty()) return Error(std::string(kClipboardCopyNoneText));
    std::vector<clipboardFileMeta> records;
    std::map<std::string, std::pair<clipboardFileMeta, std::string>, std::less<>> next;
    for (auto& a : accepted) {
        records.push_back(a.first);
        next.emplace(a.first.id, std::move(a));
    }
    std::lock_guard lk(mu_);
    copied_ = std::move(next);
    return records;
}

std::optional<std::pair<clipboardFileMeta, std::string>> clipboardFileStore::copied(std::string_view id) const {
    std::lock_guard lk(mu_);
    auto it = copied_.find(id);
    if (it == copied_.end()) return std::nullopt;
    return it->second;
}

bool validClipboardID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool handleClipboard(const Ctx& session, input::Device& device, SessionInput& events, const ControlMessage& m,
                     const std::function<Status(std::string)>& send, clipboardFileStore* files) {
    const std::string_view type = m.type;
    if (type != "clipboard-copy" && type != "clipboard-read" && type != "clipboard-paste" &&
        type != "clipboard-paste-files") {
        return false;
    }
    if (!validClipboardID(m.id) || session->done()) return true;

    nlohmann::ordered_json reply;
    reply["type"] = "clipboard-result";
    reply["id"] = std::string(m.id);
    Outcome out;
    if (m.text.size() > kClipboardMessageLimit) {
        out.error = kClipboardTooLongReplyText;
    } else if (!device.ClipboardAvailable()) {
        out.error = kClipboardUnsupportedText;
    } else {
        out = runClipboard(session, device, events, m, files);
    }
    if (session->done()) return true;
    if (out.text) reply["text"] = *out.text;
    if (!out.files.empty()) {
        auto& list = reply["files"] = nlohmann::ordered_json::array();
        for (const auto& f : out.files) {
            nlohmann::ordered_json r;
            r["id"] = f.id;
            r["name"] = f.name;
            r["size"] = f.size;
            list.push_back(std::move(r));
        }
    }
    if (!out.error.empty()) reply["error"] = out.error;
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
