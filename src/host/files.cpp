#include "host/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "host/server.hpp"
#include "host/session.hpp"
#include "signaling/signaling.hpp"
#include "transfer/transfer.hpp"

namespace corvantis::host {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

void answerJSON(http::HttpResponse& res, int status, const signaling::Json& value) {
    res = http::toHttp(signaling::jsonResponse(status, value));
}

void refuse(http::HttpResponse& res, int status, std::string_view text) { res = http::errorResponse(status, text); }

// The session-bound check: the active session, opened from this requester, named by the request and
// with the token it was opened with.
std::shared_ptr<Session> boundSession(Host& host, const http::HttpRequest& req, const net::Ipv4& requester) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lk(host.mu);
        s = host.active;
    }
    if (!s || s->source != requester) return nullptr;
    auto id = req.headers.get(transfer::kSessionHeader);
    if (!id || *id != s->id) return nullptr;
    if (!tokenEqual(s->token, bearer(req))) return nullptr;
    return s;
}

bool connectedNow(const Session& s) { return s.connected->done() && !s.ctx->done(); }

std::optional<std::uint64_t> declaredLength(const http::HttpRequest& req) {
    return transfer::ParseLength(req.headers.get("Content-Length"));
}

bool octetStream(const http::HttpRequest& req) {
    auto ct = req.headers.get("Content-Type");
    if (!ct) return false;
    auto type = signaling::parseMediaType(*ct);
    return type && *type == "application/octet-stream";
}

// The body read through the request's stream, remembering whether the body itself failed (the
// client went away, the deadline passed) as opposed to the disk.
struct BodyRead {
    const http::HttpRequest& req;
    bool failed = false;

    Result<std::size_t> operator()(std::span<char> out) {
        auto n = req.stream->read(out);
        if (!n || *n == 0) failed = true;
        return n;
    }
};

// Ends `derived` and moves the request's deadline to now when the session ends.
std::function<void()> interruptWith(const Ctx& derived, http::BodyStream* stream) {
    return [derived, stream] {
        derived->cancel();
        stream->setDeadline(Clock::now());
    };
}

signaling::Json fileRecord(const sharedFile& f) {
    signaling::Json j;
    j["id"] = f.id;
    j["name"] = f.name;
    j["size"] = f.size;
    return j;
}

// POST /files/upload: the body goes through transfer::Receive into <downloads>/Tavimor.
void upload(const std::shared_ptr<Host>& host, const http::HttpRequest& req, const net::Ipv4& requester,
            http::HttpResponse& res) {
    auto s = boundSession(*host, req, requester);
    if (!s) return refuse(res, 401, kUploadNotInSessionText);
    if (!connectedNow(*s)) return refuse(res, 409, kUploadNotConnectedText);
    const auto length = declaredLength(req);
    if (!length || *length == 0) return refuse(res, 400, kEmptyFileText);
    if (*length > transfer::kMaxFileSize) return refuse(res, 413, kFileTooLargeText);
    if (!octetStream(req)) return refuse(res, 415, kUploadFormatText);
    auto name = transfer::ParseName(req.headers.get(transfer::kFilenameHeader).value_or(""));
    if (!name) return refuse(res, 400, name.error().text());
    std::unique_lock busy(s->files.upload, std::try_to_lock);
    if (!busy.owns_lock()) return refuse(res, 409, kUploadBusyText);
    if (s->ctx->done()) return refuse(res, 409, kUploadSessionEndedText);

    req.stream->setDeadline(Clock::now() + kTransferDeadline);
    auto ctx = Context::withCancel(req.ctx);
    ScopeExit endCtx([&] { ctx->cancel(); });
    bool canceled = false;
    BodyRead body{req};
    Result<transfer::Received> got = Error("not started");
    {
        interruptFileIO stop(s->ctx, interruptWith(ctx, req.stream));
        fs::path base = host->options.downloads;
        if (base.empty()) {
            auto d = transfer::Downloads();
            if (!d) {
                log::warn("[host] file upload: downloads folder: {}", d.error().text());
                return refuse(res, 500, kDownloadsFailedText);
            }
            base = *d;
        }
        got = transfer::Receive(ctx, base, *name, std::ref(body), *length);
        canceled = ctx->done();
    }
    if (got) {
        log::info("[host] file received from {}: {} bytes", s->address(), got->size);
        signaling::Json j;
        j["name"] = got->name;
        j["size"] = got->size;
        return answerJSON(res, 200, j);
    }
    log::warn("[host] file upload from {} failed: {}", s->address(), got.error().text());
    if (canceled) return refuse(res, 409, kUploadCanceledText);
    if (body.failed || got.error().is(transfer::errBodyShort())) return refuse(res, 400, kUploadIncompleteText);
    refuse(res, 500, kUploadSaveFailedText);
}

// The session of a share route: bound to the request and connected.
std::shared_ptr<Session> shareSession(const std::shared_ptr<Host>& host, const http::HttpRequest& req,
                                      const net::Ipv4& requester, http::HttpResponse& res) {
    auto s = boundSession(*host, req, requester);
    if (!s) {
        refuse(res, 401, kReceiveNotInSessionText);
        return nullptr;
    }
    if (!connectedNow(*s)) {
        refuse(res, 409, kShareNotConnectedText);
        return nullptr;
    }
    return s;
}

void inbox(const std::shared_ptr<Host>& host, const http::HttpRequest& req, const net::Ipv4& requester,
           http::HttpResponse& res) {
    auto s = shareSession(host, req, requester, res);
    if (!s) return;
    signaling::Json answer = signaling::Json::object();
    {
        std::lock_guard lk(s->files.mu);
        if (s->files.pending && !s->files.downloading) answer["file"] = fileRecord(*s->files.pending);
    }
    answerJSON(res, 200, answer);
}

std::string queryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = part.find('=');
        // Identifiers are plain base32: an escaped value names no file, so it is not decoded.
        if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
    }
    return {};
}

// Writes the first `size` bytes of the file; false when the file or the stream failed.
bool sendFileRange(int fd, std::uint64_t size, http::BodyStream& stream) {
    std::vector<char> buf(kChunk);
    std::uint64_t off = 0;
    while (off < size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - off));
        const auto n = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            log::warn("[host] file read: {}", n < 0 ? std::strerror(errno) : "file shorter than offered");
            return false;
        }
        if (!stream.write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return false;
        off += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Marks the pending file with this identifier as downloading.
std::shared_ptr<sharedFile> beginDownload(SessionFiles& files, std::string_view id) {
    std::lock_guard lk(files.mu);
    if (!files.pending || files.downloading || id.empty() || files.pending->id != id) return nullptr;
    files.downloading = true;
    return files.pending;
}

// A complete download withdraws the offer and deletes the staging file; otherwise it stays offered.
void endDownload(Session& s, const std::shared_ptr<sharedFile>& f, bool complete) {
    bool withdraw = false;
    {
        std::lock_guard lk(s.files.mu);
        if (s.files.pending != f) return;
        s.files.downloading = false;
        if (complete) {
            s.files.pending.reset();
            withdraw = true;
        }
    }
    if (!withdraw) return;
    s.ctx->removeCallback(f->cleanup);
    f->remove();
}

void download(const std::shared_ptr<Host>& host, const http::HttpRequest& req, const net::Ipv4& requester,
              http::HttpResponse& res) {
    if (req.method != "GET") {
        refuse(res, 405, kDownloadMethodText);
        res.headers.set("Allow", "GET");
        return;
    }
    auto s = shareSession(host, req, requester, res);
    if (!s) return;
    auto f = beginDownload(s->files, queryValue(req.query, "id"));
    if (!f) return refuse(res, 404, kDownloadGoneText);
    bool complete = false;
    ScopeExit end([&] { endDownload(*s, f, complete); });
    req.stream->setDeadline(Clock::now() + kTransferDeadline);
    interruptFileIO stop(s->ctx, [stream = req.stream] { stream->setDeadline(Clock::now()); });
    if (!connectedNow(*s)) return refuse(res, 409, kShareNotConnectedText);

    http::HttpResponse head;
    head.headers.set("Cache-Control", "no-store");
    head.headers.set("Content-Type", "application/octet-stream");
    head.headers.set(transfer::kFilenameHeader, transfer::EncodeName(f->name));
    if (auto st = req.stream->writeHead(head, f->size); !st) return;
    if (!sendFileRange(f->fd, f->size, *req.stream)) return;
    complete = !s->ctx->done() && !req.ctx->done();
    if (complete) log::info("[host] shared file downloaded by {}: {} bytes", s->address(), f->size);
}

// Creates the staging file and copies exactly `length` body bytes into it.
Result<std::shared_ptr<sharedFile>> stage(const Session& s, const http::HttpRequest& req, std::string name,
                                          std::uint64_t length, BodyRead& body) {
    if (auto e = s.ctx->err()) return *e;
    if (auto e = req.ctx->err()) return *e;
    auto id = randomID();
    if (!id) return id.error();
    auto digits = randomBytes(8);
    if (!digits) return digits.error();
    std::uint64_t v = 0;
    for (auto b : *digits) v = v << 8 | b;
    std::error_code ec;
    const auto dir = fs::temp_directory_path(ec);
    if (ec) return Error("temporary folder: " + ec.message());
    auto f = std::make_shared<sharedFile>();
    f->id = *id;
    f->name = std::move(name);
    f->size = length;
    f->path = (dir / ("corvantis-share-" + std::to_string(v) + ".part")).string();
    f->fd = ::open(f->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f->fd < 0) return Error(std::string("create staging file: ") + std::strerror(errno));
    ScopeExit removeOnFailure([&] { f->remove(); });
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(length, 1))));
    for (std::uint64_t left = length; left > 0;) {
        auto n = body(std::span<char>(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()))));
        if (!n) return n.error();
        if (*n == 0) return transfer::errBodyShort();
        for (std::size_t o = 0; o < *n;) {
            const auto w = ::write(f->fd, buf.data() + o, *n - o);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return Error(std::string("write staging file: ") + std::strerror(errno));
            o += static_cast<std::size_t>(w);
        }
        left -= *n;
    }
    removeOnFailure.release();
    return f;
}

// Copies exactly `length` body bytes into a new file `path`, flushed to disk.
Status saveBody(const fs::path& path, std::uint64_t length, BodyRead& body, const Ctx& ctx) {
    auto out = transfer::FileWriter::Create(path);
    if (!out) return out.error();
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(length, 1))));
    for (std::uint64_t left = length; left > 0;) {
        if (auto e = ctx->err()) return *e;
        auto n = body(std::span<char>(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()))));
        if (!n) return n.error();
        if (*n == 0) return transfer::errBodyShort();
        if (auto st = (*out)->Write(std::string_view(buf.data(), *n)); !st) return st;
        left -= *n;
    }
    return (*out)->Finish();
}

// POST /files/clipboard/upload: the file goes into a fresh folder of the paste cache, keeping its
// name, and is registered for "clipboard-paste-files".
void clipboardUpload(const std::shared_ptr<Host>& host, const http::HttpRequest& req, const net::Ipv4& requester,
                     http::HttpResponse& res) {
    auto s = boundSession(*host, req, requester);
    if (!s) return refuse(res, 401, kClipUploadNotInSessionText);
    if (!connectedNow(*s)) return refuse(res, 409, kClipUploadNotConnectedText);
    const auto length = declaredLength(req);
    if (!length || *length > transfer::kMaxFileSize) return refuse(res, 413, kClipFileTooLargeText);
    if (!octetStream(req)) return refuse(res, 415, kClipUploadFormatText);
    auto name = transfer::ParseName(req.headers.get(transfer::kFilenameHeader).value_or(""));
    if (!name) return refuse(res, 400, name.error().text());

    req.stream->setDeadline(Clock::now() + kTransferDeadline);
    auto ctx = Context::withCancel(req.ctx);
    ScopeExit endCtx([&] { ctx->cancel(); });
    interruptFileIO stop(s->ctx, interruptWith(ctx, req.stream));
    auto dir = transfer::MakeClipboardFolder(transfer::kClipboardPasteFolder);
    if (!dir) {
        log::warn("[host] clipboard upload: {}", dir.error().text());
        return refuse(res, 500, kClipUploadFolderText);
    }
    ScopeExit removeOnFailure([&] {
        std::error_code ec;
        fs::remove_all(*dir, ec);
    });
    const fs::path path = *dir / *name;
    BodyRead body{req};
    auto saved = saveBody(path, *length, body, ctx);
    if (!saved) {
        log::warn("[host] clipboard upload from {} failed: {}", s->address(), saved.error().text());
        const bool created = body.failed || saved.error().is(transfer::errBodyShort()) || ctx->done() ||
                             fs::exists(path);
        return refuse(res, created ? 400 : 500, created ? kClipUploadIncompleteText : kClipUploadSaveText);
    }
    auto id = s->clipboardFiles.addPasted(path);
    if (!id) return refuse(res, 500, kClipUploadSaveText);
    removeOnFailure.release();
    log::info("[host] clipboard file received from {}: {} bytes", s->address(), *length);
    signaling::Json j;
    j["id"] = *id;
    j["name"] = *name;
    j["size"] = *length;
    answerJSON(res, 200, j);
}

// GET /files/clipboard/download?id=: a file the last copy offered, as it is now.
void clipboardDownload(const std::shared_ptr<Host>& host, const http::HttpRequest& req, const net::Ipv4& requester,
                       http::HttpResponse& res) {
    auto s = boundSession(*host, req, requester);
    if (!s) return refuse(res, 401, kClipDownloadNotInSessionText);
    auto entry = s->clipboardFiles.copied(queryValue(req.query, "id"));
    if (!entry) return refuse(res, 404, kClipDownloadGoneText);
    const int fd = ::open(entry->second.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse(res, 404, kClipDownloadUnreadableText);
    ScopeExit closeFd([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > transfer::kMaxFileSize) {
        return refuse(res, 400, kClipDownloadChangedText);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    req.stream->setDeadline(Clock::now() + kTransferDeadline);
    interruptFileIO stop(s->ctx, [stream = req.stream] { stream->setDeadline(Clock::now()); });
    http::HttpResponse head;
    head.headers.set("Cache-Control", "no-store");
    head.headers.set("Content-Type", "application/octet-stream");
    if (!req.stream->writeHead(head, size)) return;
    (void)sendFileRange(fd, size, *req.stream);
}

}  // namespace

sharedFile::~sharedFile() {
    if (fd >= 0) ::close(fd);
}

void sharedFile::remove() {
    std::call_once(removed_, [this] {
        if (!path.empty()) ::unlink(path.c_str());
    });
}

void shareFile(const std::shared_ptr<Host>& host, const http::HttpRequest& req, http::HttpResponse& res) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lk(host->mu);
        s = host->active;
    }
    if (!s || !connectedNow(*s)) return refuse(res, 409, kShareNotConnectedText);
    if (!req.headers.get("Content-Length")) return refuse(res, 411, kShareLengthText);
    const auto length = declaredLength(req);
    if (!length) return refuse(res, 400, kShareLengthText);
    if (*length > transfer::kMaxFileSize) return refuse(res, 413, kFileTooLargeText);
    if (!octetStream(req)) return refuse(res, 415, kShareFormatText);
    auto name = transfer::ParseName(req.headers.get(transfer::kFilenameHeader).value_or(""));
    if (!name) return refuse(res, 400, name.error().text());
    {
        std::lock_guard lk(s->files.mu);
        if (s->files.pending || s->files.staging) return refuse(res, 409, kShareBusyText);
        s->files.staging = true;
    }
    ScopeExit endStage([&] {
        std::lock_guard lk(s->files.mu);
        s->files.staging = false;
    });
    req.stream->setDeadline(Clock::now() + kTransferDeadline);
    BodyRead body{req};
    Result<std::shared_ptr<sharedFile>> staged = Error("not started");
    {
        interruptFileIO stop(s->ctx, [stream = req.stream] { stream->setDeadline(Clock::now()); });
        staged = stage(*s, req, *name, *length, body);
    }
    if (staged) {
        auto f = *staged;
        // The session's end withdraws and deletes the offer. Registered before the offer is made,
        // outside the offer lock: on an ended session it runs at once.
        std::weak_ptr<Session> weak = s;
        f->cleanup = s->ctx->onDone([weak, f] {
            if (auto self = weak.lock()) {
                std::lock_guard lk(self->files.mu);
                if (self->files.pending == f) self->files.pending.reset();
            }
            f->remove();
        });
        bool offered = false;
        {
            std::lock_guard lk(s->files.mu);
            if (!s->ctx->done() && !req.ctx->done()) {
                s->files.pending = f;
                offered = true;
            }
        }
        if (offered) {
            log::info("[host] file offered to {}: {} bytes", s->address(), f->size);
            return answerJSON(res, 200, signaling::Json{{"file", fileRecord(*f)}});
        }
        s->ctx->removeCallback(f->cleanup);
        f->remove();
        staged = Error("session or request ended");
    }
    log::warn("[host] file share failed: {}", staged.error().text());
    if (s->ctx->done() || req.ctx->done()) return refuse(res, 409, kShareCanceledText);
    if (body.failed || staged.error().is(transfer::errBodyShort())) return refuse(res, 400, kShareIncompleteText);
    refuse(res, 500, kShareStageFailedText);
}

Status registerFileRoutes(http::Router& router, const std::shared_ptr<Host>& host) {
    std::weak_ptr<Host> weak = host;
    // The session-bound check from the header alone: a stranger's body is never read, and a
    // connection that passed it may idle as a known client. The handlers check again, as the
    // session may end meanwhile.
    auto options = [weak](std::string_view refusal, bool stream) {
        http::RouteOptions o;
        o.stream = stream;
        o.credential = true;
        // Over-long declared lengths get the route's own answer, not the server's.
        if (stream) o.bodyLimit = std::numeric_limits<std::size_t>::max();
        o.admit = [weak, text = std::string(refusal)](const http::HttpRequest& head) -> std::optional<http::HttpResponse> {
            if (head.method == "HEAD") return std::nullopt;  // the download's own 405 comes first
            auto h = weak.lock();
            auto requester = net::unmapIpv4(head.remoteAddress);
            if (!h || !requester || !boundSession(*h, head, *requester)) return http::errorResponse(401, text);
            return std::nullopt;
        };
        return o;
    };
    auto bind = [weak](auto fn) {
        return [weak, fn](const http::HttpRequest& req, const net::Ipv4& requester, http::HttpResponse& res) {
            if (auto h = weak.lock()) fn(h, req, requester, res);
        };
    };
    if (auto st = addRoute(router, "POST", "/files/upload", bind(upload), options(kUploadNotInSessionText, true)); !st) {
        return st;
    }
    if (auto st = addRoute(router, "GET", "/files/inbox", bind(inbox), options(kReceiveNotInSessionText, false)); !st) {
        return st;
    }
    if (auto st = addRoute(router, "GET", "/files/download", bind(download), options(kReceiveNotInSessionText, true));
        !st) {
        return st;
    }
    if (auto st = addRoute(router, "POST", "/files/clipboard/upload", bind(clipboardUpload),
                           options(kClipUploadNotInSessionText, true));
        !st) {
        return st;
    }
    return addRoute(router, "GET", "/files/clipboard/download", bind(clipboardDownload),
                    options(kClipDownloadNotInSessionText, true));
}

}  // namespace corvantis::host
