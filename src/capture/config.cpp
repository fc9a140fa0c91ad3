#include "capture/config.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace corvantis::capture {

namespace {

// Accepts what an unsigned decimal parse of at most 31 bits accepts: digits only, leading zeros
// allowed, value below 2^31.
bool parseDisplayIndex(std::string_view s, std::uint32_t& out) {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v >= (1ULL << 31)) return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

const std::vector<std::string> kNvencOptions = {"-preset", "p1",   "-tune",        "ull", "-zerolatency",
                                                "1",       "-delay", "0",          "-rc-lookahead", "0",
                                                "-forced-idr", "1"};
const std::vector<std::string> kQsvOptions = {"-preset", "veryfast", "-async_depth", "1", "-look_ahead", "0"};
const std::vector<std::string> kAmfOptions = {"-usage", "ultralowlatency", "-quality", "speed",
                                              "-async_depth", "1"};
// One frame in flight: the encoder hands each picture out before it takes the next.
const std::vector<std::string> kVaapiOptions = {"-async_depth", "1"};
// Headers before every key frame so a viewer that joins or loses a packet can decode the next one;
// no scene-cut key frames, only the fixed GOP.
const std::vector<std::string> kX264Options = {"-preset", "ultrafast", "-tune", "zerolatency",
                                               "-x264-params", "repeat-headers=1:scenecut=0"};

encoderSettings plain(std::string name, const std::vector<std::string>& opts) {
    encoderSettings e;
    e.name = std::move(name);
    e.options = opts;
    return e;
}
encoderSettings withGpuFrames(encoderSettings e) {
    e.gpuFrames = true;
    return e;
}
encoderSettings withCudaScale(encoderSettings e) {
    e.cudaScale = true;
    return e;
}
encoderSettings withGDI(encoderSettings e) {
    e.useGDI = true;
    return e;
}

std::vector<encoderEntry> windowsTable() {
    auto nv = plain("h264_nvenc", kNvencOptions);
    auto qsv = plain("h264_qsv", kQsvOptions);
    auto amf = plain("h264_amf", kAmfOptions);
    auto x264 = plain("libx264", kX264Options);
    return {
        {"h264_nvenc", {withGpuFrames(nv), withCudaScale(nv), nv, withGDI(nv)}},
        {"h264_qsv", {qsv, withGDI(qsv)}},
        {"h264_amf", {amf, withGDI(amf)}},
        {"libx264", {x264, withGDI(x264)}},
    };
}

// x11grab delivers frames in system memory, so there is no GPU-only path and no second capture
// source: NVIDIA scales on the card or on the CPU, the others always scale on the CPU.
std::vector<encoderEntry> linuxTable() {
    auto nv = plain("h264_nvenc", kNvencOptions);
    return {
        {"h264_nvenc", {withCudaScale(nv), nv}},
        {"h264_vaapi", {plain("h264_vaapi", kVaapiOptions)}},
        {"h264_qsv", {plain("h264_qsv", kQsvOptions)}},
        {"libx264", {plain("libx264", kX264Options)}},
    };
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool containsAny(const std::string& hay, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return hay.find(n) != std::string::npos; });
}

}  // namespace

Status normalize(Config& cfg) {
    if (cfg.FFmpeg.empty()) cfg.FFmpeg = "ffmpeg";
    if (cfg.Encoder.empty()) cfg.Encoder = "auto";
    if (cfg.Display.empty()) cfg.Display = "0";
    std::uint32_t idx = 0;
    if (!parseDisplayIndex(cfg.Display, idx)) return Error("display must be a nonnegative integer");
    cfg.Display = std::to_string(idx);
    if (cfg.Width == 0) cfg.Width = 1920;
    if (cfg.Height == 0) cfg.Height = 1080;
    if (cfg.FPS == 0) cfg.FPS = 30;
    if (cfg.BitrateKbps == 0) cfg.BitrateKbps = 10000;
    if (cfg.Width < 2 || cfg.Width > 8192 || cfg.Height < 2 || cfg.Height > 8192) {
        return Error("capture dimensions must be between 2 and 8192 pixels");
    }
    if (cfg.FPS < 1 || cfg.FPS > 240) return Error("capture FPS must be between 1 and 240");
    if (cfg.BitrateKbps < 100 || cfg.BitrateKbps > 200000) {
        return Error("capture bitrate must be between 100 and 200000 kbps");
    }
    switch (cfg.H264Level) {
        case 0: case 31: case 40: case 42: case 52: break;
        default: return Error("unsupported H.264 capture level");
    }
    return {};
}

std::string_view osName(Os os) { return os == Os::Windows ? "windows" : "linux"; }

const std::vector<encoderEntry>& encoderCandidates(Os os) {
    static const std::vector<encoderEntry> windows = windowsTable();
    static const std::vector<encoderEntry> linux_ = linuxTable();
    return os == Os::Windows ? windows : linux_;
}

std::set<std::string> listedEncoders(std::string_view text) {
    std::set<std::string> names;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;

        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size() && fields.size() < 2) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        if (fields.size() < 2) continue;
        if (fields[0].size() != 6 || fields[0][0] != 'V') continue;
        if (fields[1] == "=") continue;  // the legend line " V..... = Video"
        names.emplace(fields[1]);
    }
    return names;
}

std::atomic<bool>& cudaScalingUnavailable() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::set<std::string> usableEncoders(Os os, const std::set<std::string>& listed, const GpuNodes& nodes) {
    if (os != Os::Linux) return listed;
    std::set<std::string> usable = listed;
    if (!nodes.nvidia) usable.erase("h264_nvenc");
    if (!nodes.dri) {
        usable.erase("h264_vaapi");
        usable.erase("h264_qsv");
    }
    return usable;
}

std::string gpuClassOf(std::string_view adapterVendor, const std::set<std::string>& working) {
    if (working.empty()) return "software";
    if (working.contains("h264_nvenc")) return "nvidia";
    // VA-API or Quick Sync works on a card the adapter list could not name: hardware all the same.
    if (adapterVendor == "software") return "";
    return std::string(adapterVendor);
}

std::vector<std::string> encoderTrialArgs(const std::string& encoder) {
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin"};
    const bool vaapi = encoder == "h264_vaapi";
    if (vaapi) a.insert(a.end(), {"-init_hw_device", "vaapi=va", "-filter_hw_device", "va"});
    a.insert(a.end(), {"-f", "lavfi", "-i", "color=c=gray:s=256x144:r=30", "-frames:v", "1", "-vf",
                       std::string(encoder == "libx264" ? "format=yuv420p" : "format=nv12") + (vaapi ? ",hwupload" : ""),
                       "-an", "-c:v", encoder, "-f", "null", "-"});
    return a;
}

std::vector<encoderSettings> variantChain(Os os, const Config& cfg,
                                          const std::set<std::string>& available,
                                          bool cudaUnavailable) {
    std::vector<encoderSettings> chain;
    for (const auto& entry : encoderCandidates(os)) {
        if (cfg.Encoder != "auto" && cfg.Encoder != entry.name) continue;
        if (!available.contains(entry.name)) continue;
        for (const auto& v : entry.variants) {
            if (v.gpuFrames && !cfg.nativeSize) continue;
            if (v.cudaScale && (cfg.nativeSize || cudaUnavailable)) continue;
            chain.push_back(v);
        }
    }
    return chain;
}

bool canCaptureAtNativeSize(const Config& cfg, const std::vector<MonitorArea>& monitors) {
    if (monitors.size() != 1 || cfg.Display != "0") return false;
    const auto& m = monitors.front();
    if (m.width < 2 || m.height < 2 || m.width % 2 != 0 || m.height % 2 != 0) return false;
    return cfg.Width >= m.width && cfg.Height >= m.height;
}

int rateBufferKbit(const Config& cfg, const encoderSettings& enc) {
    const int B = cfg.BitrateKbps;
    if (enc.name == "libx264" || enc.name == "h264_amf" || enc.name == "h264_nvenc") return std::max(1500, B / 3);
    return std::max(500, B / 2);
}

std::vector<std::string> ffmpegArgs(Os os, std::string_view target, const Config& cfg,
                                    const encoderSettings& enc, const grabArea& grab) {
    const int B = cfg.BitrateKbps;
    const int F = cfg.FPS;
    const std::string fps = std::to_string(F);
    const std::string peak = fmt::format("{}k", B);
    const std::string factor = fmt::format("min(1,min({}/iw,{}/ih))", cfg.Width, cfg.Height);
    const std::string wExpr = "max(2,trunc(iw*" + factor + "/2)*2)";
    const std::string hExpr = "max(2,trunc(ih*" + factor + "/2)*2)";
    const std::string pixFmt = enc.name == "libx264" ? "yuv420p" : "nv12";
    const std::string cpuFilter =
        cfg.nativeSize ? fmt::format("format={},setsar=1", pixFmt)
                       : fmt::format("scale=w='{}':h='{}':flags=fast_bilinear,format={},setsar=1", wExpr,
                                     hExpr, pixFmt);
    const std::string cudaFilter =
        fmt::format("hwupload_cuda=device=0,scale_cuda=w='{}':h='{}':interp_algo=bilinear,setsar=1", wExpr,
                    hExpr);

    std::vector<std::string> a = {"-hide_banner", "-loglevel", "warning", "-nostdin"};
    auto add = [&a](std::initializer_list<std::string> xs) { a.insert(a.end(), xs); };

    if (os == Os::Windows) {
        if (enc.useGDI) {
            add({"-filter_threads", "4", "-f", "gdigrab", "-framerate", fps, "-draw_mouse", "1", "-i", "desktop",
                 "-vf", cpuFilter});
        } else {
            std::string graph = "ddagrab=output_idx=" + cfg.Display + ":framerate=" + fps + ":draw_mouse=1";
            if (enc.gpuFrames) {
                graph += ",setsar=1";
            } else if (enc.cudaScale) {
                graph += ",hwdownload,format=bgra," + cudaFilter;
            } else {
                add({"-filter_threads", "4"});
                graph += ",hwdownload,format=bgra," + cpuFilter;
            }
            graph += "[screen]";
            add({"-filter_complex", graph, "-map", "[screen]"});
        }
    } else {
        const bool vaapi = enc.name == "h264_vaapi";
        if (vaapi) add({"-init_hw_device", "vaapi=va", "-filter_hw_device", "va"});
        if (!enc.cudaScale) add({"-filter_threads", "4"});
        if (grab.rawPipe) {
            // Raw bgr0 frames in IVF, whose frame header carries our own stamp: the grab's time at
            // the 90 kHz RTP clock (so the RTP clock shows the real spacing of frames that come only
            // when the screen changes, and two frames never share a stamp), with the lowest bit
            // marking a frame that must be a key frame (kIvfHeader in damage_x11.cpp). The input
            // is forced to rawvideo: IVF names the pixel format by its raw tag ("BGR\0").
            add({"-f", "ivf", "-c:v", "rawvideo", "-probesize", "32", "-analyzeduration", "0", "-i", "pipe:0"});
        } else {
            add({"-f", "x11grab", "-framerate", fps, "-draw_mouse", "1"});
            if (grab.area.width > 0 && grab.area.height > 0) {
                add({"-video_size", fmt::format("{}x{}", grab.area.width, grab.area.height)});
            }
            add({"-i", fmt::format("{}+{},{}", grab.display, grab.area.x, grab.area.y)});
        }
        if (enc.cudaScale) {
            add({"-vf", "format=bgra," + cudaFilter});
        } else if (vaapi) {
            add({"-vf", cpuFilter + ",hwupload"});
        } else {
            add({"-vf", cpuFilter});
        }
    }

    const bool constrained = enc.name == "h264_amf" || enc.name == "h264_vaapi";
    const int gop = std::clamp(3 * F, 60, 180);
    add({"-an", "-c:v", enc.name, "-profile:v", constrained ? "constrained_baseline" : "baseline", "-bf", "0",
         "-g", std::to_string(gop)});
    // An idle screen sends a frame a second, so a group of pictures counted in frames could last
    // minutes; key frames also come by time, as often as the full-rate group of pictures has them.
    // The encoder's rate control budgets each frame by the frame rate it is told: the configured
    // one, not the input's 90 kHz clock (which would starve every frame of bits).
    // A frame whose stamp is odd was asked to be a key frame (a viewer lost a picture); the first
    // frame is one too, which starts the clock of the others.
    if (grab.rawPipe) {
        add({"-r", fps, "-force_key_frames",
             fmt::format("expr:isnan(prev_forced_t)+gte(t-prev_forced_t,{})+eq(mod(round(t*90000),2),1)",
                         std::max(1, gop / F))});
    }

    const std::string buf = fmt::format("{}k", rateBufferKbit(cfg, enc));
    if (enc.name == "libx264") {
        add({"-crf", "23", "-maxrate", peak, "-bufsize", buf});
    } else if (enc.name == "h264_amf") {
        add({"-rc", "vbr_latency", "-b:v", fmt::format("{}k", std::max(1000, 3 * B / 5)), "-maxrate", peak,
             "-bufsize", buf});
    } else if (enc.name == "h264_nvenc") {
        add({"-rc", "vbr", "-cq", "24", "-b:v", "0", "-maxrate", peak, "-bufsize", buf});
    } else {
        add({"-b:v", peak, "-maxrate", peak, "-bufsize", buf});
    }

    // Passed-through capture times would otherwise be rounded to the default encoder clock of one
    // tick per frame, and a frame captured late and the next one early land on the same tick: two
    // frames with one RTP timestamp, which a receiver's jitter buffer merges into one broken frame.
    // The RTP clock itself keeps every capture time apart.
    add({"-fps_mode", "passthrough", "-enc_time_base", "1:90000"});
    if (cfg.H264Level != 0) add({"-level:v", std::to_string(cfg.H264Level)});
    a.insert(a.end(), enc.options.begin(), enc.options.end());
    add({"-flush_packets", "1", "-rtpflags", "skip_rtcp", "-payload_type", std::to_string(kVideoPayloadType),
         "-f", "rtp", fmt::format("rtp://{}?pkt_size={}", target, kMaxRTPPacket)});
    return a;
}

std::string classifyGPUVendor(std::string_view description) {
    const std::string d = lower(description);
    if (containsAny(d, {"nvidia", "geforce", "quadro", "rtx"})) return "nvidia";
    if (containsAny(d, {"amd", "radeon"})) return "amd";
    if (containsAny(d, {"intel"})) return "intel";
    if (containsAny(d, {"microsoft basic", "microsoft remote display", "rdpdd", "llvmpipe"})) return "software";
    return "";
}


}  // namespace corvantis::capture
