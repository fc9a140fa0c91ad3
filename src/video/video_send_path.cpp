#include "video/video_send_path.hpp"

#include "base/log.hpp"
#include "base/trace.hpp"
#include "capture/damage_x11.hpp"

namespace corvantis::video {

namespace {

bool sameCapture(const capture::Config& a, const capture::Config& b) {
    return a.Width == b.Width && a.Height == b.Height && a.FPS == b.FPS && a.BitrateKbps == b.BitrateKbps;
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> playoutDelayFor(int negotiatedId) {
    if (negotiatedId == 0) return std::nullopt;
    return std::pair<std::uint16_t, std::uint16_t>{0, 0};
}

videoSendPath::videoSendPath(videoSendSettings settings, videoSendHooks hooks, videoRTCPStats& rtcp,
                             viewerStats& viewer, pacerClock& clock)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      rtcp_(rtcp),
      viewer_(viewer),
      clock_(clock),
      pacer_(pacerSettingsFor(settings_.hostLink), clock),
      window_(clock.now()),
      traced_(trace::framesEnabled()) {}

void videoSendPath::start(std::string_view sessionAddress, std::string preset, const capture::Config& presetConfig) {
    const auto now = clock_.now();
    preset_ = std::move(preset);
    presetConfig_ = presetConfig;
    autoMode_ = isAutoPreset(preset_);
    controller_ = bitrateController::fresh(now);
    current_ = applyAdaptiveConfig(0, 0, presetConfig_);
    pending_.reset();
    log::info("远控已连接，来源 {}，本机网络 {}，画质档位 {}（{}×{} {} fps），码率 {}/{} kbps", sessionAddress,
              settings_.hostLink, preset_, current_.Width, current_.Height, current_.FPS, current_.BitrateKbps,
              presetConfig_.BitrateKbps);
    sendNotice("");
    window_.restart(now);
}

Status videoSendPath::switchPreset(std::string_view preset, const profileFacts& facts, bool restartWindow) {
    auto cfg = profile(preset, facts);
    if (!cfg) return cfg.error();
    const auto now = clock_.now();
    preset_ = std::string(preset);
    presetConfig_ = *cfg;
    autoMode_ = isAutoPreset(preset_);
    controller_ = bitrateController::fresh(now);
    current_ = applyAdaptiveConfig(0, 0, presetConfig_);
    // A change the controller asked for under the old preset means nothing under the new one.
    pending_.reset();
    log::info("[quality] 实时切换画质 preset={} -> {}×{}@{}fps {}kbps", preset_, current_.Width, current_.Height,
              current_.FPS, current_.BitrateKbps);
    sendNotice("手动切换画质");
    if (restartWindow) window_.restart(now);
    return {};
}

Status videoSendPath::onPacket(const Ctx& captureCtx, std::span<std::uint8_t> packet) {
    const auto now = clock_.now();
    rewriter_.rewrite(packet, now);
    window_.count(packet);
    if (traced_) traceArrival(packet);

    const bool marker = packet.size() >= 2 && (packet[1] & 0x80) != 0;
    if (auto st = pacer_.pace(captureCtx, marker); !st) return st;

    if (window_.due(now)) {
        closeWindow(captureCtx, now);
        if (pending_) {
            if (auto err = captureCtx->err()) return *err;
            return Error("capture restart requested");
        }
    }
    auto st = writeVideoPacket(packet);
    if (traced_ && st) traceSent(packet.size(), marker);
    return st;
}

// A frame is the run of packets with one RTP timestamp; its marker packet ends it.
void videoSendPath::traceArrival(std::span<const std::uint8_t> packet) {
    if (packet.size() < 12) return;
    const std::uint32_t ts = std::uint32_t(packet[4]) << 24 | std::uint32_t(packet[5]) << 16 |
                             std::uint32_t(packet[6]) << 8 | packet[7];
    if (frameTrace_.open && frameTrace_.ts == ts) return;
    frameTrace_ = {};
    frameTrace_.open = true;
    frameTrace_.ts = ts;
    frameTrace_.in = trace::wallMicros(std::chrono::system_clock::now());
}

void videoSendPath::traceSent(std::size_t bytes, bool marker) {
    if (!frameTrace_.open) return;
    const auto at = trace::wallMicros(std::chrono::system_clock::now());
    if (frameTrace_.packets++ == 0) frameTrace_.first = at;
    frameTrace_.bytes += bytes;
    if (!marker) return;
    log::info("[frame-trace] frame ts={} in={} first={} last={} pkts={} bytes={}", frameTrace_.ts, frameTrace_.in,
              frameTrace_.first, at, frameTrace_.packets, frameTrace_.bytes);
    frameTrace_.open = false;
}

void videoSendPath::closeWindow(const Ctx& captureCtx, Clock::time_point now) {
    windowQuality q;
    q.configuredKbps = current_.BitrateKbps;
    q.configuredFps = current_.FPS;
    q.perfLevel = controller_.perfLevel;
    q.autoMode = autoMode_;
    q.loadClass = loadClass(presetConfig_);
    // Where the X server lacks what the damage-driven capture needs, x11grab runs instead and this
    // leaves its frame rate unjudged: a missed downgrade rather than a false one.
    q.changeDriven = capture::damageCaptureEnabled().load();
    auto report = window_.close(now, rtcp_, viewer_, q);

    // Repeats the notice of the start, which may have gone out before the control channel opened.
    if (report.first) sendNotice("");
    log::info("{}", report.logLine);

    auto d = observeSample(controller_, report.sample);
    if (!d.changed) return;
    auto next = applyAdaptiveConfig(d.level, d.perfLevel, presetConfig_);
    if (sameCapture(next, current_)) return;
    log::info("[adapt] 画质调整 {}×{}@{}fps {}kbps → {}×{}@{}fps {}kbps（{}）", current_.Width, current_.Height,
              current_.FPS, current_.BitrateKbps, next.Width, next.Height, next.FPS, next.BitrateKbps, d.reason);
    pending_ = adaptiveChange{std::move(next), std::move(d.reason)};
    captureCtx->cancel();
}

bool videoSendPath::applyPendingChange() {
    if (!pending_) return false;
    current_ = std::move(pending_->config);
    auto reason = std::move(pending_->reason);
    pending_.reset();
    sendNotice(reason);
    return true;
}

void videoSendPath::sendNotice(std::string_view reason) {
    if (!hooks_.notify) return;
    hooks_.notify(makeStreamNotice(presetConfig_.BitrateKbps, preset_, autoMode_, controller_.level,
                                   controller_.perfLevel, reason, current_, settings_.hostLink));
}

}  // namespace corvantis::video
