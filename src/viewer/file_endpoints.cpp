#include "viewer/file_endpoints.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "pairing/invite.hpp"
#include "pairing/pinned_client.hpp"
#include "signaling/signaling.hpp"
#include "transfer/transfer.hpp"
#include "viewer/desktop_endpoints.hpp"
#include "viewer/relay.hpp"

namespace corvantis::viewer {

namespace {

using Clock = std::chrono::steady_clock;

struct InboxRequest {
    std::string invite;
    std::string session;
};
inline constexpr auto jsonFields(const InboxRequest*) {
    return std::tuple{signaling::field("invite", &InboxRequest::invite),
                      signaling::field("session", &InboxRequest::session)};
}

const Error& errPeerBodyFull() {
    static const Error e("host answer longer than the relay cap");
    return e;
}

// application/x-www-form-urlencoded: "+" is a space, "%XX" a byte; the first value of each name.
std::optional<std::map<std::string, std::string>> parseForm(std::string_view body) {
    std::map<std::string, std::string> out;
    const auto decode = [](std::string_view s) { return transfer::PercentDecode(s, true); };
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view part = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        auto key = decode(part.substr(0, eq));
        auto value = decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        if (!key || !value) return std::nullopt;
        out.emplace(std::move(*key), std::move(*value));
    }
    return out;
}

std::string queryEscape(std::string_view s) { return transfer::EncodeName(s); }

// Collects a host's small answer for writePeerResponse.
struct SmallAnswer {
    PeerResponse peer;
    bool answered = false;

    pairing::ResponseSink sink() {
        pairing::ResponseSink s;
        s.head = [this](const pairing::HttpResponse& head) {
            answered = true;
            peer.status = head.status;
            return corvantis::Status{};
        };
        s.body = [this](std::string_view piece) -> corvantis::Status {
            const std::size_t room = kMaxPeerBody + 1 - peer.body.size();
            peer.body.append(piece.substr(0, room));
            if (peer.body.size() > kMaxPeerBody) return errPeerBodyFull();
            return {};
        };
        return s;
    }

    // Relays the answer, or the transport failure as 502 with `brokenText`.
    void finish(http::HttpResponse& res, const Status& sent, std::string_view brokenText) {
        if (!sent && !answered) {
            log::info("[viewer] {} 网络错误: {}", peer.url, sent.error().text());
            res = http::errorResponse(502, sent.error().is(pairing::errPinMismatch()) ? pairing::kPinMismatchText
                                                                                     : brokenText);
            return;
        }
        if (!sent && !sent.error().is(errPeerBodyFull())) peer.readError = sent.error();
        writePeerResponse(res, peer);
    }
};

// A GET to the session's host: the invite parsed, "Authorization" and "X-Corvantis-Session" set.
// Refusals before anything is sent are answered in `res`.
std::optional<std::pair<pairing::Invite, pairing::HttpRequest>> sharedFileRequest(http::HttpResponse& res,
                                                                                   std::string_view inviteText,
                                                                                   std::string_view session,
                                                                                   std::string target) {
    if (session.empty() || session.size() > 128) {
        res = http::errorResponse(400, kRelaySessionText);
        return std::nullopt;
    }
    auto invite = pairing::Parse(inviteText);
    if (!invite) {
        res = http::errorResponse(400, invite.error().text());
        return std::nullopt;
    }
    if (target.empty() || target.front() != '/') {
        res = http::errorResponse(400, kBadHostAddressText);
        return std::nullopt;
    }
    pairing::HttpRequest request;
    request.method = "GET";
    request.target = std::move(target);
    request.header("Authorization", "Bearer " + invite->token);
    request.header(std::string(transfer::kSessionHeader), std::string(session));
    return std::pair{*invite, std::move(request)};
}

void upload(const http::HttpRequest& req, http::HttpResponse& res) {
    const auto length = transfer::ParseLength(req.headers.get("Content-Length"));
    if (!length || *length < 1 || *length > transfer::kMaxFileSize) {
        res = http::errorResponse(413, kUploadSizeText);
        return;
    }
    const auto nameHeader = req.headers.get(transfer::kFilenameHeader);
    const auto session = req.headers.get(transfer::kSessionHeader);
    const auto type = req.headers.get("Content-Type");
    if (!nameHeader || !transfer::ParseName(*nameHeader) || !session || session->empty() || session->size() > 128 ||
        !type || *type != "application/octet-stream") {
        res = http::errorResponse(400, kUploadHeadersText);
        return;
    }
    auto invite = pairing::Parse(req.headers.get(transfer::kInviteHeader).value_or(""));
    if (!invite) {
        res = http::errorResponse(400, invite.error().text());
        return;
    }
    req.stream->setDeadline(Clock::now() + kFileRelayTimeout);

    pairing::HttpRequest request;
    request.method = "POST";
    request.target = "/files/upload";
    request.header("Authorization", "Bearer " + invite->token);
    request.header("Content-Type", "application/octet-stream");
    request.header(std::string(transfer::kSessionHeader), std::string(*session));
    request.header(std::string(transfer::kFilenameHeader), std::string(*nameHeader));
    pairing::BodySource source;
    source.length = *length;
    source.read = [&req](std::span<char> out) { return req.stream->read(out); };

    const auto client = peerClient(*invite, kFileRelayTimeout);
    SmallAnswer answer;
    answer.peer.url = client.pinned().url(request.target);
    auto sent = client.Stream(req.ctx, request, &source, answer.sink());
    answer.finish(res, sent, kUploadBrokenText);
}

void inbox(const http::HttpRequest& req, http::HttpResponse& res) {
    InboxRequest body;
    if (!signaling::ReadJSON(req.headers.get("Content-Type"), req.body, body)) {
        res = http::errorResponse(400, kInboxBodyText);
        return;
    }
    auto made = sharedFileRequest(res, body.invite, body.session, "/files/inbox");
    if (!made) return;
    const auto client = peerClient(made->first, kInboxRelayTimeout);
    SmallAnswer answer;
    answer.peer.url = client.pinned().url(made->second.target);
    auto sent = client.Stream(req.ctx, made->second, nullptr, answer.sink());
    answer.finish(res, sent, kRelayBrokenText);
}

// The form body, read through the stream up to its cap.
std::optional<std::string> readForm(const http::HttpRequest& req) {
    auto type = req.headers.get("Content-Type");
    auto media = type ? signaling::parseMediaType(*type) : std::nullopt;
    if (!media || *media != "application/x-www-form-urlencoded") return std::nullopt;
    std::string body;
    std::vector<char> buf(kDownloadFormLimit + 1);
    for (;;) {
        auto n = req.stream->read(std::span<char>(buf.data(), buf.size()));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        body.append(buf.data(), *n);
        if (body.size() > kDownloadFormLimit) return std::nullopt;
    }
    return body;
}

void download(const http::HttpRequest& req, http::HttpResponse& res) {
    auto body = readForm(req);
    auto form = body ? parseForm(*body) : std::nullopt;
    if (!form) {
        res = http::errorResponse(400, kDownloadFormText);
        return;
    }
    const std::string id = (*form)["id"];
    if (id.empty() || id.size() > 128) {
        res = http::errorResponse(400, kDownloadIdText);
        return;
    }
    req.stream->setDeadline(Clock::now() + kFileRelayTimeout);
    auto made = sharedFileRequest(res, (*form)["invite"], (*form)["session"], "/files/download?id=" + queryEscape(id));
    if (!made) return;
    const auto client = peerClient(made->first, kFileRelayTimeout);

    // A 200 with a valid name, type and length streams through; any other answer is relayed whole.
    SmallAnswer other;
    other.peer.url = client.pinned().url(made->second.target);
    bool streaming = false;
    bool invalid = false;
    auto small = other.sink();
    pairing::ResponseSink sink;
    sink.head = [&](const pairing::HttpResponse& head) -> corvantis::Status {
        if (head.status != 200) return small.head(head);
        auto name = transfer::ParseName(head.header(transfer::kFilenameHeader).value_or(""));
        auto length = transfer::ParseLength(head.header("Content-Length"));
        if (!name || head.header("Content-Type") != "application/octet-stream" || !length ||
            *length > transfer::kMaxFileSize) {
            invalid = true;
            return Error("host answer: invalid file information");
        }
        http::HttpResponse out;
        out.headers.set("Content-Type", "application/octet-stream");
        out.headers.set("Content-Disposition", attachmentDisposition(*name));
        out.headers.set("Content-Security-Policy", kDownloadPolicy);
        streaming = true;
        return req.stream->writeHead(out, *length);
    };
    sink.body = [&](std::string_view piece) -> corvantis::Status {
        if (!streaming) return small.body(piece);
        return req.stream->write(piece);
    };
    auto sent = client.Stream(req.ctx, made->second, nullptr, sink);
    if (invalid) {
        log::info("[viewer] {} 返回的文件信息无效", other.peer.url);
        res = http::errorResponse(502, kDownloadInfoText);
        return;
    }
    if (streaming) {
        // What went out is the answer; a failure mid-way leaves it short, and the server cuts it.
        if (!sent) log::info("[viewer] {} 文件下载中断: {}", other.peer.url, sent.error().text());
        return;
    }
    other.finish(res, sent, kRelayBrokenText);
}

http::RouteOptions streamOptions() {
    http::RouteOptions o;
    o.stream = true;
    o.bodyLimit = std::numeric_limits<std::size_t>::max();
    return o;
}

}  // namespace

std::string attachmentDisposition(std::string_view name) {
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%';
    });
    if (plain) return "attachment; filename=\"" + std::string(name) + "\"";
    return "attachment; filename*=UTF-8''" + transfer::EncodeName(name);
}

Status registerFileRelays(http::Router& router) {
    if (auto s = router.handle("POST", "/api/files/upload", upload, streamOptions()); !s) return s;
    if (auto s = router.handle("POST", "/api/files/inbox", inbox); !s) return s;
    return router.handle("POST", "/api/files/download", download, streamOptions());
}

Status registerShareRoute(http::Router& router, std::string baseOrigin, std::string key,
                          std::shared_ptr<host::Desktop> desktop) {
    auto share = [desktop](const http::HttpRequest& req, http::HttpResponse& res) {
        if (!desktop->ShareFile(req, res)) res = http::errorResponse(409, kShareNoServerText);
    };
    return router.handle("POST", "/api/host/files/share", authorized(std::move(baseOrigin), std::move(key), share),
                         streamOptions());
}

}  // namespace corvantis::viewer
