#include "capture/capture.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "capture/damage_x11.hpp"
#include "capture/process.hpp"
#include "capture/rtp_receiver.hpp"

namespace corvantis::capture {

namespace {

using namespace std::chrono_literals;

constexpr auto kRestartPause = 300ms;
constexpr auto kAccessRetryPause = 450ms;
// FFmpeg gets the scheduler ahead of ordinary programs where we may grant it; refused otherwise.
constexpr int kFFmpegNice = -10;

// A log value: bare when it is one plain word, else quoted.
std::string logValue(std::string_view v) {
    bool plain = !v.empty() && std::none_of(v.begin(), v.end(), [](char c) {
        return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    return plain ? std::string(v) : quoteText(v);
}

std::string joinArgs(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

std::string seconds(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// One line per failure; a single failure keeps its identity.
Error joinFailures(const std::vector<Error>& failures) {
    if (failures.size() == 1) return failures.front();
    std::vector<std::string> lines;
    for (const auto& f : failures) lines.push_back(f.text());
    return Error(fmt::format("{}", fmt::join(lines, "\n")));
}

// x11grab reads one monitor of the X screen: the one `Display` names, counted from the primary.
Result<grabArea> chooseGrabArea(const std::string& display, const ScreenLayout& layout, const std::string& index) {
    const auto i = static_cast<std::size_t>(std::stoul(index));
    grabArea g;
    g.display = display;
    if (layout.monitors.empty() && i == 0) {
        // A screen with no monitor lit is still a screen x11grab can read.
        g.area = {0, 0, layout.width, layout.height, true};
        return g;
    }
    if (i >= layout.monitors.size()) {
        return Error(fmt::format("display {} is not attached (the X screen {} has {} monitors)", index, display,
                                 layout.monitors.size()));
    }
    g.area = layout.monitors[i];
    return g;
}

}  // namespace

std::pair<bool, Error> stream(const Ctx& ctx, const PacketCallback& onPacket, const Config& cfg,
                              const encoderSettings& enc, const grabArea& grab) {
    // x264 counts its rate buffer in frames at the configured rate: after a change, frames need to
    // keep coming only until the ones it gave out show the buffer full again.
    std::optional<encoderRateBuffer> rateBuffer;
    if (grab.rawPipe && enc.name == "libx264") {
        rateBuffer.emplace(1000.0 * std::max(1, cfg.BitrateKbps) / std::max(1, cfg.FPS),
                           1000.0 * rateBufferKbit(cfg, enc));
    }
    rtpReceiver::Options ro;
    ro.payloadType = kVideoPayloadType;
    if (rateBuffer) ro.onFrameEnd = [&rateBuffer](std::size_t bytes) { rateBuffer->frameOut(bytes); };
    auto rx = rtpReceiver::Open(ro);
    if (!rx) return {false, wrap("listen for FFmpeg RTP: %w", rx.error())};
    rtpReceiver* receiver = rx->get();

    const auto args = ffmpegArgs(currentOS(), receiver->address(), cfg, enc, grab);
    log::info("starting FFmpeg capture bin={} encoder={} gdi={} native={} damage={} args={}", logValue(cfg.FFmpeg),
              enc.name, enc.useGDI, cfg.nativeSize, grab.rawPipe, logValue(joinArgs(args)));

    // The damage-driven source: our grabber feeds FFmpeg's standard input.
    std::unique_ptr<damageGrabber> grabber;
    if (grab.rawPipe) {
        auto g = damageGrabber::Open(grab);
        if (!g) return {false, wrap(fmt::format("FFmpeg ({}): damage capture: %w", enc.name), g.error())};
        grabber = std::move(*g);
    }

    Ctx run = Context::withCancel(ctx);
    ScopeExit endRun([&] { run->cancel(); });
    SpawnOptions so;
    so.nice = kFFmpegNice;
    so.pipeStdin = grab.rawPipe;
    // The exit closes the receiver the way a closed socket ends a read: buffered packets first.
    so.onExit = [receiver](const ExitStatus& st) {
        receiver->close(st.clean() ? Error("FFmpeg exited") : Error(st.text()));
    };
    auto spawned = ChildProcess::Spawn(cfg.FFmpeg, args, std::move(so));
    if (!spawned) return {false, wrap(fmt::format("start FFmpeg ({}): %w", enc.name), spawned.error())};
    ChildProcess* child = spawned->get();
    ContextHook killOnEnd(run, [child] { child->kill(); });

    receiver->start(ctx);
    std::optional<Error> feedErr;
    TaskGroup feeder;
    if (grabber) {
        feeder.start([&, fd = child->stdinFd()] {
            feedSettings fs;
            fs.fps = cfg.FPS;
            fs.linger = std::min<std::chrono::milliseconds>(
                kIdleRepeat, std::chrono::milliseconds(std::int64_t{1000} * rateBufferKbit(cfg, enc) /
                                                       std::max(1, cfg.BitrateKbps)));
            fs.keyFrames = cfg.keyFrames.get();
            if (rateBuffer) fs.rateBuffer = &*rateBuffer;
            Status st = feedFrames(run, *grabber, fd, fs);
            if (!st && !run->err()) feedErr = st.error();
            // End of input: FFmpeg encodes what it has and exits, which ends the run.
            child->closeStdin();
        });
    }
    bool started = false;
    std::optional<Error> callbackErr;
    rtpReceiver::Next end;
    for (;;) {
        auto n = receiver->next();
        if (n.kind != rtpReceiver::End::Packet) {
            end = std::move(n);
            break;
        }
        if (!started) {
            log::info("desktop capture started encoder={} gpu_frames={} gdi={}", enc.name, enc.gpuFrames, enc.useGDI);
            started = true;
        }
        if (auto st = onPacket(n.packet); !st) {
            callbackErr = st.error();
            break;
        }
    }
    run->cancel();
    child->wait();
    feeder.wait();

    if (auto e = ctx->err()) return {started, *e};
    if (callbackErr) return {started, wrap("deliver RTP packet: %w", *callbackErr)};
    // A grab that failed ended the input and FFmpeg with it; when FFmpeg failed first, writing to it
    // failed only as a consequence, and FFmpeg's own status says why.
    const auto status = child->exited();
    const bool feedFirst = feedErr && status && status->clean();
    Error cause = feedFirst ? *feedErr : end.err.value_or(Error("FFmpeg RTP reading ended"));
    if (end.kind == rtpReceiver::End::Timeout && !end.anyAccepted) {
        cause = wrap(fmt::format("no RTP packets within {}: %w", seconds(ro.firstDeadline)), cause);
    }
    const std::string tail = child->stderrTrimmed();
    if (tail.empty()) return {started, wrap(fmt::format("FFmpeg ({}): %w", enc.name), cause)};
    return {started, wrap(fmt::format("FFmpeg ({}): %w\n", enc.name) + tail, cause)};
}

Status Start(const Ctx& ctx, Config cfg, const PacketCallback& onPacket) {
    if (auto e = ctx->err()) return *e;
    if (!onPacket) return Error("capture requires a packet callback");
    if (auto st = normalize(cfg); !st) return st;

    const Os os = currentOS();
    const auto& table = encoderCandidates(os);
    if (cfg.Encoder != "auto" &&
        std::none_of(table.begin(), table.end(), [&](const encoderEntry& e) { return e.name == cfg.Encoder; })) {
        return Error(fmt::format("unsupported {} capture encoder {}", osName(os), quoteText(cfg.Encoder)));
    }

    auto display = xDisplayName();
    if (!display) return wrap("start desktop capture: %w", display.error());
    auto layout = queryScreen(*display);
    if (!layout) return wrap("start desktop capture: %w", layout.error());
    if (auto g = chooseGrabArea(*display, *layout, cfg.Display); !g) {
        return wrap("start desktop capture: %w", g.error());
    }
    cfg.nativeSize = canCaptureAtNativeSize(cfg, layout->monitors);
    // Frames only when the screen changes where the X server can say so; x11grab polls otherwise.
    bool damage = false;
    if (damageCaptureEnabled().load()) {
        auto probe = damageGrabber::Open(*chooseGrabArea(*display, *layout, cfg.Display));
        damage = probe.ok();
        if (!damage) log::warn("[capture] damage-driven capture unavailable, using x11grab err={}", logValue(probe.error().text()));
    }

    auto encoders = listEncodersCached(ctx, cfg.FFmpeg);
    if (auto e = ctx->err()) return *e;
    if (!encoders) return encoders.error();

    auto undoAwake = keepDisplayAwake();
    auto undoTimer = beginLowLatencyTimer();
    ScopeExit undo([&] {
        undoTimer();
        undoAwake();
    });
    WakeDisplay();

    // A named encoder is tried as asked (FFmpeg's own words then say why it cannot run); "auto"
    // passes over hardware this machine does not have.
    const auto usable = cfg.Encoder == "auto" ? usableEncoders(os, *encoders, gpuNodes()) : *encoders;
    std::string skipped;
    for (const auto& name : *encoders) {
        if (!usable.contains(name)) skipped += (skipped.empty() ? "" : " ") + name;
    }
    if (!skipped.empty()) log::info("[capture] skipped for want of their device node: {}", skipped);
    const auto chain = variantChain(os, cfg, usable, cudaScalingUnavailable().load());
    if (chain.empty()) {
        return Error(
            fmt::format("FFmpeg has no usable H.264 encoder for {} (requested {})", osName(os), cfg.Encoder));
    }

    bool gdiOnly = false;
    bool accessRetried = false;
    std::vector<Error> failures;
    for (;;) {
        if (auto e = ctx->err()) return *e;
        bool restart = false;
        for (const auto& v : chain) {
            if (gdiOnly && !v.useGDI) continue;
            // The layout is read again for every run: a restart after a mode change grabs the new size.
            Config runCfg = cfg;
            auto now = queryScreen(*display);
            auto grab = now ? chooseGrabArea(*display, *now, cfg.Display) : Result<grabArea>(now.error());
            if (!grab) {
                failures.push_back(grab.error());
                continue;
            }
            runCfg.nativeSize = canCaptureAtNativeSize(cfg, now->monitors);
            grab->rawPipe = damage;

            auto [started, err] = stream(ctx, onPacket, runCfg, v, *grab);
            if (auto e = ctx->err()) return *e;
            if (started) {
                log::warn("desktop capture interrupted, restarting encoder={} gdi={} err={}", v.name, v.useGDI,
                          logValue(err.text()));
                if (!v.useGDI) gdiOnly = true;
                if (ctx->waitFor(kRestartPause)) return *ctx->err();
                restart = true;
                break;
            }
            failures.push_back(err);
            if (v.cudaScale) {
                cudaScalingUnavailable().store(true);
                log::warn("CUDA scaling unavailable, using CPU scaling from now on err={}", logValue(err.text()));
            }
        }
        if (restart) continue;
        if (gdiOnly) {
            gdiOnly = false;
            continue;
        }
        if (failures.empty()) failures.emplace_back("no capture variant could run");
        Error joined = joinFailures(failures);
        if (!accessRetried && isAccessDeniedError(joined)) {
            DesktopDiag d = DesktopDiagnostics();
            if (!desktopOutOfReach(d)) {
                log::warn("capture access denied on unlocked desktop; waking display and retrying display={}",
                          logValue(Format(d)));
                WakeDisplay();
                if (ctx->waitFor(kAccessRetryPause)) return *ctx->err();
                accessRetried = true;
                failures.clear();
                continue;
            }
        }
        return wrap("start desktop capture: %w", joined);
    }
}

}  // namespace corvantis::capture
