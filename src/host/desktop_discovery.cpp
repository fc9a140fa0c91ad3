// Discovery as part of a sharing run (start, background retries, the device list) and connection
// requests to the devices it finds.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "host/desktop.hpp"
#include "host/desktop_request.hpp"
#include "pairing/pinned_client.hpp"

namespace corvantis::host {

namespace {

constexpr int kDiscoveryRetries = 5;
constexpr auto kRequestLimit = std::chrono::seconds(25);
constexpr auto kRequestDial = std::chrono::seconds(4);
constexpr std::size_t kInviteBodyLimit = 4096;
constexpr std::size_t kErrorBodyLimit = 512;

const Error& errBodyTooLong() {
    static const Error e("answer body too long");
    return e;
}

Error text(std::string_view t) { return Error(std::string(t)); }

}  // namespace

void Desktop::beginDiscovery(const std::shared_ptr<Run>& run, const pairing::Invite& invite) {
    if (!env_.startDiscovery) return;
    const discovery::Own own{name_, invite.address.text(), hexEncode(invite.fingerprint)};
    const Ctx ctx = Context::withCancel(run->ctx);
    {
        std::lock_guard lk(mu_);
        run->discoveryCtx = ctx;
    }
    auto started = env_.startDiscovery(ctx, own);
    {
        std::lock_guard lk(mu_);
        if (started && live(run)) {
            run->search = *started;
            return;
        }
        if (started) {
            // The run ended meanwhile: this service is nobody's.
        } else if (live(run)) {
            status_.discoveryError = std::string(kDiscoveryRetryingText);
        }
    }
    if (started) {
        (*started)->Close();
        return;
    }
    log::info("局域网自动发现启动失败（将在后台自动重试）: {}", started.error().text());
    notify();
    std::lock_guard lk(mu_);
    run->retry = std::thread([this, run, own, ctx] {
        for (int attempt = 1; attempt <= kDiscoveryRetries; ++attempt) {
            if (ctx->waitFor(env_.discoveryRetryWait)) return;
            auto again = env_.startDiscovery(ctx, own);
            if (!again) continue;
            bool kept = false;
            {
                std::lock_guard inner(mu_);
                if (live(run)) {
                    run->search = *again;
                    status_.discoveryError.clear();
                    kept = true;
                }
            }
            if (!kept) {
                (*again)->Close();
                return;
            }
            log::info("局域网自动发现已自动恢复（第 {} 次重试）", attempt);
            notify();
            return;
        }
        {
            std::lock_guard inner(mu_);
            if (!live(run)) return;
            status_.discoveryError = std::string(kDiscoveryFailedText);
        }
        notify();
    });
}

void Desktop::endDiscovery(const std::shared_ptr<Run>& run) {
    std::thread retry;
    std::shared_ptr<discovery::Service> search;
    Ctx ctx;
    {
        std::lock_guard lk(mu_);
        retry = std::move(run->retry);
        ctx = run->discoveryCtx;
    }
    if (ctx) ctx->cancel();
    if (retry.joinable()) retry.join();
    {
        std::lock_guard lk(mu_);
        search = std::move(run->search);
    }
    if (search) search->Close();
}

Result<std::string> Desktop::RequestConnection(const Ctx& ctx, std::string_view id) {
    std::shared_ptr<discovery::Service> search;
    Ctx runCtx;
    {
        std::lock_guard lk(mu_);
        if (run_ && !run_->ctx->done() && run_->search) {
            search = run_->search;
            runCtx = run_->ctx;
        }
    }
    if (!search) return text(kDiscoveryOffText);
    const auto devices = search->Devices();
    auto found = std::find_if(devices.begin(), devices.end(), [&](const discovery::Device& d) { return d.id == id; });
    if (found == devices.end()) {
        log::info("[viewer] 找不到待连接设备 id={}（当前已发现 {} 台设备）", id, devices.size());
        return text(kDeviceMissingText);
    }
    const discovery::Device device = *found;

    pairing::Invite pinned;
    bool usable = false;
    const auto endpoint = net::parseEndpoint(device.address);
    const auto fp = hexDecode(device.Fingerprint);
    if (endpoint && net::isLocal(endpoint->address) && fp && fp->size() == 32 && device.Fingerprint.size() == 64) {
        pinned.address = *endpoint;
        std::copy(fp->begin(), fp->end(), pinned.fingerprint.begin());
        usable = true;
    }
    if (!usable) {
        log::info("[viewer] 请求连接 {}({}) 失败: 设备地址或证书指纹无效", device.name, device.address);
        log::info("[viewer] 找不到待连接设备 id={}（当前已发现 {} 台设备）", id, devices.size());
        return text(kDeviceMissingText);
    }

    log::info("[viewer] 发起连接请求 -> {} ({})", device.name, device.address);
    // Ends after 25 s, with the page's request, or with this computer's sharing run.
    const Ctx limited = Context::withTimeout(ctx, kRequestLimit);
    const ContextHook hook(runCtx, [limited] { limited->cancel(); });
    auto result = requestConnection(limited, name_, pinned);
    if (result) log::info("[viewer] 已获得 {} ({}) 连接授权", device.name, device.address);
    else log::info("[viewer] 请求连接 {} ({}) 失败: {}", device.name, device.address, result.error().text());
    return result;
}

Result<std::string> requestConnection(const Ctx& ctx, std::string_view displayName, const pairing::Invite& pinned) {
    const std::string address = pinned.address.text();
    pairing::PinnedClient client(pinned, kRequestDial);
    pairing::HttpRequest req;
    req.method = "POST";
    req.target = "/request";
    req.header("Content-Type", "application/json");
    req.body = nlohmann::json{{"name", std::string(displayName)}}.dump();

    int status = 0;
    std::string body;
    std::size_t limit = kInviteBodyLimit + 1;
    pairing::ResponseSink sink;
    sink.head = [&](const pairing::HttpResponse& head) -> Status {
        status = head.status;
        limit = status == 200 ? kInviteBodyLimit + 1 : kErrorBodyLimit;
        return {};
    };
    sink.body = [&](std::string_view piece) -> Status {
        const std::size_t room = limit - std::min(limit, body.size());
        body.append(piece.substr(0, room));
        if (status == 200 && body.size() > kInviteBodyLimit) return errBodyTooLong();
        return {};
    };
    // Stream never follows redirects: a 3xx is the final answer.
    auto st = client.Stream(ctx, req, nullptr, sink);
    if (!st && st.error().is(errBodyTooLong())) return text(kInvalidAnswerText);
    if (!st && status != 0 && !ctx->done() && !st.error().is(pairing::errPinMismatch())) {
        // The answer's head arrived; a broken body is an invalid answer.
        return text(kInvalidAnswerText);
    }
    if (!st) {
        log::info("[viewer] POST https://{}/request 网络错误: {}", address, st.error().text());
        if (auto why = ctx->err(); why && why->is(errDeadlineExceeded())) return text(kRequestTimeoutText);
        if (ctx->done()) return text(kRequestCancelledText);
        if (st.error().is(pairing::errPinMismatch())) return text(kIdentityChangedText);
        return text(kRequestNetworkText);
    }
    if (status != 200) {
        log::info("[viewer] POST https://{}/request 返回 HTTP {}: {}", address, status, trimSpace(body));
    }
    switch (status) {
        case 200: {
            auto j = nlohmann::json::parse(body, nullptr, false);
            if (!j.is_object() || j.size() != 1 || !j.contains("invite") || !j["invite"].is_string()) break;
            auto invite = pairing::Parse(j["invite"].get<std::string>());
            if (!invite || invite->address != pinned.address || invite->fingerprint != pinned.fingerprint) break;
            return invite->String();
        }
        case 403:
            return text(kRequestRefusedText);
        case 404:
        case 503:
            return text(kNotAcceptingText);
        case 408:
            return text(kRequestTimeoutText);
        case 409:
            return text(kPeerBusyText);
        default:
            break;
    }
    return text(kInvalidAnswerText);
}

}  // namespace corvantis::host
