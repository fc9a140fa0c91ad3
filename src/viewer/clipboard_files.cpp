#include "viewer/clipboard_endpoints.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/log.hpp"
#include "pairing/invite.hpp"
#include "signaling/signaling.hpp"
#include "transfer/transfer.hpp"
#include "viewer/file_endpoints.hpp"
#include "viewer/relay.hpp"

namespace corvantis::viewer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRequestLimit = 65536;
constexpr std::size_t kPeerAnswerLimit = 4096;
constexpr std::size_t kChunk = 256 * 1024;
constexpr auto kLocalFilesLimit = std::chrono::seconds(5);

struct FileRecord {
    std::string id;
    std::string name;
};

struct Relayed {
    pairing::Invite invite;
    std::string session;
    std::vector<FileRecord> files;
};

// The JSON body read through the stream, up to its cap.
std::optional<signaling::Json> readBody(const http::HttpRequest& req) {
    std::string body;
    std::vector<char> buf(16384);
    for (;;) {
        auto n = req.stream->read(std::span<char>(buf.data(), buf.size()));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        body.append(buf.data(), *n);
        if (body.size() > kRequestLimit) return std::nullopt;
    }
    auto value = signaling::readJSONValue(req.headers.get("Content-Type"), body);
    if (!value || !value->is_object()) return std::nullopt;
    return *value;
}

std::string stringMember(const signaling::Json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The body's invite and session (and with `withFiles` its 1 to 20 file records); a refusal is
// answered in `res`.
std::optional<Relayed> parseRelayed(const http::HttpRequest& req, http::HttpResponse& res, bool withFiles,
                                    std::string_view invalidText) {
    auto body = readBody(req);
    Relayed out;
    bool ok = body.has_value();
    if (ok) {
        out.session = stringMember(*body, "session");
        ok = !out.session.empty() && out.session.size() <= 128;
    }
    if (ok && withFiles) {
        auto it = body->find("files");
        ok = it != body->end() && it->is_array() && !it->empty() && it->size() <= 20;
        for (std::size_t i = 0; ok && i < it->size(); ++i) {
            const auto& f = (*it)[i];
            ok = f.is_object() && f.contains("id") && f["id"].is_string() && f.contains("name") && f["name"].is_string();
            if (ok) out.files.push_back({f["id"].get<std::string>(), f["name"].get<std::string>()});
        }
    }
    if (!ok) {
        res = http::errorResponse(400, invalidText);
        return std::nullopt;
    }
    auto invite = pairing::Parse(stringMember(*body, "invite"));
    if (!invite) {
        res = http::errorResponse(400, invite.error().text());
        return std::nullopt;
    }
    out.invite = *invite;
    return out;
}

pairing::HttpRequest hostRequest(const Relayed& r, std::string method, std::string target) {
    pairing::HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.header("Authorization", "Bearer " + r.invite.token);
    request.header(std::string(transfer::kSessionHeader), r.session);
    return request;
}

// A host's small answer: its status and at most 4096 bytes of its body.
struct PeerAnswer {
    bool answered = false;
    int status = 0;
    std::string body;

    pairing::ResponseSink sink() {
        pairing::ResponseSink s;
        s.head = [this](const pairing::HttpResponse& head) -> Status {
            answered = true;
            status = head.status;
            return {};
        };
        s.body = [this](std::string_view piece) -> Status {
            body.append(piece.substr(0, kPeerAnswerLimit - std::min(body.size(), kPeerAnswerLimit)));
            return {};
        };
        return s;
    }
    // The "error" of an error body, or `fallback`.
    [[nodiscard]] std::string errorText(std::string_view fallback) const {
        auto j = signaling::Json::parse(body, nullptr, false);
        if (j.is_object()) {
            auto e = stringMember(j, "error");
            if (!e.empty()) return e;
        }
        return std::string(fallback);
    }
};

std::string transportText(const Error& e, std::string_view otherwise) {
    return std::string(e.is(pairing::errPinMismatch()) ? pairing::kPinMismatchText : otherwise);
}

std::string withName(std::string_view pattern, const std::string& name) {
    std::string out(pattern);
    out.replace(out.find("%s"), 2, name);
    return out;
}

// Uploads one local file for pasting; the identifier the host issued, or the failure's text.
Result<std::string> uploadLocalClipboardFile(const Ctx& ctx, const PeerClient& client, const Relayed& r,
                                             const std::string& path) {
    const std::string base = fs::path(path).filename().string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return Error(withName("无法读取本机文件 %s", base));
    }
    if (fd < 0) return Error(withName("无法读取本机文件 %s", base));
    ScopeExit closeFd([fd] { ::close(fd); });
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > transfer::kMaxFileSize) return Error(withName("文件 %s 超过 512 MiB 上限", base));
    const std::string encoded = transfer::EncodeName(base);
    if (auto name = transfer::ParseName(encoded); !name) return name.error();

    auto request = hostRequest(r, "POST", "/files/clipboard/upload");
    request.header("Content-Type", "application/octet-stream");
    request.header(std::string(transfer::kFilenameHeader), encoded);
    pairing::BodySource source;
    source.length = size;
    source.read = [fd](std::span<char> out) -> Result<std::size_t> {
        for (;;) {
            const auto n = ::read(fd, out.data(), out.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Error(std::string("read local file: ") + std::strerror(errno));
            return static_cast<std::size_t>(n);
        }
    };
    PeerAnswer answer;
    auto sent = client.Stream(ctx, request, &source, answer.sink());
    if (!answer.answered) {
        log::info("[viewer] clipboard upload to {}: {}", client.pinned().url(request.target),
                  sent ? "no answer" : sent.error().text());
        return Error(sent ? std::string(kUploadPeerBrokenText) : transportText(sent.error(), kUploadPeerBrokenText));
    }
    if (answer.status != 200) return Error(answer.errorText(kUploadPeerRefusedText));
    if (!sent) return Error(std::string(kUploadPeerBrokenText));
    auto j = signaling::Json::parse(answer.body, nullptr, false);
    const std::string id = j.is_object() ? stringMember(j, "id") : std::string();
    if (id.empty()) return Error(std::string(kUploadPeerAnswerText));
    return id;
}

// Downloads one offered file into `dest` (created exclusively).
Status downloadRemoteClipboardFile(const Ctx& ctx, const PeerClient& client, const Relayed& r, const std::string& id,
                                   const fs::path& dest) {
    auto request = hostRequest(r, "GET", "/files/clipboard/download?id=" + transfer::EncodeName(id));
    PeerAnswer other;
    auto small = other.sink();
    std::unique_ptr<transfer::FileWriter> out;
    std::optional<Error> local;  // the failure on this side, with its text
    pairing::ResponseSink sink;
    sink.head = [&](const pairing::HttpResponse& head) -> Status {
        (void)small.head(head);
        if (head.status != 200) return {};
        auto created = transfer::FileWriter::Create(dest);
        if (!created) {
            local = Error(std::string(kDownloadSaveText));
            return *local;
        }
        out = std::move(*created);
        return {};
    };
    sink.body = [&](std::string_view piece) -> Status {
        if (!out) return small.body(piece);
        Status st = out->written() + piece.size() > transfer::kMaxFileSize ? Status(Error("file over the limit"))
                                                                           : out->Write(piece);
        if (!st) local = Error(std::string(kDownloadWriteText));
        return st;
    };
    auto sent = client.Stream(ctx, request, nullptr, sink);
    if (local) return *local;
    if (!other.answered) {
        log::info("[viewer] clipboard download from {}: {}", client.pinned().url(request.target),
                  sent ? "no answer" : sent.error().text());
        return Error(sent ? std::string(kDownloadPeerBrokenText) : transportText(sent.error(), kDownloadPeerBrokenText));
    }
    if (other.status != 200) return Error(other.errorText(kDownloadPeerRefusedText));
    if (!sent) return Error(std::string(kDownloadWriteText));
    if (auto st = out->Finish(); !st) return Error(std::string(kDownloadWriteText));
    return {};
}

void answerJSON(http::HttpResponse& res, const signaling::Json& j) {
    res = http::toHttp(signaling::jsonResponse(200, j));
}

}  // namespace

http::Handler clipboardPasteFilesHandler(std::shared_ptr<input::LocalClipboard> clipboard) {
    return [c = std::move(clipboard)](const http::HttpRequest& req, http::HttpResponse& res) {
        auto r = parseRelayed(req, res, false, kPasteFilesSessionText);
        if (!r) return;
        if (!c) {
            res = http::errorResponse(500, kPasteFilesNoClipboardText);
            return;
        }
        auto files = c->ReadFiles(Context::withTimeout(req.ctx ? req.ctx : Context::background(), kLocalFilesLimit));
        if (!files) {
            res = http::errorResponse(400, files.error().text());
            return;
        }
        if (files->empty()) return answerJSON(res, signaling::Json{{"empty", true}});
        req.stream->setDeadline(Clock::now() + kFileRelayTimeout);
        const auto client = peerClient(r->invite, kFileRelayTimeout);
        signaling::Json ids = signaling::Json::array();
        for (const auto& path : *files) {
            auto id = uploadLocalClipboardFile(req.ctx, client, *r, path);
            if (!id) {
                log::warn("[viewer] clipboard file paste: {}", id.error().text());
                res = http::errorResponse(502, id.error().text());
                return;
            }
            ids.push_back(*id);
        }
        const auto count = ids.size();
        answerJSON(res, signaling::Json{{"files", std::move(ids)}, {"count", count}});
    };
}

http::Handler clipboardPullFilesHandler(std::shared_ptr<input::LocalClipboard> clipboard) {
    return [c = std::move(clipboard)](const http::HttpRequest& req, http::HttpResponse& res) {
        auto r = parseRelayed(req, res, true, kPullFilesRequestText);
        if (!r) return;
        if (!c) {
            res = http::errorResponse(500, kClipboardUnavailableText);
            return;
        }
        if (!transfer::ClipboardCacheRoot()) {
            res = http::errorResponse(500, kPullNoCacheText);
            return;
        }
        auto dir = transfer::MakeClipboardFolder(transfer::kClipboardPullFolder);
        if (!dir) {
            log::warn("[viewer] clipboard pull: {}", dir.error().text());
            res = http::errorResponse(500, kPullFolderText);
            return;
        }
        ScopeExit removeOnFailure([&] {
            std::error_code ec;
            fs::remove_all(*dir, ec);
        });
        req.stream->setDeadline(Clock::now() + kFileRelayTimeout);
        const auto client = peerClient(r->invite, kFileRelayTimeout);
        std::vector<std::string> paths;
        for (const auto& f : r->files) {
            auto name = transfer::ParseName(transfer::EncodeName(fs::path(f.name).filename().string()));
            if (!name) {
                res = http::errorResponse(400, kPullBadNameText);
                return;
            }
            const fs::path dest = *dir / *name;
            if (auto st = downloadRemoteClipboardFile(req.ctx, client, *r, f.id, dest); !st) {
                log::warn("[viewer] clipboard file pull: {}", st.error().text());
                res = http::errorResponse(502, st.error().text());
                return;
            }
            paths.push_back(dest.string());
        }
        if (auto st = c->WriteFiles(Context::withTimeout(req.ctx ? req.ctx : Context::background(), kLocalFilesLimit), paths); !st) {
            log::warn("[viewer] clipboard pull: {}", st.error().text());
            res = http::errorResponse(500, kPullWriteClipboardText);
            return;
        }
        removeOnFailure.release();
        answerJSON(res, signaling::Json{{"count", paths.size()}});
    };
}

}  // namespace corvantis::viewer
