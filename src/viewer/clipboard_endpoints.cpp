#include "viewer/clipboard_endpoints.hpp"

#include "base/log.hpp"
#include "signaling/signaling.hpp"

namespace corvantis::viewer {

namespace {

struct WriteRequest {
    std::string text;
};
[[maybe_unused]] constexpr auto jsonFields(const WriteRequest*) {
    return std::tuple{signaling::field("text", &WriteRequest::text)};
}

Ctx limited(const http::HttpRequest& req) {
    return Context::withTimeout(req.ctx ? req.ctx : Context::background(), kLocalClipboardLimit);
}

// The clipboard's own text goes back to the page, which shows its own message for any failure.
void answerFailure(http::HttpResponse& res, const Error& e) {
    log::warn("[viewer] local clipboard: {}", e.text());
    res = http::errorResponse(500, e.text());
}

}  // namespace

http::Handler clipboardReadHandler(std::shared_ptr<input::LocalClipboard> clipboard) {
    return [c = std::move(clipboard)](const http::HttpRequest& req, http::HttpResponse& res) {
        auto value = signaling::readJSONValue(req.headers.get("Content-Type"), req.body);
        if (!value || !value->is_object() || !value->empty()) {
            res = http::errorResponse(400, kClipboardRequestText);
            return;
        }
        if (!c) {
            res = http::errorResponse(500, kClipboardUnavailableText);
            return;
        }
        auto text = c->Read(limited(req));
        if (!text) return answerFailure(res, text.error());
        signaling::Json out = signaling::Json::object();
        out["text"] = *text;
        res = http::toHttp(signaling::jsonResponse(200, out));
    };
}

http::Handler clipboardWriteHandler(std::shared_ptr<input::LocalClipboard> clipboard) {
    return [c = std::move(clipboard)](const http::HttpRequest& req, http::HttpResponse& res) {
        WriteRequest body;
        auto value = signaling::readJSONValue(req.headers.get("Content-Type"), req.body);
        // "text" must be a string: a missing or null member would silently write an empty text.
        if (!value || !value->is_object() || !value->contains("text") || !value->at("text").is_string() ||
            !signaling::ReadJSON(req.headers.get("Content-Type"), req.body, body)) {
            res = http::errorResponse(400, kClipboardRequestText);
            return;
        }
        if (!c) {
            res = http::errorResponse(500, kClipboardUnavailableText);
            return;
        }
        if (auto st = c->Write(limited(req), body.text); !st) {
            // A text the clipboard refuses (too long, not text) is the request's fault.
            const std::string t = st.error().text();
            if (t == input::kClipboardTooLongText || t == input::kClipboardInvalidText) {
                res = http::errorResponse(400, t);
                return;
            }
            return answerFailure(res, st.error());
        }
        res = http::toHttp(signaling::jsonResponse(200, signaling::Json::object()));
    };
}

}  // namespace corvantis::viewer
