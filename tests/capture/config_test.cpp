#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "capture/config.hpp"

namespace corvantis::capture {
namespace {

// ---- normalize ---------------------------------------------------------------------------------

struct NormalizeCase {
    const char* name;
    Config in;
    const char* err;  // nullptr: passes
};

Config with(std::function<void(Config&)> f) {
    Config c;
    f(c);
    return c;
}

TEST(Normalize, FillsDefaultsOfAnEmptyConfig) {
    Config c;
    ASSERT_TRUE(normalize(c).ok());
    EXPECT_EQ(c.FFmpeg, "ffmpeg");
    EXPECT_EQ(c.Encoder, "auto");
    EXPECT_EQ(c.Display, "0");
    EXPECT_EQ(c.Width, 1920);
    EXPECT_EQ(c.Height, 1080);
    EXPECT_EQ(c.FPS, 30);
    EXPECT_EQ(c.BitrateKbps, 10000);
    EXPECT_EQ(c.H264Level, 0);
    EXPECT_FALSE(c.nativeSize);
}

TEST(Normalize, Table) {
    const char* kDisplay = "display must be a nonnegative integer";
    const char* kDims = "capture dimensions must be between 2 and 8192 pixels";
    const char* kFPS = "capture FPS must be between 1 and 240";
    const char* kRate = "capture bitrate must be between 100 and 200000 kbps";
    const char* kLevel = "unsupported H.264 capture level";
    const NormalizeCase cases[] = {
        {"display -1", with([](Config& c) { c.Display = "-1"; }), kDisplay},
        {"display x", with([](Config& c) { c.Display = "x"; }), kDisplay},
        {"display with sign", with([](Config& c) { c.Display = "+1"; }), kDisplay},
        {"display with blank", with([](Config& c) { c.Display = " 1"; }), kDisplay},
        {"display 2^31", with([](Config& c) { c.Display = "2147483648"; }), kDisplay},
        {"display 2^31-1", with([](Config& c) { c.Display = "2147483647"; }), nullptr},
        {"width 1", with([](Config& c) { c.Width = 1; }), kDims},
        {"width 8193", with([](Config& c) { c.Width = 8193; }), kDims},
        {"height 8193", with([](Config& c) { c.Height = 8193; }), kDims},
        {"negative height", with([](Config& c) { c.Height = -4; }), kDims},
        {"2 x 2", with([](Config& c) { c.Width = 2; c.Height = 2; }), nullptr},
        {"8192 x 8192", with([](Config& c) { c.Width = 8192; c.Height = 8192; }), nullptr},
        {"fps 240", with([](Config& c) { c.FPS = 240; }), nullptr},
        {"fps 241", with([](Config& c) { c.FPS = 241; }), kFPS},
        {"fps negative", with([](Config& c) { c.FPS = -1; }), kFPS},
        {"bitrate 99", with([](Config& c) { c.BitrateKbps = 99; }), kRate},
        {"bitrate 100", with([](Config& c) { c.BitrateKbps = 100; }), nullptr},
        {"bitrate 200000", with([](Config& c) { c.BitrateKbps = 200000; }), nullptr},
        {"bitrate 200001", with([](Config& c) { c.BitrateKbps = 200001; }), kRate},
        {"level 31", with([](Config& c) { c.H264Level = 31; }), nullptr},
        {"level 40", with([](Config& c) { c.H264Level = 40; }), nullptr},
        {"level 42", with([](Config& c) { c.H264Level = 42; }), nullptr},
        {"level 52", with([](Config& c) { c.H264Level = 52; }), nullptr},
        {"level 41", with([](Config& c) { c.H264Level = 41; }), kLevel},
        // The checks run in a fixed order: the first failing one is reported.
        {"dims before fps", with([](Config& c) { c.Width = 1; c.FPS = 999; }), kDims},
        {"fps before rate", with([](Config& c) { c.FPS = 999; c.BitrateKbps = 1; }), kFPS},
        {"rate before level", with([](Config& c) { c.BitrateKbps = 1; c.H264Level = 1; }), kRate},
        {"display before all", with([](Config& c) { c.Display = "a"; c.Width = 1; }), kDisplay},
    };
    for (const auto& tc : cases) {
        Config c = tc.in;
        auto st = normalize(c);
        if (tc.err == nullptr) {
            EXPECT_TRUE(st.ok()) << tc.name << ": " << (st.ok() ? "" : st.error().text());
        } else {
            ASSERT_FALSE(st.ok()) << tc.name;
            EXPECT_EQ(st.error().text(), tc.err) << tc.name;
        }
    }
}

TEST(Normalize, RewritesDisplayInPlainDecimal) {
    for (auto [in, out] : {std::pair{"0012", "12"}, {"007", "7"}, {"000", "0"}, {"5", "5"}}) {
        Config c;
        c.Display = in;
        ASSERT_TRUE(normalize(c).ok()) << in;
        EXPECT_EQ(c.Display, out) << in;
    }
}

TEST(Normalize, KeepsGivenValues) {
    Config c;
    c.FFmpeg = "/opt/ff/ffmpeg";
    c.Encoder = "libx264";
    c.Width = 1280;
    c.Height = 720;
    c.FPS = 60;
    c.BitrateKbps = 3000;
    c.H264Level = 31;
    ASSERT_TRUE(normalize(c).ok());
    EXPECT_EQ(c.FFmpeg, "/opt/ff/ffmpeg");
    EXPECT_EQ(c.Encoder, "libx264");
    EXPECT_EQ(c.Width, 1280);
    EXPECT_EQ(c.FPS, 60);
    EXPECT_EQ(c.BitrateKbps, 3000);
    EXPECT_EQ(c.H264Level, 31);
}

// ---- encoder listing ---------------------------------------------------------------------------

std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(CORVANTIS_CAPTURE_TESTDATA) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ListedEncoders, ParsesARealListing) {
    const std::string text = readFixture("ffmpeg-encoders.txt");
    ASSERT_FALSE(text.empty());
    auto names = listedEncoders(text);
    // The fixture has 123 lines whose flag word starts with V; one of them is the legend.
    EXPECT_EQ(names.size(), 122u);
    for (const char* n : {"libx264", "h264_nvenc", "h264_vaapi", "h264_qsv", "libx264rgb", "a64multi"}) {
        EXPECT_TRUE(names.contains(n)) << n;
    }
    for (const char* n : {"=", "aac", "libopus", "ass", "------", "Encoders:"}) {
        EXPECT_FALSE(names.contains(n)) << n;
    }
}

TEST(ListedEncoders, LineRules) {
    struct Case {
        const char* text;
        std::set<std::string> want;
    };
    const Case cases[] = {
        {" V....D libx264              libx264 H.264 / AVC", {"libx264"}},
        {" V..... = Video", {}},
        {" A....D aac                  AAC (Advanced Audio Coding)", {}},
        {" S..... ass                  ASS (Advanced SubStation Alpha) subtitle", {}},
        {" V.... short                 five-character flag word", {}},
        {" V...... long                seven-character flag word", {}},
        {" V.....", {}},
        {"\tV.....\tlibx264\r\n V....D h264_nvenc NVIDIA\r\n", {"libx264", "h264_nvenc"}},
        {"V..... first-line-without-indent desc\nV..... second", {"first-line-without-indent", "second"}},
        {"", {}},
    };
    for (const auto& tc : cases) EXPECT_EQ(listedEncoders(tc.text), tc.want) << tc.text;
}

// ---- variant chain -----------------------------------------------------------------------------

std::string describe(const encoderSettings& e) {
    std::string s = e.name;
    if (e.gpuFrames) s += "/gpu";
    if (e.cudaScale) s += "/cuda";
    if (e.useGDI) s += "/gdi";
    return s;
}

std::vector<std::string> chainOf(Os os, const std::string& encoder, bool native,
                                  const std::set<std::string>& have, bool cudaUnavailable) {
    Config c;
    c.Encoder = encoder;
    EXPECT_TRUE(normalize(c).ok());
    c.nativeSize = native;
    std::vector<std::string> out;
    for (const auto& v : variantChain(os, c, have, cudaUnavailable)) out.push_back(describe(v));
    return out;
}

TEST(VariantChain, Table) {
    const std::set<std::string> onlyX264 = {"libx264", "mpeg4"};
    const std::set<std::string> all = {"h264_nvenc", "h264_qsv", "h264_amf", "h264_vaapi", "libx264"};
    const std::set<std::string> nvAndX264 = {"h264_nvenc", "libx264"};
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        Os os;
        const char* encoder;
        bool native;
        std::set<std::string> have;
        bool cudaUnavailable;
        V want;
    };
    const Case cases[] = {
        {"windows auto, only libx264", Os::Windows, "auto", false, onlyX264, false, V{"libx264", "libx264/gdi"}},
        {"windows auto, nvenc not native", Os::Windows, "auto", false, nvAndX264, false,
         V{"h264_nvenc/cuda", "h264_nvenc", "h264_nvenc/gdi", "libx264", "libx264/gdi"}},
        {"windows auto, nvenc native", Os::Windows, "auto", true, nvAndX264, false,
         V{"h264_nvenc/gpu", "h264_nvenc", "h264_nvenc/gdi", "libx264", "libx264/gdi"}},
        {"windows auto, CUDA known unavailable", Os::Windows, "auto", false, nvAndX264, true,
         V{"h264_nvenc", "h264_nvenc/gdi", "libx264", "libx264/gdi"}},
        {"windows auto, everything, order", Os::Windows, "auto", false, all, false,
         V{"h264_nvenc/cuda", "h264_nvenc", "h264_nvenc/gdi", "h264_qsv", "h264_qsv/gdi", "h264_amf",
           "h264_amf/gdi", "libx264", "libx264/gdi"}},
        {"windows named encoder", Os::Windows, "h264_qsv", false, all, false, V{"h264_qsv", "h264_qsv/gdi"}},
        {"windows named encoder not listed", Os::Windows, "h264_amf", false, onlyX264, false, V{}},
        {"linux auto, everything", Os::Linux, "auto", false, all, false,
         V{"h264_nvenc/cuda", "h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"}},
        {"linux auto, native: no CUDA scaling", Os::Linux, "auto", true, all, false,
         V{"h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"}},
        {"linux auto, CUDA known unavailable", Os::Linux, "auto", false, all, true,
         V{"h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"}},
        {"linux auto, only libx264", Os::Linux, "auto", false, onlyX264, false, V{"libx264"}},
        {"linux named libx264", Os::Linux, "libx264", false, all, false, V{"libx264"}},
        {"linux amf is no linux encoder", Os::Linux, "h264_amf", false, all, false, V{}},
        {"linux nothing listed", Os::Linux, "auto", false, {}, false, V{}},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(chainOf(tc.os, tc.encoder, tc.native, tc.have, tc.cudaUnavailable), tc.want) << tc.name;
    }
}

TEST(UsableEncoders, HardwareEncodersNeedTheirDeviceNodeOnLinux) {
    const std::set<std::string> all = {"h264_nvenc", "h264_qsv", "h264_amf", "h264_vaapi", "libx264", "mpeg4"};
    using S = std::set<std::string>;
    struct Case {
        const char* name;
        Os os;
        GpuNodes nodes;
        S want;
    };
    const Case cases[] = {
        {"linux, no GPU nodes: software only", Os::Linux, {}, S{"h264_amf", "libx264", "mpeg4"}},
        {"linux, DRM only", Os::Linux, {.dri = true}, S{"h264_qsv", "h264_amf", "h264_vaapi", "libx264", "mpeg4"}},
        {"linux, NVIDIA only", Os::Linux, {.nvidia = true}, S{"h264_nvenc", "h264_amf", "libx264", "mpeg4"}},
        {"linux, both", Os::Linux, {.dri = true, .nvidia = true}, all},
        {"windows keeps every listed encoder", Os::Windows, {}, all},
    };
    for (const auto& tc : cases) EXPECT_EQ(usableEncoders(tc.os, all, tc.nodes), tc.want) << tc.name;
    // The chain a GPU-less Linux machine tries: straight to libx264.
    Config cfg;
    ASSERT_TRUE(normalize(cfg).ok());
    const auto chain = variantChain(Os::Linux, cfg, usableEncoders(Os::Linux, all, {}), false);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain.front().name, "libx264");
}

TEST(VariantChain, EveryVariantHasAtMostOneFlag) {
    for (Os os : {Os::Windows, Os::Linux}) {
        for (const auto& entry : encoderCandidates(os)) {
            for (const auto& v : entry.variants) {
                EXPECT_LE(int(v.gpuFrames) + int(v.cudaScale) + int(v.useGDI), 1) << osName(os) << " " << describe(v);
                EXPECT_EQ(v.name, entry.name);
            }
        }
    }
}

// ---- native size -------------------------------------------------------------------------------

TEST(NativeSize, Table) {
    struct Case {
        const char* name;
        std::vector<MonitorArea> monitors;
        const char* display;
        int w, h;
        bool want;
    };
    const MonitorArea fullHD{0, 0, 1920, 1080, true};
    const Case cases[] = {
        {"one 1920x1080 screen, default box", {fullHD}, "0", 1920, 1080, true},
        {"box larger than the screen", {fullHD}, "0", 2560, 1440, true},
        {"two monitors", {fullHD, {1920, 0, 1280, 1024, false}}, "0", 3840, 2160, false},
        {"display 1", {fullHD}, "1", 1920, 1080, false},
        {"1366x768 screen, 1280x720 box", {{0, 0, 1366, 768, true}}, "0", 1280, 720, false},
        {"odd width", {{0, 0, 1365, 768, true}}, "0", 1920, 1080, false},
        {"odd height", {{0, 0, 1280, 721, true}}, "0", 1920, 1080, false},
        {"no monitor", {}, "0", 1920, 1080, false},
        {"box narrower only", {fullHD}, "0", 1918, 1080, false},
    };
    for (const auto& tc : cases) {
        Config c;
        c.Display = tc.display;
        c.Width = tc.w;
        c.Height = tc.h;
        EXPECT_EQ(canCaptureAtNativeSize(c, tc.monitors), tc.want) << tc.name;
    }
}

// ---- FFmpeg arguments --------------------------------------------------------------------------

std::string after(const std::vector<std::string>& args, const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    if (it == args.end() || it + 1 == args.end()) return "<absent>";
    return *(it + 1);
}

encoderSettings variant(Os os, const std::string& name, bool gpu = false, bool cuda = false,
                        bool gdi = false) {
    for (const auto& e : encoderCandidates(os)) {
        if (e.name != name) continue;
        for (const auto& v : e.variants) {
            if (v.gpuFrames == gpu && v.cudaScale == cuda && v.useGDI == gdi) return v;
        }
    }
    ADD_FAILURE() << "no variant " << name << " in " << osName(os);
    return {};
}

Config normalized(int w, int h, int fps, int kbps, int level = 0) {
    Config c;
    c.Width = w;
    c.Height = h;
    c.FPS = fps;
    c.BitrateKbps = kbps;
    c.H264Level = level;
    EXPECT_TRUE(normalize(c).ok());
    return c;
}

TEST(FFmpegArgs, GroupOfPicturesFollowsFrameRate) {
    for (auto [fps, gop] : {std::pair{1, "60"}, {15, "60"}, {20, "60"}, {30, "90"}, {45, "135"}, {60, "180"},
                            {61, "180"}, {240, "180"}}) {
        for (Os os : {Os::Windows, Os::Linux}) {
            auto args = ffmpegArgs(os, "127.0.0.1:5000", normalized(1920, 1080, fps, 10000),
                                   variant(os, "libx264"));
            EXPECT_EQ(after(args, "-g"), gop) << osName(os) << " fps " << fps;
        }
    }
}

TEST(FFmpegArgs, RateControlPerEncoder) {
    struct Case {
        Os os;
        const char* enc;
        int kbps;
        std::vector<std::pair<std::string, std::string>> want;  // flag, value ("<absent>" for none)
    };
    const Case cases[] = {
        {Os::Windows, "libx264", 2000, {{"-crf", "23"}, {"-maxrate", "2000k"}, {"-bufsize", "1500k"}, {"-b:v", "<absent>"}}},
        {Os::Windows, "h264_qsv", 2000, {{"-b:v", "2000k"}, {"-maxrate", "2000k"}, {"-bufsize", "1000k"}}},
        {Os::Windows, "h264_amf", 2000,
         {{"-rc", "vbr_latency"}, {"-b:v", "1200k"}, {"-maxrate", "2000k"}, {"-bufsize", "1500k"}}},
        {Os::Windows, "h264_amf", 1000, {{"-b:v", "1000k"}}},
        {Os::Windows, "h264_nvenc", 12000,
         {{"-rc", "vbr"}, {"-cq", "24"}, {"-b:v", "0"}, {"-maxrate", "12000k"}, {"-bufsize", "4000k"}}},
        {Os::Windows, "h264_qsv", 600, {{"-bufsize", "500k"}}},
        {Os::Linux, "libx264", 14000, {{"-crf", "23"}, {"-maxrate", "14000k"}, {"-bufsize", "4666k"}}},
        {Os::Linux, "h264_vaapi", 8000, {{"-b:v", "8000k"}, {"-maxrate", "8000k"}, {"-bufsize", "4000k"}}},
        {Os::Linux, "h264_nvenc", 3000, {{"-rc", "vbr"}, {"-bufsize", "1500k"}}},
    };
    for (const auto& tc : cases) {
        auto args = ffmpegArgs(tc.os, "127.0.0.1:5000", normalized(1920, 1080, 30, tc.kbps), variant(tc.os, tc.enc));
        for (const auto& [flag, value] : tc.want) {
            EXPECT_EQ(after(args, flag), value) << osName(tc.os) << " " << tc.enc << " " << tc.kbps << " " << flag;
        }
    }
}

TEST(FFmpegArgs, ProfileLevelAndNoBFrames) {
    struct Case {
        Os os;
        const char* enc;
        const char* profile;
    };
    const Case cases[] = {{Os::Windows, "h264_amf", "constrained_baseline"}, {Os::Windows, "h264_nvenc", "baseline"},
                          {Os::Windows, "libx264", "baseline"},             {Os::Linux, "h264_vaapi", "constrained_baseline"},
                          {Os::Linux, "h264_qsv", "baseline"},              {Os::Linux, "libx264", "baseline"}};
    for (const auto& tc : cases) {
        auto withLevel = ffmpegArgs(tc.os, "127.0.0.1:5000", normalized(1920, 1080, 60, 14000, 42),
                                    variant(tc.os, tc.enc));
        EXPECT_EQ(after(withLevel, "-profile:v"), tc.profile) << tc.enc;
        EXPECT_EQ(after(withLevel, "-bf"), "0") << tc.enc;
        EXPECT_EQ(after(withLevel, "-level:v"), "42") << tc.enc;
        EXPECT_EQ(after(withLevel, "-fps_mode"), "passthrough") << tc.enc;
        EXPECT_EQ(after(withLevel, "-enc_time_base"), "1:90000") << tc.enc;
        EXPECT_EQ(after(withLevel, "-c:v"), tc.enc);
        auto noLevel = ffmpegArgs(tc.os, "127.0.0.1:5000", normalized(1920, 1080, 60, 14000, 0),
                                  variant(tc.os, tc.enc));
        EXPECT_EQ(after(noLevel, "-level:v"), "<absent>") << tc.enc;
    }
}

TEST(FFmpegArgs, StartsQuietAndEndsWithTheRTPOutput) {
    for (Os os : {Os::Windows, Os::Linux}) {
        for (const auto& entry : encoderCandidates(os)) {
            for (const auto& v : entry.variants) {
                auto args = ffmpegArgs(os, "127.0.0.1:41000", normalized(1280, 720, 30, 3000), v);
                ASSERT_GE(args.size(), 14u);
                EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
                          (std::vector<std::string>{"-hide_banner", "-loglevel", "warning", "-nostdin"}));
                EXPECT_EQ(std::vector<std::string>(args.end() - 9, args.end()),
                          (std::vector<std::string>{"-flush_packets", "1", "-rtpflags", "skip_rtcp", "-payload_type",
                                                    "96", "-f", "rtp", "rtp://127.0.0.1:41000?pkt_size=1150"}))
                    << osName(os) << " " << describe(v);
                // The variant's own options come right before the output.
                auto opts = std::search(args.begin(), args.end(), v.options.begin(), v.options.end());
                EXPECT_EQ(opts + static_cast<long>(v.options.size()), args.end() - 9) << describe(v);
                EXPECT_EQ(std::count(args.begin(), args.end(), "-an"), 1);
            }
        }
    }
}

TEST(FFmpegArgs, LinuxLibx264CommandLine) {
    Config c = normalized(1280, 720, 30, 3000, 31);
    grabArea g{":7", {1920, 0, 2560, 1440, false}};
    auto args = ffmpegArgs(Os::Linux, "127.0.0.1:41000", c, variant(Os::Linux, "libx264"), g);
    const std::vector<std::string> want = {
        "-hide_banner", "-loglevel", "warning", "-nostdin", "-filter_threads", "4", "-f", "x11grab", "-framerate",
        "30", "-draw_mouse", "1", "-video_size", "2560x1440", "-i", ":7+1920,0", "-vf",
        "scale=w='max(2,trunc(iw*min(1,min(1280/iw,720/ih))/2)*2)':h='max(2,trunc(ih*min(1,min(1280/iw,720/ih))/2)*2)'"
        ":flags=fast_bilinear,format=yuv420p,setsar=1",
        "-an", "-c:v", "libx264", "-profile:v", "baseline", "-bf", "0", "-g", "90", "-crf", "23", "-maxrate",
        "3000k", "-bufsize", "1500k", "-fps_mode", "passthrough", "-enc_time_base", "1:90000", "-level:v", "31", "-preset", "ultrafast",
        "-tune", "zerolatency", "-x264-params", "repeat-headers=1:scenecut=0", "-flush_packets", "1", "-rtpflags",
        "skip_rtcp", "-payload_type", "96", "-f", "rtp", "rtp://127.0.0.1:41000?pkt_size=1150"};
    EXPECT_EQ(args, want);
}

TEST(FFmpegArgs, SourceAndFilterPerVariant) {
    const std::string fit = "min(1,min(1920/iw,1080/ih))";
    const std::string scaleW = "max(2,trunc(iw*" + fit + "/2)*2)";
    const std::string scaleH = "max(2,trunc(ih*" + fit + "/2)*2)";
    const std::string cpuNv12 = "scale=w='" + scaleW + "':h='" + scaleH + "':flags=fast_bilinear,format=nv12,setsar=1";
    const std::string cuda = "hwupload_cuda=device=0,scale_cuda=w='" + scaleW + "':h='" + scaleH +
                             "':interp_algo=bilinear,setsar=1";
    Config scaled = normalized(1920, 1080, 60, 10000);
    scaled.Display = "2";
    Config native = scaled;
    native.nativeSize = true;
    grabArea g{":0", {0, 0, 1920, 1080, true}};

    auto win = [&](const Config& c, encoderSettings v) { return ffmpegArgs(Os::Windows, "127.0.0.1:1", c, v); };
    auto lin = [&](const Config& c, encoderSettings v) { return ffmpegArgs(Os::Linux, "127.0.0.1:1", c, v, g); };

    // Windows: desktop duplication graphs, GDI with the CPU filter.
    EXPECT_EQ(after(win(native, variant(Os::Windows, "h264_nvenc", true)), "-filter_complex"),
              "ddagrab=output_idx=2:framerate=60:draw_mouse=1,setsar=1[screen]");
    EXPECT_EQ(after(win(scaled, variant(Os::Windows, "h264_nvenc", false, true)), "-filter_complex"),
              "ddagrab=output_idx=2:framerate=60:draw_mouse=1,hwdownload,format=bgra," + cuda + "[screen]");
    auto plainWin = win(scaled, variant(Os::Windows, "h264_qsv"));
    EXPECT_EQ(after(plainWin, "-filter_complex"),
              "ddagrab=output_idx=2:framerate=60:draw_mouse=1,hwdownload,format=bgra," + cpuNv12 + "[screen]");
    EXPECT_EQ(after(plainWin, "-filter_threads"), "4");
    EXPECT_EQ(after(plainWin, "-map"), "[screen]");
    auto gdi = win(native, variant(Os::Windows, "libx264", false, false, true));
    EXPECT_EQ(after(gdi, "-f"), "gdigrab");
    EXPECT_EQ(after(gdi, "-i"), "desktop");
    EXPECT_EQ(after(gdi, "-vf"), "format=yuv420p,setsar=1");
    EXPECT_EQ(after(win(native, variant(Os::Windows, "h264_qsv", false, false, true)), "-vf"), "format=nv12,setsar=1");

    // Linux: x11grab of the monitor, scaled on the CPU, on the card, or uploaded for VA-API.
    auto x = lin(scaled, variant(Os::Linux, "h264_qsv"));
    EXPECT_EQ(after(x, "-f"), "x11grab");
    EXPECT_EQ(after(x, "-video_size"), "1920x1080");
    EXPECT_EQ(after(x, "-i"), ":0+0,0");
    EXPECT_EQ(after(x, "-draw_mouse"), "1");
    EXPECT_EQ(after(x, "-vf"), cpuNv12);
    auto nv = lin(scaled, variant(Os::Linux, "h264_nvenc", false, true));
    EXPECT_EQ(after(nv, "-vf"), "format=bgra," + cuda);
    EXPECT_EQ(after(nv, "-filter_threads"), "<absent>");
    auto va = lin(native, variant(Os::Linux, "h264_vaapi"));
    EXPECT_EQ(after(va, "-vf"), "format=nv12,setsar=1,hwupload");
    EXPECT_EQ(after(va, "-init_hw_device"), "vaapi=va");
    EXPECT_EQ(after(va, "-filter_hw_device"), "va");
    EXPECT_EQ(after(lin(native, variant(Os::Linux, "libx264")), "-vf"), "format=yuv420p,setsar=1");
}

// The damage-driven source: raw frames of the area in IVF on standard input, stamped by the grabber;
// key frames come by time as well, since an idle screen sends only a frame a second, and on every
// frame whose stamp is odd (a request out of turn).
TEST(FFmpegArgs, RawPipeSourceReadsGrabbedFrames) {
    grabArea g{":3", {1280, 0, 1920, 1080, false}, true};
    const struct {
        int fps;
        const char* keyEvery;
    } cases[] = {{30, "3"}, {60, "3"}, {15, "4"}, {240, "1"}};
    for (auto c : cases) {
        auto a = ffmpegArgs(Os::Linux, "127.0.0.1:1", normalized(1280, 720, c.fps, 3000), variant(Os::Linux, "libx264"), g);
        EXPECT_EQ(after(a, "-f"), "ivf") << c.fps;
        EXPECT_EQ(after(a, "-c:v"), "rawvideo") << "IVF names no decoder for raw pixels";
        EXPECT_EQ(after(a, "-framerate"), "<absent>");
        EXPECT_EQ(after(a, "-use_wallclock_as_timestamps"), "<absent>");
        EXPECT_EQ(after(a, "-r"), std::to_string(c.fps)) << "the rate the encoder budgets frames by";
        EXPECT_EQ(after(a, "-i"), "pipe:0");
        EXPECT_EQ(after(a, "-draw_mouse"), "<absent>");
        EXPECT_EQ(after(a, "-force_key_frames"),
                  fmt::format("expr:isnan(prev_forced_t)+gte(t-prev_forced_t,{})+eq(mod(round(t*90000),2),1)", c.keyEvery))
            << c.fps;
        EXPECT_EQ(after(a, "-fps_mode"), "passthrough");
        EXPECT_EQ(after(a, "-enc_time_base"), "1:90000") << "the stamps' clock, whose lowest bit is the key mark";
        EXPECT_EQ(a.back(), "rtp://127.0.0.1:1?pkt_size=1150");
    }
    g.rawPipe = false;
    const auto polled =
        ffmpegArgs(Os::Linux, "127.0.0.1:1", normalized(1280, 720, 30, 3000), variant(Os::Linux, "libx264"), g);
    EXPECT_EQ(after(polled, "-force_key_frames"), "<absent>");
}

// ---- vendor --------------------------------------------------------------------------------------

// The class the automatic presets use: a card is only as good as an encoder that works on it.
TEST(GpuClassOf, Table) {
    const struct {
        const char* name;
        const char* vendor;
        std::set<std::string> working;
        const char* want;
    } cases[] = {
        {"known card, VA-API fails", "intel", {}, "software"},
        {"NVIDIA card, NVENC fails", "nvidia", {}, "software"},
        {"AMD card, VA-API fails", "amd", {}, "software"},
        {"no card at all", "software", {}, "software"},
        {"Intel card, VA-API works", "intel", {"h264_vaapi"}, "intel"},
        {"Intel card, Quick Sync works", "intel", {"h264_qsv"}, "intel"},
        {"AMD card, VA-API works", "amd", {"h264_vaapi"}, "amd"},
        {"NVENC works", "nvidia", {"h264_nvenc"}, "nvidia"},
        {"NVENC works beside another card named first", "intel", {"h264_nvenc"}, "nvidia"},
        {"VA-API works on a card no rule names", "software", {"h264_vaapi"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(gpuClassOf(c.vendor, c.working), c.want) << c.name;
}

TEST(EncoderTrialArgs, SameDeviceSetUpAsACaptureRun) {
    auto va = encoderTrialArgs("h264_vaapi");
    EXPECT_EQ(after(va, "-init_hw_device"), "vaapi=va");
    EXPECT_EQ(after(va, "-vf"), "format=nv12,hwupload");
    EXPECT_EQ(after(va, "-c:v"), "h264_vaapi");
    EXPECT_EQ(after(va, "-frames:v"), "1");
    EXPECT_EQ(after(encoderTrialArgs("h264_nvenc"), "-vf"), "format=nv12");
    EXPECT_EQ(after(encoderTrialArgs("h264_nvenc"), "-init_hw_device"), "<absent>");
    EXPECT_EQ(after(encoderTrialArgs("libx264"), "-vf"), "format=yuv420p");
}

TEST(ClassifyGPUVendor, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"NVIDIA GeForce RTX 3080", "nvidia"},
        {"GeForce GTX 1060", "nvidia"},
        {"Quadro P2000", "nvidia"},
        {"AMD Radeon RX 6800", "amd"},
        {"Radeon Pro", "amd"},
        {"Intel(R) UHD Graphics 630", "intel"},
        {"Microsoft Basic Display Adapter", "software"},
        {"Microsoft Remote Display Adapter", "software"},
        {"RDPDD Chained DD", "software"},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "software"},
        {"Matrox G200eR2", ""},
        {"", ""},
        {"NVIDIA 10de:2204 (nvidia, card0)", "nvidia"},
        {"AMD 1002:73bf (amdgpu, card1)", "amd"},
        {"Intel 8086:9bc8 (i915, card0)", "intel"},
        {"vendor 1af4:1050 (virtio-pci, card0)", ""},
    };
    for (auto [desc, want] : cases) EXPECT_EQ(classifyGPUVendor(desc), want) << desc;
}

}  // namespace
}  // namespace corvantis::capture
