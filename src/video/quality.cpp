#include "video/quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"

namespace corvantis::video {

using namespace std::chrono_literals;

namespace {

struct fixedPreset {
    std::string_view name;
    int width, height, fps, kbps, level;
};

constexpr std::array<fixedPreset, 4> kFixedPresets = {{
    {"wifi", 1280, 720, 30, 2500, 31},
    {"balanced", 1920, 1080, 30, 5000, 40},
    {"wired", 1920, 1080, 60, 10000, 42},
    {"quality", 3840, 2160, 60, 14000, 52},
}};

// Bit-rate factor of each bit-rate level.
constexpr std::array<double, 5> kLevelFactors = {1.0, 0.75, 0.55, 0.4, 0.28};

capture::Config makeConfig(int width, int height, int fps, int kbps, int level) {
    capture::Config c;
    c.Width = width;
    c.Height = height;
    c.FPS = fps;
    c.BitrateKbps = kbps;
    c.H264Level = level;
    return c;
}

bool largerThan(int w, int h, int limitW, int limitH) { return w > limitW || h > limitH; }

void resolutionStepDown(capture::Config& c) {
    if (largerThan(c.Width, c.Height, 1920, 1080)) {
        c.Width = 1920;
        c.Height = 1080;
    } else if (largerThan(c.Width, c.Height, 1280, 720)) {
        c.Width = 1280;
        c.Height = 720;
    }
}

int h264LevelFor(int w, int h, int fps) {
    if (w <= 1280 && h <= 720 && fps <= 30) return 31;
    if (w <= 1920) {
        if (h > 1080) return 52;
        return fps > 30 ? 42 : 40;
    }
    return 52;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

int clampInt(std::int64_t v) {
    return int(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// ---- Presets -----------------------------------------------------------------------------------

bool isAutoPreset(std::string_view preset) { return preset == kPresetAuto || preset == kPresetAutoWifi; }

bool isKnownPreset(std::string_view preset) {
    if (isAutoPreset(preset)) return true;
    return std::any_of(kFixedPresets.begin(), kFixedPresets.end(), [&](const fixedPreset& p) { return p.name == preset; });
}

const Error& errInvalidPreset() {
    static const Error e("无效的画质选项");
    return e;
}

Result<capture::Config> profile(std::string_view preset, const profileFacts& facts) {
    capture::Config c;
    bool found = false;
    for (const auto& p : kFixedPresets) {
        if (p.name == preset) {
            c = makeConfig(p.width, p.height, p.fps, p.kbps, p.level);
            found = true;
        }
    }
    if (!found && isAutoPreset(preset)) {
        const std::string_view hint = preset == kPresetAutoWifi ? "wifi" : "unknown";
        displayFacts d;
        if (facts.display) d = facts.display();
        c = chooseAutoProfile(facts.hostLink, hint, d.width, d.height, d.gpuClass);
        log::info("[auto-quality] host={} viewer={} display={}x{} gpu={} adapters={} -> {}x{}@{}fps {}kbps L{}",
                  facts.hostLink, hint, d.width, d.height, quoteText(d.gpuClass), quoteText(joined(d.adapters, ",")),
                  c.Width, c.Height, c.FPS, c.BitrateKbps, c.H264Level);
        found = true;
    }
    if (!found) return errInvalidPreset();
    c.FFmpeg = facts.ffmpeg;
    c.Encoder = facts.encoder;
    return c;
}

capture::Config chooseAutoProfile(std::string_view hostLink, std::string_view viewerHint, int w, int h,
                                  std::string_view gpuClass) {
    const bool wifi = hostLink == "wifi" || viewerHint == "wifi";
    const bool wired = hostLink == "wired" && (viewerHint == "wired" || viewerHint == "unknown");

    if (gpuClass == "software") {
        if (wifi) return makeConfig(1280, 720, 30, 3000, 31);
        return makeConfig(1920, 1080, 30, 5000, 40);
    }
    if (w < 1 || h < 1) {
        if (wired) return makeConfig(3840, 2160, 60, 14000, 52);
        if (wifi) return makeConfig(1920, 1080, 60, 8000, 42);
        return makeConfig(1920, 1080, 60, 10000, 42);
    }
    if (largerThan(w, h, 2560, 1600)) {
        if (wired) return makeConfig(3840, 2160, 60, 16000, 52);
        if (wifi) return makeConfig(1920, 1080, 60, 8000, 42);
        return makeConfig(2560, 1440, 60, 12000, 52);
    }
    if (gpuClass == "nvidia" || !wifi || !largerThan(w, h, 1920, 1080)) {
        const int cw = std::max(w, 1920);
        const int ch = std::max(h, 1080);
        const int kbps = wired ? 14000 : wifi ? 10000 : 12000;
        return makeConfig(cw, ch, 60, kbps, largerThan(cw, ch, 1920, 1080) ? 52 : 42);
    }
    return makeConfig(1920, 1080, 60, 8000, 42);
}

int loadClass(const capture::Config& c) {
    const bool above720p = largerThan(c.Width, c.Height, 1280, 720);
    if (c.FPS <= 30) return above720p ? 1 : 0;
    return above720p ? 2 : 1;
}

capture::Config applyAdaptiveConfig(int level, int perfLevel, const capture::Config& preset) {
    capture::Config c = preset;
    const int perf = std::clamp(perfLevel, 0, loadClass(preset));
    if (perf >= 1) {
        if (c.FPS <= 30) {
            resolutionStepDown(c);
        } else {
            c.FPS = 30;
        }
    }
    if (perf >= 2) resolutionStepDown(c);

    level = std::clamp(level, 0, int(kLevelFactors.size()) - 1);
    int kbps = int(double(preset.BitrateKbps) * kLevelFactors[std::size_t(level)]);
    kbps = std::max(kbps, std::min(preset.BitrateKbps, 1500));
    // Two performance steps mean the machines are struggling: no point in a high rate at 1080p30.
    if (perf >= 2 && !largerThan(c.Width, c.Height, 1920, 1080) && c.FPS <= 30) kbps = std::min(kbps, 6000);
    c.BitrateKbps = kbps;
    c.H264Level = h264LevelFor(c.Width, c.Height, c.FPS);
    return c;
}

// ---- Bitrate controller -----------------------------------------------------------------------

bitrateController bitrateController::fresh(qualityClock::time_point now) {
    bitrateController c;
    c.warmupEnd = now + 5s;
    c.lastChange = now;
    c.cleanSince = now;
    c.perfCleanSince = now;
    return c;
}

adaptDecision observeSample(bitrateController& ctl, const qualitySample& s) {
    const auto now = s.time;
    if (now < ctl.warmupEnd) return {ctl.level, ctl.perfLevel, {}, false};

    // A window that carried little traffic (a still screen) says little about the network: it
    // must look much worse before it counts.
    const bool sparse = s.packets < 180 ||
                        (s.kbps > 0 && s.kbps < std::max(800.0, double(s.configuredKbps) / 4.0));
    bool bad = false;
    bool severe = false;
    if (sparse) {
        bad = (s.loss >= 0.25 && s.packets >= 80) || (s.rttMs >= 100 && s.packets >= 60);
        severe = s.loss >= 0.35 && s.packets >= 120;
    } else {
        bad = s.loss >= 0.04 || (s.freezesRose && s.loss >= 0.02) || s.rttMs > 64;
        severe = s.loss >= 0.12 && s.packets >= 220;
    }
    if (bad) {
        ++ctl.badWindows;
        ctl.cleanSince = now;
    } else {
        ctl.badWindows = 0;
        if ((s.loss >= 0.015 && s.packets >= 80) || s.rttMs >= 40) ctl.cleanSince = now;
    }

    bool encoderSlow = false;
    if (s.autoMode && s.loadClass > 0) {
        const bool fpsShort = !s.changeDriven && s.configuredFps > 44 && s.fps > 0;
        encoderSlow = fpsShort && s.fps < 0.62 * s.configuredFps && s.packets >= 40;
        const bool decoderSlow = (s.configuredFps > 44 && s.decodeMs > 24) ||
                                 (s.configuredFps > 0 && s.configuredFps <= 44 && s.decodeMs > 37) ||
                                 (s.loss < 0.01 && s.droppedRose);
        if (encoderSlow || decoderSlow) {
            ++ctl.perfBadWindows;
            ctl.perfCleanSince = now;
        } else {
            ctl.perfBadWindows = 0;
            if ((fpsShort && s.fps < 0.85 * s.configuredFps) || s.decodeMs > 15 ||
                s.droppedRose) {
                ctl.perfCleanSince = now;
            }
        }
    } else {
        ctl.perfBadWindows = 0;
    }

    adaptDecision d;
    if (ctl.level < 4 && (severe || ctl.badWindows >= 2)) {
        ++ctl.level;
        ctl.badWindows = 0;
        ctl.lastChange = ctl.cleanSince = now;
        ctl.warmupEnd = now + 6s;
        if (s.rttMs > 64 && s.loss < 0.04) {
            d.reason = fmt::format("局域网延迟过高 RTT={}ms", s.rttMs);
        } else {
            d.reason = fmt::format("丢包 {:.1f}% RTT={}ms 卡顿={}", 100 * s.loss, std::max(s.rttMs, 0), s.freezesRose);
        }
        d.changed = true;
    } else if (s.autoMode && ctl.perfLevel < s.loadClass && ctl.perfBadWindows >= 3) {
        ++ctl.perfLevel;
        ctl.perfBadWindows = 0;
        ctl.lastChange = ctl.perfCleanSince = now;
        ctl.warmupEnd = now + 8s;
        if (encoderSlow) {
            d.reason = fmt::format("被控端编码帧率不足 {:.0f}/{} fps", s.fps, s.configuredFps);
        } else if (s.decodeMs < 25) {
            d.reason = "主控端持续掉帧，自动降低画质档位";
        } else {
            d.reason = fmt::format("主控端解码耗时较高 {}ms", s.decodeMs);
        }
        d.changed = true;
    } else if (ctl.level > 0 && now - ctl.cleanSince >= 45s && now - ctl.lastChange >= 45s) {
        --ctl.level;
        ctl.lastChange = ctl.cleanSince = now;
        ctl.warmupEnd = now + 6s;
        d.reason = "网络稳定 45 秒";
        d.changed = true;
    } else if (s.autoMode && ctl.perfLevel > 0 && ctl.level == 0 && now - ctl.perfCleanSince >= 90s &&
               now - ctl.lastChange >= 90s) {
        --ctl.perfLevel;
        ctl.lastChange = ctl.perfCleanSince = now;
        ctl.warmupEnd = now + 8s;
        d.reason = "编解码性能持续稳定 90 秒";
        d.changed = true;
    }
    d.level = ctl.level;
    d.perfLevel = ctl.perfLevel;
    return d;
}

// ---- Telemetry --------------------------------------------------------------------------------

namespace {

using json = nlohmann::json;

const Error& errBadTelemetry() {
    static const Error e("telemetry: malformed report");
    return e;
}

// Each reader leaves the field alone when the member is absent or null and fails on a wrong type.
bool readText(const json& o, const char* name, std::string& out) {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get_ref<const std::string&>();
    return true;
}

bool readSigned(const json& o, const char* name, std::int64_t& out) {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return true;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return false;
        out = std::int64_t(v);
        return true;
    }
    if (!it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
}

bool readUnsigned(const json& o, const char* name, std::uint64_t& out) {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

bool readNumber(const json& o, const char* name, double& out) {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
}

bool readBool(const json& o, const char* name, bool& out) {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

}  // namespace

Result<telemetryRecord> parseTelemetry(std::string_view text) {
    json o = json::parse(text.begin(), text.end(), nullptr, false);
    if (o.is_discarded() || !o.is_object()) return errBadTelemetry();
    telemetryRecord t;
    const bool ok = readText(o, "proto", t.proto) && readText(o, "res", t.res) && readSigned(o, "fps", t.fps) &&
                    readUnsigned(o, "rxPkts", t.rxPkts) && readSigned(o, "lost", t.lost) &&
                    readUnsigned(o, "rtx", t.rtx) && readUnsigned(o, "decoded", t.decoded) &&
                    readUnsigned(o, "kf", t.kf) && readUnsigned(o, "dropped", t.dropped) &&
                    readUnsigned(o, "freezes", t.freezes) && readSigned(o, "rttMs", t.rttMs) &&
                    readNumber(o, "mbps", t.mbps) && readUnsigned(o, "nack", t.nack) &&
                    readUnsigned(o, "pli", t.pli) && readText(o, "dec", t.dec) && readSigned(o, "rs", t.rs) &&
                    readBool(o, "paused", t.paused) && readBool(o, "hidden", t.hidden) &&
                    readText(o, "playErr", t.playErr) && readText(o, "link", t.link) &&
                    readSigned(o, "jbMs", t.jbMs) && readSigned(o, "decMs", t.decMs);
    if (!ok) return errBadTelemetry();
    return t;
}

std::string telemetryLogLine(const telemetryRecord& t) {
    return fmt::format(
        "[viewer-rx] link={} proto={} res={} fps={} rxPkts={} lost={} rtx={} dec={} kf={} drop={} freeze={} "
        "rtt={}ms jb={}ms decMs={}ms mbps={:.1f} nack={} pli={} impl={} rs={} paused={} hidden={} err={}",
        t.link, t.proto, t.res, t.fps, t.rxPkts, t.lost, t.rtx, t.decoded, t.kf, t.dropped, t.freezes, t.rttMs,
        t.jbMs, t.decMs, t.mbps, t.nack, t.pli, quoteText(t.dec), t.rs, t.paused, t.hidden, quoteText(t.playErr));
}

void viewerStats::setLink(std::string link) {
    std::lock_guard lk(linkMu_);
    link_ = std::move(link);
}

std::string viewerStats::link() const {
    std::lock_guard lk(linkMu_);
    return link_;
}

bool viewerStats::admit(qualityClock::time_point now) {
    const std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t last = lastAccepted_.load();
    for (;;) {
        if (last != kNever && t - last < std::int64_t(std::chrono::nanoseconds(1s).count())) return false;
        if (lastAccepted_.compare_exchange_weak(last, t)) return true;
    }
}

void viewerStats::store(const telemetryRecord& t) {
    freezes.store(t.freezes);
    dropped.store(t.dropped);
    rttMs.store(clampInt(t.rttMs));
    decMs.store(clampInt(t.decMs));
    if (!t.link.empty() && t.link.size() <= 16) setLink(t.link);
    reported.store(true);
}

bool handleTelemetry(std::string_view type, std::string_view text, viewerStats& viewer, qualityClock::time_point now) {
    if (type != "telemetry") return false;
    if (text.size() > kMaxTelemetryBytes) return true;
    if (!viewer.admit(now)) return true;
    auto t = parseTelemetry(text);
    if (!t) return true;
    viewer.store(*t);
    log::info("{}", telemetryLogLine(*t));
    return true;
}

// ---- Live preset change ----------------------------------------------------------------------

void qualitySwitch::request(std::string preset) {
    std::function<void()> cancel;
    {
        std::lock_guard lk(mu_);
        qualityReq_ = std::move(preset);
        cancel = std::move(captureCancel_);
        captureCancel_ = nullptr;
    }
    if (cancel) cancel();
}

std::optional<std::string> qualitySwitch::arm(std::function<void()> cancel) {
    std::lock_guard lk(mu_);
    if (qualityReq_) {
        auto req = std::move(qualityReq_);
        qualityReq_.reset();
        return req;
    }
    captureCancel_ = std::move(cancel);
    return std::nullopt;
}

std::optional<std::string> qualitySwitch::disarm() {
    std::lock_guard lk(mu_);
    captureCancel_ = nullptr;
    auto req = std::move(qualityReq_);
    qualityReq_.reset();
    return req;
}

bool handleQuality(std::string_view type, std::string_view text, qualitySwitch& sw) {
    if (type != "quality-set") return false;
    if (text.size() > kMaxQualitySetBytes) return true;
    json o = json::parse(text.begin(), text.end(), nullptr, false);
    if (o.is_discarded() || !o.is_object()) return true;
    std::string preset;
    if (!readText(o, "preset", preset)) return true;
    if (preset.empty() || !isKnownPreset(preset)) return true;
    sw.request(std::move(preset));
    return true;
}

// ---- Stream notice ----------------------------------------------------------------------------

streamNotice makeStreamNotice(int maxKbps, std::string_view preset, bool autoMode, int level, int perfLevel,
                              std::string_view reason, const capture::Config& current, std::string_view hostLink) {
    streamNotice n;
    n.preset = preset;
    n.autoMode = autoMode;
    n.width = current.Width;
    n.height = current.Height;
    n.fps = current.FPS;
    n.kbps = current.BitrateKbps;
    n.maxKbps = maxKbps;
    n.bitrateLevel = level;
    n.perfLevel = perfLevel;
    n.hostLink = hostLink;
    n.reason = reason;
    return n;
}

std::string streamNoticeJSON(const streamNotice& n) {
    nlohmann::ordered_json o;
    o["type"] = "stream";
    if (!n.preset.empty()) o["preset"] = n.preset;
    o["autoMode"] = n.autoMode;
    if (n.width != 0) o["width"] = n.width;
    if (n.height != 0) o["height"] = n.height;
    if (n.fps != 0) o["fps"] = n.fps;
    o["kbps"] = n.kbps;
    o["maxKbps"] = n.maxKbps;
    o["bitrateLevel"] = n.bitrateLevel;
    o["perfLevel"] = n.perfLevel;
    o["hostLink"] = n.hostLink;
    if (!n.reason.empty()) o["reason"] = n.reason;
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvantis::video
