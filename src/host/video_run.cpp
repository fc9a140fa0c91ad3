#include "host/video_run.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "capture/display.hpp"
#include "host/session.hpp"
#include "video/early_frames.hpp"
#include "video/video_send_path.hpp"
#include "rtc/peer_connection.hpp"

namespace corvantis::host {

void startRun(const std::shared_ptr<Session>& s, capture::Config cfg) {
    // The thread counts among the host's sessions until it has let go of the session: the server's
    // drain then also waits for the session's last reference (its peer connection) to be dropped
    // before the transport under it goes, and then joins the thread.
    WaitGroup& running = s->host->sessions;
    running.add();
    s->host->runs.start([session = s, cfg = std::move(cfg), &running]() mutable {
        run(session, std::move(cfg));
        session.reset();
        running.done();
    });
}

void sendCaptureError(Session& s) {
    const auto start = std::chrono::steady_clock::now();
    auto dc = s.control.waitReady(s.ctx, std::chrono::seconds(1));
    if (!dc) return;
    nlohmann::ordered_json msg;
    msg["message"] = s.getProblem();
    msg["type"] = "error";
    if (!dc->sendText(msg.dump())) return;
    // The viewer's channel stays ours until the message has left; the teardown closes it.
    const auto rest = std::chrono::seconds(1) - (std::chrono::steady_clock::now() - start);
    if (rest > std::chrono::milliseconds::zero()) s.ctx->waitFor(rest);
}

void run(const std::shared_ptr<Session>& s, capture::Config cfg) {
    Host& host = *s->host;
    ScopeExit teardown([&] { closeSession(s); });

    video::videoSendHooks hooks;
    auto track = s->track;
    hooks.write = [track](std::span<const std::uint8_t> p) { return track->writeRTP(p); };
    Session* raw = s.get();
    hooks.notify = [raw](const video::streamNotice& n) { (void)raw->sendControl(video::streamNoticeJSON(n)); };
    video::videoSendPath path(video::videoSendSettings{host.link}, std::move(hooks), s->rtcpStats, s->viewer);
    const video::profileFacts facts = sessionProfileFacts(host);

    // Capture starts now, with the answer on its way, so that FFmpeg's start-up overlaps ICE and
    // DTLS. Its packets wait in `early` until the viewer is connected; the send path (its window,
    // controller and first stream notice) starts only then.
    const auto connectBy = std::chrono::steady_clock::now() + kConnectBound;
    video::earlyFrames early;
    bool live = false;
    bool timedOut = false;
    bool restartLive = false;  // connected, but nothing held that a viewer could start from
    const auto goLive = [&] {
        live = true;
        if (host.options.onSession) host.options.onSession(true, "");
        path.start(s->address(), s->preset, cfg);
    };
    const auto onPacket = [&](const Ctx& runCtx, std::span<std::uint8_t> p) -> Status {
        if (live) return path.onPacket(runCtx, p);
        early.hold(p);
        if (!s->connected->done()) {
            if (std::chrono::steady_clock::now() < connectBy) return {};
            timedOut = true;
            return Error(std::string(kConnectTimeoutText));
        }
        goLive();
        if (!early.decodable()) {
            // A fresh capture begins with a key frame.
            early.take();
            restartLive = true;
            runCtx->cancel();
            return Error("capture restarts for a key frame");
        }
        for (auto& q : early.take()) {
            if (auto st = path.onPacket(runCtx, q); !st) return st;
        }
        return {};
    };

    // Capture runs until the session ends or fails; a quality change restarts it with the new
    // settings on the same stream.
    Status last;
    for (;;) {
        auto runCtx = Context::withCancel(s->ctx);
        if (auto req = s->quality.arm([runCtx] { runCtx->cancel(); })) {
            runCtx->cancel();
            if (path.switchPreset(*req, facts, false)) s->preset = path.preset();
            continue;
        }
        capture::Config runCfg = live ? path.current() : video::applyAdaptiveConfig(0, 0, cfg);
        runCfg.keyFrames = s->keyFrames;
        last = host.capture ? host.capture(runCtx, runCfg,
                                           [&](std::span<std::uint8_t> p) { return onPacket(runCtx, p); })
                            : Status(Error("no capture in this run"));
        runCtx->cancel();
        auto req = s->quality.disarm();
        if (s->ctx->done() || timedOut) break;
        if (std::exchange(restartLive, false)) continue;
        if (req) {
            if (path.switchPreset(*req, facts, true)) s->preset = path.preset();
            continue;
        }
        if (path.applyPendingChange()) continue;
        break;
    }
    if (timedOut) {
        s->setProblem(std::string(kConnectTimeoutText));
        log::warn("{}", kConnectTimeoutText);
        return;
    }

    // A capture that failed before the viewer was connected is told once it is (within the bound).
    if (!last && !s->ctx->done() && !live) {
        waitFirst(s->connected, s->ctx,
                  std::chrono::ceil<std::chrono::milliseconds>(connectBy - std::chrono::steady_clock::now()));
        if (!s->connected->done()) {
            if (s->ctx->done()) return;
            s->setProblem(std::string(kConnectTimeoutText));
            log::warn("{}", kConnectTimeoutText);
            return;
        }
        goLive();
    }

    // A capture failure the viewer did not cause is told to it before the teardown.
    if (!last && !s->ctx->done()) {
        const std::string diag = capture::Format(capture::DesktopDiagnostics());
        s->setProblem(capture::DescribeCaptureFailure(last.error()));
        log::error("画面采集失败 [{}]: {}", diag, last.error().text());
        sendCaptureError(*s);
    }
    // The pacer's timer belongs to `path`, which ends before the teardown runs.
}

}  // namespace corvantis::host
